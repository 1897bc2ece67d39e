// vireon-bench-audio: what the viewer hears while the engine builds its
// reserve. The sound of a channel is a pure 1000 Hz tone; Vireon's player
// plays it with libVLC's file audio output, and the written samples are
// measured: the tone's pitch while libVLC plays slower than the stream (the
// reserve being built) and once it plays at the stream's pace, clicks,
// breaks in the tone's phase, gaps and dips of its level.
//
//   vireon-bench-audio [--seconds S] [--after S] [--runs LIST] [--keep DIR] [--cache DIR]
//
// Run under an X server (bench/run.sh starts Xvfb): the player is the
// program's own control with its engine. The parent process serves the
// channel on 127.0.0.1 at the broadcast's pace, with no burst (the zap
// benchmark's live server, a new broadcast for each run), and runs itself
// once per run (--run NAME --url URL --wav FILE):
//
// - stretch: libVLC's defaults, so a slower pace is played through its
//   time-stretching filter (scaletempo), which is meant to keep the pitch;
// - nostretch: the same with --no-audio-time-stretch, where a slower pace
//   lowers the pitch by as much. It shows that the measurement sees a change
//   of pitch when there is one.
//
// Each run plays until the engine has switched from its building pace to
// the stream's own and --after seconds more (at most --seconds in all),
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
#include <QUrl>
#include <X11/Xlib.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/program.h"
#include "benchutil.h"
#include "liveserver.h"
#include "player/vlcplayerengine.h"
#include "players.h"

using namespace vireon;
using namespace vireon::bench;

