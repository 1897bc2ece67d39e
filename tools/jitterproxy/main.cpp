// vireon-jitterproxy: puts an uneven network path in front of a loopback
// server, for trying Vireon's player by hand.
//
//   vireon-jitterproxy --upstream PORT [--listen PORT] [--seed N]
//                      [--max-stall MS] [--gap MS] [--rate BYTES/S]
//
// Every connection to 127.0.0.1:<listen> is forwarded to 127.0.0.1:<upstream>;
// what comes back stalls now and then and arrives all at once afterwards
// (JitterProxy in tests/support says exactly how).

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "support/jitterproxy.h"

using vireon::test::JitterProxy;

namespace {

// Carries a signal from the handler into the event loop: onSignal() writes to [1], and the
// notifier in main() watches [0]. Both stay -1 until pipe() has succeeded.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where printing, allocating or calling into Qt is not allowed. It
// therefore only writes one byte, which makes the read end readable and lets the event loop do the
// rest in ordinary code.
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &c, 1);
}

// Flushes after each line because stdout is fully buffered once it is redirected to a file or a
// pipe, and the status lines would then show up late.
void say(const QString& text)
{
    std::fprintf(stdout, "vireon-jitterproxy: %s\n", qPrintable(text));
    std::fflush(stdout);
}

// A whole number from `min` to `max`, or false.
bool number(const QString& text, qint64 min, qint64 max, qint64* out)
{
    bool ok = false;
    // Empty text, trailing letters and overflow all clear `ok`. A missing --upstream has no
    // default, so it arrives here as empty text and is refused like any other bad number.
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < min || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vireon-jitterproxy"));

    JitterProxy::Schedule s;
    // One day, 86,400,000 ms, which still fits an int.
    s.lifetimeMs = 24 * 3600 * 1000;
    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral(
        "Forwards connections on 127.0.0.1 to a server on 127.0.0.1 and makes the way back uneven: stalls of random "
        "length at random moments, after which the held bytes arrive at once, and optionally a rate cap."));
    cli.addHelpOption();
    const QCommandLineOption upstreamOption(QStringLiteral("upstream"),
                                            QStringLiteral("Port of the server on 127.0.0.1 (required)."),
                                            QStringLiteral("port"));
    const QCommandLineOption listenOption(QStringLiteral("listen"),
                                          QStringLiteral("Port to listen on, on 127.0.0.1 (0: any free port)."),
                                          QStringLiteral("port"), QStringLiteral("0"));
    // The defaults for seed, stall and gap are read from the Schedule itself, so the help text and
    // the behaviour cannot drift apart.
    const QCommandLineOption seedOption(QStringLiteral("seed"), QStringLiteral("Seed of the stall schedule."),
                                        QStringLiteral("n"), QString::number(s.seed));
    const QCommandLineOption stallOption(QStringLiteral("max-stall"),
                                         QStringLiteral("Longest stall in milliseconds (0: no stalls)."),
                                         QStringLiteral("ms"), QString::number(s.maxStallMs));
    const QCommandLineOption gapOption(QStringLiteral("gap"), QStringLiteral("Mean time between stalls."),
                                       QStringLiteral("ms"), QString::number(s.meanGapMs));
    const QCommandLineOption rateOption(QStringLiteral("rate"), QStringLiteral("Rate cap in bytes/s (0: none)."),
                                        QStringLiteral("bytes"), QStringLiteral("0"));
    cli.addOptions({upstreamOption, listenOption, seedOption, stallOption, gapOption, rateOption});
    // For --help or an unknown option this prints its text and ends the process, so the code below
    // only sees a command line that parsed.
    cli.process(app);

    qint64 upstream = 0, listen = 0, seed = 0, stall = 0, gap = 0, rate = 0;
    // The limits make the narrowing casts below lossless: ports fit quint16, the seed fits
    // quint32, and an hour in milliseconds fits int. A stall of 0 is valid and means none, but the
    // mean gap starts at 1.
    const bool ok =
        number(cli.value(upstreamOption), 1, 65535, &upstream) && number(cli.value(listenOption), 0, 65535, &listen) &&
        number(cli.value(seedOption), 0, 0xffffffffLL, &seed) && number(cli.value(stallOption), 0, 3600000, &stall) &&
        number(cli.value(gapOption), 1, 3600000, &gap) && number(cli.value(rateOption), 0, qint64(1) << 40, &rate);
    if (!ok) {
        std::fprintf(stderr, "vireon-jitterproxy: --upstream is required; every value is a whole number in range\n");
        return 2;
    }
    s.seed = quint32(seed);
    s.maxStallMs = int(stall);
    s.meanGapMs = int(gap);
    s.rateBytesPerSec = rate;

    JitterProxy proxy(quint16(upstream), s);
    if (!proxy.start(quint16(listen))) {
        std::fprintf(stderr, "vireon-jitterproxy: cannot listen on 127.0.0.1:%lld\n", listen);
        return 1;
    }
    // Prints proxy.port() rather than the requested port, since with --listen 0 only the proxy
    // knows which port it got.
    say(QStringLiteral("127.0.0.1:%1 -> 127.0.0.1:%2, stalls up to %3 ms about every %4 ms (seed %5), rate cap %6")
            .arg(proxy.port())
            .arg(upstream)
            .arg(stall)
            .arg(gap)
            .arg(seed)
            .arg(rate > 0 ? QStringLiteral("%1 bytes/s").arg(rate) : QStringLiteral("none")));

    // Ctrl+C or TERM: a summary, then the end.
    if (::pipe(g_signalPipe) == 0) {
        // The handlers go in only once the pipe exists, so onSignal() never writes to -1. If
        // pipe() fails, both signals keep their default action and the program ends without a
        // summary.
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        // The byte is never read back, as the first activation already ends the loop.
        QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    }
    // No real count equals -1, so the first tick prints even when nothing has stalled yet. After
    // that a line appears only when the number of stalls has changed; new connections alone do not
    // cause one.
    int reported = -1;
    QTimer status;
    QObject::connect(&status, &QTimer::timeout, &app, [&] {
        if (proxy.stalls() == reported) return;
        reported = proxy.stalls();
        say(QStringLiteral("%1 connections (%2 open), %3 stalls, %4 ms stalled")
                .arg(proxy.connections())
                .arg(proxy.openConnections())
                .arg(proxy.stalls())
                .arg(proxy.stalledMs()));
    });
    status.start(5000);
    const int code = app.exec();
    say(QStringLiteral("%1 connections, %2 stalls, %3 ms stalled")
            .arg(proxy.connections())
            .arg(proxy.stalls())
            .arg(proxy.stalledMs()));
    return code;
}
