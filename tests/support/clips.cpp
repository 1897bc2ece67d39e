#include "support/clips.h"

#include <QColor>
#include <QDebug>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <numeric>
#include <vector>

namespace vireon::test {

QByteArray makeClip(const QString& dir, const QString& name, const QString& size, const QStringList& codecs,
                    const QString& format, int seconds, const QString& tone)
{
    const QString out = dir + QLatin1Char('/') + name;
    // Both generated sources are endless; -t stands after the inputs so that it limits the output.
    QStringList args = {QStringLiteral("-loglevel"),
                        QStringLiteral("error"),
                        QStringLiteral("-y"),
                        QStringLiteral("-f"),
                        QStringLiteral("lavfi"),
                        QStringLiteral("-i"),
                        QStringLiteral("testsrc=size=%1:rate=25").arg(size),
                        QStringLiteral("-f"),
                        QStringLiteral("lavfi"),
                        QStringLiteral("-i"),
                        QStringLiteral("sine=%1").arg(tone),
                        QStringLiteral("-t"),
                        QString::number(seconds)};
    args += codecs;
    args += {QStringLiteral("-f"), format, out};
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), args);
    // False also when ffmpeg could not be started or took over a minute.
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) {
        qWarning() << "ffmpeg failed:" << ffmpeg.readAllStandardError();
        return {};
    }
    QFile f(out);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

QByteArray delayPackets(const QByteArray& ts, int pid, int ms)
{
    constexpr int kP = 188;
    const qsizetype count = ts.size() / kP;
    const auto* d = reinterpret_cast<const uchar*>(ts.constData());
    const auto pidOf = [&](qsizetype i) { return ((d[i * kP + 1] & 0x1f) << 8) | d[i * kP + 2]; };
    // Each packet's place on the clock (90 kHz), between the PCRs around it.
    std::vector<double> at(static_cast<size_t>(count), -1);
    qsizetype lastIndex = -1;
    double lastPcr = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const uchar* p = d + i * kP;
        if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) continue;
        const double pcr = double((qint64(p[6]) << 25) | (qint64(p[7]) << 17) | (qint64(p[8]) << 9) |
                                  (qint64(p[9]) << 1) | (p[10] >> 7));
        for (qsizetype j = lastIndex + 1; j <= i; ++j)
            at[size_t(j)] = lastIndex < 0 ? pcr : lastPcr + (pcr - lastPcr) * double(j - lastIndex) / double(i - lastIndex);
        lastIndex = i;
        lastPcr = pcr;
    }
    for (qsizetype j = lastIndex + 1; j < count; ++j) at[size_t(j)] = lastPcr;
    for (qsizetype i = 0; i < count; ++i)
        if (pidOf(i) == pid) at[size_t(i)] += 90.0 * ms;
    std::vector<qsizetype> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return at[size_t(a)] < at[size_t(b)]; });
    QByteArray out;
    out.reserve(count * kP);
    for (const qsizetype i : order) out.append(ts.constData() + i * kP, kP);
    return out;
}

double litShare(const QImage& image)
{
    if (image.isNull()) return 0;
    qint64 lit = 0;
    // value() is the largest of the three colour channels, so pure blue (0, 0, 255) counts as lit
    // with 255.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (QColor(image.pixel(x, y)).value() > 48) ++lit;
    // Multiplied in 64 bits so large images cannot overflow; the null check above rules out
    // dividing by zero.
    return double(lit) / (qint64(image.width()) * image.height());
}

}  // namespace vireon::test
