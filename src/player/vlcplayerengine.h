#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <memory>

#include "player/playerengine.h"

class QNetworkAccessManager;
class QNetworkReply;
class QThread;

namespace vireon {

class HttpFeed;
class SourceResolver;

// The libVLC engine. The GUI thread never makes a libVLC call that can
// block: creating the instance, opening, stopping and releasing players all
// run, in order, on one worker thread. libVLC's events arrive on its own
// threads and come to this object as queued calls tagged with the stream's
// generation; those of a replaced stream are dropped.
//
// Before libVLC sees an address, a SourceResolver looks at it (Windows-Media
// playlists, MMS over HTTP); when one of several playlist entries fails to
// open, the next one is tried. An HTTP transport stream is not opened a
// second time: libVLC reads it from the resolver's connection through an
// HttpFeed, which starts it at a key frame so the picture moves at once.
//
// Two watchdogs: a stream that has not started playing within the open
// timeout, and one whose clock has not moved for the stall timeout while
// playing, are given up with the reason in the status.
class VlcPlayerEngine : public PlayerEngine {
    Q_OBJECT
public:
    struct Options {
        int openTimeoutMs = 15000;
        int stallTimeoutMs = 15000;
        QStringList extraArguments;  // appended to libVLC's arguments
    };
    // The options engines made from now on get (tests shorten the timeouts
    // and silence the audio output).
    static void setDefaultOptions(const Options& options);
    static Options defaultOptions();

    // Caps the C library's per-thread memory pools; best called before the
    // program starts threads. Every engine calls it too.
    static void limitAllocatorArenas();

    explicit VlcPlayerEngine(QObject* parent = nullptr);
    VlcPlayerEngine(const Options& options, QObject* parent);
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

    // What libVLC was last given for the current address (after playlists).
    QString currentLocation() const { return m_location; }
    // Milliseconds from play() to the moment libVLC was given the stream.
    qint64 lastHandOverMs() const { return m_handOverMs; }

    // Called from the worker and libVLC's threads, always queued.
    void onVlcEvent(quint64 generation, int type, double value, const QString& reason);
    void onVideoSize(quint64 generation, QSize size);

private:
    struct Core;

    void setState(State state, const QString& detail);
    // The clock moved: the stall timeout counts from now.
    void restartStallTimer();
    void openStream(const QString& location, QNetworkReply* reply, const QByteArray& head);
    // Hands `location` to libVLC, or m_feed when there is one.
    void openLocation(const QString& location);
    void dropFeed();
    void candidateFailed(const QString& why);
    void fail(const QString& why);
    // Runs `job` on the worker, after those posted before; `what` names it
    // in the warning about a worker that does not get through its jobs.
    void post(std::function<void(Core&)> job, const char* what = "a control call");
    void warnIfWorkerStuck() const;
    void releasePlayerLater();

    Options m_options;
    std::shared_ptr<Core> m_core;
    QThread* m_thread = nullptr;
    QObject* m_worker = nullptr;
    QNetworkAccessManager* m_network = nullptr;
    SourceResolver* m_resolver = nullptr;
    QPointer<QWidget> m_surface;
    std::unique_ptr<HttpFeed> m_feed;  // what libVLC reads, when it does not connect itself

    quint64 m_generation = 0;  // of the address (play/stop)
    quint64 m_candidate = 0;   // of what libVLC plays now; increases per hand-over
    State m_state = State::Idle;
    QString m_detail;
    QString m_address;
    QString m_location;
    QSize m_videoSize;
    int m_volume = 50;
    bool m_muted = false;
    bool m_started = false;      // the clock moved at least once
    bool m_voutSeen = false;
    bool m_finite = false;       // the stream has a length (a file, not a broadcast)
    QTimer m_openTimer;
    QTimer m_stallTimer;
    QElapsedTimer m_sinceStall;
    QElapsedTimer m_sincePlay;
    qint64 m_handOverMs = -1;
};

}  // namespace vireon
