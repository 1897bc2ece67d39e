// vireon-bench-jitter: how long the picture stands still when the network
// path stalls now and then, for Vireon's player and three others, on one
// loopback live channel.
//
//   vireon-bench-jitter [--seconds S] [--seed N] [--max-stall MS] [--gap MS]
//                       [--burst-ms MS] [--players LIST] [--paths LIST] [--cache DIR]
//                       [--ladder-kbit K]
//
// Run under an X server (bench/run.sh starts Xvfb). The parent process serves
// one channel (the zap benchmark's live server, red band) and puts two jitter
// proxies in front of it: an even path (a proxy that never stalls) and an
// uneven one (stalls of up to --max-stall ms about every --gap ms, then what
// was held at once). It runs itself once per player and path (--player NAME
// --url URL --path NAME); each child plays the channel and grabs its picture
// area 25 times a second from a second X connection, from the call that
// starts playing until --seconds after the first moving picture.
//
// A third path, hls_ladder (not in the default --paths), carries the same
// picture, made live, as HLS in two variants (2 Mbit/s, and 0.3 Mbit/s at
// half the size; bench/hlsserver.h) through a proxy that never stalls but
// brings no more than --ladder-kbit (1000): slower than the variant a
// player takes first, faster than the other. A fourth, dash_ladder, carries
// the same two codings as live MPEG-DASH (two video representations)
// through such a path of its own, and a fifth, cmaf_ladder, as live HLS of
// fragmented MP4 with the sound in a rendition of its own (EXT-X-MEDIA).
//
// Frozen time: over the --seconds after the first moving picture (the first
// grab of the channel's picture that differs from the grab before, itself of
// the channel's picture), every picture that stood on screen for at least 2.5
// frame periods (100 ms; from the grab that first showed it to the grab that
// first showed another, or to the end) counts as a freeze, and adds how long
// it stood beyond one frame period.

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <X11/Xlib.h>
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

const Colour kRed{"red", 255, 0, 0};
constexpr int kFramePeriodMs = 40;  // the clip's 25 frames a second, and the grabs'
struct Freezes {
    double frozenMs = 0;
    int count = 0;
    double longestMs = 0;
    int grabs = 0;
    int withoutBand = 0;  // grabs that did not show the channel's band
    QStringList list;     // "at+length" in ms from the first moving picture
};

// The freezes among `samples` from `fromMs` (the first moving picture) to `toMs`.
Freezes analyse(const std::vector<ScreenWatch::Sample>& samples, double fromMs, double toMs)
{
    Freezes f;
    double shownAt = fromMs;
    const auto stood = [&](double until) {
        const double ms = until - shownAt;
        if (ms < 2.5 * kFramePeriodMs) return;
        f.frozenMs += ms - kFramePeriodMs;
        ++f.count;
        f.longestMs = std::max(f.longestMs, ms);
        f.list << QStringLiteral("%1+%2").arg(shownAt - fromMs, 0, 'f', 0).arg(ms, 0, 'f', 0);
    };
    for (const ScreenWatch::Sample& s : samples) {
        if (s.ms <= fromMs || s.ms > toMs) continue;
        ++f.grabs;
        if (!s.band) ++f.withoutBand;
        if (!s.changed) continue;
        stood(s.ms);
        shownAt = s.ms;
    }
    stood(toMs);
    return f;
}

// What ends the names of Vireon's own figures and the comparisons for a
// path: nothing for the jitter path (their names before other paths came).
QString figureTail(const QString& path)
{
    return path == QLatin1String("jitter") ? QString() : QLatin1Char('_') + path;
}

