// vireon-bench-soak: 500 channel changes in Vireon's player (its libVLC
// engine, in a window) across every channel of the demo broadcast,
// alternating with addresses that fail (a refused port, and a host that
// accepts the connection and never answers). Prints the growth of the
// resident set after a warm-up and the GUI thread's longest stall.
//
//   vireon-bench-soak --demo PATH [--zaps 500] [--dwell-ms 400] [--warmup 50]
//
// Every 100 changes it notes the resident set and the heap's live and held
// sizes (glibc's mallinfo2), to tell a leak from the allocator keeping memory.
//
// Run under an X server (bench/run.sh starts Xvfb).

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <malloc.h>

#include "app/program.h"
#include "benchutil.h"
#include "catalogue/channelcatalogue.h"
#include "catalogue/endpoints.h"
#include "player/mediaplayerwidget.h"
#include "support/eventloopwatch.h"

using namespace vireon;
using namespace vireon::bench;

namespace {

void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv)
{
    applyProcessSettings();
    QApplication app(argc, argv);
    QCommandLineParser cli;
    cli.addHelpOption();
    const QCommandLineOption demoOption(QStringLiteral("demo"), QStringLiteral("The vireon-demo-broadcast program."),
                                        QStringLiteral("path"));
    const QCommandLineOption zapsOption(QStringLiteral("zaps"), QStringLiteral("Channel changes in all."),
                                        QStringLiteral("n"), QStringLiteral("500"));
    const QCommandLineOption warmupOption(QStringLiteral("warmup"),
                                          QStringLiteral("Changes before the first memory reading."),
                                          QStringLiteral("n"), QStringLiteral("50"));
    const QCommandLineOption dwellOption(QStringLiteral("dwell-ms"), QStringLiteral("Time on each address."),
                                         QStringLiteral("ms"), QStringLiteral("400"));
    cli.addOptions({demoOption, zapsOption, warmupOption, dwellOption});
    cli.process(app);
    const int zaps = std::max(2, cli.value(zapsOption).toInt());
    const int warmup = std::clamp(cli.value(warmupOption).toInt(), 1, zaps - 1);
    const int dwell = std::max(50, cli.value(dwellOption).toInt());

    // The demo broadcast and the catalogue pointed at it.
    QTemporaryDir work;
    QProcess demo;
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.start(cli.value(demoOption), {QStringLiteral("--config-home"), work.path(), QStringLiteral("--no-port-100")});
    QByteArray demoLog;
    for (int i = 0; i < 2400 && !demoLog.contains("ready:") && demo.state() != QProcess::NotRunning; ++i) {
        demo.waitForReadyRead(250);
        demoLog += demo.readAll();
    }
    QFile ini(work.filePath(QStringLiteral("vireon/endpoints.ini")));
    if (!demoLog.contains("ready:") || !ini.open(QIODevice::ReadOnly)) {
        note(QStringLiteral("the demo broadcast did not come up: %1").arg(QString::fromUtf8(demoLog).trimmed()));
        return 1;
    }
    QStringList problems;
    EndpointTable endpoints = EndpointTable::builtin();
    endpoints.overlay(EndpointTable::parse(QString::fromUtf8(ini.readAll()), ini.fileName(), &problems));
    const ChannelCatalogue catalogue(endpoints);

    // Addresses that fail: a port nobody listens on, and a host that never answers.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 refusedPort = closed.serverPort();
    closed.close();
    QTcpServer silent;
    silent.listen(QHostAddress::LocalHost, 0);
    QList<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&] {
        while (QTcpSocket* s = silent.nextPendingConnection()) {
            held.append(s);
            while (held.size() > 8) delete held.takeFirst();  // the oldest are long given up
        }
    });
    const QStringList failing = {
        QStringLiteral("http://127.0.0.1:%1/live.ts").arg(refusedPort),
        QStringLiteral("http://127.0.0.1:%1/live.ts").arg(silent.serverPort()),
    };

    MediaPlayerWidget player;
    player.setEngine(makeProgramEngine());
    player.resize(393, 345);
    player.show();
    waitMs(500);

    // What each channel change came to by the time of the next one.
    enum Outcome { Pending, Played, Failed };
    Outcome outcome = Pending;
    QObject::connect(player.engine(), &PlayerEngine::stateChanged, &player, [&](PlayerEngine::State s, const QString&) {
        if ((s == PlayerEngine::State::Playing || s == PlayerEngine::State::Buffering) && outcome == Pending)
            outcome = Played;
        if (s == PlayerEngine::State::Error && outcome == Pending) outcome = Failed;
    });

    test::EventLoopWatch watch(5);
    watch.start();
    qint64 firstKb = 0, peakKb = 0;
    int channelZaps = 0, channelPlayed = 0, channelFailed = 0, failingZaps = 0, failingReported = 0;
    QHash<QString, int> notPlayed;
    size_t next = 0;
    for (int i = 0; i < zaps; ++i) {
        const bool channel = i % 2 == 0;
        QString address;
        QString number;
        if (channel) {
            const Channel& c = catalogue.channels()[next++ % catalogue.channels().size()];
            address = c.Address;
            number = c.Number;
        } else {
            address = failing[(i / 2) % failing.size()];
        }
        outcome = Pending;
        player.PlayStream(address);
        waitMs(dwell);
        if (channel) {
            ++channelZaps;
            if (outcome == Played)
                ++channelPlayed;
            else {
                if (outcome == Failed) ++channelFailed;
                notPlayed[number]++;
            }
        } else {
            ++failingZaps;
            if (outcome == Failed) ++failingReported;
        }
        if (i + 1 == warmup) firstKb = residentKb();
        if (i + 1 >= warmup) peakKb = std::max(peakKb, residentKb());
        if ((i + 1) % 100 == 0) {
            // What the heap holds in live blocks against what it keeps from
            // the system: a leak grows the first, the allocator's retention
            // of freed memory only the second.
            const struct mallinfo2 heap = mallinfo2();
            note(QStringLiteral("after %1 changes: resident %2 MB, heap in use %3 MB, heap held %4 MB")
                     .arg(i + 1)
                     .arg(double(residentKb()) / 1024.0, 0, 'f', 1)
                     .arg(double(heap.uordblks + heap.hblkhd) / 1048576.0, 0, 'f', 1)
                     .arg(double(heap.arena + heap.hblkhd) / 1048576.0, 0, 'f', 1));
        }
    }
    const qint64 lastKb = residentKb();
    const double stall = watch.longestGapMsExact();
    player.engine()->stop();
    waitMs(500);

    figure(QStringLiteral("soak_zaps"), zaps, QStringLiteral("zaps"), 0);
    figure(QStringLiteral("soak_rss_first"), double(firstKb) / 1024.0, QStringLiteral("MB"));
    figure(QStringLiteral("soak_rss_last"), double(lastKb) / 1024.0, QStringLiteral("MB"));
    figure(QStringLiteral("soak_rss_peak"), double(peakKb) / 1024.0, QStringLiteral("MB"));
    figure(QStringLiteral("soak_rss_growth"), double(lastKb - firstKb) / 1024.0, QStringLiteral("MB"));
    figure(QStringLiteral("soak_longest_stall"), stall, QStringLiteral("ms"));
    figure(QStringLiteral("soak_channel_zaps"), channelZaps, QStringLiteral("zaps"), 0);
    figure(QStringLiteral("soak_channel_started"), channelPlayed, QStringLiteral("zaps"), 0);
    figure(QStringLiteral("soak_failing_zaps"), failingZaps, QStringLiteral("zaps"), 0);
    figure(QStringLiteral("soak_failing_reported"), failingReported, QStringLiteral("zaps"), 0);
    QStringList missed;
    for (auto it = notPlayed.cbegin(); it != notPlayed.cend(); ++it)
        missed << QStringLiteral("%1 (%2x)").arg(it.key()).arg(it.value());
    missed.sort();
    note(QStringLiteral("channels not buffering or playing within %1 ms: %2")
             .arg(dwell)
             .arg(missed.isEmpty() ? QStringLiteral("none") : missed.join(QStringLiteral(", "))));
    note(QStringLiteral("failing addresses reported as failed within %1 ms: %2 of %3 (the silent host is only given up "
                        "after the open timeout)")
             .arg(dwell)
             .arg(failingReported)
             .arg(failingZaps));
    demo.terminate();
    demo.waitForFinished(5000);
    return 0;
}
