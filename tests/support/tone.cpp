/*
 * Reads a WAV file's first channel as floats and measures how far it strays from a steady tone.
 * analyseTone() first finds the tone's amplitude and onset, on which the later limits rest. Zero
 * crossings then give the cycles, and the cycles give the breaks and each window's pitch; separate
 * passes over the samples find clicks and gaps. Frames in the findings count from the first
 * sample, not from where measuring starts. A recording too short or too quiet returns early, with
 * whatever was not reached left at its default.
 */
#include "support/tone.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace vireon::test {

namespace {

quint32 le32(const char* p)
{
    // The casts to quint8 keep bytes of 0x80 and above from being sign-extended where char is
    // signed. The bytes 44 AC 00 00 give 44100.
    return quint32(quint8(p[0])) | quint32(quint8(p[1])) << 8 | quint32(quint8(p[2])) << 16 |
           quint32(quint8(p[3])) << 24;
}
quint16 le16(const char* p) { return quint16(quint8(p[0]) | quint8(p[1]) << 8); }

// Takes a copy because nth_element reorders it. An even count gives the upper of the two middle
// values: 1, 2, 3, 4 gives 3.
double medianOf(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + qsizetype(values.size() / 2), values.end());
    return values[values.size() / 2];
}

}  // namespace

// Expects a default-made `wav`, since a dataOffset still at 0 is the sign that no data chunk was
// found. After a failure `wav` may be partly filled.
bool readWav(const QString& path, qint64 maxBytes, Wav* wav, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open %1").arg(path);
        return false;
    }
    if (file.size() > maxBytes) {
        *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes);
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
            // The walk ends at the samples, so a format chunk has to come before them; otherwise
            // the format stays 0 and is refused below.
            break;
        }
        // Chunks are padded to an even length: one of 5 bytes moves the position by 8 + 5 + 1 =
        // 14. The sum is 64-bit, so a huge length ends the loop and does not wrap.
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
    // A length of 0, or one beyond the end of the file, gives way to the bytes that are there.
    if (dataLength > 0 && dataLength < available) available = dataLength;
    wav->frameBytes = wav->channels * bits / 8;
    // The division drops an incomplete last frame: 10 bytes at 4 a frame make 2 frames.
    const qint64 frames = available / wav->frameBytes;
    wav->samples.resize(size_t(frames));
    for (qint64 i = 0; i < frames; ++i) {
        const char* p = d + wav->dataOffset + i * wav->frameBytes;
        if (float32) {
            const quint32 raw = le32(p);
            float value;
            std::memcpy(&value, &raw, sizeof value);
            // One NaN or infinity would spoil the sums and comparisons of the analysis, so it
            // becomes silence.
            wav->samples[size_t(i)] = std::isfinite(value) ? value : 0.0f;
        } else {
            wav->samples[size_t(i)] = float(qint16(le16(p))) / 32768.0f;
        }
    }
    return true;
}

