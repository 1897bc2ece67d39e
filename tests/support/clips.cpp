/*
 * Makes test clips by running ffmpeg and reading back the file it wrote, and measures how much of
 * a picture is lit.
 */
#include "support/clips.h"

#include <QColor>
#include <QDebug>
#include <QFile>
#include <QProcess>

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
