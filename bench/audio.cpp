// vireon-bench-audio: what the viewer hears while the engine builds its
// reserve. The sound of a channel is a pure 1000 Hz tone; Vireon's player
// plays it with libVLC's file audio output, and the written samples are
// measured: the tone's pitch while libVLC plays slower than the stream (the
// reserve being built) and once it plays at its steady pace, clicks,
// breaks in the tone's phase, gaps and dips of its level.
//
//   vireon-bench-audio [--seconds S] [--after S] [--runs LIST] [--burst-ms MS] [--keep DIR] [--cache DIR]
//
// Run under an X server (bench/run.sh starts Xvfb): the player is the
// program's own control with its engine. The parent process serves the
// channel on 127.0.0.1 at the broadcast's pace, with no burst unless
// --burst-ms says (the zap benchmark's live server, a new broadcast for each
// run; with a burst of more than the reserve's target the engine has its
// reserve at once and switches to its steady pace, a thousandth over the
// stream's, at its first tick), and
// runs itself
// once per run (--run NAME --url URL --wav FILE):
//
// - stretch: libVLC's defaults, so a slower pace is played through its
//   time-stretching filter (scaletempo), which is meant to keep the pitch;
// - nostretch: the same with --no-audio-time-stretch, where a slower pace
//   lowers the pitch by as much. It shows that the measurement sees a change
//   of pitch when there is one.
//
// Each run plays until the engine has switched from its building pace to
// its steady one and --after seconds more (at most --seconds in all),
// noting every 20 ms how much of the sound file is written and the pace the
// engine asked for. The file output has no clock of its own, so libVLC's
// audio core neither inserts silence nor drops or resamples to keep in step:
// the file holds what the decoder and the filters made, in order, and each
// block is written in the same call that filters it. The pace a stretch of
// sound was made at is therefore the engine's pace when it reached the file
// (give or take the hand-over to libVLC's threads); the 500 ms either side
// of every change of pace are counted apart ("switch").
//
// The measurement, on the first channel, from 100 ms after the tone begins
// (its very start, from nothing, is a step of its own) to the end:
// - pitch: every 50 ms window's frequency from its rising zero crossings
//   (each placed between two samples by linear interpolation, a few
//   thousandths of a sample off at this level), the cycles counted over
//   the time they span; the window's deviation from 1000 Hz in percent;
// - clicks: steps from one sample to the next larger than 1.5 times the
//   largest step of the tone itself (amplitude x 2 pi f / sample rate);
// - phase breaks: single cycles (crossing to crossing) more than 1 % longer
//   or shorter than the median of the 20 around them, a jump of 3.6 degrees
//   or more in the tone's phase (what a skip or a badly joined splice is;
//   the tone's own cycles, played or stretched, differ by 0.01 % at most);
// - gaps: runs of 1 ms or more below 1 % of the tone's amplitude (a 1000 Hz
//   tone stays that low for under a tenth of a sample);
// - level dip: the quietest window against the median window, in dB.

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <X11/Xlib.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/program.h"
#include "benchutil.h"
#include "liveserver.h"
#include "player/vlcplayerengine.h"
#include "players.h"
#include "support/tone.h"

using namespace vireon;
using namespace vireon::bench;

