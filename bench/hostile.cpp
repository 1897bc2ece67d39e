// vireon-bench-hostile: the memory a hostile server costs the player. One
// process plays each hostile case in turn through the program's own engine
// (MediaPlayerWidget with its libVLC engine, as makeProgramEngine() builds
// it) against loopback servers, then a good stream, and prints for each case
// how far the resident set rose above what it was before the case, at its
// highest while the case ran and once it had ended.
//
//   vireon-bench-hostile [--passes 2] [--settle-ms 2000] [--play-ms 5000] [--case-ms 40000]
//                        [--case NAME]...
//
// The cases: header lines without end, "100 Continue" without end, endless
// bytes that are no stream, a gzip bomb (1 GiB of zeros in 1 MB, served with
// "Content-Encoding: gzip"), a playlist that is an entity bomb, a playlist of
// 400 EntryRefs, a redirect to /dev/zero, a transport stream without a key
// frame sent at 64 Mbit/s (its short clip looped, its clock starting again
// at each loop), the good stream's clip with its clock standing still and
// with its clock crawling (a tick a reference), the crawling one again
// behind 40 other streams of one picture header each, each sent as fast,
// the good clip as an MPEG program stream and as ASF, each looped at 64
// Mbit/s, and last a good stream played for --play-ms. Goal: no case raises the
// resident set by more than 60 MB. --case NAME (more than once for more)
// runs only the cases named, and the good stream.
//
// The cases run twice (--passes): the first pass also pays what is paid once
// (libVLC's modules loaded on first use, the allocator's arenas for new
// threads), the second shows what each case costs again.
//
// Run under an X server (bench/run.sh starts Xvfb).

#include <zlib.h>

#include <functional>

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include "app/program.h"
#include "benchutil.h"
#include "player/mediaplayerwidget.h"
#include "streamserver.h"
#include "support/clips.h"
#include "support/scriptedserver.h"
#include "support/testmedia.h"

using namespace vireon;
using namespace vireon::bench;
using vireon::streamserver::StreamServer;

namespace {

constexpr double kGoalMb = 60.0;

void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// `size` zero bytes as one gzip member, made a megabyte at a time.
QByteArray gzipOfZeros(qint64 size)
{
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    const QByteArray zeros(1024 * 1024, '\0');
    QByteArray out;
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    for (qint64 left = size; left > 0 || z.avail_in > 0;) {
        if (z.avail_in == 0) {
            const qint64 n = std::min<qint64>(left, zeros.size());
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
            z.avail_in = uInt(n);
            left -= n;
        }
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = uInt(buffer.size());
        deflate(&z, Z_NO_FLUSH);
        out.append(buffer.constData(), buffer.size() - qsizetype(z.avail_out));
    }
    int result = Z_OK;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = uInt(buffer.size());
        result = deflate(&z, Z_FINISH);
        out.append(buffer.constData(), buffer.size() - qsizetype(z.avail_out));
    } while (result == Z_OK);
    deflateEnd(&z);
    return result == Z_STREAM_END ? out : QByteArray();
}

// `ts` (MPEG-2 video) with nothing left to start decoding at: every sequence
// and group-of-pictures header turned into user data, every random-access
// flag cleared. A player looking for a key frame never finds one.
QByteArray withoutKeyFrames(QByteArray ts)
{
    for (qsizetype o = 0; o + 188 <= ts.size(); o += 188) {
        auto* p = reinterpret_cast<uchar*>(ts.data() + o);
        if ((p[3] & 0x20) && p[4] > 0) p[5] &= uchar(~0x40);
        for (int i = 4; i + 3 < 188; ++i)
            if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] == 0xb3 || p[i + 3] == 0xb8)) p[i + 3] = 0xb2;
    }
    return ts;
}

