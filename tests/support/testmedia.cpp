#include "support/testmedia.h"

#include <QDebug>
#include <QFile>
#include <QProcess>
#include <QTcpServer>

namespace vireon::test {

QByteArray makeClip(const QString& dir, const QString& name, const QString& size, const QStringList& codecs,
                    const QString& format)
{
    const QString out = dir + QLatin1Char('/') + name;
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
                        QStringLiteral("sine=frequency=440:sample_rate=44100"),
                        QStringLiteral("-t"),
                        QStringLiteral("3")};
    args += codecs;
    args += {QStringLiteral("-f"), format, out};
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), args);
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) {
        qWarning() << "ffmpeg failed:" << ffmpeg.readAllStandardError();
        return {};
    }
    QFile f(out);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

QByteArray makeTransportStream(const QString& dir, const QString& name)
{
    return makeClip(dir, name, QStringLiteral("320x240"),
                    {"-c:v", "mpeg2video", "-b:v", "400k", "-c:a", "mp2", "-b:a", "64k"}, QStringLiteral("mpegts"));
}

QByteArray asx(const QStringList& refs, const QStringList& entryRefs)
{
    QByteArray out = "<ASX version=\"3.0\">\r\n<Title>Test</Title>\r\n";
    for (const QString& r : refs) out += "  <Entry><Ref href=\"" + r.toUtf8() + "\" /></Entry>\r\n";
    for (const QString& r : entryRefs) out += "  <EntryRef HREF=\"" + r.toUtf8() + "\"/>\r\n";
    return out + "</ASX>\r\n";
}

quint16 closedPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();  // closed again when `s` goes
}

}  // namespace vireon::test
