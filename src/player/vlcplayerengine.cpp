#include "player/vlcplayerengine.h"

#include <QWidget>

#include "platform/windowsystem.h"
#include "player/source/failure.h"
#include "player/source/streamsource.h"

namespace vireon {

namespace {

QStringList libvlcArguments(const QStringList& extra)
{
    QStringList arguments{
        QStringLiteral("--ignore-config"),
        QStringLiteral("--no-video-title-show"),
        QStringLiteral("--no-osd"),
        QStringLiteral("--no-spu"),
        QStringLiteral("--no-sub-autodetect-file"),
        QStringLiteral("--no-snapshot-preview"),
        QStringLiteral("--no-xlib"),
        QStringLiteral("--no-lua"),
        // A channel change should show a moving picture quickly. libVLC's
        // defaults hold a live stream back by a second of network cache; one
        // decoding thread shows the first picture sooner (frame threads each
        // hold a picture back, and these channels are small enough for one).
        // A transport stream the engine reads itself (HttpFeed) starts at a
        // key frame with its clock moved up to the pictures, and reaches
        // libVLC through a local socket, which libVLC treats as a file, so
        // the file cache applies to it; servers send a little ahead, so a
        // tenth of a second is enough.
        QStringLiteral("--network-caching=200"),
        QStringLiteral("--avcodec-threads=1"),
        QStringLiteral("--file-caching=100"),
    };
    return arguments + extra;
}

QString seconds(int ms) { return QString::number((ms + 999) / 1000); }

// libVLC logs why an open failed; put the usual causes into words.
QString explain(const QString& log, const QString& location)
{
    const QString l = log.toLower();
    const QUrl where(location);
    if (l.contains(QLatin1String("connection refused"))) return describe(Failure::Refused, where);
    if (l.contains(QLatin1String("cannot resolve")) || l.contains(QLatin1String("name or service not known")) ||
        l.contains(QLatin1String("no address associated")) || l.contains(QLatin1String("temporary failure in name")))
        return describe(Failure::HostNotFound, where);
    if (l.contains(QLatin1String("timed out")) || l.contains(QLatin1String("timeout")))
        return describe(Failure::NoAnswer, where);
    if (l.contains(QLatin1String("unidentified")) || l.contains(QLatin1String("can't recognize")) ||
        l.contains(QLatin1String("no suitable demux")))
        return describe(Failure::NotAStream, where);
    return describe(Failure::CouldNotOpen, where);
}

}  // namespace

VlcPlayerEngine::VlcPlayerEngine(QObject* parent) : VlcPlayerEngine(Options{}, parent) {}

VlcPlayerEngine::VlcPlayerEngine(const Options& options, QObject* parent)
    : PlayerEngine(parent),
      m_options(options),
      m_vlc(new VlcWorker(libvlcArguments(options.extraArguments), this)),
      m_source(new StreamSource(
          [&] {
              StreamSource::Limits limits;
              limits.timeoutMs = options.openTimeoutMs;
              limits.totalTimeoutMs = options.addressTimeoutMs;
              return limits;
          }(),
          this))
{
    // libVLC starts up on the worker once the event loop runs, so it does not
    // compete with building and showing the window; a stream asked for
    // before then starts it itself.
    QTimer::singleShot(0, this, [this] { m_vlc->warmUp(); });
    connect(m_vlc, &VlcWorker::event, this, &VlcPlayerEngine::onPlayerEvent, Qt::QueuedConnection);
    connect(m_vlc, &VlcWorker::videoSize, this, &VlcPlayerEngine::onVideoSize, Qt::QueuedConnection);

    connect(m_source, &StreamSource::progress, this, [this](const QString& words) {
        if (m_state == State::Opening) setState(State::Opening, words);
    });
    connect(m_source, &StreamSource::ready, this, &VlcPlayerEngine::openInput);
    connect(m_source, &StreamSource::failed, this, &VlcPlayerEngine::fail);

    m_openTimer.setSingleShot(true);
    connect(&m_openTimer, &QTimer::timeout, this, [this] {
        m_vlc->warnIfStuck();
        // A server that kept sending is not a silent one: say what came.
        const qint64 received = m_source->bytesReceived();
        if (received > 0)
            inputFailed(describe(Failure::NothingShownWithin, QUrl(m_location),
                                 {QString::number((received + 1023) / 1024), seconds(m_options.openTimeoutMs)}));
        else
            inputFailed(describe(Failure::NoAnswerWithin, QUrl(m_location), {seconds(m_options.openTimeoutMs)}));
    });
    m_stallTimer.setSingleShot(true);
    connect(&m_stallTimer, &QTimer::timeout, this, [this] {
        m_vlc->warnIfStuck();
        fail(describe(Failure::Stalled, {}, {seconds(m_options.stallTimeoutMs)}));
    });
}

VlcPlayerEngine::~VlcPlayerEngine()
{
    // The feed goes before libVLC's player, so a read it waits in returns.
    m_source->cancel();
}

quint64 VlcPlayerEngine::nextTicket()
{
    m_vlc->setTicket(++m_ticket);
    return m_ticket;
}

void VlcPlayerEngine::setState(State state, const QString& detail)
{
    m_state = state;
    m_detail = detail;
    emit stateChanged(state, detail);
}

void VlcPlayerEngine::abandonCurrent()
{
    m_openTimer.stop();
    m_stallTimer.stop();
    nextTicket();
    m_vlc->releasePlayer();
    m_videoSize = {};
}

void VlcPlayerEngine::play(const QString& address)
{
    m_address = address;
    m_location.clear();
    m_videoSize = {};
    m_sincePlay.start();
    m_handOverMs = -1;
    if (address.trimmed().isEmpty()) {
        m_source->cancel();
        abandonCurrent();
        setState(State::Idle, QString());
        return;
    }
    // The old stream ends now, its late events ignored; the player stays
    // for the new one.
    m_openTimer.stop();
    m_stallTimer.stop();
    nextTicket();
    m_vlc->endStream();
    setState(State::Opening, tr("Opening %1").arg(address));
    m_source->start(address);
}

void VlcPlayerEngine::openInput(const PlayerInput& input)
{
    m_location = input.location;
    m_started = false;
    m_finite = false;
    m_voutSeen = false;
    m_videoSize = {};
    if (m_handOverMs < 0) m_handOverMs = m_sincePlay.elapsed();
    const quint64 ticket = nextTicket();
    if (m_surface) m_surface->winId();  // its native window exists from here on
    const platform::VideoTarget window = platform::videoTarget(m_surface ? m_surface->windowHandle() : nullptr);
    m_vlc->open(ticket, input, window, m_volume, m_muted);
    setState(State::Opening, tr("Opening %1").arg(hostOrLocation(input.location)));
    m_openTimer.start(m_options.openTimeoutMs);
}

void VlcPlayerEngine::inputFailed(const QString& why)
{
    abandonCurrent();
    if (m_source->hasAlternatives()) {
        setState(State::Opening, tr("%1; trying the next entry").arg(why));
        m_source->next(why);
    } else {
        fail(why);
    }
}

void VlcPlayerEngine::fail(const QString& why)
{
    m_source->cancel();
    abandonCurrent();
    setState(State::Error, tr("Failed: %1").arg(why));
}

void VlcPlayerEngine::stop()
{
    m_source->cancel();
    abandonCurrent();
    setState(State::Stopped, tr("Stopped"));
}

void VlcPlayerEngine::setPaused(bool paused)
{
    if (m_state != State::Playing && m_state != State::Paused && m_state != State::Buffering) return;
    m_vlc->setPaused(m_ticket, paused);
}

void VlcPlayerEngine::setVolume(int volume)
{
    m_volume = std::clamp(volume, 0, 100);
    m_vlc->setVolume(m_volume);
}

void VlcPlayerEngine::setMuted(bool muted)
{
    m_muted = muted;
    m_vlc->setMuted(muted);
}

void VlcPlayerEngine::setVideoSurface(QWidget* surface) { m_surface = surface; }

bool VlcPlayerEngine::isLive() const
{
    return !m_finite && (m_state == State::Playing || m_state == State::Buffering || m_state == State::Paused);
}

void VlcPlayerEngine::restartStallTimer()
{
    m_sinceStall.start();
    m_stallTimer.start(m_options.stallTimeoutMs);
}

void VlcPlayerEngine::onPlayerEvent(quint64 ticket, VlcWorker::Event event, double value, const QString& reason)
{
    if (ticket != m_ticket) return;  // a replaced stream
    using Event = VlcWorker::Event;
    switch (event) {
    case Event::Opening:
    case Event::Stopped:  // only ever after our own stop
        break;
    case Event::Buffering:
        if (m_state == State::Playing || m_state == State::Buffering || m_state == State::Opening) {
            if (value < 100.0)
                setState(State::Buffering, tr("Buffering %1%").arg(int(value)));
            else if (m_state == State::Buffering)
                setState(State::Playing, tr("Playing"));
        }
        break;
    case Event::Playing:
        // libVLC says "playing" once the input runs; until the clock first
        // moves (a Windows Media stream holds back its first seconds as
        // preroll) the open timeout still applies, the stall timeout after.
        if (m_started) restartStallTimer();
        if (m_state != State::Buffering) setState(State::Playing, tr("Playing"));
        break;
    case Event::Paused:
        m_stallTimer.stop();
        setState(State::Paused, tr("Paused"));
        break;
    case Event::TimeChanged:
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
        if (m_videoSize.isEmpty() && m_voutSeen) m_vlc->queryVideoSize(ticket);
        break;
    case Event::LengthChanged: {
        const bool wasLive = isLive();
        m_finite = value > 0;
        if (isLive() != wasLive) setState(m_state, m_detail);  // the widget shows live streams as such
        break;
    }
    case Event::VideoOutput:
        if (value > 0) {
            m_voutSeen = true;
            m_vlc->queryVideoSize(ticket);
        }
        break;
    case Event::EndReached:
        if (m_finite && m_started) {
            m_source->cancel();
            abandonCurrent();
            setState(State::Ended, tr("Finished"));
        } else if (!m_started) {
            inputFailed(describe(Failure::NothingShown, QUrl(m_location)));
        } else {
            fail(describe(Failure::BrokeOff));
        }
        break;
    case Event::Error:
        inputFailed(explain(reason, m_location));
        break;
    }
}

void VlcPlayerEngine::onVideoSize(quint64 ticket, QSize size)
{
    if (ticket != m_ticket || size.isEmpty()) return;
    m_videoSize = size;
    if (m_state == State::Playing) setState(State::Playing, tr("Playing"));
}

}  // namespace vireon
