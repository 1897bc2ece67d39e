// vireon-bench-zap: how long a channel change takes, for Vireon's player and
// for two other players, on the same loopback live streams.
//
//   vireon-bench-zap [--zaps N] [--burst-ms MS] [--cache DIR]
//
// Run under an X server (bench/run.sh starts Xvfb). The parent process makes
// three clips with ffmpeg, serves them as live channels on 127.0.0.1 and runs
// itself once per player (--player NAME --url ...); each child zaps between
// the channels and watches its own video window from a second X connection.
//
// A clip has a solid band of its own colour along the top and a picture that
// changes every frame below it. After each zap the watcher grabs the window's
// pixels every 2 ms: "first frame" is the first grab whose band has the new
// channel's colour, "moving" the first later grab whose picture differs from
// that first one. Both are timed from the moment the player was told to play.

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QWidget>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <thread>
#include <vlc/vlc.h>

#include "app/program.h"
#include "benchutil.h"
#include "hlsserver.h"
#include "liveserver.h"
#include "player/mediaplayerwidget.h"
#include "player/vlcplayerengine.h"

#ifdef VIREON_BENCH_HAVE_MPV
#include <mpv/client.h>
#endif

using namespace vireon;
using namespace vireon::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kBand = 48;

struct Colour {
    const char* name;  // for ffmpeg
    int r, g, b;
};
const Colour kColours[] = {{"red", 255, 0, 0}, {"blue", 0, 0, 255}, {"lime", 0, 255, 0}};
constexpr int kChannels = 3;

