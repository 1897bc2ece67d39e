#include "players.h"

#include <QEventLoop>
#include <QPalette>

#include "benchutil.h"
#include "player/mediaplayerwidget.h"
#include "player/vlcplayerengine.h"
#include "screenwatch.h"

namespace vireon::bench {

namespace {

// libVLC's sound goes to its dummy output, which takes every block as
// played: it stands for the sound card these machines lack. With no output
// at all libVLC tries to open one again for each block of sound, on the
// decoder's thread, and the pictures wait for it.
QString soundOutputArgument()
{
    const QString aout = qEnvironmentVariable("VIREON_BENCH_VLC_AOUT");
    return QStringLiteral("--aout=%1").arg(aout.isEmpty() ? QStringLiteral("dummy") : aout);
}

}  // namespace

VireonPlayer::VireonPlayer(const QStringList& extraArguments)
{
    const QString extra = qEnvironmentVariable("VIREON_BENCH_ENGINE_ARGS");
    VlcPlayerEngine::Options options;
    options.extraArguments = QStringList{soundOutputArgument()} + extraArguments;
    if (!extra.isEmpty()) {
        options.extraArguments += extra.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        note(QStringLiteral("vireon engine with extra arguments: %1").arg(extra));
    }
    m_widget = new MediaPlayerWidget;
    auto engine = std::make_unique<VlcPlayerEngine>(options);
    m_engine = engine.get();
    m_widget->setEngine(std::move(engine));
    QObject::connect(&m_rateSampler, &QTimer::timeout, m_widget,
                     [this] { m_slowest = std::min(m_slowest, m_engine->rate()); });
    m_rateSampler.start(50);
}

VireonPlayer::~VireonPlayer()
{
    // The sampler reads the engine through m_engine, so it stops before the widget that was given
    // the engine goes.
    m_rateSampler.stop();
    delete m_widget;
}

QWidget* VireonPlayer::window() { return m_widget; }

// Found by object name, so renaming that child in the widget breaks showPlayer, which uses the
// result unchecked.
QWidget* VireonPlayer::videoArea() { return m_widget->findChild<QWidget*>(QStringLiteral("videoSurface")); }

void VireonPlayer::play(const QString& url) { m_widget->PlayStream(url); }

double VireonPlayer::handOverMs() const { return double(m_engine->lastHandOverMs()); }

PlainWindow::PlainWindow()
{
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    setPalette(p);
    // The whole window is video, so the fixed size already fits and the resize in showPlayer
    // changes nothing.
    setFixedSize(kWidth, kHeight);
}

LibvlcPlayer::LibvlcPlayer()
{
    const QByteArray sound = soundOutputArgument().toUtf8();
    const char* arguments[] = {sound.constData()};
    m_instance = libvlc_new(1, arguments);
    if (m_instance) m_player = libvlc_media_player_new(m_instance);
}

LibvlcPlayer::~LibvlcPlayer()
{
    // The player goes before the instance it was made from, and is stopped before its release.
    if (m_player) {
        libvlc_media_player_stop(m_player);
        libvlc_media_player_release(m_player);
    }
    if (m_instance) libvlc_release(m_instance);
}

void LibvlcPlayer::prepare()
{
    // Must come before play, or libVLC opens a window of its own for the picture.
    if (m_player) libvlc_media_player_set_xwindow(m_player, uint32_t(m_window.winId()));
}

void LibvlcPlayer::play(const QString& url)
{
    if (!m_player) return;
    libvlc_media_t* media = libvlc_media_new_location(m_instance, url.toUtf8().constData());
    libvlc_media_player_set_media(m_player, media);
    // The player holds its own reference to the media, so this one can go at once.
    libvlc_media_release(media);
    libvlc_media_player_play(m_player);
}

#ifdef VIREON_BENCH_HAVE_MPV
MpvPlayer::MpvPlayer(bool lowLatency) : m_mpv(mpv_create()), m_lowLatency(lowLatency) {}

MpvPlayer::~MpvPlayer()
{
    if (m_mpv) mpv_terminate_destroy(m_mpv);
}

void MpvPlayer::prepare()
{
    if (!m_mpv) return;
    int64_t wid = int64_t(m_window.winId());
    mpv_set_option(m_mpv, "wid", MPV_FORMAT_INT64, &wid);
    if (m_lowLatency) mpv_set_option_string(m_mpv, "profile", "low-latency");
    const QByteArray vo = qgetenv("VIREON_BENCH_MPV_VO");
    mpv_set_option_string(m_mpv, "vo", vo.isEmpty() ? "x11" : vo.constData());
    // The sound goes to mpv's timed null output: mpv keeps its pictures in
    // time with it as with a sound card, where the machine has none.
    const QByteArray ao = qgetenv("VIREON_BENCH_MPV_AO");
    mpv_set_option_string(m_mpv, "ao", ao.isEmpty() ? "null" : ao.constData());
    const bool verbose = qEnvironmentVariableIsSet("VIREON_BENCH_VERBOSE");
    mpv_set_option_string(m_mpv, "terminal", verbose ? "yes" : "no");
    if (verbose) mpv_set_option_string(m_mpv, "msg-level", "all=v");
    mpv_set_option_string(m_mpv, "input-default-bindings", "no");
    mpv_set_option_string(m_mpv, "idle", "yes");
    if (mpv_initialize(m_mpv) < 0) {
        mpv_destroy(m_mpv);
        m_mpv = nullptr;
        return;
    }
    // Nobody needs mpv's events here; draining them keeps its queue short.
    QObject::connect(&m_drain, &QTimer::timeout, &m_window, [this] {
        while (m_mpv && mpv_wait_event(m_mpv, 0)->event_id != MPV_EVENT_NONE) {
        }
    });
    m_drain.start(50);
}

void MpvPlayer::play(const QString& url)
{
    if (!m_mpv) return;
    const QByteArray u = url.toUtf8();
    // mpv needs the list to end in null; "replace" drops the current stream, which makes this a
    // zap.
    const char* cmd[] = {"loadfile", u.constData(), "replace", nullptr};
    mpv_command_async(m_mpv, 0, cmd);
}
#endif

std::unique_ptr<Player> makePlayer(const QString& name)
{
    if (name == QLatin1String("vireon")) return std::make_unique<VireonPlayer>();
    if (name == QLatin1String("libvlc")) return std::make_unique<LibvlcPlayer>();
#ifdef VIREON_BENCH_HAVE_MPV
    if (name == QLatin1String("mpv")) return std::make_unique<MpvPlayer>(false);
    if (name == QLatin1String("mpv-lowlatency")) return std::make_unique<MpvPlayer>(true);
#endif
    note(QStringLiteral("%1: no such player in this build").arg(name));
    return nullptr;
}

bool showPlayer(Player& player, const QString& name)
{
    QWidget* window = player.window();
    window->move(0, 0);
    window->show();
    waitMs(200);
    QWidget* area = player.videoArea();
    // Grows the window by what the area lacks: if the area is 20 narrower and 100 lower than
    // wanted, the window gets 20 wider and 100 higher. The waits before and after let the layout
    // settle, so the sizes read are real.
    window->resize(window->width() + kWidth - area->width(), window->height() + kHeight - area->height());
    waitMs(300);
    if (area->size() != QSize(kWidth, kHeight)) {
        note(QStringLiteral("%1: the picture area is %2x%3, not %4x%5")
                 .arg(name)
                 .arg(area->width())
                 .arg(area->height())
                 .arg(kWidth)
                 .arg(kHeight));
        return false;
    }
    player.prepare();
    return true;
}

void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace vireon::bench
