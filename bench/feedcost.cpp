// vireon-bench-feedcost: the processor time the feed spends on a channel's
// bytes, on the GUI thread where they arrive: the clock made one where it
// breaks, the key-frame join and the two reserve meters (the stream as taken
// from the connection, and as passed on to libVLC), as HttpFeed runs them,
// in its 64 KiB reads.
//
// The stream is a 20 s 1280x720 H.264 clip with AAC sound at about 6 Mbit/s
// (made once by ffmpeg into the cache folder), sent 10 times over (so its
// clock goes 20 s back 9 times, as a recording played in a loop). Each
// figure is the best of 5 runs (the least disturbed by the rest of the
// machine).
//
//   feed_mb_per_s: all of it together, MB of stream a second;
//   timeline_mb_per_s, join_mb_per_s, meter_mb_per_s: each alone (one meter);
//   feed_ms_per_s_at_20mbit: processor ms a second of a 20 Mbit/s channel
//     takes in all of it, the highest rate a broadcast channel sends.
//
//   vireon-bench-feedcost [--cache DIR]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cstdio>

#include "benchutil.h"
#include "player/source/httpfeed.h"
#include "player/source/reservemeter.h"
#include "player/source/tsjoin.h"
#include "player/source/tstimeline.h"

using namespace vireon;
using namespace vireon::bench;

namespace {

constexpr int kRuns = 5;
constexpr int kRepeats = 10;

enum class Work { Feed, Timeline, Join, Meter };

// What the work passed on, kept so that none of it can be left out.
volatile qint64 g_kept = 0;

// Seconds the work takes over `stream`, in the feed's reads.
double timeWork(const QByteArray& stream, Work work)
{
    TsTimeline timeline;
    TsJoin join;
    ReserveMeter taken(ReserveMeter::Format::TransportStream);
    ReserveMeter passed(ReserveMeter::Format::TransportStream);
    qint64 sink = 0;
    QElapsedTimer clock;
    clock.start();
    for (qsizetype at = 0; at < stream.size(); at += HttpFeed::kReadPiece) {
        const QByteArray piece = stream.mid(at, HttpFeed::kReadPiece);
        switch (work) {
        case Work::Feed: {
            taken.arrived(piece.size(), clock.elapsed());
            taken.passedOn(piece);
            const QByteArray out = join.push(timeline.push(piece), clock.elapsed());
            passed.passedOn(out);
            sink += out.size();
            break;
        }
        case Work::Timeline:
            sink += timeline.push(piece).size();
            break;
        case Work::Join:
            sink += join.push(piece, clock.elapsed()).size();
            break;
        case Work::Meter:
            taken.arrived(piece.size(), clock.elapsed());
            taken.passedOn(piece);
            break;
        }
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    g_kept = sink + taken.clockRunMs() + passed.clockRunMs() + timeline.breaks();
    return seconds;
}

double bestMbPerSecond(const QByteArray& stream, Work work)
{
    double best = 1e100;
    for (int i = 0; i < kRuns; ++i) best = std::min(best, timeWork(stream, work));
    return double(stream.size()) / 1e6 / best;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString cache = QDir::temp().filePath(QStringLiteral("vireon-bench-cache"));
    const QStringList args = app.arguments();
    const qsizetype c = args.indexOf(QStringLiteral("--cache"));
    if (c >= 0 && c + 1 < args.size()) cache = args[c + 1];

    QString error;
    const QString path = cachedClip(cache, QStringLiteral("feedcost-720p-20s.ts"),
                                    {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000", "-t", "20", "-c:v", "libx264", "-preset",
                                     "veryfast", "-g", "25", "-b:v", "6M", "-maxrate", "6M", "-bufsize", "6M", "-c:a",
                                     "aac", "-b:a", "128k"},
                                    &error);
    if (path.isEmpty()) {
        std::fprintf(stderr, "vireon-bench-feedcost: %s\n", qPrintable(error));
        return 1;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return 1;
    const QByteArray clip = file.readAll();
    const QByteArray stream = clip.repeated(kRepeats);
    note(QStringLiteral("feed cost: %1 MB of a %2 Mbit/s clip, best of %3 runs")
             .arg(double(stream.size()) / 1e6, 0, 'f', 1)
             .arg(double(clip.size()) * 8 / 20 / 1e6, 0, 'f', 1)
             .arg(kRuns));
    const double feed = bestMbPerSecond(stream, Work::Feed);
    figure(QStringLiteral("feed_mb_per_s"), feed, QStringLiteral("MB/s"));
    figure(QStringLiteral("timeline_mb_per_s"), bestMbPerSecond(stream, Work::Timeline), QStringLiteral("MB/s"));
    figure(QStringLiteral("join_mb_per_s"), bestMbPerSecond(stream, Work::Join), QStringLiteral("MB/s"));
    figure(QStringLiteral("meter_mb_per_s"), bestMbPerSecond(stream, Work::Meter), QStringLiteral("MB/s"));
    figure(QStringLiteral("feed_ms_per_s_at_20mbit"), 20e6 / 8 / 1e6 / feed * 1000, QStringLiteral("ms"), 2);
    return 0;
}