namespace {

constexpr double kToneHz = 1000;
constexpr int kSampleRate = 48000;
constexpr int kWindowMs = 50;
constexpr int kSwitchMarginMs = 500;
constexpr int kSampleEveryMs = 20;
constexpr qint64 kMaxWavBytes = 256LL * 1024 * 1024;

// A tone channel: ffmpeg's test picture (small, it only has to be there) and
// a 1000 Hz sine as AAC at a high bitrate, so the coding adds little noise.
QString makeToneClip(const QString& cacheDir, int seconds, QString* error)
{
    if (!QDir().mkpath(cacheDir)) {
        *error = QStringLiteral("cannot create %1").arg(cacheDir);
        return {};
    }
    const QString path = QDir(cacheDir).filePath(QStringLiteral("tone-1000hz-%1s.ts").arg(seconds));
    if (QFileInfo(path).size() > 0) return path;
    const QString part = path + QStringLiteral(".part");
    const QStringList args = {
        QStringLiteral("-nostdin"),
        QStringLiteral("-hide_banner"),
        QStringLiteral("-loglevel"),
        QStringLiteral("error"),
        QStringLiteral("-y"),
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
        QStringLiteral("-f"),
        QStringLiteral("mpegts"),
        part,
    };
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start(QStringLiteral("ffmpeg"), args);
    if (!ffmpeg.waitForStarted(10000)) {
        *error = QStringLiteral("cannot start ffmpeg (Debian package ffmpeg)");
        return {};
    }
    if (!ffmpeg.waitForFinished(300000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0) {
        *error = QStringLiteral("ffmpeg failed: %1").arg(QString::fromLocal8Bit(ffmpeg.readAll()).trimmed());
        QFile::remove(part);
        return {};
    }
    QFile::remove(path);
    if (!QFile::rename(part, path)) {
        *error = QStringLiteral("cannot rename %1").arg(part);
        return {};
    }
    return path;
}

// The first channel of a WAV file as written by libVLC's file output (PCM
// s16 or IEEE float). The lengths in its header are written when the output
// closes; a file cut short is read to its end.
struct Wav {
    int rate = 0;
    int channels = 0;
    qint64 dataOffset = 0;
    int frameBytes = 0;
    std::vector<float> samples;
};

quint32 le32(const char* p)
{
    return quint32(quint8(p[0])) | quint32(quint8(p[1])) << 8 | quint32(quint8(p[2])) << 16 |
           quint32(quint8(p[3])) << 24;
}
quint16 le16(const char* p) { return quint16(quint8(p[0]) | quint8(p[1]) << 8); }

bool readWav(const QString& path, Wav* wav, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open %1").arg(path);
        return false;
    }
    if (file.size() > kMaxWavBytes) {
        *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(kMaxWavBytes);
        return false;
    }
    const QByteArray all = file.readAll();
    const char* d = all.constData();
    if (all.size() < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WAVE", 4) != 0) {
        *error = QStringLiteral("%1 is not a WAV file").arg(path);
        return false;
    }
    int format = 0, bits = 0;
    qint64 pos = 12, dataLength = -1;
    while (pos + 8 <= all.size()) {
        const quint32 length = le32(d + pos + 4);
        if (std::memcmp(d + pos, "fmt ", 4) == 0 && length >= 16 && pos + 8 + 16 <= all.size()) {
            format = le16(d + pos + 8);
            wav->channels = le16(d + pos + 10);
            wav->rate = int(le32(d + pos + 12));
            bits = le16(d + pos + 22);
        } else if (std::memcmp(d + pos, "data", 4) == 0) {
            wav->dataOffset = pos + 8;
            dataLength = length;
            break;
        }
        pos += 8 + qint64(length) + (length & 1);
    }
    const bool pcm16 = format == 1 && bits == 16, float32 = format == 3 && bits == 32;
    if (wav->dataOffset == 0 || (!pcm16 && !float32) || wav->channels < 1 || wav->channels > 8 || wav->rate < 8000 ||
        wav->rate > 384000) {
        *error = QStringLiteral("%1: unexpected WAV format (format %2, %3 bits, %4 channels, %5 Hz)")
                     .arg(path)
                     .arg(format)
                     .arg(bits)
                     .arg(wav->channels)
                     .arg(wav->rate);
        return false;
    }
    qint64 available = all.size() - wav->dataOffset;
    if (dataLength > 0 && dataLength < available) available = dataLength;
    wav->frameBytes = wav->channels * bits / 8;
    const qint64 frames = available / wav->frameBytes;
    wav->samples.resize(size_t(frames));
    for (qint64 i = 0; i < frames; ++i) {
        const char* p = d + wav->dataOffset + i * wav->frameBytes;
        if (float32) {
            const quint32 raw = le32(p);
            float value;
            std::memcpy(&value, &raw, sizeof value);
            wav->samples[size_t(i)] = std::isfinite(value) ? value : 0.0f;
        } else {
            wav->samples[size_t(i)] = float(qint16(le16(p))) / 32768.0f;
        }
    }
    return true;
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
    double amplitude = 0;
    double onsetSeconds = -1;
    double analysedSeconds = 0;
    PhaseFigures phases[3];
    int clicks = 0;
    double largestStep = 0;  // relative to the tone's largest step
    int phaseBreaks = 0;
    double largestCycleDeviation = 0;  // percent
    int gaps = 0;
    double longestGapMs = 0;
    double levelDipDb = 0;
    QStringList events;         // "what@seconds(phase)"
    QStringList changes;        // "ms since play@seconds of sound written then"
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
qint64 writtenAtMs(const std::vector<Mark>& marks, const Wav& wav, qint64 frame)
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

Analysis analyse(const Wav& wav, const std::vector<Mark>& marks)
{
    Analysis a;
    const std::vector<float>& x = wav.samples;
    const qint64 n = qint64(x.size());
    const qint64 window = qint64(wav.rate) * kWindowMs / 1000;
    if (n < 4 * window) return a;

    // The tone's amplitude: the median of the windows' peaks, of the windows
    // that have sound at all.
    std::vector<double> peaks;
    for (qint64 w = 0; w + window <= n; w += window) {
        double peak = 0;
        for (qint64 i = w; i < w + window; ++i) peak = std::max(peak, double(std::fabs(x[size_t(i)])));
        if (peak > 1e-3) peaks.push_back(peak);
    }
    if (peaks.empty()) return a;
    std::nth_element(peaks.begin(), peaks.begin() + qsizetype(peaks.size() / 2), peaks.end());
    a.amplitude = peaks[peaks.size() / 2];
    qint64 onset = 0;
    while (onset < n && std::fabs(x[size_t(onset)]) < a.amplitude / 4) ++onset;
    a.onsetSeconds = double(onset) / wav.rate;
    const qint64 start = onset + wav.rate / 10;
    if (start + 2 * window > n) return a;
    a.analysedSeconds = double(n - start) / wav.rate;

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
    const auto phaseOfFrame = [&](qint64 frame) {
        const qint64 ms = writtenAtMs(marks, wav, frame);
        return phaseAt(marks, changes, ms < 0 ? marks.back().ms : ms);
    };
    const auto event = [&](const QString& what, qint64 frame) {
        if (a.events.size() < 40)
            a.events << QStringLiteral("%1@%2s(%3)")
                            .arg(what)
                            .arg(double(frame) / wav.rate, 0, 'f', 3)
                            .arg(QLatin1String(phaseName(phaseOfFrame(frame))));
    };

    // Rising zero crossings, each between two samples; the signal must have
    // gone well below zero since the last one, so noise near zero does not
    // count twice.
    std::vector<double> crossings;
    bool armed = false;
    for (qint64 i = start; i < n; ++i) {
        const double v = x[size_t(i)], before = x[size_t(i - 1)];
        if (v < -a.amplitude / 4) armed = true;
        if (armed && before < 0 && v >= 0) {
            crossings.push_back(double(i - 1) + (-before) / (v - before));
            armed = false;
        }
    }
    // Each cycle against the median of the 20 around it.
    const size_t cycles = crossings.size() > 1 ? crossings.size() - 1 : 0;
    std::vector<bool> broken(cycles, false);
    std::vector<std::pair<double, qint64>> cycleDeviations;
    for (size_t k = 0; k < cycles; ++k) {
        const size_t from = k >= 10 ? k - 10 : 0, to = std::min(cycles, k + 11);
        std::vector<double> around;
        for (size_t j = from; j < to; ++j)
            if (j != k) around.push_back(crossings[j + 1] - crossings[j]);
        if (around.empty()) continue;
        std::nth_element(around.begin(), around.begin() + qsizetype(around.size() / 2), around.end());
        const double deviation = std::fabs((crossings[k + 1] - crossings[k]) / around[around.size() / 2] - 1) * 100;
        a.largestCycleDeviation = std::max(a.largestCycleDeviation, deviation);
        PhaseFigures& p = a.phases[int(phaseOfFrame(qint64(crossings[k + 1])))];
        p.largestCycleDeviation = std::max(p.largestCycleDeviation, deviation);
        cycleDeviations.push_back({deviation, qint64(crossings[k])});
        if (deviation > 1) {
            broken[k] = true;
            ++a.phaseBreaks;
            event(QStringLiteral("break%1%").arg(deviation, 0, 'f', 0), qint64(crossings[k]));
        }
    }
    const size_t shown = std::min<size_t>(5, cycleDeviations.size());
    std::partial_sort(cycleDeviations.begin(), cycleDeviations.begin() + qsizetype(shown), cycleDeviations.end(),
                      [](const auto& l, const auto& r) { return l.first > r.first; });
    for (size_t i = 0; i < shown; ++i)
        a.largestCycles << QStringLiteral("%1%@%2s(%3)")
                               .arg(cycleDeviations[i].first, 0, 'f', 2)
                               .arg(double(cycleDeviations[i].second) / wav.rate, 0, 'f', 3)
                               .arg(QLatin1String(phaseName(phaseOfFrame(cycleDeviations[i].second))));
    // The windows' pitch: the unbroken cycles that start in the window.
    std::vector<double> levels;
    size_t k = 0;
    for (qint64 w = start; w + window <= n; w += window) {
        double sumSquares = 0;
        for (qint64 i = w; i < w + window; ++i) sumSquares += double(x[size_t(i)]) * x[size_t(i)];
        levels.push_back(std::sqrt(sumSquares / double(window)));
        double spanned = 0;
        int counted = 0;
        while (k < cycles && crossings[k] < double(w)) ++k;
        for (size_t j = k; j < cycles && crossings[j] < double(w + window); ++j) {
            if (broken[j]) continue;
            spanned += crossings[j + 1] - crossings[j];
            ++counted;
        }
        if (counted < 10) continue;  // a gap: counted below
        const double hz = counted * double(wav.rate) / spanned;
        const double deviation = (hz / kToneHz - 1) * 100;
        PhaseFigures& p = a.phases[int(phaseOfFrame(w + window))];
        ++p.windows;
        p.deviations.push_back(deviation);
        p.maxDeviation = std::max(p.maxDeviation, std::fabs(deviation));
    }
    if (!levels.empty()) {
        std::vector<double> sorted = levels;
        std::nth_element(sorted.begin(), sorted.begin() + qsizetype(sorted.size() / 2), sorted.end());
        const double median = sorted[sorted.size() / 2];
        const double quietest = *std::min_element(levels.begin(), levels.end());
        a.levelDipDb = median > 0 ? 20 * std::log10(std::max(quietest, 1e-9) / median) : 0;
    }
    // Clicks: steps beyond what the tone can do, one event per millisecond.
    const double toneStep = a.amplitude * 2 * M_PI * kToneHz / wav.rate;
    qint64 lastClick = -wav.rate;
    for (qint64 i = start; i < n; ++i) {
        const double step = std::fabs(double(x[size_t(i)]) - x[size_t(i - 1)]) / toneStep;
        a.largestStep = std::max(a.largestStep, step);
        if (step > 1.5 && i - lastClick > wav.rate / 1000) {
            ++a.clicks;
            event(QStringLiteral("click%1x").arg(step, 0, 'f', 1), i);
        }
        if (step > 1.5) lastClick = i;
    }
    // Gaps: runs near silence that end before the file does.
    qint64 quietFrom = -1;
    for (qint64 i = start; i < n; ++i) {
        const bool quiet = std::fabs(x[size_t(i)]) < a.amplitude / 100;
        if (quiet && quietFrom < 0) quietFrom = i;
        if (!quiet && quietFrom >= 0) {
            const qint64 length = i - quietFrom;
            if (length * 1000 >= wav.rate) {
                ++a.gaps;
                a.longestGapMs = std::max(a.longestGapMs, length * 1000.0 / wav.rate);
                event(QStringLiteral("gap%1ms").arg(length * 1000.0 / wav.rate, 0, 'f', 1), quietFrom);
            }
            quietFrom = -1;
        }
    }
    return a;
}

double medianOf(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + qsizetype(values.size() / 2), values.end());
    return values[values.size() / 2];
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
        if (rate == 1.0 && lastRate < 1.0 && switchMs < 0) switchMs = ms;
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

    Wav wav;
    QString error;
    if (!readWav(wavPath, &wav, &error)) {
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
    figure(p + QStringLiteral("clicks"), a.clicks, QStringLiteral("clicks"), 0);
    figure(p + QStringLiteral("largest_step"), a.largestStep, QStringLiteral("x_tone_step"), 2);
    figure(p + QStringLiteral("phase_breaks"), a.phaseBreaks, QStringLiteral("breaks"), 0);
    figure(p + QStringLiteral("largest_cycle_deviation"), a.largestCycleDeviation, QStringLiteral("%"), 2);
    figure(p + QStringLiteral("largest_cycle_deviation_building"), a.phases[0].largestCycleDeviation,
           QStringLiteral("%"), 2);
    figure(p + QStringLiteral("largest_cycle_deviation_playing"), a.phases[1].largestCycleDeviation,
           QStringLiteral("%"), 2);
    figure(p + QStringLiteral("largest_cycle_deviation_switch"), a.phases[2].largestCycleDeviation, QStringLiteral("%"),
           2);
    figure(p + QStringLiteral("gaps"), a.gaps, QStringLiteral("gaps"), 0);
    figure(p + QStringLiteral("longest_gap"), a.longestGapMs, QStringLiteral("ms"), 1);
    figure(p + QStringLiteral("level_dip"), a.levelDipDb, QStringLiteral("dB"), 2);
    figure(p + QStringLiteral("building_seconds"), a.phases[0].windows * kWindowMs / 1000.0, QStringLiteral("s"), 2);
    figure(p + QStringLiteral("playing_seconds"), a.phases[1].windows * kWindowMs / 1000.0, QStringLiteral("s"), 2);
    figure(p + QStringLiteral("pace_switch_at"), double(switchMs), QStringLiteral("ms"), 0);
    figure(p + QStringLiteral("lost_audio_buffers"), statistics.lostAudioBuffers, QStringLiteral("buffers"), 0);
    figure(p + QStringLiteral("underruns"), underruns, QStringLiteral("underruns"), 0);
    note(QStringLiteral("%1: played %2 ms; pace %3 from %4 ms, the stream's own from %5 ms (%6 changes); reserve at "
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
             .arg(a.onsetSeconds, 0, 'f', 3)
             .arg(a.amplitude, 0, 'f', 4)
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
                                         QStringLiteral("Seconds played on after the switch to the stream's pace."),
                                         QStringLiteral("s"), QStringLiteral("10"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("stretch, nostretch or both."),
                                        QStringLiteral("list"), QStringLiteral("stretch,nostretch"));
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
    cli.addOptions({secondsOption, afterOption, runsOption, keepOption, cacheOption, runOption, urlOption, wavOption});
    cli.process(app);
    const int seconds = std::clamp(cli.value(secondsOption).toInt(), 10, 300);
    const int after = std::clamp(cli.value(afterOption).toInt(), 1, 60);

    if (cli.isSet(runOption))
        return runPlayer(cli.value(runOption), cli.value(urlOption), cli.value(wavOption), seconds, after);

    // The clip outlasts the longest run, so the broadcast never loops while
    // one plays (a loop's joint is a join in the stream's own sound).
    const int clipSeconds = seconds + 10;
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
    note(QStringLiteral("a %1 Hz tone (AAC 192 kbit/s, %2 Hz) with a 320x180 picture, served live on 127.0.0.1 "
                        "with no burst; each run until %3 s after the switch to the stream's pace, at most %4 s")
             .arg(kToneHz)
             .arg(kSampleRate)
             .arg(after)
             .arg(seconds));
    for (const QString& name : cli.value(runsOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (name != QLatin1String("stretch") && name != QLatin1String("nostretch")) {
            note(QStringLiteral("%1: no such run").arg(name));
            continue;
        }
        // A broadcast of its own for each run, joined near its start.
        LiveServer server(0);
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