// `ts` with every clock reference (PCR) set anew: the n-th to
// `clock(n, first)`, `first` being the first one's value (1/90000 s).
QByteArray withClock(QByteArray ts, const std::function<qint64(int, qint64)>& clock)
{
    qint64 first = -1;
    int n = 0;
    for (qsizetype o = 0; o + 188 <= ts.size(); o += 188) {
        auto* p = reinterpret_cast<uchar*>(ts.data() + o);
        if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) continue;
        if (first < 0)
            first =
                (qint64(p[6]) << 25) | (qint64(p[7]) << 17) | (qint64(p[8]) << 9) | (qint64(p[9]) << 1) | (p[10] >> 7);
        const qint64 c = clock(n++, first);
        p[6] = uchar(c >> 25);
        p[7] = uchar(c >> 17);
        p[8] = uchar(c >> 9);
        p[9] = uchar(c >> 1);
        p[10] = uchar(((c & 1) << 7) | 0x7e);
        p[11] = 0;
    }
    return ts;
}

// `ts` after `n` packets each of another stream (a picture's header and its
// presentation time, that stream's only one), on packet ids the clip does
// not use.
QByteArray behindDecoys(const QByteArray& ts, int n)
{
    QByteArray decoys;
    for (int k = 0; k < n; ++k) {
        const int pid = 0x200 + k;
        QByteArray p(188, char(0xff));
        const uchar head[] = {
            0x47, uchar(0x40 | (pid >> 8)), uchar(pid), 0x10, 0, 0, 1, 0xe0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 0x01, 0,
            0x01};  // presentation time 0
        std::copy(std::begin(head), std::end(head), p.begin());
        decoys += p;
    }
    return decoys + ts;
}

// The libVLC plugin files this process has mapped: modules are loaded on
// first use and stay, so a case that loads new ones pays for them once.
int pluginsMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return -1;
    QSet<QByteArray> plugins;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const QByteArray path = line.mid(line.indexOf('/'));
        if (line.contains('/') && path.contains("/vlc/plugins/") && path.endsWith(".so")) plugins.insert(path);
    }
    return int(plugins.size());
}

struct Case {
    QString name;
    QString address;
    bool plays = false;  // the good stream: played, then stopped
};

}  // namespace

