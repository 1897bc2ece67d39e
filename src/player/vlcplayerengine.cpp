#include "player/vlcplayerengine.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QWidget>
#include <algorithm>

#include "platform/windowsystem.h"
#include "player/source/failure.h"
#include "player/source/streamsource.h"

namespace vireon {

namespace {

// QT_LOGGING_RULES="vireon.reserve.debug=true" follows the reserve as it is tended.
Q_LOGGING_CATEGORY(lcReserve, "vireon.reserve", QtInfoMsg)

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
        // A channel change should show a moving picture quickly. One
        // decoding thread shows the first picture sooner (frame threads each
        // hold a picture back, and these channels are small enough for one).
        // Every stream reaches libVLC through a local socket the engine feeds
        // (HttpFeed), which libVLC treats as a file, so the file cache applies
        // to it; a transport stream starts at a key frame with its clock moved
        // up to the pictures, and servers send a little ahead, so a tenth of
        // a second is enough.
        QStringLiteral("--avcodec-threads=1"),
        QStringLiteral("--file-caching=100"),
    };
    return arguments + extra;
}

QString seconds(int ms) { return QString::number((ms + 999) / 1000); }

// An underrun is waited out until this much is held again (or the target,
// when that is smaller); the slowed pace builds the rest while it plays.
constexpr int kResumeMs = 300;
// Held below this in a stall, libVLC is paused: it has little more than its
// own small cache left. Paused at 1 ms it ran dry first in some runs; at
// 150 ms it stood for stalls it would have outlasted.
constexpr int kDryMs = 60;
// Nothing from the network for this long is a stall: a stream's bytes come
// every few milliseconds while it flows.
constexpr int kStallMs = 60;
// Often enough to pause libVLC before it runs dry in a stall. libVLC 3 left
// to run dry takes the late stream for a new start and waits to fill its
// cache again, and the picture stands well after the stall; paused in
// time, it goes on at once (bench/README.md, the jitter runs). Slowing the
// pace in a stall to stretch what is held did not help there: each change
// of pace cost the picture 120-160 ms of its own.
constexpr int kReserveTickMs = 100;
// While waiting out an underrun: libVLC goes on as soon as the bytes are back.
constexpr int kUnderrunTickMs = 20;
// The pace once the reserve is built: a thousandth faster than the stream,
// so what is held drains by a millisecond a second and is built again now
// and then. Not the stream's own pace: there libVLC's time stretching
// passes the sound through untouched, and the change from stretching to
// passing through drops what it held, a small click each time (a cycle of
// a test tone a third out of step). libVLC 3 counts its pace in
// thousandths, so this is the nearest pace that keeps it stretching.
constexpr double kSteadyRate = 1.001;
// Built again once this much short of the target.
constexpr int kRebuildShortMs = 250;
// libVLC says where its clock is a few times a second; in between, it is
// reckoned forward at the pace, for no longer than this.
constexpr int kClockReckonMs = 500;

// libVLC logs why an open failed; put the usual causes into words. It reads
// only the fed socket, so the network's failures are the source's to say.
QString explain(const QString& log, const QString& location)
{
    const QString l = log.toLower();
    const QUrl where(location);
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
              limits.extraCaFile = options.extraCaFile;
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
    connect(m_source, &StreamSource::dropped, this, &VlcPlayerEngine::onDropped);
    connect(m_source, &StreamSource::reconnectFailed, this, [this](const QString& why) {
        if (m_reconnecting) scheduleReconnect(why);
    });
    connect(m_vlc, &VlcWorker::statistics, this, [this](quint64 ticket, VlcWorker::Statistics statistics) {
        if (ticket == m_ticket) m_statistics = statistics;
    });
    m_reserveTimer.setInterval(kReserveTickMs);
    connect(&m_reserveTimer, &QTimer::timeout, this, &VlcPlayerEngine::tendReserve);
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this] { m_source->reconnect(); });
    m_targetMs = m_options.reserveTargetMs;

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
    m_reserveTimer.stop();
    m_reconnectTimer.stop();
    m_reconnecting = false;
    m_underrun = false;
    nextTicket();
    m_vlc->releasePlayer();
    m_videoSize = {};
}

