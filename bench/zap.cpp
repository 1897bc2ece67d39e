// vireon-bench-zap: how long a channel change takes, for Vireon's player and
// for two other players, on the same loopback live streams.
//
//   vireon-bench-zap [--zaps N] [--server burst|noburst] [--burst-ms MS] [--cache DIR]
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
//
// Two kinds of server: "burst" gives a joining viewer --burst-ms worth at
// once, "noburst" only what is due, in real time, as most HTTP relays do.
// Every figure's name ends in the kind (_burst, _noburst).
//
// A fourth channel is refreshed by a moving band of intra blocks instead of
// key frames (a full refresh every 2 s, recovery points marked with SEI):
// after the round of zaps, each player zaps to it from the others as many
// times, and its figures carry "intra" in their names.

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <X11/Xlib.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vlc/vlc.h>

#include "app/program.h"
#include "benchutil.h"
#include "hlsserver.h"
#include "liveserver.h"
#include "player/mediaplayerwidget.h"
#include "player/vlcplayerengine.h"
#include "players.h"
#include "screenwatch.h"
#include "support/jitterproxy.h"

#ifdef VIREON_BENCH_HAVE_MPV
#include <mpv/client.h>
#endif

using namespace vireon;
using namespace vireon::bench;
using vireon::test::JitterProxy;

