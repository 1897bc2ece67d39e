#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QTimer>
#include <deque>

#include "player/playerengine.h"
#include "player/vlc/vlcworker.h"

namespace vireon {

class StreamSource;

// The libVLC engine: the state machine of one address, from play() to a
// picture, an end or a failure, and its two watchdogs. The address goes to a
// StreamSource first, which reads it and offers what libVLC is to open (one
// entry of a playlist after the other); a VlcWorker opens that off the GUI
// thread and reports libVLC's events back.
//
// Every hand-over to libVLC, and every stream given up, takes a new ticket;
// events under an older ticket belong to a stream that was replaced and are
// dropped.
//
// The watchdogs: a stream that has not started playing within the open
// timeout, and one whose clock has not moved for the stall timeout while
// playing, are given up with the reason in the status.
//
// The reserve. A channel starts with a small cache, so its first picture
// comes at once; libVLC plays it a few percent slower from the start (the
// sound stretched in time, its pitch kept) until the stream's bytes held
// ahead of libVLC add up to the reserve's target, and at about the stream's
// own pace from there (a thousandth faster, so the sound is never switched
// between stretched and untouched, which clicks). A stall of the network
// shorter than the reserve then costs no frozen picture. When the reserve
// runs out and nothing comes (an underrun), the engine pauses libVLC and
// says "Buffering N%" until enough is held again, and the target grows for
// the time the channel stays chosen. A path that brings the stream slower
// than it plays is named as such.
//
// A live stream that breaks off while playing is asked for again, after
// 0.5, 1, 2, 4 and 8 s, "Reconnecting (2 of 5)…" in the status, the last
// picture kept until the new one comes; after the fifth failed try the
// channel fails with the reason. Any new play() or stop() ends it. A stream
// whose server ended it (an answer of the announced length) just ends.
class VlcPlayerEngine : public PlayerEngine {
    Q_OBJECT
public:
    struct Options {
        int openTimeoutMs = 15000;
        int stallTimeoutMs = 15000;
        // For all the entries of one address's playlists together.
        int addressTimeoutMs = 30000;
        QStringList extraArguments;  // appended to libVLC's arguments
        int reserveTargetMs = 1500;  // held ahead of libVLC once built; 0: no reserve is built
        int reserveCapMs = 6000;     // what underruns may grow the target to
        double buildRate = 0.95;     // libVLC's pace while the reserve is built
        // The waits before each try to connect again; their number is the tries.
        QList<int> reconnectDelaysMs{500, 1000, 2000, 4000, 8000};
        // A stream that plays this long after connecting again has its tries back.
        int reconnectResetMs = 10000;
        QString extraCaFile;  // certificate authorities trusted besides the system's (PEM)
    };

    explicit VlcPlayerEngine(QObject* parent = nullptr);
    explicit VlcPlayerEngine(const Options& options, QObject* parent = nullptr);
    ~VlcPlayerEngine() override;

    void play(const QString& address) override;
    void stop() override;
    void setPaused(bool paused) override;
    void setVolume(int volume) override;
    void setMuted(bool muted) override;
    void setVideoSurface(QWidget* surface) override;
    State state() const override { return m_state; }
    QString address() const override { return m_address; }
    QSize videoSize() const override { return m_videoSize; }
    QString statusText() const override { return m_detail; }
    // A broadcast (no length) that is running.
    bool isLive() const override;

    // What libVLC was last given for the current address (after playlists).
    QString currentLocation() const { return m_location; }
    // Milliseconds from play() to the moment libVLC was given the stream.
    qint64 lastHandOverMs() const { return m_handOverMs; }