namespace {

constexpr double kToneHz = 1000;
constexpr int kSampleRate = 48000;
constexpr int kWindowMs = 50;
constexpr int kSwitchMarginMs = 500;
constexpr int kSampleEveryMs = 20;
constexpr qint64 kMaxWavBytes = 512LL * 1024 * 1024;  // 600 s of float stereo is 230 MB

// A tone channel: ffmpeg's test picture (small, it only has to be there) and
// a 1000 Hz sine as AAC at a high bitrate, so the coding adds little noise.
QString makeToneClip(const QString& cacheDir, int seconds, QString* error)
{
    const QStringList args = {
        QStringLiteral("-f"),
        QStringLiteral("lavfi"),
        QStringLiteral("-i"),
        QStringLiteral("testsrc2=size=320x180:rate=25:duration=%1").arg(seconds),
        QStringLiteral("-f"),
        QStringLiteral("lavfi"),
        QStringLiteral("-i"),
        QStringLiteral("sine=frequency=%1:sample_rate=%2:duration=%3").arg(kToneHz).arg(kSampleRate).arg(seconds),
        QStringLiteral("-map"),
        QStringLiteral("0:v"),
        QStringLiteral("-map"),
        QStringLiteral("1:a"),
        QStringLiteral("-c:v"),
        QStringLiteral("libx264"),
        QStringLiteral("-preset"),
        QStringLiteral("veryfast"),
        QStringLiteral("-pix_fmt"),
        QStringLiteral("yuv420p"),
        QStringLiteral("-g"),
        QStringLiteral("25"),
        QStringLiteral("-b:v"),
        QStringLiteral("300k"),
        QStringLiteral("-maxrate"),
        QStringLiteral("300k"),
        QStringLiteral("-bufsize"),
        QStringLiteral("300k"),
        QStringLiteral("-c:a"),
        QStringLiteral("aac"),
        QStringLiteral("-b:a"),
        QStringLiteral("192k"),
    };
    return cachedClip(cacheDir, QStringLiteral("tone-1000hz-%1s.ts").arg(seconds), args, error);
}

// What the child noted every 20 ms while playing.
struct Mark {
    qint64 ms;     // since play()
    qint64 bytes;  // the sound file's size
    double rate;   // the pace the engine asked libVLC for
};

enum class Phase { Building, Playing, Switch };

struct PhaseFigures {
    int windows = 0;
    double maxDeviation = 0;  // percent, largest |f / 1000 Hz - 1|
    std::vector<double> deviations;
    double largestCycleDeviation = 0;  // percent
};

struct Analysis {
    test::ToneFindings tone;
    double analysedSeconds = 0;
    PhaseFigures phases[3];
    double largestCycleDeviation = 0;
    double longestGapMs = 0;
    double levelDipDb = 0;
    QStringList events;         // "what@seconds(phase)"
    QStringList changes;        // "from->to@ms since play(seconds of sound written by then)"
    QStringList largestCycles;  // the five largest cycle deviations, "percent@seconds(phase)"
};

const char* phaseName(Phase phase)
{
    switch (phase) {
    case Phase::Building:
        return "building";
    case Phase::Playing:
        return "playing";
    case Phase::Switch:
        return "switch";
    }
    return "";
}

// When the sound up to frame `frame` was in the file, from the marks; -1
// when it came after the last mark.
qint64 writtenAtMs(const std::vector<Mark>& marks, const test::Wav& wav, qint64 frame)
{
    const qint64 bytes = wav.dataOffset + frame * wav.frameBytes;
    const auto it =
        std::lower_bound(marks.begin(), marks.end(), bytes, [](const Mark& m, qint64 b) { return m.bytes < b; });
    return it == marks.end() ? -1 : it->ms;
}

Phase phaseAt(const std::vector<Mark>& marks, const std::vector<qint64>& changes, qint64 ms)
{
    for (const qint64 change : changes)
        if (std::llabs(ms - change) < kSwitchMarginMs) return Phase::Switch;
    // The pace asked for at the last mark before then.
    double rate = 1.0;
    for (const Mark& m : marks) {
        if (m.ms > ms) break;
        rate = m.rate;
    }
    return rate < 1.0 ? Phase::Building : Phase::Playing;
}

double medianOf(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + qsizetype(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The tone's findings, each put in the phase of the engine's pace in which
// its sound was written.
Analysis analyse(const test::Wav& wav, const std::vector<Mark>& marks)
{
    Analysis a;
    a.tone = test::analyseTone(wav, kToneHz);
    const test::ToneFindings& t = a.tone;
    if (t.start < 0) return a;
    a.analysedSeconds = double(qint64(wav.samples.size()) - t.start) / wav.rate;

    std::vector<qint64> changes;
    for (size_t i = 1; i < marks.size(); ++i)
        if (marks[i].rate != marks[i - 1].rate) {
            changes.push_back(marks[i].ms);
            a.changes << QStringLiteral("%1->%2@%3ms(%4s)")
                             .arg(marks[i - 1].rate)
                             .arg(marks[i].rate)
                             .arg(marks[i].ms)
                             .arg(double(marks[i].bytes - wav.dataOffset) / wav.frameBytes / wav.rate, 0, 'f', 3);
        }
    const auto phaseOf = [&](qint64 frame) {
        const qint64 ms = writtenAtMs(marks, wav, frame);
        return phaseAt(marks, changes, ms < 0 ? marks.back().ms : ms);
    };
    const auto where = [&](qint64 frame) {
        return QStringLiteral("%1s(%2)")
            .arg(double(frame) / wav.rate, 0, 'f', 3)
            .arg(QLatin1String(phaseName(phaseOf(frame))));
    };

    std::vector<std::pair<double, qint64>> largest;
    for (const test::ToneFindings::Cycle& c : t.cycles) {
        a.largestCycleDeviation = std::max(a.largestCycleDeviation, c.deviation);
        PhaseFigures& p = a.phases[int(phaseOf(c.frame + wav.rate / 1000))];
        p.largestCycleDeviation = std::max(p.largestCycleDeviation, c.deviation);
        largest.push_back({c.deviation, c.frame});
    }
    const size_t shown = std::min<size_t>(5, largest.size());
    std::partial_sort(largest.begin(), largest.begin() + qsizetype(shown), largest.end(),
                      [](const auto& l, const auto& r) { return l.first > r.first; });
    for (size_t i = 0; i < shown; ++i)
        a.largestCycles << QStringLiteral("%1%@%2").arg(largest[i].first, 0, 'f', 2).arg(where(largest[i].second));

    const qint64 window = wav.rate * kWindowMs / 1000;
    std::vector<double> levels;
    for (const test::ToneFindings::Window& w : t.windows) {
        levels.push_back(w.rms);
        if (w.hz <= 0) continue;  // a gap: counted below
        const double deviation = (w.hz / kToneHz - 1) * 100;
        PhaseFigures& p = a.phases[int(phaseOf(w.frame + window))];
        ++p.windows;
        p.deviations.push_back(deviation);
        p.maxDeviation = std::max(p.maxDeviation, std::fabs(deviation));
    }
    const double median = medianOf(levels);
    if (median > 0 && !levels.empty())
        a.levelDipDb = 20 * std::log10(std::max(*std::min_element(levels.begin(), levels.end()), 1e-9) / median);

    const auto list = [&](const std::vector<test::ToneFindings::Event>& events, const QString& what,
                          const QString& unit) {
        for (const test::ToneFindings::Event& e : events)
            if (a.events.size() < 40)
                a.events << QStringLiteral("%1%2%3@%4").arg(what).arg(e.size, 0, 'f', 1).arg(unit, where(e.frame));
    };
    list(t.breaks, QStringLiteral("break"), QStringLiteral("%"));
    list(t.clicks, QStringLiteral("click"), QStringLiteral("x"));
    list(t.gaps, QStringLiteral("gap"), QStringLiteral("ms"));
    for (const test::ToneFindings::Event& g : t.gaps) a.longestGapMs = std::max(a.longestGapMs, g.size);
    return a;
}

// Child: plays `url` with Vireon's player writing its sound to `wavPath`,
// then measures the file.
int runPlayer(const QString& name, const QString& url, const QString& wavPath, int maxSeconds, int afterSeconds)
{
    QStringList arguments{QStringLiteral("--aout=afile"), QStringLiteral("--audiofile-file=%1").arg(wavPath),
                          QStringLiteral("--audiofile-wav"), QStringLiteral("--audiofile-format=float32")};
    if (name == QLatin1String("nostretch")) arguments << QStringLiteral("--no-audio-time-stretch");
    auto player = std::make_unique<VireonPlayer>(arguments);
    if (!showPlayer(*player, QStringLiteral("vireon"))) return 1;
    VlcPlayerEngine* engine = player->engine();

    std::vector<Mark> marks;
    QElapsedTimer clock;
    qint64 firstBuildMs = -1, switchMs = -1, firstSoundMs = -1;
    int paceChanges = 0;
    double lastRate = 1.0;
    QTimer sampler;
    sampler.setTimerType(Qt::PreciseTimer);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const qint64 bytes = QFileInfo(wavPath).size();
        const double rate = engine->rate();
        const qint64 ms = clock.elapsed();
        marks.push_back({ms, bytes, rate});
        if (firstSoundMs < 0 && bytes > 4096) firstSoundMs = ms;
        if (rate != lastRate) ++paceChanges;
        if (rate < 1.0 && firstBuildMs < 0) firstBuildMs = ms;
        if (rate >= 1.0 && lastRate < 1.0 && switchMs < 0) switchMs = ms;  // the steady pace is 1.001
        lastRate = rate;
    });
    clock.start();
    player->play(url);
    sampler.start(kSampleEveryMs);
    while (clock.elapsed() < maxSeconds * 1000LL &&
           (switchMs < 0 || clock.elapsed() < switchMs + afterSeconds * 1000LL))
        waitMs(100);
    sampler.stop();
    const qint64 reserve = engine->reserveMs();
    const int target = engine->reserveTargetMs();
    const int underruns = engine->underruns();
    const VlcWorker::Statistics statistics = engine->statistics();
    const qint64 playedMs = clock.elapsed();
    // Closing the player closes the sound file (its header gets the lengths).
    player.reset();

    test::Wav wav;
    QString error;
    if (!test::readWav(wavPath, kMaxWavBytes, &wav, &error)) {
        note(error);
        return 1;
    }
    if (marks.empty() || wav.samples.empty()) {
        note(QStringLiteral("%1: no sound was written").arg(name));
        figure(QStringLiteral("audio_%1_failed").arg(name), 1, QStringLiteral("runs"), 0);
        return 0;
    }
    const Analysis a = analyse(wav, marks);
    const QString p = QStringLiteral("audio_") + name + QLatin1Char('_');
    figure(p + QStringLiteral("pitch_building_max_deviation"), a.phases[0].maxDeviation, QStringLiteral("%"), 3);
    figure(p + QStringLiteral("pitch_building_median"), medianOf(a.phases[0].deviations), QStringLiteral("%"), 3);
    figure(p + QStringLiteral("pitch_playing_max_deviation"), a.phases[1].maxDeviation, QStringLiteral("%"), 3);
    figure(p + QStringLiteral("pitch_playing_median"), medianOf(a.phases[1].deviations), QStringLiteral("%"), 3);
    figure(p + QStringLiteral("pitch_switch_max_deviation"), a.phases[2].maxDeviation, QStringLiteral("%"), 3);
    figure(p + QStringLiteral("clicks"), double(a.tone.clicks.size()), QStringLiteral("clicks"), 0);
    figure(p + QStringLiteral("largest_step"), a.tone.largestStep, QStringLiteral("x_tone_step"), 2);
    figure(p + QStringLiteral("phase_breaks"), double(a.tone.breaks.size()), QStringLiteral("breaks"), 0);
    figure(p + QStringLiteral("largest_cycle_deviation"), a.largestCycleDeviation, QStringLiteral("%"), 2);
    figure(p + QStringLiteral("largest_cycle_deviation_building"), a.phases[0].largestCycleDeviation,
           QStringLiteral("%"), 2);
    figure(p + QStringLiteral("largest_cycle_deviation_playing"), a.phases[1].largestCycleDeviation,
           QStringLiteral("%"), 2);
    figure(p + QStringLiteral("largest_cycle_deviation_switch"), a.phases[2].largestCycleDeviation, QStringLiteral("%"),
           2);
    figure(p + QStringLiteral("gaps"), double(a.tone.gaps.size()), QStringLiteral("gaps"), 0);
    figure(p + QStringLiteral("longest_gap"), a.longestGapMs, QStringLiteral("ms"), 1);
    figure(p + QStringLiteral("level_dip"), a.levelDipDb, QStringLiteral("dB"), 2);
    figure(p + QStringLiteral("building_seconds"), a.phases[0].windows * kWindowMs / 1000.0, QStringLiteral("s"), 2);
    figure(p + QStringLiteral("playing_seconds"), a.phases[1].windows * kWindowMs / 1000.0, QStringLiteral("s"), 2);
    figure(p + QStringLiteral("pace_switch_at"), double(switchMs), QStringLiteral("ms"), 0);
    figure(p + QStringLiteral("lost_audio_buffers"), statistics.lostAudioBuffers, QStringLiteral("buffers"), 0);
    figure(p + QStringLiteral("underruns"), underruns, QStringLiteral("underruns"), 0);
    note(QStringLiteral("%1: played %2 ms; pace %3 from %4 ms, the steady pace from %5 ms (%6 changes); reserve at "
                        "the end %7 of %8 ms; sound written from %9 ms")
             .arg(name)
             .arg(playedMs)
             .arg(VlcPlayerEngine::Options{}.buildRate)
             .arg(firstBuildMs)
             .arg(switchMs)
             .arg(paceChanges)
             .arg(reserve)
             .arg(target)
             .arg(firstSoundMs));
    note(QStringLiteral("%1: %2 Hz, %3 channel(s), %4 s written, tone from %5 s, amplitude %6, %7 s analysed; "
                        "windows building/playing/switch %8/%9/%10")
             .arg(name)
             .arg(wav.rate)
             .arg(wav.channels)
             .arg(double(wav.samples.size()) / wav.rate, 0, 'f', 2)
             .arg(double(a.tone.onset) / wav.rate, 0, 'f', 3)
             .arg(a.tone.amplitude, 0, 'f', 4)
             .arg(a.analysedSeconds, 0, 'f', 2)
             .arg(a.phases[0].windows)
             .arg(a.phases[1].windows)
             .arg(a.phases[2].windows));
    note(QStringLiteral("%1: changes of pace (ms since play, s of sound written by then): %2")
             .arg(name, a.changes.isEmpty() ? QStringLiteral("none") : a.changes.join(QLatin1Char(' '))));
    note(QStringLiteral("%1: events (s in the sound file): %2")
             .arg(name, a.events.isEmpty() ? QStringLiteral("none") : a.events.join(QLatin1Char(' '))));
    note(QStringLiteral("%1: largest cycle deviations: %2").arg(name, a.largestCycles.join(QLatin1Char(' '))));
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
    const QCommandLineOption secondsOption(QStringLiteral("seconds"), QStringLiteral("Longest run."),
                                           QStringLiteral("s"), QStringLiteral("90"));
    const QCommandLineOption afterOption(QStringLiteral("after"),
                                         QStringLiteral("Seconds played on after the switch to the steady pace."),
                                         QStringLiteral("s"), QStringLiteral("10"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("stretch, nostretch or both."),
                                        QStringLiteral("list"), QStringLiteral("stretch,nostretch"));
    const QCommandLineOption burstOption(QStringLiteral("burst-ms"),
                                         QStringLiteral("What a viewer gets at once on joining (0: none)."),
                                         QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption keepOption(QStringLiteral("keep"), QStringLiteral("Keep the sound files in this folder."),
                                        QStringLiteral("dir"));
    const QCommandLineOption cacheOption(QStringLiteral("cache"), QStringLiteral("Folder for the clip."),
                                         QStringLiteral("dir"), defaultCacheDir());
    const QCommandLineOption runOption(QStringLiteral("run"), QStringLiteral("(child) The run."),
                                       QStringLiteral("name"));
    const QCommandLineOption urlOption(QStringLiteral("url"), QStringLiteral("(child) The channel."),
                                       QStringLiteral("url"));
    const QCommandLineOption wavOption(QStringLiteral("wav"), QStringLiteral("(child) The sound file."),
                                       QStringLiteral("file"));
    cli.addOptions({secondsOption, afterOption, runsOption, burstOption, keepOption, cacheOption, runOption, urlOption,
                    wavOption});
    cli.process(app);
    const int seconds = std::clamp(cli.value(secondsOption).toInt(), 10, 600);
    const int after = std::clamp(cli.value(afterOption).toInt(), 1, 600);

    if (cli.isSet(runOption))
        return runPlayer(cli.value(runOption), cli.value(urlOption), cli.value(wavOption), seconds, after);

    // The clip outlasts the longest run, so the broadcast never loops while
    // one plays (a loop's joint is a join in the stream's own sound).
    const int clipSeconds = seconds + 10;
    const int burstMs = std::clamp(cli.value(burstOption).toInt(), 0, 5000);
    QString error;
    const QString clip = makeToneClip(cli.value(cacheOption), clipSeconds, &error);
    QFile file(clip);
    if (clip.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        note(QStringLiteral("cannot make the clip: %1").arg(error));
        return 1;
    }
    const QByteArray clipData = file.readAll();
    QTemporaryDir temporary;
    const QString folder = cli.isSet(keepOption) ? cli.value(keepOption) : temporary.path();
    if (!QDir().mkpath(folder)) {
        note(QStringLiteral("cannot create %1").arg(folder));
        return 1;
    }
    note(
        QStringLiteral("a %1 Hz tone (AAC 192 kbit/s, %2 Hz) with a 320x180 picture, served live on 127.0.0.1 "
                       "with a burst of %5 ms; each run until %3 s after the switch to the steady pace, at most %4 s")
            .arg(kToneHz)
            .arg(kSampleRate)
            .arg(after)
            .arg(seconds)
            .arg(burstMs));
    for (const QString& name : cli.value(runsOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (name != QLatin1String("stretch") && name != QLatin1String("nostretch")) {
            note(QStringLiteral("%1: no such run").arg(name));
            continue;
        }
        // A broadcast of its own for each run, joined near its start.
        LiveServer server(burstMs);
        if (!server.addChannel(QStringLiteral("/tone.ts"), clipData, clipSeconds, &error)) {
            note(QStringLiteral("%1: %2").arg(clip, error));
            return 1;
        }
        if (!server.listen()) {
            note(QStringLiteral("cannot listen on 127.0.0.1"));
            return 1;
        }
        const QString wav = QDir(folder).filePath(QStringLiteral("%1.wav").arg(name));
        QFile::remove(wav);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--run"), name, QStringLiteral("--url"), server.url(QStringLiteral("/tone.ts")),
                     QStringLiteral("--wav"), wav, QStringLiteral("--seconds"), QString::number(seconds),
                     QStringLiteral("--after"), QString::number(after)});
        QEventLoop loop;
        QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(seconds * 1000 + 60000, &loop, &QEventLoop::quit);
        if (child.state() != QProcess::NotRunning) loop.exec();
        if (child.state() != QProcess::NotRunning) {
            note(QStringLiteral("%1: took too long, stopped").arg(name));
            child.kill();
            child.waitForFinished(5000);
        }
        for (const QByteArray& raw : child.readAllStandardOutput().split('\n'))
            if (!raw.isEmpty()) std::printf("%s\n", raw.constData());
        std::fflush(stdout);
        if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            note(QStringLiteral("%1: the run failed (exit %2)").arg(name).arg(child.exitCode()));
    }
    return 0;
}
