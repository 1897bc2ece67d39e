#include "demochannels.h"

#include "catalogue/channelcatalogue.h"

namespace vireon::demo {
namespace {

// The http channels whose address names a playlist rather than a stream, with
// the content type the demo gives each. 208 and 401 come without a telling
// extension and with a generic type, as playlists often do on the Internet.
QByteArray playlistContentType(const QString& number)
{
    if (number == u"402" || number == u"501") return "video/x-ms-asf";
    if (number == u"502") return "video/x-ms-wvx";
    if (number == u"208") return "application/octet-stream";
    if (number == u"401") return "text/plain";
    return {};
}

QString xmlEscaped(const QString& text) { return text.toHtmlEscaped(); }

}  // namespace

QList<DemoChannel> demoChannels(const QString& host, int port)
{
    QList<DemoChannel> list;
    const Endpoint endpoint{host, port};
    for (const ChannelRow& row : channelRows()) {
        DemoChannel c;
        c.number = QLatin1String(row.number);
        c.caption = QString::fromUtf8(row.caption);
        c.address = buildAddress(row, endpoint);
        c.port = row.port != 0 ? row.port : port;
        // The request target is everything after "scheme://host[:port]".
        const qsizetype hostStart = c.address.indexOf(QStringLiteral("://")) + 3;
        c.target = c.address.mid(c.address.indexOf(u'/', hostStart)).toUtf8();
        const bool mms = QLatin1String(row.scheme) == QLatin1String("mms");
        c.contentType = playlistContentType(c.number);
        c.delivery =
            mms ? Delivery::MmsOverHttp : (c.contentType.isEmpty() ? Delivery::TransportStream : Delivery::Playlist);
        list.append(c);
    }
    return list;
}

QByteArray endpointsIni(const QString& host, int port)
{
    // One line per channel rather than only "default": the program's own
    // built-in table names some channels by number, and those entries would
    // otherwise win over "default".
    QByteArray text = "; Written by vireon-demo-broadcast: every channel from the local demo.\n[endpoints]\n";
    text += "default=" + host.toUtf8() + ':' + QByteArray::number(port) + '\n';
    for (const ChannelRow& row : channelRows()) {
        const QByteArray number(row.number);
        if (number == "206") continue;  // shares 204's entry
        text += number + '=' + host.toUtf8();
        if (row.port == 0) text += ':' + QByteArray::number(port);
        text += '\n';
    }
    return text;
}

QByteArray asxPlaylist(const DemoChannel& channel, const QString& entryUrl)
{
    const QString text = QStringLiteral(
                             "<ASX version=\"3.0\">\r\n"
                             "  <TITLE>%1</TITLE>\r\n"
                             "  <ENTRY>\r\n"
                             "    <TITLE>%2 %1</TITLE>\r\n"
                             "    <REF HREF=\"%3\" />\r\n"
                             "  </ENTRY>\r\n"
                             "</ASX>\r\n")
                             .arg(xmlEscaped(channel.caption), channel.number, xmlEscaped(entryUrl));
    return text.toUtf8();
}

QByteArray demoStreamTarget(const QString& number, const char* extension)
{
    return "/demo/" + number.toLatin1() + '.' + extension;
}

}  // namespace vireon::demo
