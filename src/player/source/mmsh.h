#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace vireon {
class HttpFetch;
}

namespace vireon::mmsh {

// MMS over HTTP, the way Windows Media servers stream: the client asks with
// a few "Pragma" headers, the server answers with the stream cut into
// chunks: "$H" carries the ASF header, "$D" one data packet each, "$E" the
// end. The player reads it here and hands libVLC a plain ASF stream, so
// libVLC never talks to the server itself.

// The HTTP address an mms or mmsh address is asked for at: the same host,
// path and query, its port, or 80 where it names none.
QUrl httpUrl(const QUrl& address);

// Sets the headers that ask for the stream itself (not only its header).
void askForStream(HttpFetch& fetch);

// The "$H" chunk that starts an answer in MMS-over-HTTP framing.
bool looksFramed(const QByteArray& head);

// Turns MMS-over-HTTP chunks into the ASF stream they carry: the header,
// then every data packet padded to the packet size the header gives (a
// server may leave a packet's padding off). Bounded: a chunk's 16-bit length
// holds it under 64 KiB, and bytes that are not a chunk stop it; what came
// before a fault is passed on.
class Deframer {
public:
    // Takes the next bytes of the answer; returns the ASF bytes they complete.
    QByteArray push(const QByteArray& bytes);

    enum class State { Reading, Ended, Failed };
    State state() const { return m_state; }
    QString error() const { return m_error; }
    int packetSize() const { return m_packetSize; }

    static constexpr int kMaxPacket = 64 * 1024;

private:
    void fail(const QString& why);

    State m_state = State::Reading;
    QString m_error;
    QByteArray m_pending;  // the start of a chunk not complete yet
    int m_packetSize = 0;  // from the header; 0 until it has come
};

// The packet size an ASF header gives (its file properties), 0 if none.
int packetSizeOf(const QByteArray& asfHeader);

}  // namespace vireon::mmsh
