#include "player/vlc/vlcworker.h"

#include <QLoggingCategory>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "player/vlc/vlchandles.h"

namespace vireon {

namespace {

// QT_LOGGING_RULES="vireon.vlc.debug=true" shows libVLC's warnings and errors as they come.
Q_LOGGING_CATEGORY(lcVlc, "vireon.vlc", QtInfoMsg)

const libvlc_event_e kEvents[] = {
    libvlc_MediaPlayerOpening,          libvlc_MediaPlayerBuffering,
    libvlc_MediaPlayerPlaying,          libvlc_MediaPlayerPaused,
    libvlc_MediaPlayerStopped,          libvlc_MediaPlayerEndReached,
    libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerTimeChanged,
    libvlc_MediaPlayerLengthChanged,    libvlc_MediaPlayerVout,
};

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// What libVLC's callbacks may touch: the worker object to signal through
// (cleared when it goes) and the error messages libVLC logged for the stream
// being opened.
struct EventSink {
    std::mutex mutex;
    VlcWorker* owner = nullptr;
    QStringList errors;  // newest last, bounded

    void emitEvent(quint64 ticket, VlcWorker::Event event, double value, const QString& reason)
    {
        std::lock_guard lock(mutex);
        if (owner) emit owner->event(ticket, event, value, reason);
    }
};

struct EventContext {
    std::shared_ptr<EventSink> sink;
    quint64 ticket = 0;
};

// The worker thread's side: every libVLC object lives here.
struct VlcWorker::Core {
    std::shared_ptr<EventSink> sink = std::make_shared<EventSink>();
    std::atomic<quint64> latest{0};  // the ticket the GUI thread holds current
    // The job the worker is in, and since when (steady clock, ms; 0: idle).
    std::atomic<const char*> busyWith{nullptr};
    std::atomic<qint64> busySince{0};
    QStringList arguments;
    vlc::Instance instance;
    bool instanceFailed = false;
    vlc::Player player;
    std::shared_ptr<OwnedFd> inputFd;  // the socket the player reads, kept open until it has stopped
    std::unique_ptr<EventContext> context;
    quint64 ticket = 0;
    platform::VideoTarget window;  // the player's video window

    static void onLog(void* data, int level, const libvlc_log_t*, const char* fmt, va_list args)
    {
        const bool shown = lcVlc().isDebugEnabled() && level >= LIBVLC_WARNING;
        if (level < LIBVLC_ERROR && !shown) return;
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, args);
        if (shown) qCDebug(lcVlc) << text;
        if (level < LIBVLC_ERROR) return;
        auto* sink = static_cast<EventSink*>(data);
        std::lock_guard lock(sink->mutex);
        sink->errors.append(QString::fromUtf8(text));
        while (sink->errors.size() > 32) sink->errors.removeFirst();
    }

    static Event eventOf(int type)
    {
        switch (type) {
        case libvlc_MediaPlayerOpening:
            return Event::Opening;
        case libvlc_MediaPlayerBuffering:
            return Event::Buffering;
        case libvlc_MediaPlayerPlaying:
            return Event::Playing;
        case libvlc_MediaPlayerPaused:
            return Event::Paused;
        case libvlc_MediaPlayerEndReached:
            return Event::EndReached;
        case libvlc_MediaPlayerEncounteredError:
            return Event::Error;
        case libvlc_MediaPlayerTimeChanged:
            return Event::TimeChanged;
        case libvlc_MediaPlayerLengthChanged:
            return Event::LengthChanged;
        case libvlc_MediaPlayerVout:
            return Event::VideoOutput;
        default:
            return Event::Stopped;
        }
    }

    static void onEvent(const libvlc_event_t* event, void* data)
    {
        auto* ctx = static_cast<EventContext*>(data);
        double value = 0;
        switch (event->type) {
        case libvlc_MediaPlayerBuffering:
            value = event->u.media_player_buffering.new_cache;
            break;
        case libvlc_MediaPlayerTimeChanged:
            value = double(event->u.media_player_time_changed.new_time);
            break;
        case libvlc_MediaPlayerLengthChanged:
            value = double(event->u.media_player_length_changed.new_length);
            break;
        case libvlc_MediaPlayerVout:
            value = event->u.media_player_vout.new_count;
            break;
        default:
            break;
        }
        QString reason;
        if (event->type == libvlc_MediaPlayerEncounteredError) {
            std::lock_guard lock(ctx->sink->mutex);
            reason = ctx->sink->errors.join(QLatin1Char('\n'));
        }
        ctx->sink->emitEvent(ctx->ticket, eventOf(event->type), value, reason);
    }

