#pragma once

// Small helpers shared by the benchmark programs: figures printed as
// "name: value unit" lines, medians and maxima, the resident set of a process,
// and test clips made with ffmpeg.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <sys/types.h>

namespace vireon::bench {

// Prints one figure line to stdout and flushes it.
void figure(const QString& name, double value, const QString& unit, int decimals = 1);
// Prints a comment line ("# ...") to stdout.
void note(const QString& text);

double median(QList<double> values);
double maximum(const QList<double>& values);

// VmRSS of a process in kilobytes (0 when it cannot be read). pid 0: this process.
qint64 residentKb(pid_t pid = 0);

// A clip encoded by ffmpeg with `arguments` (its inputs and coding) into
// MPEG-TS, made once as `fileName` in `cacheDir` and reused. Returns the
// file's path, or an empty string with the reason in `error`.
QString cachedClip(const QString& cacheDir, const QString& fileName, const QStringList& arguments, QString* error);

// A looping test clip for zapping: 640x360 at 25 frames a second, a key
// frame every second, AAC tone, MPEG-TS. The top 48 rows are a solid band of
// `bandColour` ("red", "blue", "lime", ...) so a grab tells the channels apart;
// below it ffmpeg's testsrc2 pattern changes every frame. Made once into
// `cacheDir` and reused. Returns the file's path, or an empty string with the
// reason in `error`.
//
// Mux::Variable is how ffmpeg writes a transport stream by default: every
// picture's bytes sent a fixed time (0.7 s) ahead of its decoding, whatever
// its size. Mux::ConstantRate is how broadcasters send one: a constant-rate
// multiplex (null packets fill it up) of pictures paced by the coder's buffer
// model, with grain in the picture so that key frames are large; a key frame
// then takes 0.1-0.2 s to arrive and the pictures after it come later on
// their decoding time than it did.
enum class Mux { Variable, ConstantRate };
// `--mux`'s words for them: "variable" and "cbr"; false for any other.
bool muxFromName(const QString& name, Mux* mux);
// How a note names them: "variable-rate" and "constant-rate".
QString muxDescription(Mux mux);
QString makeClip(const QString& cacheDir, const QString& name, const QString& bandColour, int seconds, QString* error,
                 Mux mux = Mux::Variable);

// The folder clips are cached in: $VIREON_BENCH_CACHE, else <cache>/vireon-bench.
QString defaultCacheDir();

}  // namespace vireon::bench
