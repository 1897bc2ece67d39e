#include "benchutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <cstdio>

namespace vireon::bench {

void figure(const QString& name, double value, const QString& unit, int decimals)
{
    std::printf("%s: %s %s\n", qPrintable(name), qPrintable(QString::number(value, 'f', decimals)), qPrintable(unit));
    // Into a pipe stdout is block-buffered, so without the flush a parent process would see the
    // line late, or not at all if this one crashed.
    std::fflush(stdout);
}

void note(const QString& text)
{
    std::printf("# %s\n", qPrintable(text));
    std::fflush(stdout);
}

// Takes its list by value, so the sort leaves the caller's order alone. An even count averages the
// middle two: 1, 2, 3, 10 gives 2.5.
double median(QList<double> values)
{
    if (values.isEmpty()) return 0;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double maximum(const QList<double>& values)
{
    return values.isEmpty() ? 0 : *std::max_element(values.begin(), values.end());
}

qint64 residentKb(pid_t pid)
{
    QFile file(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // For "VmRSS:   5120 kB", mid(6) drops the label, trimmed() the padding, and the first
        // field gives 5120.
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

QString defaultCacheDir()
{
    const QByteArray env = qgetenv("VIREON_BENCH_CACHE");
    if (!env.isEmpty()) return QString::fromLocal8Bit(env);
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
        .filePath(QStringLiteral("vireon-bench"));
}

QString cachedClip(const QString& cacheDir, const QString& fileName, const QStringList& arguments, QString* error)
{
    if (!QDir().mkpath(cacheDir)) {
        *error = QStringLiteral("cannot create %1").arg(cacheDir);
        return {};
    }
    const QString path = QDir(cacheDir).filePath(fileName);
    // A missing file also has size 0, so missing and empty clips are both encoded. The arguments
    // are not compared: whatever changes them must change the file name too.
    if (QFileInfo(path).size() > 0) return path;
    // Encoding goes to a side file, so an interrupted run never leaves a cut-off clip under the
    // final name. The .part ending tells ffmpeg no format, hence the explicit mpegts below.
    const QString part = path + QStringLiteral(".part");
    QStringList args{QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                     QStringLiteral("error"), QStringLiteral("-y")};
    args += arguments;
    args += {QStringLiteral("-f"), QStringLiteral("mpegts"), part};
    QProcess ffmpeg;
    // Merged so that readAll() below also returns ffmpeg's error text, which goes to stderr.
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
    // QFile::rename does not overwrite, so an empty file left at the path has to go first.
    QFile::remove(path);
    if (!QFile::rename(part, path)) {
        *error = QStringLiteral("cannot rename %1").arg(part);
        return {};
    }
    return path;
}

bool muxFromName(const QString& name, Mux* mux)
{
    if (name == QLatin1String("variable"))
        *mux = Mux::Variable;
    else if (name == QLatin1String("cbr"))
        *mux = Mux::ConstantRate;
    else
        return false;
    return true;
}

QString muxDescription(Mux mux)
{
    return mux == Mux::ConstantRate ? QStringLiteral("constant-rate") : QStringLiteral("variable-rate");
}

QString makeClip(const QString& cacheDir, const QString& name, const QString& bandColour, int seconds, QString* error,
                 Mux mux)
{
    const bool constant = mux == Mux::ConstantRate;
    // Grain makes a key frame several times the size of the pictures after
    // it, as in broadcast pictures; testsrc2 alone codes almost as cheaply
    // whole as by difference.
    const QString graph = QStringLiteral("[0:v]drawbox=x=0:y=0:w=iw:h=48:color=%1@1:t=fill%2[v]")
                              .arg(bandColour, constant ? QStringLiteral(",noise=alls=12:allf=t") : QString());
    QStringList args = {
        QStringLiteral("-f"),
        QStringLiteral("lavfi"),
        QStringLiteral("-i"),
        QStringLiteral("testsrc2=size=640x360:rate=25:duration=%1").arg(seconds),
        QStringLiteral("-f"),
        QStringLiteral("lavfi"),
        QStringLiteral("-i"),
        QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds),
        QStringLiteral("-filter_complex"),
        graph,
        QStringLiteral("-map"),
        QStringLiteral("[v]"),
        QStringLiteral("-map"),
        QStringLiteral("1:a"),
        QStringLiteral("-c:v"),
        QStringLiteral("libx264"),
        QStringLiteral("-preset"),
        QStringLiteral("veryfast"),
        QStringLiteral("-pix_fmt"),
        QStringLiteral("yuv420p"),
        // A key frame every second and nowhere else: a viewer joining mid-stream waits for one.
        QStringLiteral("-g"),
        QStringLiteral("25"),
        QStringLiteral("-keyint_min"),
        QStringLiteral("25"),
        QStringLiteral("-sc_threshold"),
        QStringLiteral("0"),
        QStringLiteral("-b:v"),
        QStringLiteral("1000k"),
        QStringLiteral("-maxrate"),
        QStringLiteral("1000k"),
        QStringLiteral("-bufsize"),
        QStringLiteral("1000k"),
        QStringLiteral("-c:a"),
        QStringLiteral("aac"),
        QStringLiteral("-b:a"),
        QStringLiteral("64k"),
    };
    if (constant) {
        // Pictures paced by the coder's buffer model, the multiplex padded
        // to a constant rate: each picture's bytes take their share of the
        // rate, so a key frame takes a few tenths of a second to arrive.
        args << QStringLiteral("-x264-params") << QStringLiteral("nal-hrd=cbr") << QStringLiteral("-muxrate")
             << QStringLiteral("1300k");
    }
    return cachedClip(cacheDir, QStringLiteral("%1-%2s%3.ts").arg(name).arg(seconds).arg(constant ? "-cbr" : ""), args,
                      error);
}

}  // namespace vireon::bench