    bool ensureInstance()
    {
        if (instance || instanceFailed) return bool(instance);
        QList<QByteArray> utf8;
        for (const QString& a : arguments) utf8.append(a.toUtf8());
        std::vector<const char*> argv;
        for (const QByteArray& a : utf8) argv.push_back(a.constData());
        instance.reset(libvlc_new(int(argv.size()), argv.data()));
        instanceFailed = !instance;
        if (instance) libvlc_log_set(instance.get(), &Core::onLog, sink.get());
        return bool(instance);
    }

    // Ends the current stream but keeps the player, with its video window
    // and audio output, for the next one: a channel change then skips
    // making those again. Blocks until libVLC's input thread has ended;
    // never on the GUI thread.
    void endStream()
    {
        // Nothing playing (a stream is only ever set with its context): then
        // there is nothing to detach (libVLC aborts the program on detaching
        // what is not attached) and nothing to give back.
        if (!context) return;
        libvlc_event_manager_t* events = libvlc_media_player_event_manager(player.get());
        for (libvlc_event_e e : kEvents) libvlc_event_detach(events, e, &Core::onEvent, context.get());
        libvlc_media_player_set_media(player.get(), nullptr);
        inputFd.reset();
        context.reset();
        // An ended stream leaves its decoders' buffers free in the C
        // library's per-thread pools; hand them back to the system, or every
        // channel change would keep a few more megabytes resident.
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    }

    void releasePlayer()
    {
        endStream();
        if (!player) return;
        libvlc_media_player_stop(player.get());
        player.reset();
        window = {};
    }

    void fail(quint64 t, const QString& reason) { sink->emitEvent(t, Event::Error, 0, reason); }

    void open(quint64 t, const PlayerInput& input, platform::VideoTarget surface, int volume, bool muted)
    {
        endStream();
        if (t != latest.load()) return;  // a newer stream is already queued
        if (!ensureInstance()) return fail(t, QStringLiteral("libVLC could not be started"));
        {
            std::lock_guard lock(sink->mutex);
            sink->errors.clear();
        }
        // libVLC reads a duplicate of a fed stream's descriptor, and never an
        // address of its own.
        if (!input.fd) return fail(t, QStringLiteral("no stream to read"));
        const QByteArray mrl = "fd://" + QByteArray::number(input.fd->fd());
        vlc::Media media(libvlc_media_new_location(instance.get(), mrl.constData()));
        if (!media) return fail(t, QStringLiteral("libVLC does not take this address"));
        if (!player) {
            player.reset(libvlc_media_player_new(instance.get()));
            if (!player) return fail(t, QStringLiteral("libVLC could not make a player"));
            // The widget, not libVLC, answers the mouse and keys on the picture.
            libvlc_video_set_mouse_input(player.get(), 0);
            libvlc_video_set_key_input(player.get(), 0);
        }
        if (surface.kind != window.kind || surface.id != window.id) {
            if (surface.kind == platform::VideoTarget::Kind::X11)
                libvlc_media_player_set_xwindow(player.get(), uint32_t(surface.id));
#if defined(_WIN32)
            else if (surface.kind == platform::VideoTarget::Kind::Win32)
                libvlc_media_player_set_hwnd(player.get(), reinterpret_cast<void*>(surface.id));
#endif
            window = surface;
        }
        libvlc_media_player_set_media(player.get(), media.get());
        ticket = t;
        inputFd = input.fd;
        context = std::make_unique<EventContext>(EventContext{sink, t});
        libvlc_event_manager_t* events = libvlc_media_player_event_manager(player.get());
        for (libvlc_event_e e : kEvents) libvlc_event_attach(events, e, &Core::onEvent, context.get());
        libvlc_audio_set_volume(player.get(), volume);
        libvlc_audio_set_mute(player.get(), muted ? 1 : 0);
        if (libvlc_media_player_play(player.get()) != 0) fail(t, QStringLiteral("libVLC could not start the stream"));
    }