int main(int argc, char** argv)
{
    applyProcessSettings();
    QApplication app(argc, argv);
    QCommandLineParser cli;
    cli.addHelpOption();
    const QCommandLineOption settleOption(QStringLiteral("settle-ms"),
                                          QStringLiteral("Time after a case ends before its reading."),
                                          QStringLiteral("ms"), QStringLiteral("2000"));
    const QCommandLineOption playOption(QStringLiteral("play-ms"), QStringLiteral("Time the good stream plays."),
                                        QStringLiteral("ms"), QStringLiteral("5000"));
    const QCommandLineOption capOption(QStringLiteral("case-ms"), QStringLiteral("Longest time a case may take."),
                                       QStringLiteral("ms"), QStringLiteral("40000"));
    const QCommandLineOption passesOption(QStringLiteral("passes"), QStringLiteral("Times every case is run."),
                                          QStringLiteral("n"), QStringLiteral("2"));
    const QCommandLineOption caseOption(QStringLiteral("case"), QStringLiteral("Run this case (and the good stream)."),
                                        QStringLiteral("name"));
    cli.addOptions({settleOption, playOption, capOption, passesOption, caseOption});
    cli.process(app);
    const int settleMs = cli.value(settleOption).toInt();
    const int playMs = cli.value(playOption).toInt();
    const int capMs = cli.value(capOption).toInt();
    const int passes = std::max(1, cli.value(passesOption).toInt());

    QTemporaryDir dir;
    const QByteArray ts = test::makeTransportStream(dir.path(), QStringLiteral("good.ts"));
    const QByteArray bomb = gzipOfZeros(qint64(1) << 30);
    if (ts.isEmpty() || bomb.isEmpty()) {
        qCritical("vireon-bench-hostile: could not make the test stream or the gzip bomb");
        return 1;
    }

    StreamServer server;
    StreamServer flood;  // the floods, apart from the rest
    test::ScriptedServer scripted;
    if (!server.listen() || !flood.listen() || !scripted.listen()) {
        qCritical("vireon-bench-hostile: could not listen on 127.0.0.1");
        return 1;
    }
    flood.addFault("/header-flood", StreamServer::Fault::HeaderFlood);
    flood.addFault("/continue-flood", StreamServer::Fault::ContinueFlood);
    QByteArray noise(64 * 1024, '\0');
    for (qsizetype i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919 + 13) % 251 + 1);
    server.addLiveStream("/noise", noise, "application/octet-stream", 256 * 1024);
    scripted.add("/bomb.ts", {"HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\nContent-Encoding: gzip\r\n"
                              "Content-Length: " +
                                  QByteArray::number(bomb.size()) + "\r\n\r\n" + bomb,
                              {},
                              0,
                              true});
    // A 4,000-character entity used 15,000 times: 60 million characters if expanded.
    const QByteArray entity = "&e;";
    server.addBody("/entity-bomb.asx",
                   "<!DOCTYPE asx [<!ENTITY e \"" + QByteArray(4000, 'x') + "\">]>\n<asx version=\"3.0\"><title>" +
                       entity.repeated(11000) + "</title><entry><ref href=\"" + server.url("/gone").toUtf8() +
                       "?q=" + entity.repeated(4000) + "\"/></entry></asx>",
                   "video/x-ms-asf");
    QStringList refs;
    for (int i = 1; i <= 400; ++i) refs << server.url(QStringLiteral("/list.asx?n=%1").arg(i));
    server.addBody("/entryrefs.asx", test::asx({}, refs), "video/x-ms-asf");
    server.addRedirect("/to-zero", "file:///dev/zero");
    server.addLiveStream("/live.ts", ts, "video/mp2t", ts.size() / 3);
    // No key frame ever, sent at 64 Mbit/s: the join gives up on time and
    // libVLC is handed a stream far faster than its clock.
    server.addLiveStream("/keyless.ts", withoutKeyFrames(ts), "video/mp2t", 8 * 1024 * 1024);
    // A clock that never moves, sent as fast: nothing to pace it by.
    server.addLiveStream("/still-clock.ts", withClock(ts, [](int, qint64 first) { return first; }), "video/mp2t",
                         8 * 1024 * 1024);
    // A clock that crawls a tick a reference, its pictures and sound timed as before.
    server.addLiveStream("/crawling-clock.ts", withClock(ts, [](int n, qint64 first) { return first + n; }),
                         "video/mp2t", 8 * 1024 * 1024);
    // The crawling clock again, behind 40 streams of one unit each.
    server.addLiveStream("/crawling-decoys.ts",
                         behindDecoys(withClock(ts, [](int n, qint64 first) { return first + n; }), 40), "video/mp2t",
                         8 * 1024 * 1024);

    // The good clip as an MPEG program stream and as ASF, looped at 64 Mbit/s.
    const QByteArray ps = test::makeClip(dir.path(), QStringLiteral("good.mpg"), QStringLiteral("320x240"),
                                         {"-c:v", "mpeg2video", "-g", "25", "-b:v", "400k", "-c:a", "mp2"}, "mpeg");
    const QByteArray asf = test::makeClip(dir.path(), QStringLiteral("good.asf"), QStringLiteral("320x240"),
                                          {"-c:v", "wmv2", "-b:v", "400k", "-c:a", "wmav2"}, "asf");
    if (ps.isEmpty() || asf.isEmpty()) {
        qCritical("vireon-bench-hostile: could not make the program stream or the ASF clip");
        return 1;
    }
    server.addLiveStream("/fast.mpg", ps, "video/mpeg", 8 * 1024 * 1024);
    server.addLiveStream("/fast.asf", asf, "video/x-ms-asf", 8 * 1024 * 1024);

    QList<Case> cases = {
        {QStringLiteral("header_flood"), flood.url("/header-flood")},
        {QStringLiteral("continue_flood"), flood.url("/continue-flood")},
        {QStringLiteral("endless_noise"), server.url("/noise")},
        {QStringLiteral("gzip_bomb"), scripted.url("/bomb.ts")},
        {QStringLiteral("entity_bomb_playlist"), server.url("/entity-bomb.asx")},
        {QStringLiteral("entryref_400_playlist"), server.url("/entryrefs.asx")},
        {QStringLiteral("redirect_to_dev_zero"), server.url("/to-zero")},
        {QStringLiteral("keyless_fast_stream"), server.url("/keyless.ts")},
        {QStringLiteral("still_clock_fast_stream"), server.url("/still-clock.ts")},
        {QStringLiteral("crawling_clock_fast_stream"), server.url("/crawling-clock.ts")},
        {QStringLiteral("crawling_clock_behind_decoys"), server.url("/crawling-decoys.ts")},
        {QStringLiteral("program_stream_fast"), server.url("/fast.mpg")},
        {QStringLiteral("asf_fast"), server.url("/fast.asf")},
        {QStringLiteral("good_stream_after"), server.url("/live.ts"), true},
    };

    const QStringList only = cli.values(caseOption);
    if (!only.isEmpty()) cases.removeIf([&](const Case& c) { return !c.plays && !only.contains(c.name); });

    MediaPlayerWidget player;
    player.setEngine(makeProgramEngine());
    player.resize(393, 345);
    player.show();
    waitMs(1000);  // libVLC starts up once the event loop runs
    note(QStringLiteral("gzip bomb: %1 bytes on the wire, 1 GiB inflated").arg(bomb.size()));
    const qint64 startKb = residentKb();
    figure(QStringLiteral("hostile_rss_start"), startKb / 1024.0, QStringLiteral("MB"));

    double worst = 0;
    for (int pass = 1; pass <= passes; ++pass)
        for (const Case& c : cases) {
            const qint64 beforeKb = residentKb();
            const int pluginsBefore = pluginsMapped();
            qint64 peakKb = beforeKb;
            QTimer sampler;
            QObject::connect(&sampler, &QTimer::timeout, [&] { peakKb = std::max(peakKb, residentKb()); });
            sampler.start(20);
            QElapsedTimer took;
            took.start();
            player.PlayStream(c.address);
            PlayerEngine* engine = player.engine();
            using State = PlayerEngine::State;
            while (took.elapsed() < capMs) {
                const State s = engine->state();
                if (s == State::Error || s == State::Ended) break;
                if (c.plays && s == State::Playing && !engine->videoSize().isEmpty()) {
                    waitMs(playMs);
                    break;
                }
                waitMs(20);
            }
            const qint64 ranMs = took.elapsed();
            const QString status = engine->statusText();
            engine->stop();
            waitMs(settleMs);
            sampler.stop();
            peakKb = std::max(peakKb, residentKb());
            const qint64 afterKb = residentKb();
            const double peakRise = (peakKb - beforeKb) / 1024.0;
            const double afterRise = (afterKb - beforeKb) / 1024.0;
            worst = std::max(worst, peakRise);
            note(QStringLiteral("pass %1, %2: %3 ms, \"%4\"; libVLC plugins mapped %5 -> %6")
                     .arg(pass)
                     .arg(c.name)
                     .arg(ranMs)
                     .arg(status)
                     .arg(pluginsBefore)
                     .arg(pluginsMapped()));
            figure(QStringLiteral("hostile_%1_rss_rise_peak_pass%2").arg(c.name).arg(pass), peakRise,
                   QStringLiteral("MB"));
            figure(QStringLiteral("hostile_%1_rss_rise_after_pass%2").arg(c.name).arg(pass), afterRise,
                   QStringLiteral("MB"));
        }
    figure(QStringLiteral("hostile_rss_end_over_start"), (residentKb() - startKb) / 1024.0, QStringLiteral("MB"));
    figure(QStringLiteral("hostile_worst_rss_rise_peak"), worst, QStringLiteral("MB"));
    note(QStringLiteral("goal: each case's rise at most %1 MB: %2")
             .arg(kGoalMb)
             .arg(worst <= kGoalMb ? QStringLiteral("met") : QStringLiteral("missed")));
    return 0;
}
