/*
 * Tells what kind of client sent a request and wraps ASF bytes the way that client expects. The
 * result of classify() goes into opening(), which builds the start of the answer; dataChunk() then
 * frames each packet. Nothing is remembered between calls, so the caller keeps the sequence
 * number.
 */
#include "mmsh.h"

#include <QtEndian>

namespace vireon::streamserver::mmsh {

Request classify(const QList<QByteArray>& headerLines)
{
    bool mmsClient = false;
    bool play = false;
    for (const QByteArray& raw : headerLines) {
        // Lower-casing the whole line makes the match case-insensitive, so the literals below must
        // be lower case. Trimming removes the CR.
        const QByteArray line = raw.trimmed().toLower();
        if (line.startsWith("user-agent:") && line.contains("nsplayer")) mmsClient = true;
        if (line.startsWith("pragma:")) {
            if (line.contains("xclientguid")) mmsClient = true;
            if (line.contains("xplaystrm=1")) play = true;
        }
    }
    // xPlayStrm=1 alone does not make an MMSH client.
    if (!mmsClient) return Request::PlainHttp;
    return play ? Request::Play : Request::Describe;
}

QByteArray chunk(char type, quint32 sequence, quint8 flags, QByteArrayView data)
{
    QByteArray c(12, '\0');
    c[0] = '$';
    c[1] = type;
    // The 8 covers sequence, flags and second length: a 3200-byte packet gives 3208.
    qToLittleEndian<quint16>(quint16(data.size() + 8), c.data() + 2);
    qToLittleEndian<quint32>(sequence, c.data() + 4);
    c[8] = 0;
    c[9] = char(flags);
    qToLittleEndian<quint16>(quint16(data.size() + 8), c.data() + 10);
    c.append(data);
    return c;
}

QByteArray headerChunk(QByteArrayView asfHeader) { return chunk('H', 0, 0x0c, asfHeader); }

QByteArray dataChunk(quint32 sequence, QByteArrayView packet) { return chunk('D', sequence, 0, packet); }

QByteArray opening(Request request, QByteArrayView asfHeader, QByteArrayView server, quint32 clientId)
{
    QByteArray head = "HTTP/1.0 200 OK\r\nContent-Type: ";
    switch (request) {
    case Request::PlainHttp:
        head += "video/x-ms-asf\r\nServer: " + server.toByteArray() +
                "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
        return head + asfHeader.toByteArray();
    case Request::Describe:
        head += "application/vnd.ms.wms-hdr.asfv1";
        break;
    case Request::Play:
        head += "application/x-mms-framed";
        break;
    }
    // The mask keeps the id from being negative when read as a signed 32-bit number.
    head += "\r\nServer: " + server.toByteArray() +
            "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nPragma: client-id=" +
            QByteArray::number(clientId & 0x7fffffff) +
            "\r\nPragma: features=\"broadcast\"\r\nConnection: close\r\n\r\n";
    return head + headerChunk(asfHeader);
}

}  // namespace vireon::streamserver::mmsh
