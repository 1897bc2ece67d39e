#include "player/vlcplayerengine.h"

#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <cstdarg>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstdio>
#include <mutex>

#include "player/sourceresolver.h"
#include "player/streamfeed.h"
#include "player/vlchandles.h"

namespace vireon {

namespace {

std::mutex g_optionsMutex;
VlcPlayerEngine::Options& storedOptions()
{
    static VlcPlayerEngine::Options options;
    return options;
}

const libvlc_event_e kEvents[] = {
    libvlc_MediaPlayerOpening,       libvlc_MediaPlayerBuffering,    libvlc_MediaPlayerPlaying,
    libvlc_MediaPlayerPaused,        libvlc_MediaPlayerStopped,      libvlc_MediaPlayerEndReached,
    libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerTimeChanged, libvlc_MediaPlayerLengthChanged,
    libvlc_MediaPlayerVout,
};

QString hostOf(const QString& location)
{
    return QUrl(location).host();
}

QString hostPortOf(const QString& location)
{
    const QUrl url(location);
    const QString scheme = url.scheme().toLower();
    const int fallback = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("mms") ? 1755 : 80;
    return QStringLiteral("%1:%2").arg(url.host()).arg(url.port(fallback));
}

// libVLC's media callbacks over a FeedBuffer (the opaque pointer), where the
// feed cannot go through a local socket.
int feedOpen(void* opaque, void** data, uint64_t* size)
{
    *data = opaque;
    *size = UINT64_MAX;  // a broadcast has no length
    return 0;
}

ssize_t feedRead(void* data, unsigned char* out, size_t size)
{
    return ssize_t(static_cast<FeedBuffer*>(data)->read(reinterpret_cast<char*>(out), qsizetype(size)));
}

void feedClose(void*) {}

}  // namespace

// What libVLC's callbacks may touch: the engine to post to (cleared when it
// goes) and the error messages libVLC logged for the stream being opened.
struct EventSink {
    std::mutex mutex;
    VlcPlayerEngine* engine = nullptr;
    QStringList errors;  // newest last, bounded
};

struct EventContext {
    std::shared_ptr<EventSink> sink;
    quint64 generation = 0;
};

// The worker thread's side: every libVLC object lives here.
struct VlcPlayerEngine::Core {
    std::shared_ptr<EventSink> sink = std::make_shared<EventSink>();
    std::atomic<quint64> latest{0};  // the newest candidate the GUI asked for
    // The job the worker is in, and since when (steady clock, ms; 0: idle).
    std::atomic<const char*> busyWith{nullptr};
    std::atomic<qint64> busySince{0};
    QStringList arguments;
    vlc::Instance instance;
    bool instanceFailed = false;
    vlc::Player player;
    std::shared_ptr<FeedBuffer> feed;  // what the player reads, if it does not connect itself
    std::shared_ptr<OwnedFd> feedFd;  // or the socket it reads, kept open until it has stopped
    std::unique_ptr<EventContext> context;
    quint64 generation = 0;
    quintptr window = 0;  // the player's video window

    static void onLog(void* data, int level, const libvlc_log_t*, const char* fmt, va_list args)
    {
        if (level < LIBVLC_ERROR) return;
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, args);
        auto* sink = static_cast<EventSink*>(data);
        std::lock_guard lock(sink->mutex);
        sink->errors.append(QString::fromUtf8(text));
        while (sink->errors.size() > 32) sink->errors.removeFirst();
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
        const int type = event->type;
        const quint64 generation = ctx->generation;
        std::lock_guard lock(ctx->sink->mutex);
        VlcPlayerEngine* engine = ctx->sink->engine;
        if (!engine) return;
        QString reason;
        if (type == libvlc_MediaPlayerEncounteredError) reason = ctx->sink->errors.join(QLatin1Char('\n'));
        QMetaObject::invokeMethod(
            engine, [engine, generation, type, value, reason] { engine->onVlcEvent(generation, type, value, reason); },
            Qt::QueuedConnection);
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
    void stopInput()
    {
        // Nothing playing (a stream is only ever set with its context): then
        // there is nothing to detach (libVLC aborts the program on detaching
        // what is not attached) and nothing to give back.
        if (!context) return;
        libvlc_event_manager_t* events = libvlc_media_player_event_manager(player.get());
        for (libvlc_event_e e : kEvents) libvlc_event_detach(events, e, &Core::onEvent, context.get());
        // The input thread may be waiting in a read of the feed; ending
        // the input waits for that thread.
        if (feed) feed->abort();
        libvlc_media_player_set_media(player.get(), nullptr);
        feedFd.reset();
        feed.reset();
        context.reset();
        // An ended stream leaves its decoders' buffers free in the C
        // library's per-thread pools; hand them back to the system, or every
        // channel change would keep a few more megabytes resident.
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    }