    // The stream time held ahead of libVLC now (ms; -1 while not known),
    // and what it is built up to.
    qint64 reserveMs() const;
    int reserveTargetMs() const { return m_targetMs; }
    // libVLC's pace now (1: the stream's own; a little over 1 once the
    // reserve is built, see kSteadyRate in the source).
    double rate() const { return m_rate; }
    // Underruns of the current channel: times the reserve ran out and the
    // picture waited ("Buffering").
    int underruns() const { return m_underruns; }
    // Times the current channel was connected again after it broke off.
    int reconnections() const { return m_reconnections; }
    // The longest time libVLC's clock stood still while playing since the
    // last call of resetClockStandstill() (ms): a stall the reserve did not
    // carry shows here, however short.
    qint64 longestClockStandstillMs() const { return m_longestStandstillMs; }
    void resetClockStandstill() { m_longestStandstillMs = 0; }
    // What libVLC last counted of the current stream (asked for every second).
    VlcWorker::Statistics statistics() const { return m_statistics; }

private:
    void setState(State state, const QString& detail);
    // Stops the timers, takes a new ticket (whatever the current stream
    // still says is ignored from now on) and releases the player, so the
    // picture area goes black.
    void abandonCurrent();
    void openInput(const PlayerInput& input);
    // The current input did not play: the next entry, or the failure.
    void inputFailed(const QString& why);
    void fail(const QString& why);
    void onPlayerEvent(quint64 ticket, VlcWorker::Event event, double value, const QString& reason);
    void onVideoSize(quint64 ticket, QSize size);
    // The clock moved: the stall timeout counts from now.
    void restartStallTimer();
    quint64 nextTicket();
    // Every quarter second while a fed stream plays: the pace and underruns.
    void tendReserve();
    void setRate(double rate);
    void beginUnderrun();
    void endUnderrun();
    QString slowPathWords() const;
    // The stream broke off while playing (`why`): connect again, or fail.
    void onDropped(const QString& why);
    void scheduleReconnect(const QString& why);
    void resetChannelState();

    Options m_options;
    VlcWorker* m_vlc;
    StreamSource* m_source;
    QPointer<QWidget> m_surface;

    quint64 m_ticket = 0;  // of the stream libVLC plays now; events under another are stale
    State m_state = State::Idle;
    QString m_detail;
    QString m_address;
    QString m_location;
    QSize m_videoSize;
    int m_volume = 50;
    bool m_muted = false;
    bool m_started = false;  // the clock moved at least once
    bool m_voutSeen = false;
    bool m_finite = false;  // the stream has a length (a file, not a broadcast)
    QTimer m_openTimer;
    QTimer m_stallTimer;
    QTimer m_reserveTimer;
    QTimer m_reconnectTimer;
    int m_targetMs = 0;
    double m_rate = 1.0;
    bool m_underrun = false;  // libVLC paused by the engine until the reserve is back
    int m_underruns = 0;
    struct ClockMark {
        qint64 wall;  // ms since the input's clock first moved
        qint64 time;  // libVLC's clock then
        qint64 held;  // what libVLC held then
    };
    std::deque<ClockMark> m_clockMarks;  // one a tick, over the last second
    qint64 m_heldMs = 0;
    double m_reckonedMs = 0;  // held, for a stream reckoned by the pace alone
    qint64 m_clockMovedAt = -1;  // m_sinceStart's ms when libVLC's clock last moved
    qint64 m_longestStandstillMs = 0;
    qint64 m_lastTimeAt = 0;  // m_sinceStart's ms when m_lastTimeMs came
    qint64 m_lastTickAt = 0;
    int m_tick = 0;
    qint64 m_lastTimeMs = 0;
    VlcWorker::Statistics m_statistics;
    bool m_reconnecting = false;
    int m_reconnectTry = 0;          // of the current run of tries
    bool m_reconnectOpened = false;  // libVLC has the new connection's stream
    int m_reconnections = 0;
    QElapsedTimer m_sinceStart;  // the clock of the current input first moved
    QElapsedTimer m_sinceStall;
    QElapsedTimer m_sincePlay;
    qint64 m_handOverMs = -1;
};

}  // namespace vireon