void VlcPlayerEngine::resetChannelState()
{
    m_reserveTimer.stop();
    m_reconnectTimer.stop();
    m_reconnecting = false;
    m_reconnectOpened = false;
    m_reconnectTry = 0;
    m_reconnections = 0;
    m_targetMs = m_options.reserveTargetMs;
    m_underrun = false;
    m_underruns = 0;
    m_clockMarks.clear();
    m_rate = 1.0;
    m_statistics = {};
}

void VlcPlayerEngine::play(const QString& address)
{
    resetChannelState();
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
    // The pace belongs to the player, not the stream: each starts at the
    // building pace when a reserve is to be built. libVLC's time stretching
    // passes the sound through untouched at the stream's own pace, and
    // when the pace first differs it starts from an empty overlap: a
    // change from 1 to the building pace while the sound plays is heard as
    // a dropout of about a millisecond (bench/README.md, the audio runs).
    // Started at that pace, it starts with the sound.
    m_rate = m_options.reserveTargetMs > 0 ? m_options.buildRate : 1.0;
    m_vlc->setRate(ticket, float(m_rate));
    m_underrun = false;
    m_reserveTimer.setInterval(kReserveTickMs);
    m_clockMarks.clear();
    m_lastTimeAt = 0;
    m_clockMovedAt = -1;
    m_heldMs = 0;
    m_reckonedMs = 0;
    m_lastTimeMs = 0;
    m_lastTickAt = 0;
    if (m_reconnecting)
        m_reconnectOpened = true;  // the status still says which try this is
    else
        setState(State::Opening, tr("Opening %1").arg(hostOrLocation(input.location)));
    m_openTimer.start(m_options.openTimeoutMs);
}

void VlcPlayerEngine::inputFailed(const QString& why)
{
    if (m_reconnecting) {
        // A try to connect again that did not play: the next try.
        m_openTimer.stop();
        m_stallTimer.stop();
        nextTicket();
        scheduleReconnect(why);
        return;
    }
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
    resetChannelState();
    m_source->cancel();
    abandonCurrent();
    setState(State::Stopped, tr("Stopped"));
}