    // Stops and lets go of the player, its window and audio output too.
    void releasePlayer()
    {
        stopInput();
        if (!player) return;
        libvlc_media_player_stop(player.get());
        player.reset();
        window = 0;
    }

    void open(quint64 gen, const QString& location, const std::shared_ptr<FeedBuffer>& source,
              const std::shared_ptr<OwnedFd>& sourceFd, quintptr surface, int volume, bool muted)
    {
        stopInput();
        if (gen != latest.load()) return;  // a newer stream is already queued
        if (!ensureInstance()) {
            postEvent(gen, libvlc_MediaPlayerEncounteredError, QStringLiteral("libVLC could not be started"));
            return;
        }
        {
            std::lock_guard lock(sink->mutex);
            sink->errors.clear();
        }
        vlc::Media media;
        if (sourceFd) {
            // libVLC reads a duplicate of the descriptor.
            media.reset(libvlc_media_new_location(instance.get(), "fd://" + QByteArray::number(sourceFd->fd())));
        } else if (source) {
            media.reset(libvlc_media_new_callbacks(instance.get(), &feedOpen, &feedRead, nullptr, &feedClose, source.get()));
        } else {
            media.reset(libvlc_media_new_location(instance.get(), location.toUtf8().constData()));
        }
        if (!media) {
            postEvent(gen, libvlc_MediaPlayerEncounteredError, QStringLiteral("libVLC does not take this address"));
            return;
        }
        if (!player) {
            player.reset(libvlc_media_player_new(instance.get()));
            if (!player) {
                postEvent(gen, libvlc_MediaPlayerEncounteredError, QStringLiteral("libVLC could not make a player"));
                return;
            }
            // The widget, not libVLC, answers the mouse and keys on the picture.
            libvlc_video_set_mouse_input(player.get(), 0);
            libvlc_video_set_key_input(player.get(), 0);
        }
        if (surface != window) {
            libvlc_media_player_set_xwindow(player.get(), uint32_t(surface));
            window = surface;
        }
        libvlc_media_player_set_media(player.get(), media.get());
        generation = gen;
        feed = source;
        feedFd = sourceFd;
        context = std::make_unique<EventContext>(EventContext{sink, gen});
        libvlc_event_manager_t* events = libvlc_media_player_event_manager(player.get());
        for (libvlc_event_e e : kEvents) libvlc_event_attach(events, e, &Core::onEvent, context.get());
        libvlc_audio_set_volume(player.get(), volume);
        libvlc_audio_set_mute(player.get(), muted ? 1 : 0);
        if (libvlc_media_player_play(player.get()) != 0)
            postEvent(gen, libvlc_MediaPlayerEncounteredError, QStringLiteral("libVLC could not start the stream"));
    }

    void postEvent(quint64 gen, int type, const QString& reason)
    {
        std::lock_guard lock(sink->mutex);
        if (VlcPlayerEngine* engine = sink->engine)
            QMetaObject::invokeMethod(
                engine, [engine, gen, type, reason] { engine->onVlcEvent(gen, type, 0, reason); }, Qt::QueuedConnection);
    }

