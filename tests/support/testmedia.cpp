#include "support/testmedia.h"

#include <QTcpServer>

#include "support/clips.h"

namespace vireon::test {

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