void VlcPlayerEngine::setPaused(bool paused)
{
    if (m_state != State::Playing && m_state != State::Paused && m_state != State::Buffering) return;
    if (m_reconnecting) return;  // nothing to pause until the stream is back
    if (m_underrun) {
        // libVLC waits already: the viewer's pause takes over from the engine's.
        m_underrun = false;
        m_clockMarks.clear();
        if (paused) {
            m_stallTimer.stop();
            setState(State::Paused, tr("Paused"));
            return;
        }
    }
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

qint64 VlcPlayerEngine::reserveMs() const { return m_started && !m_reconnecting ? m_heldMs : -1; }

void VlcPlayerEngine::setRate(double rate)
{
    if (rate == m_rate) return;
    m_rate = rate;
    m_vlc->setRate(m_ticket, float(rate));
}

void VlcPlayerEngine::tendReserve()
{
    if (!m_started || m_reconnecting) return;
    if (++m_tick % (1000 / kReserveTickMs) == 0) {
        m_vlc->queryStatistics(m_ticket);
        // A broadcast may change its picture's size as it goes (another
        // HLS variant, a programme in another format).
        if (m_voutSeen) m_vlc->queryVideoSize(m_ticket);
    }
    const qint64 now = m_sinceStart.elapsed();
    const qint64 sinceTick = now - std::exchange(m_lastTickAt, now);
    if ((m_state != State::Playing && m_state != State::Buffering) || m_targetMs <= 0) {
        m_clockMarks.clear();
        return;
    }
    // What libVLC holds: the stream time it was given less the time it has
    // played. A stream without a clock of its own is reckoned by the pace:
    // playing slower than the stream comes, the difference is held.
    const qint64 fed = m_source->fedMs();
    if (fed >= 0) {
        qint64 played = m_lastTimeMs;
        if (!m_underrun && m_state == State::Playing && m_lastTimeAt > 0)
            played += qint64(double(std::min<qint64>(now - m_lastTimeAt, kClockReckonMs)) * m_rate);
        m_heldMs = std::max<qint64>(0, fed - played);
    } else {
        // In fractions of a millisecond: at the steady pace a tick drains a tenth of one.
        m_reckonedMs += double(sinceTick) * (m_underrun ? 1.0 : 1.0 - m_rate);
        m_reckonedMs = std::clamp(m_reckonedMs, 0.0, double(m_options.reserveCapMs));
        m_heldMs = qint64(m_reckonedMs);
    }
    // libVLC's clock over the last second: when it moved less than half as
    // much as it should, the picture is starving.
    m_clockMarks.push_back({now, m_lastTimeMs, m_heldMs});
    constexpr size_t kMarks = 1000 / kReserveTickMs + 1;
    while (m_clockMarks.size() > kMarks) m_clockMarks.pop_front();
    const qint64 wall = now - m_clockMarks.front().wall;
    const qint64 played = m_lastTimeMs - m_clockMarks.front().time;
    const bool starving = m_clockMarks.size() == kMarks && wall > 0 && double(played) < 0.5 * m_rate * double(wall) &&
                          !m_source->streamEnded();
    qCDebug(lcReserve) << "time" << m_lastTimeMs << "wall" << now << "held" << m_heldMs << "of" << m_targetMs << "at"
                       << m_rate << (starving ? "starving" : "") << "lost pictures" << m_statistics.lostPictures
                       << "audio" << m_statistics.lostAudioBuffers;
    if (m_underrun) {
        const int resumeAt = std::min(kResumeMs, m_targetMs);
        if (m_heldMs >= resumeAt || m_source->streamEnded())
            endUnderrun();
        else if (const QString words = tr("Buffering %1%").arg(m_heldMs * 100 / resumeAt) + slowPathWords();
                 words != m_detail)
            setState(State::Buffering, words);
        return;
    }
    // Running dry: the clock falls behind, or (quicker to see) the network
    // stalls with next to nothing held. Waiting for the stream, the picture
    // stays in step with the sound, and nothing is skipped. What a stream
    // reckoned by the pace holds is a guess (it starts at nothing, with
    // libVLC's own cache full), so only its clock says it runs dry.
    const bool stalled = m_source->idleMs() >= kStallMs && !m_source->streamEnded() && fed >= 0;
    if (starving || (stalled && m_heldMs < kDryMs)) {
        beginUnderrun();
        return;
    }
    // Built again only when it has been short for a second: a stall takes
    // from the reserve what comes back with the bytes it held up.
    qint64 mostHeld = 0;
    for (const ClockMark& mark : m_clockMarks) mostHeld = std::max(mostHeld, mark.held);
    if (m_heldMs >= m_targetMs)
        setRate(kSteadyRate);
    else if (mostHeld < m_targetMs - kRebuildShortMs)
        setRate(m_options.buildRate);
}

void VlcPlayerEngine::beginUnderrun()
{
    m_underrun = true;
    m_clockMovedAt = -1;
    ++m_underruns;
    m_clockMarks.clear();
    if (m_source->fedMs() < 0) {  // reckoned: spent
        m_heldMs = 0;
        m_reckonedMs = 0;
    }
    m_targetMs = std::min(m_options.reserveCapMs, m_targetMs * 3 / 2);
    m_stallTimer.stop();
    m_reserveTimer.setInterval(kUnderrunTickMs);
    m_vlc->setPaused(m_ticket, true);
    setState(State::Buffering, tr("Buffering %1%").arg(0) + slowPathWords());
}

void VlcPlayerEngine::endUnderrun()
{
    m_underrun = false;
    m_clockMarks.clear();
    m_lastTimeAt = m_sinceStart.elapsed();  // the clock stood still until now
    m_reserveTimer.setInterval(kReserveTickMs);
    m_vlc->setPaused(m_ticket, false);
    restartStallTimer();
    setState(State::Playing, tr("Playing"));
}

QString VlcPlayerEngine::slowPathWords() const
{
    const qint64 stream = m_source->streamBitrate();
    const qint64 arrival = m_source->arrivalBitrate();
    if (stream <= 0 || arrival < 0 || arrival * 10 >= stream * 9) return {};
    const QLocale english(QLocale::English);
    return tr("; the connection is slower than the channel: %1 of %2 kbit/s")
        .arg(english.toString(arrival / 1000), english.toString(stream / 1000));
}

void VlcPlayerEngine::onDropped(const QString& why)
{
    const bool running = m_state == State::Playing || m_state == State::Buffering || m_state == State::Paused;
    if (m_reconnecting) {
        if (m_reconnectOpened) inputFailed(why);  // the new connection broke off before it played
        return;
    }
    // A stream that has not played yet ends as it would have: libVLC reads
    // what came and says whether it could show it.
    if (!m_started || !running) return;
    if (m_sinceStart.isValid() && m_sinceStart.elapsed() >= m_options.reconnectResetMs) m_reconnectTry = 0;
    m_reconnecting = true;
    m_reconnectOpened = false;
    m_underrun = false;
    scheduleReconnect(why);
}

void VlcPlayerEngine::scheduleReconnect(const QString& why)
{
    const int tries = int(m_options.reconnectDelaysMs.size());
    if (m_reconnectTry >= tries) {
        fail(describe(Failure::NotBackAfterTries, {}, {QString::number(tries), why}));
        return;
    }
    m_reconnectOpened = false;
    const int delay = m_options.reconnectDelaysMs.at(m_reconnectTry++);
    setState(State::Buffering, tr("Reconnecting (%1 of %2)…").arg(m_reconnectTry).arg(tries));
    m_reconnectTimer.start(delay);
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
        if (m_reconnecting || m_underrun) break;  // the status says why the picture waits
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
        if (m_underrun) break;  // the engine's own wait, said as "Buffering"
        m_clockMovedAt = -1;
        m_stallTimer.stop();
        setState(State::Paused, tr("Paused"));
        break;
    case Event::TimeChanged:
        if (m_started && qint64(value) != m_lastTimeMs && m_state == State::Playing) {
            const qint64 now = m_sinceStart.elapsed();
            if (m_clockMovedAt >= 0) m_longestStandstillMs = std::max(m_longestStandstillMs, now - m_clockMovedAt);
            m_clockMovedAt = now;
        }
        m_lastTimeMs = qint64(value);
        if (m_started) m_lastTimeAt = m_sinceStart.elapsed();
        if (!m_started) {
            m_started = true;
            m_sinceStart.start();
            m_openTimer.stop();
            restartStallTimer();
            m_reserveTimer.start();
            if (m_reconnecting) {
                m_reconnecting = false;
                m_reconnectOpened = false;
                ++m_reconnections;
                setState(State::Playing, tr("Playing"));
            }
        }
        if (m_state == State::Playing || m_state == State::Buffering) {
            // Restarting a timer for every tick is wasteful: a few times a second will do.
            if (m_sinceStall.elapsed() > 200) restartStallTimer();
            // The old connection's reserve plays on while the new one is
            // sought; the status keeps saying so.
            if (m_state == State::Buffering && !m_reconnecting && !m_underrun) setState(State::Playing, tr("Playing"));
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
        if (m_reconnecting && !m_reconnectOpened) break;  // what the old connection left has played out
        if (m_started && (m_finite || m_source->streamEnded())) {
            // The server ended it (a broken-off stream is connected again
            // before libVLC reaches its end).
            m_source->cancel();
            abandonCurrent();
            setState(State::Ended, tr("Finished"));
        } else if (!m_started) {
            inputFailed(describe(Failure::NothingShown, QUrl(m_location)));
        } else {
            onDropped(describe(Failure::BrokeOff));
        }
        break;
    case Event::Error:
        inputFailed(explain(reason, m_location));
        break;
    }
}

void VlcPlayerEngine::onVideoSize(quint64 ticket, QSize size)
{
    if (ticket != m_ticket || size.isEmpty() || size == m_videoSize) return;
    m_videoSize = size;
    if (m_state == State::Playing) setState(State::Playing, tr("Playing"));
}

}  // namespace vireon