    void reportVideoSize(quint64 gen)
    {
        if (!player || gen != generation) return;
        unsigned w = 0, h = 0;
        if (libvlc_video_get_size(player.get(), 0, &w, &h) != 0) return;
        const QSize size{int(w), int(h)};
        std::lock_guard lock(sink->mutex);
        if (VlcPlayerEngine* engine = sink->engine)
            QMetaObject::invokeMethod(
                engine, [engine, gen, size] { engine->onVideoSize(gen, size); }, Qt::QueuedConnection);
    }
};

void VlcPlayerEngine::setDefaultOptions(const Options& options)
{
    std::lock_guard lock(g_optionsMutex);
    storedOptions() = options;
}

VlcPlayerEngine::Options VlcPlayerEngine::defaultOptions()
{
    std::lock_guard lock(g_optionsMutex);
    return storedOptions();
}

void VlcPlayerEngine::limitAllocatorArenas()
{
#if defined(__GLIBC__)
    // libVLC starts a dozen threads for every channel (input, decoders,
    // outputs), and glibc gives threads arenas of their own, up to eight
    // per processor; each keeps the freed buffers of the channels before,
    // so the resident set grew about 10 MB over 200 channel changes. Two
    // arenas are plenty for one standard-definition stream (2-5 MB).
    static std::once_flag arenas;
    std::call_once(arenas, [] { mallopt(M_ARENA_MAX, 2); });
#endif
}

VlcPlayerEngine::VlcPlayerEngine(QObject* parent) : VlcPlayerEngine(defaultOptions(), parent) {}

VlcPlayerEngine::VlcPlayerEngine(const Options& options, QObject* parent)
    : PlayerEngine(parent), m_options(options), m_core(std::make_shared<Core>())
{
    limitAllocatorArenas();
    m_core->sink->engine = this;
    m_core->arguments = {
        QStringLiteral("--ignore-config"),      QStringLiteral("--no-video-title-show"),
        QStringLiteral("--no-osd"),             QStringLiteral("--no-spu"),
        QStringLiteral("--no-sub-autodetect-file"), QStringLiteral("--no-snapshot-preview"),
        QStringLiteral("--no-xlib"),            QStringLiteral("--no-lua"),
        // A channel change should show a moving picture quickly. libVLC's
        // defaults hold a live stream back by a second of network cache; one
        // decoding thread shows the first picture sooner (frame threads each
        // hold a picture back, and these channels are small enough for one).
        // A transport stream the engine reads itself (HttpFeed) starts at a
        // key frame with its clock moved up to the pictures, and reaches
        // libVLC through a local socket, which libVLC treats as a file, so
        // the file cache applies to it; servers send a little ahead, so a
        // tenth of a second is enough.
        QStringLiteral("--network-caching=200"), QStringLiteral("--avcodec-threads=1"),
        QStringLiteral("--file-caching=100"),
    };
    m_core->arguments += options.extraArguments;

    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("vireon-player"));
    m_worker = new QObject;
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
    // libVLC starts up on the worker once the event loop runs, so it does not
    // compete with building and showing the window; a stream asked for
    // before then starts it itself.
    QTimer::singleShot(0, this, [this] { post([](Core& core) { core.ensureInstance(); }, "starting libVLC"); });

    m_network = new QNetworkAccessManager(this);
    SourceResolver::Limits limits;
    limits.timeoutMs = options.openTimeoutMs;
    m_resolver = new SourceResolver(m_network, limits, this);
    connect(m_resolver, &SourceResolver::progress, this, [this](const QString& words) {
        if (m_state == State::Opening) setState(State::Opening, words);
    });
    connect(m_resolver, &SourceResolver::candidate, this, &VlcPlayerEngine::openLocation);
    connect(m_resolver, &SourceResolver::streamReady, this, &VlcPlayerEngine::openStream);
    connect(m_resolver, &SourceResolver::exhausted, this, &VlcPlayerEngine::fail);

    m_openTimer.setSingleShot(true);
    connect(&m_openTimer, &QTimer::timeout, this, [this] {
        warnIfWorkerStuck();
        candidateFailed(tr("no answer from %1 after %2 s")
                            .arg(hostOf(m_location))
                            .arg((m_options.openTimeoutMs + 999) / 1000));
    });
    m_stallTimer.setSingleShot(true);
    connect(&m_stallTimer, &QTimer::timeout, this, [this] {
        warnIfWorkerStuck();
        fail(tr("the stream stopped: nothing arrived for %1 s").arg((m_options.stallTimeoutMs + 999) / 1000));
    });
}

VlcPlayerEngine::~VlcPlayerEngine()
{
    m_resolver->cancel();
    dropFeed();
    {
        std::lock_guard lock(m_core->sink->mutex);
        m_core->sink->engine = nullptr;
    }
    post([](Core& core) {
        core.releasePlayer();
        core.instance.reset();
    }, "closing the player");
    m_thread->quit();
    // A stop stuck in the network must not hold up the end of the program:
    // after a while the worker is left to finish on its own.
    if (m_thread->wait(3000))
        delete m_thread;
}