ToneFindings analyseTone(const Wav& wav, double hz)
{
    ToneFindings f;
    const std::vector<float>& x = wav.samples;
    const qint64 n = qint64(x.size());
    const qint64 window = qint64(wav.rate) / 20;
    // A window is 50 ms, 2205 frames at 44100 Hz, so less than 200 ms of sound is not measured.
    if (n < 4 * window) return f;

    // The tone's amplitude: the median of the peaks of the windows that have
    // sound at all.
    std::vector<double> peaks;
    for (qint64 w = 0; w + window <= n; w += window) {
        double peak = 0;
        for (qint64 i = w; i < w + window; ++i) peak = std::max(peak, double(std::fabs(x[size_t(i)])));
        // Silent windows are left out, or a long silence before the tone would pull the median
        // down.
        if (peak > 1e-3) peaks.push_back(peak);
    }
    if (peaks.empty()) return f;
    f.amplitude = medianOf(peaks);
    qint64 onset = 0;
    while (onset < n && std::fabs(x[size_t(onset)]) < f.amplitude / 4) ++onset;
    f.onset = onset;
    // Besides skipping the tone's beginning, this keeps `start` above 0, which the loops below
    // need to read the sample before it.
    const qint64 start = onset + wav.rate / 10;
    if (start + 2 * window > n) return f;
    f.start = start;

    // Rising zero crossings, each between two samples; the signal must have
    // gone well below zero since the last one, so noise near zero does not
    // count twice.
    std::vector<double> crossings;
    bool armed = false;
    for (qint64 i = start; i < n; ++i) {
        const double v = x[size_t(i)], before = x[size_t(i - 1)];
        if (v < -f.amplitude / 4) armed = true;
        if (armed && before < 0 && v >= 0) {
            // Places the crossing on the straight line between the two samples: -0.25 at frame 99
            // and 0.75 at frame 100 give 99.25. The divisor is above 0, as `before` is negative
            // and `v` is not.
            crossings.push_back(double(i - 1) + (-before) / (v - before));
            armed = false;
        }
    }
    // Each cycle against the median of the 20 around it.
    const size_t cycles = crossings.size() > 1 ? crossings.size() - 1 : 0;
    std::vector<bool> broken(cycles, false);
    f.cycles.reserve(cycles);
    for (size_t k = 0; k < cycles; ++k) {
        // Near the ends there are fewer neighbours: cycle 3 is compared with cycles 0 to 13,
        // itself excepted.
        const size_t from = k >= 10 ? k - 10 : 0, to = std::min(cycles, k + 11);
        std::vector<double> around;
        for (size_t j = from; j < to; ++j)
            if (j != k) around.push_back(crossings[j + 1] - crossings[j]);
        if (around.empty()) continue;
        // A cycle of 102 samples among ones of 100 is 2 percent off and so counts as a break.
        const double deviation = std::fabs((crossings[k + 1] - crossings[k]) / medianOf(around) - 1) * 100;
        f.cycles.push_back({qint64(crossings[k]), deviation});
        if (deviation > kBreakPercent) {
            broken[k] = true;
            f.breaks.push_back({qint64(crossings[k]), deviation});
        }
    }
    // The windows' pitch: the whole cycles that start in the window, less
    // the broken ones, over the time they span.
    size_t k = 0;
    for (qint64 w = start; w + window <= n; w += window) {
        double sumSquares = 0;
        for (qint64 i = w; i < w + window; ++i) sumSquares += double(x[size_t(i)]) * x[size_t(i)];
        double spanned = 0;
        int counted = 0;
        while (k < cycles && crossings[k] < double(w)) ++k;
        // A cycle belongs to the window it starts in, even if it ends in the next. `k` only moves
        // forward, since the windows come in order.
        for (size_t j = k; j < cycles && crossings[j] < double(w + window); ++j) {
            if (broken[j]) continue;
            spanned += crossings[j + 1] - crossings[j];
            ++counted;
        }
        // Twelve cycles spanning 529.2 samples at 44100 Hz give 1000 Hz. The minimum count also
        // keeps an empty window from dividing by zero.
        f.windows.push_back(
            {w, counted >= 10 ? counted * double(wav.rate) / spanned : 0.0, std::sqrt(sumSquares / double(window))});
    }
    // Clicks: steps beyond what the tone can do, one a millisecond at most.
    const double toneStep = f.amplitude * 2 * M_PI * hz / wav.rate;
    qint64 lastClick = -wav.rate;
    for (qint64 i = start; i < n; ++i) {
        // Measured against the steepest step of a sine. For amplitude 0.5 and 1000 Hz at 44100 Hz
        // that is about 0.071, so a step above about 0.107 is a click.
        const double step = std::fabs(double(x[size_t(i)]) - x[size_t(i - 1)]) / toneStep;
        f.largestStep = std::max(f.largestStep, step);
        if (step <= kClickSteps) continue;
        if (i - lastClick > wav.rate / 1000) f.clicks.push_back({i, step});
        // Moved by unreported steps too, so a run of large steps close together is one click,
        // placed at its first frame.
        lastClick = i;
    }
    // Gaps: runs of 1 ms or more near silence that end before the file does.
    qint64 quietFrom = -1;
    for (qint64 i = start; i < n; ++i) {
        const bool quiet = std::fabs(x[size_t(i)]) < f.amplitude / 100;
        if (quiet && quietFrom < 0) quietFrom = i;
        if (!quiet && quietFrom >= 0) {
            // Compares without dividing: at 44100 Hz a run of 45 quiet samples is a gap and one of
            // 44 is not. The tone's own passes through zero are normally far shorter.
            if ((i - quietFrom) * 1000 >= wav.rate) f.gaps.push_back({quietFrom, (i - quietFrom) * 1000.0 / wav.rate});
            quietFrom = -1;
        }
    }
    return f;
}

}  // namespace vireon::test