    void reportStatistics(quint64 t)
    {
        if (!player || t != ticket) return;
        vlc::Media media(libvlc_media_player_get_media(player.get()));
        libvlc_media_stats_t stats{};
        if (!media || !libvlc_media_get_stats(media.get(), &stats)) return;
        Statistics out;
        out.displayedPictures = stats.i_displayed_pictures;
        out.lostPictures = stats.i_lost_pictures;
        out.lostAudioBuffers = stats.i_lost_abuffers;
        std::lock_guard lock(sink->mutex);
        if (sink->owner) emit sink->owner->statistics(t, out);
    }

    void reportVideoSize(quint64 t)
    {
        if (!player || t != ticket) return;
        unsigned w = 0, h = 0;
        if (libvlc_video_get_size(player.get(), 0, &w, &h) != 0) return;
        const QSize size{int(w), int(h)};
        std::lock_guard lock(sink->mutex);
        if (sink->owner) emit sink->owner->videoSize(t, size);
    }
};

VlcWorker::VlcWorker(const QStringList& arguments, QObject* parent) : QObject(parent), m_core(std::make_shared<Core>())
{
    m_core->sink->owner = this;
    m_core->arguments = arguments;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("vireon-player"));
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread->start();
}

VlcWorker::~VlcWorker()
{
    {
        std::lock_guard lock(m_core->sink->mutex);
        m_core->sink->owner = nullptr;
    }
    post(
        [](Core& core) {
            core.releasePlayer();
            core.instance.reset();
        },
        "closing the player");
    m_thread->quit();
    // A stop stuck in the network must not hold up the end of the program:
    // after a while the worker is left to finish on its own.
    if (m_thread->wait(3000)) delete m_thread;
}

void VlcWorker::post(std::function<void(Core&)> job, const char* what)
{
    std::shared_ptr<Core> core = m_core;
    QMetaObject::invokeMethod(
        m_context,
        [core, what, job = std::move(job)] {
            core->busyWith = what;
            core->busySince = steadyMs();
            job(*core);
            core->busySince = 0;
        },
        Qt::QueuedConnection);
}

void VlcWorker::warnIfStuck() const
{
    const qint64 since = m_core->busySince.load();
    if (since > 0 && steadyMs() - since > 1000)
        qWarning("vireon: the player's worker has been %s for %lld ms", m_core->busyWith.load(),
                 static_cast<long long>(steadyMs() - since));
}

void VlcWorker::warmUp()
{
    post([](Core& core) { core.ensureInstance(); }, "starting libVLC");
}

void VlcWorker::setTicket(quint64 ticket) { m_core->latest.store(ticket); }

void VlcWorker::open(quint64 ticket, const PlayerInput& input, platform::VideoTarget window, int volume, bool muted)
{
    post([=](Core& core) { core.open(ticket, input, window, volume, muted); }, "opening a stream");
}

void VlcWorker::endStream()
{
    post([](Core& core) { core.endStream(); }, "ending a stream");
}

void VlcWorker::releasePlayer()
{
    post([](Core& core) { core.releasePlayer(); }, "releasing the player");
}

void VlcWorker::setPaused(quint64 ticket, bool paused)
{
    post([ticket, paused](Core& core) {
        if (core.player && core.ticket == ticket) libvlc_media_player_set_pause(core.player.get(), paused ? 1 : 0);
    });
}

void VlcWorker::setRate(quint64 ticket, float rate)
{
    post([ticket, rate](Core& core) {
        if (core.player && core.ticket == ticket) libvlc_media_player_set_rate(core.player.get(), rate);
    });
}

void VlcWorker::queryStatistics(quint64 ticket)
{
    post([ticket](Core& core) { core.reportStatistics(ticket); });
}

void VlcWorker::setVolume(int volume)
{
    post([volume](Core& core) {
        if (core.player) libvlc_audio_set_volume(core.player.get(), volume);
    });
}

void VlcWorker::setMuted(bool muted)
{
    post([muted](Core& core) {
        if (core.player) libvlc_audio_set_mute(core.player.get(), muted ? 1 : 0);
    });
}

void VlcWorker::queryVideoSize(quint64 ticket)
{
    post([ticket](Core& core) { core.reportVideoSize(ticket); });
}

}  // namespace vireon