namespace {
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

void VlcPlayerEngine::post(std::function<void(Core&)> job, const char* what)
{
    std::shared_ptr<Core> core = m_core;
    QMetaObject::invokeMethod(
        m_worker,
        [core, what, job = std::move(job)] {
            core->busyWith = what;
            core->busySince = steadyMs();
            job(*core);
            core->busySince = 0;
        },
        Qt::QueuedConnection);
}

void VlcPlayerEngine::warnIfWorkerStuck() const
{
    const qint64 since = m_core->busySince.load();
    if (since > 0 && steadyMs() - since > 1000)
        qWarning("vireon: the player's worker has been %s for %lld ms", m_core->busyWith.load(),
                 static_cast<long long>(steadyMs() - since));
}

void VlcPlayerEngine::setState(State state, const QString& detail)
{
    m_state = state;
    m_detail = detail;
    emit stateChanged(state, detail);
}

void VlcPlayerEngine::play(const QString& address)
{
    ++m_generation;
    m_address = address;
    m_location.clear();
    m_videoSize = {};
    m_openTimer.stop();
    m_stallTimer.stop();
    m_sincePlay.start();
    m_handOverMs = -1;
    // Whatever plays now stops at once; its late events are ignored.
    m_candidate = (m_generation << 16);
    m_core->latest.store(m_candidate);
    if (address.trimmed().isEmpty()) {
        m_resolver->cancel();
        releasePlayerLater();
        setState(State::Idle, QString());
        return;
    }
    // The old stream ends now; the player stays for the new one.
    dropFeed();
    post([](Core& core) { core.stopInput(); }, "ending a stream");
    setState(State::Opening, tr("Opening %1").arg(address));
    m_resolver->start(address);
}

void VlcPlayerEngine::releasePlayerLater()
{
    dropFeed();
    post([](Core& core) { core.releasePlayer(); }, "releasing the player");
}

void VlcPlayerEngine::dropFeed()
{
    // Closes the connection; a read libVLC is waiting in returns at once.
    m_feed.reset();
}

void VlcPlayerEngine::openStream(const QString& location, QNetworkReply* reply, const QByteArray& head)
{
    m_feed = std::make_unique<HttpFeed>(reply, head);
    openLocation(location);
}

void VlcPlayerEngine::openLocation(const QString& location)
{
    ++m_candidate;
    m_location = location;
    m_started = false;
    m_finite = false;
    m_voutSeen = false;
    m_videoSize = {};
    if (m_handOverMs < 0) m_handOverMs = m_sincePlay.elapsed();
    m_core->latest.store(m_candidate);
    quintptr window = 0;
    if (m_surface && QGuiApplication::platformName() == QLatin1String("xcb")) window = quintptr(m_surface->winId());
    const quint64 gen = m_candidate;
    const int volume = m_volume;
    const bool muted = m_muted;
    std::shared_ptr<FeedBuffer> feed = m_feed ? m_feed->buffer() : nullptr;
    std::shared_ptr<OwnedFd> feedFd = m_feed ? m_feed->playerEnd() : nullptr;
    post([gen, location, feed, feedFd, window, volume, muted](Core& core) {
        core.open(gen, location, feed, feedFd, window, volume, muted);
    }, "opening a stream");
    setState(State::Opening, tr("Opening %1").arg(hostOf(location).isEmpty() ? location : hostOf(location)));
    m_openTimer.start(m_options.openTimeoutMs);
}

void VlcPlayerEngine::candidateFailed(const QString& why)
{
    m_openTimer.stop();
    m_stallTimer.stop();
    m_core->latest.store(++m_candidate);  // ignore whatever the failed one still says
    releasePlayerLater();
    if (m_resolver->hasAlternatives()) {
        setState(State::Opening, tr("%1; trying the next entry").arg(why));
        m_resolver->next(why);
    } else {
        fail(why);
    }
}

void VlcPlayerEngine::fail(const QString& why)
{
    m_openTimer.stop();
    m_stallTimer.stop();
    m_resolver->cancel();
    m_core->latest.store(++m_candidate);
    releasePlayerLater();
    m_videoSize = {};
    setState(State::Error, tr("Failed: %1").arg(why));
}

void VlcPlayerEngine::stop()
{
    ++m_generation;
    m_candidate = (m_generation << 16);
    m_core->latest.store(m_candidate);
    m_resolver->cancel();
    m_openTimer.stop();
    m_stallTimer.stop();
    releasePlayerLater();
    m_videoSize = {};
    setState(State::Stopped, tr("Stopped"));
}

void VlcPlayerEngine::setPaused(bool paused)
{
    if (m_state != State::Playing && m_state != State::Paused && m_state != State::Buffering) return;
    const quint64 gen = m_candidate;
    post([gen, paused](Core& core) {
        if (core.player && core.generation == gen) libvlc_media_player_set_pause(core.player.get(), paused ? 1 : 0);
    });
}

void VlcPlayerEngine::setVolume(int volume)
{
    m_volume = std::clamp(volume, 0, 100);
    const int v = m_volume;
    post([v](Core& core) {
        if (core.player) libvlc_audio_set_volume(core.player.get(), v);
    });
}

void VlcPlayerEngine::setMuted(bool muted)
{
    m_muted = muted;
    post([muted](Core& core) {
        if (core.player) libvlc_audio_set_mute(core.player.get(), muted ? 1 : 0);
    });
}

void VlcPlayerEngine::setVideoSurface(QWidget* surface) { m_surface = surface; }

namespace {

// libVLC logs why an open failed; put the usual causes into words.
QString explain(const QString& log, const QString& location)
{
    const QString l = log.toLower();
    if (l.contains(QLatin1String("connection refused")))
        return VlcPlayerEngine::tr("connection refused by %1").arg(hostPortOf(location));
    if (l.contains(QLatin1String("cannot resolve")) || l.contains(QLatin1String("name or service not known")) ||
        l.contains(QLatin1String("no address associated")) || l.contains(QLatin1String("temporary failure in name")))
        return VlcPlayerEngine::tr("host not found: %1").arg(hostOf(location));
    if (l.contains(QLatin1String("timed out")) || l.contains(QLatin1String("timeout")))
        return VlcPlayerEngine::tr("no answer from %1").arg(hostOf(location));
    if (l.contains(QLatin1String("unidentified")) || l.contains(QLatin1String("can't recognize")) ||
        l.contains(QLatin1String("no suitable demux")))
        return VlcPlayerEngine::tr("not a stream this player can show");
    return VlcPlayerEngine::tr("%1 could not be opened").arg(hostOf(location).isEmpty() ? location : hostOf(location));
}

}  // namespace

void VlcPlayerEngine::restartStallTimer()
{
    m_sinceStall.start();
    m_stallTimer.start(m_options.stallTimeoutMs);
}

void VlcPlayerEngine::onVlcEvent(quint64 generation, int type, double value, const QString& reason)
{
    if (generation != m_candidate) return;  // a replaced stream
    switch (type) {
    case libvlc_MediaPlayerOpening:
        break;
    case libvlc_MediaPlayerBuffering:
        if (m_state == State::Playing || m_state == State::Buffering || m_state == State::Opening) {
            if (value < 100.0)
                setState(State::Buffering, tr("Buffering %1%").arg(int(value)));
            else if (m_state == State::Buffering)
                setState(State::Playing, tr("Playing"));
        }
        break;
    case libvlc_MediaPlayerPlaying:
        // libVLC says "playing" once the input runs; until the clock first
        // moves (a Windows Media stream holds back its first seconds as
        // preroll) the open timeout still applies, the stall timeout after.
        if (m_started) restartStallTimer();
        if (m_state != State::Buffering) setState(State::Playing, tr("Playing"));
        break;
    case libvlc_MediaPlayerPaused:
        m_stallTimer.stop();
        setState(State::Paused, tr("Paused"));
        break;
    case libvlc_MediaPlayerStopped:
        break;  // only ever after our own stop
    case libvlc_MediaPlayerTimeChanged:
        if (!m_started) {
            m_started = true;
            m_openTimer.stop();
            restartStallTimer();
        }
        if (m_state == State::Playing || m_state == State::Buffering) {
            // Restarting a timer for every tick is wasteful: a few times a second will do.
            if (m_sinceStall.elapsed() > 200) restartStallTimer();
            if (m_state == State::Buffering) setState(State::Playing, tr("Playing"));
        }
        if (m_videoSize.isEmpty() && m_voutSeen) {
            const quint64 gen = generation;
            post([gen](Core& core) { core.reportVideoSize(gen); });
        }
        break;
    case libvlc_MediaPlayerLengthChanged:
        m_finite = value > 0;
        break;
    case libvlc_MediaPlayerVout:
        if (value > 0) {
            m_voutSeen = true;
            const quint64 gen = generation;
            post([gen](Core& core) { core.reportVideoSize(gen); });
        }
        break;
    case libvlc_MediaPlayerEndReached:
        if (m_finite && m_started) {
            m_stallTimer.stop();
            m_core->latest.store(++m_candidate);
            releasePlayerLater();
            setState(State::Ended, tr("Finished"));
        } else if (!m_started) {
            candidateFailed(tr("%1 sent nothing this player can show").arg(hostOf(m_location)));
        } else {
            fail(tr("the broadcast broke off (the connection was closed)"));
        }
        break;
    case libvlc_MediaPlayerEncounteredError:
        candidateFailed(explain(reason, m_location));
        break;
    default:
        break;
    }
}

void VlcPlayerEngine::onVideoSize(quint64 generation, QSize size)
{
    if (generation != m_candidate || size.isEmpty()) return;
    m_videoSize = size;
    if (m_state == State::Playing) setState(State::Playing, tr("Playing"));
}

}  // namespace vireon
