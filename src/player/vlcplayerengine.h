#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QTimer>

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
class VlcPlayerEngine : public PlayerEngine {
    Q_OBJECT
public:
    struct Options {
        int openTimeoutMs = 15000;
        int stallTimeoutMs = 15000;
        // For all the entries of one address's playlists together.
        int addressTimeoutMs = 30000;
        QStringList extraArguments;  // appended to libVLC's arguments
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
    QElapsedTimer m_sinceStall;
    QElapsedTimer m_sincePlay;
    qint64 m_handOverMs = -1;
};

}  // namespace vireon
