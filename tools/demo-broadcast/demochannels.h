#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace vireon::demo {

// How the demo answers a channel's address.
enum class Delivery {
    TransportStream,  // an MPEG transport stream over plain HTTP
    Playlist,         // a Windows Media (ASX) playlist whose entry is the channel's transport stream
    MmsOverHttp,      // ASF framed for MMS over HTTP
};

struct DemoChannel {
    QString number;
    QString caption;
    QString address;    // exactly as the catalogue builds it for the demo's endpoint
    int port = 0;       // the TCP port of that address
    QByteArray target;  // path and query as they appear in the request line
    Delivery delivery = Delivery::TransportStream;
    QByteArray contentType;  // playlists: what the response claims to be
};

// The thirty channels of the catalogue, pointed at `host`: port `port` for
// every address that fixes none of its own.
QList<DemoChannel> demoChannels(const QString& host, int port);

// The endpoints file that points Vireon at the demo.
QByteArray endpointsIni(const QString& host, int port);

// The playlist served for `channel`, whose one entry is `entryUrl`.
QByteArray asxPlaylist(const DemoChannel& channel, const QString& entryUrl);

// The demo's own stream of a channel, the same for every delivery.
QByteArray demoStreamTarget(const QString& number, const char* extension);

}  // namespace vireon::demo