// Child: plays `url` with the player `name` and reports its freezes.
int runPlayer(const QString& name, const QString& url, const QString& path, int seconds)
{
    std::unique_ptr<Player> player = makePlayer(name);
    if (!player) return 2;
    if (!showPlayer(*player, name)) return 1;
    QWidget* area = player->videoArea();

    ScreenWatch watch;
    if (!watch.open(area->winId())) {
        note(QStringLiteral("cannot open a second X connection"));
        return 1;
    }
    watch.startSampling(kRed, kFramePeriodMs);
    player->play(url);

    // The first moving picture: a grab of the channel's picture unlike the
    // grab before, which showed the channel's picture too (not the black
    // before the first frame).
    double startMs = -1;
    for (int waited = 0; startMs < 0 && waited < 20000; waited += 50) {
        waitMs(50);
        const std::vector<ScreenWatch::Sample> samples = watch.samplesSoFar();
        for (size_t i = 1; i < samples.size(); ++i)
            if (samples[i].band && samples[i - 1].band && samples[i].changed) {
                startMs = samples[i].ms;
                break;
            }
    }
    const QString prefix = QString(name).replace(QLatin1Char('-'), QLatin1Char('_'));
    if (startMs < 0) {
        watch.stopSampling();
        note(QStringLiteral("%1 (%2 path): no moving picture within 20 s").arg(name, path));
        figure(prefix + QStringLiteral("_failed_") + path, 1, QStringLiteral("runs"), 0);
        return 0;
    }
    // Played on for `seconds` from the first moving picture; the engine's
    // reserve read 10 s in and at the end.
    const auto waitUntil = [&](double ms) {
        double now = watch.samplesSoFar().empty() ? 0 : watch.samplesSoFar().back().ms;
        while (now < ms) {
            waitMs(int(std::clamp(ms - now, 5.0, 200.0)));
            const auto s = watch.samplesSoFar();
            now = s.empty() ? now : s.back().ms;
        }
    };
    waitUntil(startMs + 10000);
    auto* vireon = dynamic_cast<VireonPlayer*>(player.get());
    const qint64 reserve10 = vireon ? vireon->engine()->reserveMs() : -1;
    waitUntil(startMs + seconds * 1000.0);
    const qint64 reserve30 = vireon ? vireon->engine()->reserveMs() : -1;
    const std::vector<ScreenWatch::Sample> samples = watch.stopSampling();
    const Freezes f = analyse(samples, startMs, startMs + seconds * 1000.0);

    figure(prefix + QStringLiteral("_frozen_seconds_") + path, f.frozenMs / 1000, QStringLiteral("s"), 2);
    figure(prefix + QStringLiteral("_freezes_") + path, f.count, QStringLiteral("freezes"), 0);
    figure(prefix + QStringLiteral("_longest_freeze_") + path, f.longestMs, QStringLiteral("ms"), 0);
    figure(prefix + QStringLiteral("_first_moving_") + path, startMs, QStringLiteral("ms"), 0);
    if (vireon) {
        const QString tail = figureTail(path);
        figure(prefix + QStringLiteral("_reserve_after_10s") + tail, reserve10, QStringLiteral("ms"), 0);
        figure(prefix + QStringLiteral("_reserve_after_30s") + tail, reserve30, QStringLiteral("ms"), 0);
        // The sound is stretched in time at that pace, its pitch kept.
        figure(prefix + QStringLiteral("_audio_rate_change_max") + tail, (1.0 - vireon->slowestRate()) * 100,
               QStringLiteral("%"), 1);
    }
    note(QStringLiteral("%1 (%2 path): %3 grabs, %4 without the band; freezes (ms from the first moving picture "
                        "+ ms it stood): %5")
             .arg(name, path)
             .arg(f.grabs)
             .arg(f.withoutBand)
             .arg(f.list.isEmpty() ? QStringLiteral("none") : f.list.join(QLatin1Char(' '))));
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
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("Seconds watched from the first moving picture."),
                                           QStringLiteral("s"), QStringLiteral("30"));
    const QCommandLineOption seedOption(QStringLiteral("seed"), QStringLiteral("Seed of the stall schedule."),
                                        QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption stallOption(QStringLiteral("max-stall"), QStringLiteral("Longest stall."),
                                         QStringLiteral("ms"), QStringLiteral("600"));
    const QCommandLineOption gapOption(QStringLiteral("gap"), QStringLiteral("Mean time between stalls."),
                                       QStringLiteral("ms"), QStringLiteral("3000"));
    const QCommandLineOption burstOption(QStringLiteral("burst-ms"),
                                         QStringLiteral("What a viewer gets at once on joining (0: none)."),
                                         QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption cacheOption(QStringLiteral("cache"), QStringLiteral("Folder for the clip."),
                                         QStringLiteral("dir"), defaultCacheDir());
#ifdef VIREON_BENCH_HAVE_MPV
    const QString players = QStringLiteral("vireon,libvlc,mpv,mpv-lowlatency");
#else
    const QString players = QStringLiteral("vireon,libvlc");
#endif
    const QCommandLineOption playersOption(QStringLiteral("players"), QStringLiteral("Comma-separated players."),
                                           QStringLiteral("list"), players);
    const QCommandLineOption pathsOption(QStringLiteral("paths"),
                                         QStringLiteral("Comma-separated: even, jitter, hls_ladder, dash_ladder, "
                                                        "cmaf_ladder."),
                                         QStringLiteral("list"), QStringLiteral("even,jitter"));
    const QCommandLineOption ladderOption(QStringLiteral("ladder-kbit"),
                                          QStringLiteral("What the ladder paths bring at most."),
                                          QStringLiteral("kbit/s"), QStringLiteral("1000"));
    const QCommandLineOption ladderRttOption(QStringLiteral("ladder-rtt-ms"),
                                             QStringLiteral("The ladder paths' round trip (0: none)."),
                                             QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption playerOption(QStringLiteral("player"), QStringLiteral("(child) The player to run."),
                                          QStringLiteral("name"));
    const QCommandLineOption urlOption(QStringLiteral("url"), QStringLiteral("(child) The channel."),
                                       QStringLiteral("url"));
    const QCommandLineOption pathOption(QStringLiteral("path"), QStringLiteral("(child) The path's name."),
                                        QStringLiteral("name"));
    const QCommandLineOption muxOption(
        QStringLiteral("mux"),
        QStringLiteral("variable: ffmpeg's own multiplex; cbr: a broadcaster's constant-rate one."),
        QStringLiteral("kind"), QStringLiteral("variable"));
    cli.addOptions({secondsOption, seedOption, stallOption, gapOption, burstOption, cacheOption, playersOption,
                    pathsOption, ladderOption, ladderRttOption, playerOption, urlOption, pathOption, muxOption});
    cli.process(app);
    const int seconds = std::clamp(cli.value(secondsOption).toInt(), 5, 600);

    if (cli.isSet(playerOption))
        return runPlayer(cli.value(playerOption), cli.value(urlOption), cli.value(pathOption), seconds);

    // Parent: the channel, the two paths, then one child per player and path.
    const int burstMs = std::max(0, cli.value(burstOption).toInt());
    LiveServer server(burstMs);
    QString error;
    Mux mux = Mux::Variable;
    if (!muxFromName(cli.value(muxOption), &mux)) {
        note(QStringLiteral("--mux is variable or cbr"));
        return 2;
    }
    const QString clip =
        makeClip(cli.value(cacheOption), QStringLiteral("zap-red"), QLatin1String(kRed.name), 10, &error, mux);
    QFile file(clip);
    if (clip.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        note(QStringLiteral("cannot make the clip: %1").arg(error));
        return 1;
    }
    if (!server.addChannel(QStringLiteral("/live.ts"), file.readAll(), 10, &error)) {
        note(QStringLiteral("%1: %2").arg(clip, error));
        return 1;
    }
    if (!server.listen()) {
        note(QStringLiteral("cannot listen on 127.0.0.1"));
        return 1;
    }
    const quint16 upstream = quint16(QUrl(server.url(QStringLiteral("/live.ts"))).port());

    JitterProxy::Schedule uneven;
    uneven.seed = cli.value(seedOption).toUInt();
    uneven.maxStallMs = std::max(0, cli.value(stallOption).toInt());
    uneven.meanGapMs = std::max(1, cli.value(gapOption).toInt());
    uneven.lifetimeMs = (seconds + 60) * 1000;
    JitterProxy::Schedule even = uneven;
    even.maxStallMs = 0;
    JitterProxy evenProxy(upstream, even), jitterProxy(upstream, uneven);
    if (!evenProxy.start() || !jitterProxy.start()) {
        note(QStringLiteral("cannot listen on 127.0.0.1"));
        return 1;
    }
    note(QStringLiteral("one channel (%1 server, burst %2 ms, %8 multiplex); jitter path: stalls up to %3 ms about "
                        "every %4 ms, seed %5; %6 s watched from the first moving picture, grabbed every %7 ms")
             .arg(burstMs > 0 ? QStringLiteral("burst") : QStringLiteral("noburst"))
             .arg(burstMs)
             .arg(uneven.maxStallMs)
             .arg(uneven.meanGapMs)
             .arg(uneven.seed)
             .arg(seconds)
             .arg(kFramePeriodMs)
             .arg(muxDescription(mux)));

    const QStringList paths = cli.value(pathsOption).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // The ladder paths: each the channel in two codings, live, through a
    // capped proxy of its own.
    struct Ladder {
        const char* path;
        const char* form;
        bool (HlsChannels::*start)(const QString&, QString*);
        const char* address;
        std::unique_ptr<JitterProxy> proxy;
    };
    Ladder ladders[] = {
        {"hls_ladder", "HLS in two variants", &HlsChannels::startLadder, "/ladder/master.m3u8", nullptr},
        {"dash_ladder", "MPEG-DASH in two video representations", &HlsChannels::startDashLadder,
         "/dash-ladder/live.mpd", nullptr},
        {"cmaf_ladder", "HLS of fragmented MP4 in two variants, the sound a rendition of its own",
         &HlsChannels::startCmafLadder, "/cmaf-ladder/master.m3u8", nullptr},
    };
    HlsChannels ladder;
    JitterProxy::Schedule capped = even;
    capped.rateBytesPerSec = std::max(1, cli.value(ladderOption).toInt()) * 1000LL / 8;
    capped.rttMs = std::max(0, cli.value(ladderRttOption).toInt());
    for (Ladder& l : ladders) {
        if (!paths.contains(QLatin1String(l.path))) continue;
        if (!(ladder.*l.start)(QLatin1String(kRed.name), &error)) {
            note(QStringLiteral("%1: %2").arg(QLatin1String(l.path), error));
            return 1;
        }
        l.proxy = std::make_unique<JitterProxy>(ladder.port(), capped);
        if (!l.proxy->start()) {
            note(QStringLiteral("cannot listen on 127.0.0.1"));
            return 1;
        }
        note(QStringLiteral("%1 path: the channel as live %2 (2000 and 300 kbit/s), through a path of at most %3 kbit/s"
                            " and a round trip of %4 ms")
                 .arg(QLatin1String(l.path), QLatin1String(l.form))
                 .arg(capped.rateBytesPerSec * 8 / 1000)
                 .arg(capped.rttMs));
    }

    QStringList plan;
    for (const JitterProxy::Stall& st : JitterProxy::plan(uneven, (seconds + 20) * 1000LL))
        plan << QStringLiteral("%1+%2").arg(st.startMs).arg(st.lengthMs);
    note(QStringLiteral("jitter path's stalls, ms from each connection's start + length: %1")
             .arg(plan.isEmpty() ? QStringLiteral("none") : plan.join(QLatin1Char(' '))));

    // A ladder path with a round trip is named apart: "cmaf_ladder_rtt250".
    const auto named = [&](const QString& path) {
        const bool ladderPath = std::any_of(std::begin(ladders), std::end(ladders),
                                            [&](const Ladder& l) { return path == QLatin1String(l.path); });
        return ladderPath && capped.rttMs > 0 ? path + QStringLiteral("_rtt%1").arg(capped.rttMs) : path;
    };
    QHash<QString, double> figures;
    const QRegularExpression line(QStringLiteral("^(\\w+): ([-0-9.]+) (\\S+)$"));
    for (const QString& path : paths) {
        JitterProxy* proxy = path == QLatin1String("jitter") ? &jitterProxy : &evenProxy;
        QString address = QStringLiteral("/live.ts");
        for (const Ladder& l : ladders)
            if (path == QLatin1String(l.path) && l.proxy) {
                proxy = l.proxy.get();
                address = QLatin1String(l.address);
            }
        const QString url = QStringLiteral("http://127.0.0.1:%1").arg(proxy->port()) + address;
        for (const QString& name : cli.value(playersOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const int connections = proxy->connections(), stalls = proxy->stalls();
            const qint64 stalled = proxy->stalledMs();
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--player"), name, QStringLiteral("--url"), url, QStringLiteral("--path"),
                         named(path), QStringLiteral("--seconds"), QString::number(seconds)});
            QEventLoop loop;
            QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
            QTimer::singleShot(seconds * 1000 + 60000, &loop, &QEventLoop::quit);
            if (child.state() != QProcess::NotRunning) loop.exec();
            if (child.state() != QProcess::NotRunning) {
                note(QStringLiteral("%1: took too long, stopped").arg(name));
                child.kill();
                child.waitForFinished(5000);
            }
            for (const QByteArray& raw : child.readAllStandardOutput().split('\n')) {
                const QString text = QString::fromUtf8(raw);
                if (text.isEmpty()) continue;
                std::printf("%s\n", qPrintable(text));
                const auto m = line.match(text);
                if (m.hasMatch()) figures.insert(m.captured(1), m.captured(2).toDouble());
            }
            note(QStringLiteral("%1 (%2 path): %3 connections through the proxy, %4 stalls of %5 ms in all")
                     .arg(name, path)
                     .arg(proxy->connections() - connections)
                     .arg(proxy->stalls() - stalls)
                     .arg(proxy->stalledMs() - stalled));
        }
    }
    for (const QString& listed : paths) {
        if (listed == QLatin1String("even")) continue;
        const QString path = named(listed);
        const QString ours = QStringLiteral("vireon_frozen_seconds_") + path;
        const QString tail = figureTail(path);
        double best = -1;
        for (const char* peer : {"libvlc", "mpv", "mpv_lowlatency"}) {
            const QString key = QStringLiteral("%1_frozen_seconds_%2").arg(QLatin1String(peer), path);
            if (figures.contains(key) && (best < 0 || figures.value(key) < best)) best = figures.value(key);
        }
        if (!figures.contains(ours) || best < 0) continue;
        // The ratio has no value when the best peer did not freeze; the difference always has one.
        if (best > 0)
            figure(QStringLiteral("vireon_frozen_vs_best_peer") + tail, figures.value(ours) / best,
                   QStringLiteral("x"), 2);
        else
            note(QStringLiteral("%1 path: the best peer did not freeze, no ratio").arg(path));
        figure(QStringLiteral("vireon_frozen_beyond_best_peer") + tail, figures.value(ours) - best,
               QStringLiteral("s"), 2);
    }
    return 0;
}
