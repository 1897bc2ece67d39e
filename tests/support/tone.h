#pragma once

// A pure tone as libVLC's file audio output wrote it, and what a listener
// would hear wrong in it: the tone's pitch window by window, clicks, breaks
// in its phase and gaps (bench/audio.cpp says how each is found and why
// its limit is where it is).

#include <QString>
#include <QtGlobal>
#include <vector>

namespace vireon::test {

// The first channel of a WAV file (PCM s16 or IEEE float) of at most
// `maxBytes`. libVLC's file output writes the lengths in the header when it
// closes; a file cut short is read to its end.
struct Wav {
    int rate = 0;
    int channels = 0;
    qint64 dataOffset = 0;  // where the samples start in the file
    int frameBytes = 0;
    std::vector<float> samples;
};
bool readWav(const QString& path, qint64 maxBytes, Wav* wav, QString* error);

struct ToneFindings {
    double amplitude = 0;  // the median window's peak
    qint64 onset = -1;     // the first frame of the tone
    qint64 start = -1;     // the first frame measured: 100 ms after the onset
    struct Window {
        qint64 frame;  // its first
        double hz;     // 0: fewer than 10 whole cycles (a gap)
        double rms;
    };
    std::vector<Window> windows;  // of 50 ms each
    struct Cycle {
        qint64 frame;      // where it starts
        double deviation;  // percent, from the median of the 20 around it
    };
    std::vector<Cycle> cycles;
    struct Event {
        qint64 frame;
        double size;  // clicks: the step over the tone's largest; gaps: ms
    };
    std::vector<Event> breaks;  // cycles more than kBreakPercent off
    std::vector<Event> clicks;
    double largestStep = 0;  // from one sample to the next, over the tone's largest
    std::vector<Event> gaps;
};

constexpr double kBreakPercent = 1.0;
constexpr double kClickSteps = 1.5;

// Measures `wav` as a tone of `hz` from 100 ms after the tone begins to the
// end of the file.
ToneFindings analyseTone(const Wav& wav, double hz);

}  // namespace vireon::test