double msSince(Clock::time_point t0, Clock::time_point t1)
{
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Watches a rectangle of the screen from its own X connection and thread.
class Watcher {
public:
    ~Watcher()
    {
        m_quit = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_display) {
            if (m_image) {
                if (m_shm) XShmDetach(m_display, &m_shmInfo);
                XDestroyImage(m_image);
                if (m_shm) {
                    shmdt(m_shmInfo.shmaddr);
                    shmctl(m_shmInfo.shmid, IPC_RMID, nullptr);
                }
            }
            XCloseDisplay(m_display);
        }
    }

    bool open(unsigned long window)
    {
        m_display = XOpenDisplay(nullptr);
        if (!m_display) return false;
        const int screen = DefaultScreen(m_display);
        m_root = RootWindow(m_display, screen);
        Window child;
        if (!XTranslateCoordinates(m_display, window, m_root, 0, 0, &m_x, &m_y, &child)) return false;
        m_shm = XShmQueryExtension(m_display);
        if (m_shm) {
            m_image = XShmCreateImage(m_display, DefaultVisual(m_display, screen), DefaultDepth(m_display, screen),
                                      ZPixmap, nullptr, &m_shmInfo, kWidth, kHeight);
            m_shmInfo.shmid = shmget(IPC_PRIVATE, size_t(m_image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
            m_shmInfo.shmaddr = m_image->data = static_cast<char*>(shmat(m_shmInfo.shmid, nullptr, 0));
            m_shmInfo.readOnly = False;
            XShmAttach(m_display, &m_shmInfo);
            XSync(m_display, False);
        }
        m_thread = std::thread([this] { run(); });
        return true;
    }

    // Starts watching for `colour`'s band, timed from `t0`.
    void arm(int colour, Clock::time_point t0)
    {
        std::lock_guard lock(m_mutex);
        m_colour = colour;
        m_t0 = t0;
        m_first = m_moving = -1;
        m_stage = 1;
    }
    bool done() const { return m_stage == 3; }
    void disarm() { m_stage = 0; }
    double firstMs() const { return m_first; }
    double movingMs() const { return m_moving; }

private:
    bool grab()
    {
        if (m_shm) return XShmGetImage(m_display, m_root, m_image, m_x, m_y, AllPlanes);
        if (m_image) XDestroyImage(m_image);
        m_image = XGetImage(m_display, m_root, m_x, m_y, kWidth, kHeight, AllPlanes, ZPixmap);
        return m_image != nullptr;
    }

    void pixel(int x, int y, int* r, int* g, int* b) const
    {
        const unsigned long p = XGetPixel(m_image, x, y);
        *r = int((p >> 16) & 0xff);
        *g = int((p >> 8) & 0xff);
        *b = int(p & 0xff);
    }

    bool bandMatches(const Colour& c) const
    {
        int total = 0, hits = 0;
        for (int y = 8; y < kBand - 4; y += 8)
            for (int x = 16; x < kWidth - 16; x += 16) {
                int r, g, b;
                pixel(x, y, &r, &g, &b);
                ++total;
                if (std::abs(r - c.r) < 80 && std::abs(g - c.g) < 80 && std::abs(b - c.b) < 80) ++hits;
            }
        return hits * 10 >= total * 8;
    }

    std::vector<uint8_t> signature() const
    {
        std::vector<uint8_t> s;
        for (int y = kBand + 8; y < kHeight - 4; y += 6)
            for (int x = 4; x < kWidth - 4; x += 6) {
                int r, g, b;
                pixel(x, y, &r, &g, &b);
                s.push_back(uint8_t(r));
                s.push_back(uint8_t(g));
                s.push_back(uint8_t(b));
            }
        return s;
    }

    static bool differ(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
    {
        size_t changed = 0;
        for (size_t i = 0; i + 2 < a.size() && i + 2 < b.size(); i += 3) {
            if (std::abs(a[i] - b[i]) > 40 || std::abs(a[i + 1] - b[i + 1]) > 40 || std::abs(a[i + 2] - b[i + 2]) > 40)
                ++changed;
        }
        return changed * 200 >= a.size() / 3;  // at least half a percent of the samples
    }

    void run()
    {
        while (!m_quit) {
            const int stage = m_stage;
            if (stage == 1 || stage == 2) {
                if (grab()) {
                    const Clock::time_point t = Clock::now();
                    std::lock_guard lock(m_mutex);
                    const bool band = bandMatches(kColours[m_colour]);
                    if (m_stage == 1 && band) {
                        m_first = msSince(m_t0, t);
                        m_reference = signature();
                        m_stage = 2;
                    } else if (m_stage == 2 && band && differ(m_reference, signature())) {
                        m_moving = msSince(m_t0, t);
                        m_stage = 3;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    Display* m_display = nullptr;
    Window m_root = 0;
    int m_x = 0, m_y = 0;
    bool m_shm = false;
    XShmSegmentInfo m_shmInfo{};
    XImage* m_image = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_quit{false};
    std::atomic<int> m_stage{0};
    std::mutex m_mutex;
    int m_colour = 0;
    Clock::time_point m_t0;
    double m_first = -1, m_moving = -1;
    std::vector<uint8_t> m_reference;
};

// One player under test: a window showing the picture and a way to zap.
class Player {
public:
    virtual ~Player() = default;
    virtual QWidget* window() = 0;     // the top-level window to show
    virtual QWidget* videoArea() = 0;  // kWidth x kHeight, where the picture goes
    virtual void prepare() {}          // after the window is shown
    virtual void zap(const QString& url) = 0;
};

class VireonPlayer : public Player {
public:
    VireonPlayer()
    {
        // For trying libVLC settings without rebuilding: extra arguments for the engine.
        const QString extra = qEnvironmentVariable("VIREON_BENCH_ENGINE_ARGS");
        VlcPlayerEngine::Options options;
        if (!extra.isEmpty()) {
            options.extraArguments += extra.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            note(QStringLiteral("vireon engine with extra arguments: %1").arg(extra));
        }
        m_widget = new MediaPlayerWidget;
        m_widget->setEngine(std::make_unique<VlcPlayerEngine>(options));
    }
    ~VireonPlayer() override { delete m_widget; }
    QWidget* window() override { return m_widget; }
    QWidget* videoArea() override { return m_widget->findChild<QWidget*>(QStringLiteral("videoSurface")); }
    void zap(const QString& url) override { m_widget->PlayStream(url); }
    // Milliseconds from PlayStream to libVLC being given the stream.
    double handOverMs() const
    {
        auto* engine = qobject_cast<VlcPlayerEngine*>(m_widget->engine());
        return engine ? double(engine->lastHandOverMs()) : -1;
    }

private:
    MediaPlayerWidget* m_widget = nullptr;
};

// A native window of its own for the other players.
class PlainWindow : public QWidget {
public:
    PlainWindow()
    {
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::black);
        setPalette(p);
        setFixedSize(kWidth, kHeight);
    }
};

class LibvlcPlayer : public Player {
public:
    LibvlcPlayer()
    {
        m_instance = libvlc_new(0, nullptr);  // libVLC's own defaults
        if (m_instance) m_player = libvlc_media_player_new(m_instance);
    }
    ~LibvlcPlayer() override
    {
        if (m_player) {
            libvlc_media_player_stop(m_player);
            libvlc_media_player_release(m_player);
        }
        if (m_instance) libvlc_release(m_instance);
    }
    QWidget* window() override { return &m_window; }
    QWidget* videoArea() override { return &m_window; }
    void prepare() override
    {
        if (m_player) libvlc_media_player_set_xwindow(m_player, uint32_t(m_window.winId()));
    }
    void zap(const QString& url) override
    {
        if (!m_player) return;
        libvlc_media_t* media = libvlc_media_new_location(m_instance, url.toUtf8().constData());
        libvlc_media_player_set_media(m_player, media);
        libvlc_media_release(media);
        libvlc_media_player_play(m_player);
    }

private:
    PlainWindow m_window;
    libvlc_instance_t* m_instance = nullptr;
    libvlc_media_player_t* m_player = nullptr;
};

#ifdef VIREON_BENCH_HAVE_MPV
class MpvPlayer : public Player {
public:
    MpvPlayer() : m_mpv(mpv_create()) {}
    ~MpvPlayer() override
    {
        if (m_mpv) mpv_terminate_destroy(m_mpv);
    }
    QWidget* window() override { return &m_window; }
    QWidget* videoArea() override { return &m_window; }
    void prepare() override
    {
        if (!m_mpv) return;
        int64_t wid = int64_t(m_window.winId());
        mpv_set_option(m_mpv, "wid", MPV_FORMAT_INT64, &wid);
        mpv_set_option_string(m_mpv, "profile", "low-latency");
        // Without a GPU, mpv's own choice ends on SDL after a long probe;
        // name the output instead (bench/README.md says why).
        const QByteArray vo = qgetenv("VIREON_BENCH_MPV_VO");
        mpv_set_option_string(m_mpv, "vo", vo.isEmpty() ? "x11" : vo.constData());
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
    void zap(const QString& url) override
    {
        if (!m_mpv) return;
        const QByteArray u = url.toUtf8();
        const char* cmd[] = {"loadfile", u.constData(), "replace", nullptr};
        mpv_command_async(m_mpv, 0, cmd);
    }

private:
    PlainWindow m_window;
    mpv_handle* m_mpv;
    QTimer m_drain;
};
#endif

void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Child: zaps `zaps` times across `urls` with the player `name`.
int runPlayer(const QString& name, const QStringList& urls, int zaps)
{
    std::unique_ptr<Player> player;
    if (name == QLatin1String("vireon"))
        player = std::make_unique<VireonPlayer>();
    else if (name == QLatin1String("libvlc"))
        player = std::make_unique<LibvlcPlayer>();
#ifdef VIREON_BENCH_HAVE_MPV
    else if (name == QLatin1String("mpv"))
        player = std::make_unique<MpvPlayer>();
#endif
    if (!player) {
        note(QStringLiteral("%1: no such player in this build").arg(name));
        return 2;
    }
    QWidget* window = player->window();
    window->move(0, 0);
    window->show();
    waitMs(200);
    // Make the picture area exactly kWidth x kHeight, so every player shows the clip unscaled.
    QWidget* area = player->videoArea();
    window->resize(window->width() + kWidth - area->width(), window->height() + kHeight - area->height());
    waitMs(300);
    if (area->size() != QSize(kWidth, kHeight)) {
        note(QStringLiteral("%1: the picture area is %2x%3, not %4x%5")
                 .arg(name)
                 .arg(area->width())
                 .arg(area->height())
                 .arg(kWidth)
                 .arg(kHeight));
        return 1;
    }
    player->prepare();

    Watcher watcher;
    if (!watcher.open(area->winId())) {
        note(QStringLiteral("cannot open a second X connection"));
        return 1;
    }

    QList<double> first, moving, handOver;
    int failed = 0;
    auto* vireon = dynamic_cast<VireonPlayer*>(player.get());
    for (int i = 0; i <= zaps; ++i) {
        const int channel = i % kChannels;
        const Clock::time_point t0 = Clock::now();
        watcher.arm(channel, t0);
        player->zap(urls[channel]);
        while (!watcher.done() && msSince(t0, Clock::now()) < 10000) waitMs(5);
        const bool ok = watcher.done();
        watcher.disarm();
        if (i > 0) {  // the first one starts from nothing: a warm-up
            if (vireon && vireon->handOverMs() >= 0) handOver.append(vireon->handOverMs());
            if (ok) {
                first.append(watcher.firstMs());
                moving.append(watcher.movingMs());
            } else {
                ++failed;
            }
        }
        // Watch for a while before the next zap, a little longer each time so
        // the zaps fall at different places between key frames.
        waitMs(1000 + (i * 173) % 700);
    }
    figure(name + QStringLiteral("_zap_first_frame_median"), median(first), QStringLiteral("ms"));
    figure(name + QStringLiteral("_zap_first_frame_max"), maximum(first), QStringLiteral("ms"));
    figure(name + QStringLiteral("_zap_moving_median"), median(moving), QStringLiteral("ms"));
    figure(name + QStringLiteral("_zap_moving_max"), maximum(moving), QStringLiteral("ms"));
    if (!handOver.isEmpty()) {
        figure(name + QStringLiteral("_zap_handover_median"), median(handOver), QStringLiteral("ms"));
        figure(name + QStringLiteral("_zap_handover_max"), maximum(handOver), QStringLiteral("ms"));
    }
    figure(name + QStringLiteral("_zap_count"), first.size(), QStringLiteral("zaps"), 0);
    figure(name + QStringLiteral("_zap_failed"), failed, QStringLiteral("zaps"), 0);
    QStringList all;
    for (int k = 0; k < first.size(); ++k)
        all << QStringLiteral("%1/%2").arg(first[k], 0, 'f', 0).arg(moving[k], 0, 'f', 0);
    note(QStringLiteral("%1 each zap (first/moving ms): %2").arg(name, all.join(QLatin1Char(' '))));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    XInitThreads();
    applyProcessSettings();
    QApplication app(argc, argv);
    QCommandLineParser cli;
    cli.addHelpOption();
    const QCommandLineOption zapsOption(QStringLiteral("zaps"), QStringLiteral("Zaps per player (after one warm-up)."),
                                        QStringLiteral("n"), QStringLiteral("15"));
    const QCommandLineOption burstOption(QStringLiteral("burst-ms"),
                                         QStringLiteral("What a viewer gets at once on joining."), QStringLiteral("ms"),
                                         QStringLiteral("1000"));
    const QCommandLineOption cacheOption(QStringLiteral("cache"), QStringLiteral("Folder for the clips."),
                                         QStringLiteral("dir"), defaultCacheDir());
    const QCommandLineOption playersOption(QStringLiteral("players"), QStringLiteral("Comma-separated players."),
                                           QStringLiteral("list"), QStringLiteral("vireon,libvlc,mpv"));
    const QCommandLineOption playerOption(QStringLiteral("player"), QStringLiteral("(child) The player to run."),
                                          QStringLiteral("name"));
    const QCommandLineOption urlOption(QStringLiteral("url"), QStringLiteral("(child) A channel."),
                                       QStringLiteral("url"));
    const QCommandLineOption hlsOption(QStringLiteral("hls"),
                                       QStringLiteral("The channels as live HLS written by ffmpeg (figures hls_...)."));
    cli.addOptions({zapsOption, burstOption, cacheOption, playersOption, playerOption, urlOption, hlsOption});
    cli.process(app);
    const int zaps = std::max(1, cli.value(zapsOption).toInt());

    if (cli.isSet(playerOption)) return runPlayer(cli.value(playerOption), cli.values(urlOption), zaps);

    // Parent: the channels, then one child per player.
    LiveServer server(cli.value(burstOption).toInt());
    QStringList urls;
    QStringList clips;
    for (int c = 0; c < kChannels; ++c) {
        QString error;
        const QString clip =
            makeClip(cli.value(cacheOption), QStringLiteral("zap-%1").arg(QLatin1String(kColours[c].name)),
                     QLatin1String(kColours[c].name), 10, &error);
        QFile file(clip);
        if (clip.isEmpty() || !file.open(QIODevice::ReadOnly)) {
            note(QStringLiteral("cannot make the clips: %1").arg(error));
            return 1;
        }
        const QString path = QStringLiteral("/channel%1.ts").arg(c + 1);
        if (!server.addChannel(path, file.readAll(), 10, &error)) {
            note(QStringLiteral("%1: %2").arg(clip, error));
            return 1;
        }
        urls << path;
        clips << clip;
    }
    if (!server.listen()) {
        note(QStringLiteral("cannot listen on 127.0.0.1"));
        return 1;
    }
    for (QString& u : urls) u = server.url(u);
    HlsChannels hls;
    const bool asHls = cli.isSet(hlsOption);
    if (asHls) {
        QString error;
        if (!hls.start(clips, &error)) {
            note(QStringLiteral("HLS: %1").arg(error));
            return 1;
        }
        urls = hls.urls();
    }
    note(QStringLiteral("channels: %1 (burst %2 ms, joined at any packet)")
             .arg(urls.join(QLatin1Char(' ')))
             .arg(cli.value(burstOption)));

    QHash<QString, double> figures;
    const QRegularExpression line(QStringLiteral("^(\\w+): ([-0-9.]+) (\\S+)$"));
    for (const QString& name : cli.value(playersOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QProcess child;
        QStringList args{QStringLiteral("--player"), name, QStringLiteral("--zaps"), QString::number(zaps)};
        for (const QString& u : urls) args << QStringLiteral("--url") << u;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), args);
        QEventLoop loop;
        QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(zaps * 15000 + 30000, &loop, &QEventLoop::quit);
        if (child.state() != QProcess::NotRunning) loop.exec();
        if (child.state() != QProcess::NotRunning) {
            note(QStringLiteral("%1: took too long, stopped").arg(name));
            child.kill();
            child.waitForFinished(5000);
        }
        for (const QByteArray& raw : child.readAllStandardOutput().split('\n')) {
            const QString text = QString::fromUtf8(raw);
            if (text.isEmpty()) continue;
            std::printf("%s\n", qPrintable(asHls ? hlsFigureLine(text) : text));
            const auto m = line.match(text);
            if (m.hasMatch()) figures.insert(m.captured(1), m.captured(2).toDouble());
        }
        std::fflush(stdout);
    }

    for (const char* what : {"first_frame", "moving"}) {
        double best = 0;
        for (const char* peer : {"libvlc", "mpv"}) {
            const QString key = QStringLiteral("%1_zap_%2_median").arg(QLatin1String(peer), QLatin1String(what));
            if (figures.value(key) > 0 && (best == 0 || figures.value(key) < best)) best = figures.value(key);
        }
        const double ours = figures.value(QStringLiteral("vireon_zap_%1_median").arg(QLatin1String(what)));
        if (best > 0 && ours > 0)
            figure(QLatin1String(asHls ? "hls_" : "") + QStringLiteral("zap_%1_vs_best_peer").arg(QLatin1String(what)),
                   ours / best, QStringLiteral("x"), 2);
    }
    return 0;
}
