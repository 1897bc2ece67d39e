#pragma once

#include <QObject>
#include <QSize>
#include <QStringList>
#include <functional>
#include <memory>

#include "platform/windowsystem.h"
#include "player/source/playerinput.h"

class QThread;

namespace vireon {

// libVLC, kept off the GUI thread. Every libVLC call that can block (starting
// libVLC, opening, ending and releasing streams and players) runs, in order,
// on one worker thread; the calls here only queue them and return at once.
// One libVLC player is kept across streams, so a channel change reuses its
// video window and audio output.
//
// Each stream is opened under a ticket. What libVLC reports about it comes
// back as signals carrying that ticket, queued to the thread that owns this
// object; setTicket() tells the worker which ticket is current, so an open
// that a newer one has overtaken is skipped.
class VlcWorker : public QObject {
    Q_OBJECT
public:
    enum class Event {
        Opening,
        Buffering,  // value: percent
        Playing,
        Paused,
        Stopped,
        EndReached,
        Error,          // reason: libVLC's error log for the stream
        TimeChanged,    // value: ms
        LengthChanged,  // value: ms, 0 for a broadcast
        VideoOutput,    // value: number of video outputs
    };
    Q_ENUM(Event)

    // `arguments`: libVLC's command-line options.
    explicit VlcWorker(const QStringList& arguments, QObject* parent = nullptr);
    // Releases the player and libVLC on the worker; waits for that a while,
    // then leaves the worker to finish on its own.
    ~VlcWorker() override;

    // Starts libVLC now rather than with the first stream.
    void warmUp();
    void setTicket(quint64 ticket);
    // Ends whatever plays and opens `input`, its picture drawn into `window`
    // (or a window of libVLC's own where there is none).
    void open(quint64 ticket, const PlayerInput& input, platform::VideoTarget window, int volume, bool muted);
    // Ends the current stream, keeping the player for the next.
    void endStream();
    // Ends the stream and lets go of the player, its window and audio output.
    void releasePlayer();
    void setPaused(quint64 ticket, bool paused);
    // Plays the stream under `ticket` at `rate` times its pace (audio
    // stretched in time, its pitch kept).
    void setRate(quint64 ticket, float rate);
    void setVolume(int volume);
    void setMuted(bool muted);
    // Asks for videoSize() of the stream under `ticket`.
    void queryVideoSize(quint64 ticket);

    // What libVLC counted of the stream under `ticket` (statistics()).
    struct Statistics {
        int displayedPictures = 0;
        int lostPictures = 0;  // decoded too late to be shown, or dropped
        int lostAudioBuffers = 0;
    };
    void queryStatistics(quint64 ticket);

    // Warns when the worker has been in one job for over a second (a libVLC
    // call stuck in the network), naming the job.
    void warnIfStuck() const;

signals:
    void event(quint64 ticket, vireon::VlcWorker::Event event, double value, const QString& reason);
    void videoSize(quint64 ticket, QSize size);
    void statistics(quint64 ticket, vireon::VlcWorker::Statistics statistics);

private:
    struct Core;
    // Runs `job` on the worker, after those posted before; `what` names it
    // in the warning about a worker that does not get through its jobs.
    void post(std::function<void(Core&)> job, const char* what = "a control call");

    std::shared_ptr<Core> m_core;
    QThread* m_thread = nullptr;
    QObject* m_context = nullptr;  // lives on the worker thread
};

}  // namespace vireon