namespace {

const Colour kColours[] = {{"red", 255, 0, 0}, {"blue", 0, 0, 255}, {"lime", 0, 255, 0}, {"yellow", 255, 255, 0}};
constexpr int kChannels = 3;
constexpr int kIntraColour = 3;        // the intra-refresh channel's band
constexpr int kIntraRefreshMs = 2000;  // its refresh period (keyint=50 at 25 frames/s)

// The intra-refresh channel's clip, like makeClip's but with no key frame
// after the first: x264's periodic intra refresh over 50 frames (2 s), each
// refresh's first picture marked with a recovery-point SEI. 20 s long; the
// first 2 s, with the IDR picture, are cut off when the channel is served.
QString makeIntraRefreshClip(const QString& cacheDir, QString* error)
{
    const QStringList args = {"-f",
                              "lavfi",
                              "-i",
                              "testsrc2=size=640x360:rate=25:duration=20",
                              "-f",
                              "lavfi",
                              "-i",
                              "sine=frequency=440:sample_rate=48000:duration=20",
                              "-filter_complex",
                              QStringLiteral("[0:v]drawbox=x=0:y=0:w=iw:h=%1:color=%2@1:t=fill[v]")
                                  .arg(kBand)
                                  .arg(QLatin1String(kColours[kIntraColour].name)),
                              "-map",
                              "[v]",
                              "-map",
                              "1:a",
                              "-c:v",
                              "libx264",
                              "-preset",
                              "veryfast",
                              "-pix_fmt",
                              "yuv420p",
                              "-x264-params",
                              "intra-refresh=1:keyint=50",
                              "-b:v",
                              "1000k",
                              "-maxrate",
                              "1000k",
                              "-bufsize",
                              "1000k",
                              "-c:a",
                              "aac",
                              "-b:a",
                              "64k"};
    return cachedClip(cacheDir, QStringLiteral("zap-intra-refresh-20s.ts"), args, error);
}

// The intra-refresh clip from its second refresh on: the clip's one IDR
// picture, its first, is left out, so no viewer joins at a key frame when the
// loop comes round. Empty if the clip has no second refresh.
QByteArray withoutKeyFrame(const QByteArray& ts)
{
    int refreshes = 0;
    for (qsizetype o = 0; o + 188 <= ts.size(); o += 188) {
        const auto* p = reinterpret_cast<const uchar*>(ts.constData() + o);
        // ffmpeg flags the IDR picture and each refresh's first picture as random access (and
        // every audio frame too); the video is its first stream, on PID 0x100.
        const bool video = (p[1] & 0x1f) == 0x01 && p[2] == 0x00;
        if (video && (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x40) && ++refreshes == 2) return ts.mid(o);
    }
    return {};
}

// Zaps `zaps` times to the intra-refresh channel, each time from one of the
// others (shown first), and prints that channel's figures.
void intraRefreshZaps(const QString& name, Player* player, ScreenWatch* watcher, const QStringList& urls,
                      const QString& intraUrl, int zaps)
{
    QList<double> first, moving, begins, beginsMoving;
    int failed = 0;
    int picturesLost = 0;
    auto* vireon = dynamic_cast<VireonPlayer*>(player);
    for (int i = 0; i < zaps; ++i) {
        const int from = i % kChannels;
        watcher->arm(kColours[from], Clock::now());
        player->play(urls[from]);
        for (const Clock::time_point t = Clock::now(); !watcher->done() && msSince(t, Clock::now()) < 10000;) waitMs(5);
        watcher->disarm();
        waitMs(500 + (i * 173) % 700);  // joins fall at different places in the refresh
        const Clock::time_point t0 = Clock::now();
        watcher->arm(kColours[kIntraColour], t0);
        player->play(intraUrl);
        while (!watcher->done() && msSince(t0, Clock::now()) < 10000) waitMs(5);
        if (watcher->done()) {
            first.append(watcher->firstMs());
            moving.append(watcher->movingMs());
            begins.append(watcher->beginsMs());
            beginsMoving.append(watcher->beginsMovingMs());
        } else {
            ++failed;
        }
        watcher->disarm();
        waitMs(1000);
        if (vireon) picturesLost += vireon->engine()->statistics().lostPictures;
    }
    figure(name + QStringLiteral("_zap_intra_begins_median"), median(begins), QStringLiteral("ms"));
    figure(name + QStringLiteral("_zap_intra_begins_max"), maximum(begins), QStringLiteral("ms"));
    figure(name + QStringLiteral("_zap_intra_begins_moving_median"), median(beginsMoving), QStringLiteral("ms"));
    figure(name + QStringLiteral("_zap_intra_begins_moving_max"), maximum(beginsMoving), QStringLiteral("ms"));
    figure(name + QStringLiteral("_zap_intra_first_frame_median"), median(first), QStringLiteral("ms"));
    figure(name + QStringLiteral("_zap_intra_first_frame_max"), maximum(first), QStringLiteral("ms"));
    figure(name + QStringLiteral("_zap_intra_moving_median"), median(moving), QStringLiteral("ms"));
    figure(name + QStringLiteral("_zap_intra_moving_max"), maximum(moving), QStringLiteral("ms"));
    // The goal: a moving picture within the refresh period plus half a second.
    const auto late = [](const QList<double>& ms) {
        return double(std::count_if(ms.begin(), ms.end(), [](double t) { return t > kIntraRefreshMs + 500; }));
    };
    figure(name + QStringLiteral("_zap_intra_begins_moving_late"), late(beginsMoving), QStringLiteral("zaps"), 0);
    figure(name + QStringLiteral("_zap_intra_moving_late"), late(moving), QStringLiteral("zaps"), 0);
    if (vireon) figure(name + QStringLiteral("_zap_intra_pictures_lost"), picturesLost, QStringLiteral("pictures"), 0);
    figure(name + QStringLiteral("_zap_intra_count"), first.size(), QStringLiteral("zaps"), 0);
    figure(name + QStringLiteral("_zap_intra_failed"), failed, QStringLiteral("zaps"), 0);
    QStringList all;
    for (int k = 0; k < first.size(); ++k)
        all << QStringLiteral("%1/%2/%3/%4")
                   .arg(begins[k], 0, 'f', 0)
                   .arg(beginsMoving[k], 0, 'f', 0)
                   .arg(first[k], 0, 'f', 0)
                   .arg(moving[k], 0, 'f', 0);
    note(QStringLiteral("%1 each intra-refresh zap (begins/begins moving/first/moving ms): %2")
             .arg(name, all.join(QLatin1Char(' '))));
}

constexpr int kKeyFramePeriodMs = 1000;  // the clips' key-frame interval
// The places zaps start at: 15 zaps at 15 places spread over the period,
// none within 200 ms of a key frame's first byte. That close, a player
// that takes longer than another to connect and read the stream's start
// (libmpv, over 100 ms) waits for the next one, a whole period later.
constexpr int kPhaseStepMs = 373;
constexpr int kPhaseGuardMs = 200;
int zapPhaseMs(int zap) { return kPhaseGuardMs + (zap * kPhaseStepMs) % (kKeyFramePeriodMs - 2 * kPhaseGuardMs); }

// Waits until the broadcast clock that started at `epochNs` is `phaseMs`
// into a key-frame period.
void waitForPhase(qint64 epochNs, int phaseMs)
{
    const qint64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    const qint64 period = qint64(kKeyFramePeriodMs) * 1000000;
    const qint64 into = (now - epochNs) % period;
    qint64 wait = qint64(phaseMs) * 1000000 - into;
    if (wait < 0) wait += period;
    waitMs(int(wait / 1000000));
}

// Child: zaps `zaps` times across `urls` with the player `name`, then to
// `intraUrl` when given.
//
// With `epochNs` (when the server's broadcast clock started, steady-clock
// nanoseconds), each zap starts at a set place in the key-frame period, the
// same places in the same order for every player: without a burst a zap
// waits for the next key frame, 0-1 s, and joins at places that differ from
// player to player would make up most of the difference between their
// medians.
int runPlayer(const QString& name, const QStringList& urls, const QString& intraUrl, int zaps, qint64 epochNs)
{
    // The zap benchmark's "mpv" is libmpv with its low-latency profile.
    std::unique_ptr<Player> player = makePlayer(name == QLatin1String("mpv") ? QStringLiteral("mpv-lowlatency") : name);
    if (!player) return 2;
    if (!showPlayer(*player, name)) return 1;
    QWidget* area = player->videoArea();

    ScreenWatch watcher;
    if (!watcher.open(area->winId())) {
        note(QStringLiteral("cannot open a second X connection"));
        return 1;
    }

    QList<double> first, moving, handOver;
    int failed = 0;
    int soundLost = 0, picturesLost = 0;
    auto* vireon = dynamic_cast<VireonPlayer*>(player.get());
    for (int i = 0; i <= zaps; ++i) {
        const int channel = i % kChannels;
        const Clock::time_point t0 = Clock::now();
        watcher.arm(kColours[channel], t0);
        player->play(urls[channel]);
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
        // Watch for a while before the next zap: then, with the broadcast
        // clock known, until the next zap's set place in the key-frame
        // period; else a little longer each time, so the zaps fall at
        // different places between key frames.
        if (epochNs > 0) {
            waitMs(1000);
            waitForPhase(epochNs, zapPhaseMs(i + 1));
        } else {
            waitMs(1000 + (i * 173) % 700);
        }
        // libVLC counts the sound it could not play (too late, on its clock)
        // and reports it once a second: a zap that starts the pictures
        // sooner by giving up the sound's first second shows here.
        // So does it count the pictures that came too late to be shown.
        if (vireon && i > 0) {
            const VlcWorker::Statistics seen = vireon->engine()->statistics();
            soundLost += seen.lostAudioBuffers;
            picturesLost += seen.lostPictures;
        }
    }
    figure(name + QStringLiteral("_zap_first_frame_median"), median(first), QStringLiteral("ms"));
    figure(name + QStringLiteral("_zap_first_frame_max"), maximum(first), QStringLiteral("ms"));
    figure(name + QStringLiteral("_zap_moving_median"), median(moving), QStringLiteral("ms"));
    figure(name + QStringLiteral("_zap_moving_max"), maximum(moving), QStringLiteral("ms"));
    if (!handOver.isEmpty()) {
        figure(name + QStringLiteral("_zap_handover_median"), median(handOver), QStringLiteral("ms"));
        figure(name + QStringLiteral("_zap_handover_max"), maximum(handOver), QStringLiteral("ms"));
    }
    if (vireon) {
        figure(name + QStringLiteral("_zap_sound_lost"), soundLost, QStringLiteral("blocks"), 0);
        figure(name + QStringLiteral("_zap_pictures_lost"), picturesLost, QStringLiteral("pictures"), 0);
    }
    figure(name + QStringLiteral("_zap_count"), first.size(), QStringLiteral("zaps"), 0);
    figure(name + QStringLiteral("_zap_failed"), failed, QStringLiteral("zaps"), 0);
    QStringList all;
    for (int k = 0; k < first.size(); ++k)
        all << QStringLiteral("%1/%2").arg(first[k], 0, 'f', 0).arg(moving[k], 0, 'f', 0);
    note(QStringLiteral("%1 each zap (first/moving ms): %2").arg(name, all.join(QLatin1Char(' '))));
    if (!intraUrl.isEmpty()) intraRefreshZaps(name, player.get(), &watcher, urls, intraUrl, zaps);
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
    const QCommandLineOption serverOption(QStringLiteral("server"),
                                          QStringLiteral("burst: a joining viewer gets --burst-ms at once; noburst: "
                                                         "only what is due, in real time."),
                                          QStringLiteral("kind"), QStringLiteral("burst"));
    const QCommandLineOption burstOption(QStringLiteral("burst-ms"),
                                         QStringLiteral("What a viewer gets at once on joining (--server burst)."),
                                         QStringLiteral("ms"), QStringLiteral("1000"));
    const QCommandLineOption cacheOption(QStringLiteral("cache"), QStringLiteral("Folder for the clips."),
                                         QStringLiteral("dir"), defaultCacheDir());
    const QCommandLineOption playersOption(QStringLiteral("players"), QStringLiteral("Comma-separated players."),
                                           QStringLiteral("list"), QStringLiteral("vireon,libvlc,mpv"));
    const QCommandLineOption playerOption(QStringLiteral("player"), QStringLiteral("(child) The player to run."),
                                          QStringLiteral("name"));
    const QCommandLineOption urlOption(QStringLiteral("url"), QStringLiteral("(child) A channel."),
                                       QStringLiteral("url"));
    const QCommandLineOption intraUrlOption(
        QStringLiteral("intra-url"), QStringLiteral("(child) The intra-refresh channel."), QStringLiteral("url"));
    const QCommandLineOption noIntraOption(QStringLiteral("no-intra"),
                                           QStringLiteral("Leave out the intra-refresh channel's zaps."));
    const QCommandLineOption hlsOption(QStringLiteral("hls"),
                                       QStringLiteral("The channels as live HLS written by ffmpeg (figures hls_...)."));
    const QCommandLineOption cmafOption(
        QStringLiteral("cmaf"),
        QStringLiteral("The channels as live HLS of fragmented MP4, the sound a rendition of its own (figures cmaf_...)."));
    const QCommandLineOption aesOption(
        QStringLiteral("aes"),
        QStringLiteral(
            "With --hls: each segment encrypted with AES-128, its key beside the playlist (figures aes_...)."));
    const QCommandLineOption rttOption(
        QStringLiteral("rtt-ms"),
        QStringLiteral("With --hls or --cmaf: the channels through a proxy with this round trip (figures ..._rttN)."),
        QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption muxOption(
        QStringLiteral("mux"),
        QStringLiteral("variable: ffmpeg's own multiplex; cbr: a broadcaster's constant-rate one (figures ..._cbr)."),
        QStringLiteral("kind"), QStringLiteral("variable"));
    const QCommandLineOption epochOption(QStringLiteral("epoch-ns"),
                                         QStringLiteral("(child) When the broadcast clock started."),
                                         QStringLiteral("ns"), QStringLiteral("0"));
    cli.addOptions({zapsOption, serverOption, burstOption, cacheOption, playersOption, playerOption, urlOption,
                    intraUrlOption, noIntraOption, hlsOption, cmafOption, aesOption, rttOption, muxOption,
                    epochOption});
    cli.process(app);
    const int zaps = std::max(1, cli.value(zapsOption).toInt());

    if (cli.isSet(playerOption))
        return runPlayer(cli.value(playerOption), cli.values(urlOption), cli.value(intraUrlOption), zaps,
                         cli.value(epochOption).toLongLong());

    // Parent: the channels, then one child per player.
    const QString kind = cli.value(serverOption);
    if (kind != QLatin1String("burst") && kind != QLatin1String("noburst")) {
        note(QStringLiteral("--server is burst or noburst"));
        return 2;
    }
    const int burstMs = kind == QLatin1String("burst") ? cli.value(burstOption).toInt() : 0;
    Mux mux = Mux::Variable;
    if (!muxFromName(cli.value(muxOption), &mux)) {
        note(QStringLiteral("--mux is variable or cbr"));
        return 2;
    }
    const bool asCmaf = cli.isSet(cmafOption);
    const bool asHls = cli.isSet(hlsOption) || asCmaf;
    const int rttMs = asHls ? std::max(0, cli.value(rttOption).toInt()) : 0;
    const QString suffix = QLatin1Char('_') + kind + (mux == Mux::ConstantRate ? QStringLiteral("_cbr") : QString()) +
                           (rttMs > 0 ? QStringLiteral("_rtt%1").arg(rttMs) : QString());
    LiveServer server(burstMs);
    QStringList urls;
    QStringList clips;
    for (int c = 0; c < kChannels; ++c) {
        QString error;
        const QString clip =
            makeClip(cli.value(cacheOption), QStringLiteral("zap-%1").arg(QLatin1String(kColours[c].name)),
                     QLatin1String(kColours[c].name), 10, &error, mux);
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
    QString intraUrl;
    if (!cli.isSet(noIntraOption)) {
        QString error;
        const QString clip = makeIntraRefreshClip(cli.value(cacheOption), &error);
        QFile file(clip);
        if (clip.isEmpty() || !file.open(QIODevice::ReadOnly) ||
            !server.addChannel(QStringLiteral("/intra.ts"), withoutKeyFrame(file.readAll()), 18, &error)) {
            note(QStringLiteral("cannot make the intra-refresh channel: %1").arg(error));
            return 1;
        }
        intraUrl = QStringLiteral("/intra.ts");
    }
    if (!server.listen()) {
        note(QStringLiteral("cannot listen on 127.0.0.1"));
        return 1;
    }
    for (QString& u : urls) u = server.url(u);
    if (!intraUrl.isEmpty()) intraUrl = server.url(intraUrl);
    HlsChannels hls;
    std::unique_ptr<JitterProxy> rttProxy;
    if (asHls) {
        QString error;
        const HlsChannels::Form form = asCmaf                 ? HlsChannels::Form::Cmaf
                                       : cli.isSet(aesOption) ? HlsChannels::Form::EncryptedTransportStream
                                                              : HlsChannels::Form::TransportStream;
        if (!hls.start(clips, &error, form)) {
            note(QStringLiteral("HLS: %1").arg(error));
            return 1;
        }
        urls = hls.urls();
        if (rttMs > 0) {
            // As far from the player as a server across town or a country.
            JitterProxy::Schedule path;
            path.maxStallMs = 0;
            path.rttMs = rttMs;
            path.lifetimeMs = zaps * 40000 + 60000;
            rttProxy = std::make_unique<JitterProxy>(hls.port(), path);
            if (!rttProxy->start()) {
                note(QStringLiteral("cannot listen on 127.0.0.1"));
                return 1;
            }
            for (QString& u : urls) {
                QUrl url(u);
                url.setPort(rttProxy->port());
                u = url.toString();
            }
        }
        intraUrl.clear();  // the intra-refresh channel is served as a transport stream only
    }
    const QString prefix = asCmaf                          ? QStringLiteral("cmaf_")
                           : asHls && cli.isSet(aesOption) ? QStringLiteral("aes_")
                           : asHls                         ? QStringLiteral("hls_")
                                                           : QString();
    note(QStringLiteral("channels: %1 (%2 server, burst %3 ms, joined at any packet, %4 multiplex)")
             .arg(urls.join(QLatin1Char(' ')), kind)
             .arg(burstMs)
             .arg(muxDescription(mux)));

    QHash<QString, double> figures;
    const QRegularExpression line(QStringLiteral("^(\\w+): ([-0-9.]+) (\\S+)$"));
    for (const QString& name : cli.value(playersOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QProcess child;
        QStringList args{QStringLiteral("--player"), name, QStringLiteral("--zaps"), QString::number(zaps)};
        for (const QString& u : urls) args << QStringLiteral("--url") << u;
        if (!intraUrl.isEmpty()) args << QStringLiteral("--intra-url") << intraUrl;
        if (!asHls) args << QStringLiteral("--epoch-ns") << QString::number(server.startNs());
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), args);
        QEventLoop loop;
        QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(zaps * (intraUrl.isEmpty() ? 15000 : 40000) + 30000, &loop, &QEventLoop::quit);
        if (child.state() != QProcess::NotRunning) loop.exec();
        if (child.state() != QProcess::NotRunning) {
            note(QStringLiteral("%1: took too long, stopped").arg(name));
            child.kill();
            child.waitForFinished(5000);
        }
        for (const QByteArray& raw : child.readAllStandardOutput().split('\n')) {
            const QString text = QString::fromUtf8(raw);
            if (text.isEmpty()) continue;
            const auto m = line.match(text);
            if (m.hasMatch()) {
                figures.insert(m.captured(1), m.captured(2).toDouble());
                std::printf("%s%s%s: %s %s\n", qPrintable(prefix), qPrintable(m.captured(1)), qPrintable(suffix),
                            qPrintable(m.captured(2)), qPrintable(m.captured(3)));
            } else {
                std::printf("%s\n", qPrintable(text));
            }
        }
        std::fflush(stdout);
    }

    for (const char* what :
         {"first_frame", "moving", "intra_first_frame", "intra_moving", "intra_begins", "intra_begins_moving"}) {
        double best = 0;
        for (const char* peer : {"libvlc", "mpv"}) {
            const QString key = QStringLiteral("%1_zap_%2_median").arg(QLatin1String(peer), QLatin1String(what));
            if (figures.value(key) > 0 && (best == 0 || figures.value(key) < best)) best = figures.value(key);
        }
        const double ours = figures.value(QStringLiteral("vireon_zap_%1_median").arg(QLatin1String(what)));
        if (best > 0 && ours > 0)
            figure(prefix + QStringLiteral("zap_%1_vs_best_peer%2").arg(QLatin1String(what), suffix), ours / best,
                   QStringLiteral("x"), 2);
    }
    return 0;
}
