#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace vireon::streamserver::mmsh {

// MMS over HTTP, the server's side, as far as Windows Media players and
// libVLC's mmsh access need it for a live broadcast.
//
// A player asks twice on two connections: first for the header only (a GET
// without "Pragma: xPlayStrm=1", answered with one "$H" chunk, then the
// connection closes), then for the stream ("xPlayStrm=1": the "$H" chunk
// again, then one "$D" chunk per ASF data packet for as long as it listens).
// A client that does not speak MMSH at all gets the ASF bytes unframed.

enum class Request {
    PlainHttp,  // neither an NSPlayer User-Agent nor an xClientGUID pragma
    Describe,   // the header only
    Play,       // the header, then the packets
};

// Classifies a request by its header lines (the request line may be among
// them; it is not looked at).
Request classify(const QList<QByteArray>& headerLines);

// One chunk: "$" and the type letter, the length of what follows, the
// sequence number, two flag bytes, the length again, then `data`.
QByteArray chunk(char type, quint32 sequence, quint8 flags, QByteArrayView data);
// The header chunk ("$H", sequence 0, flags 0x0c) that carries `asfHeader`.
QByteArray headerChunk(QByteArrayView asfHeader);
// A data chunk ("$D") holding one ASF data packet.
QByteArray dataChunk(quint32 sequence, QByteArrayView packet);
// The sequence number of the first data chunk of a stream.
constexpr quint32 kFirstDataSequence = 1;

// What is sent first in answer to `request`: the HTTP response head and the
// ASF header, framed as a "$H" chunk for an MMSH request, as it is for a
// plain one. `server` goes in the Server field; `clientId` tells clients
// apart. For Describe this is the whole answer; for Play and PlainHttp the
// data packets follow (framed with dataChunk() for Play).
QByteArray opening(Request request, QByteArrayView asfHeader, QByteArrayView server, quint32 clientId);

}  // namespace vireon::streamserver::mmsh
