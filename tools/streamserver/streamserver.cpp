#include "streamserver.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>
#include <algorithm>

namespace vireon::streamserver {

namespace {

constexpr int kTickMs = 20;
constexpr qint64 kMaxQueued = 256 * 1024;  // bytes waiting in the socket before we pause
constexpr int kMaxRequestBytes = 16 * 1024;

const char kAsfHeaderGuid[16] = {'\x30', '\x26', '\xB2', '\x75', '\x8E', '\x66', '\xCF', '\x11',
                                 '\xA6', '\xD9', '\x00', '\xAA', '\x00', '\x62', '\xCE', '\x6C'};
const char kAsfDataGuid[16] = {'\x36', '\x26', '\xB2', '\x75', '\x8E', '\x66', '\xCF', '\x11',
                               '\xA6', '\xD9', '\x00', '\xAA', '\x00', '\x62', '\xCE', '\x6C'};
const char kAsfFilePropertiesGuid[16] = {'\xA1', '\xDC', '\xAB', '\x8C', '\x47', '\xA9', '\xCF', '\x11',
                                         '\x8E', '\xE4', '\x00', '\xC0', '\x0C', '\x20', '\x53', '\x65'};

quint64 le64(const QByteArray& b, qsizetype at) { return qFromLittleEndian<quint64>(b.constData() + at); }
quint32 le32(const QByteArray& b, qsizetype at) { return qFromLittleEndian<quint32>(b.constData() + at); }
void put64(QByteArray& b, qsizetype at, quint64 v) { qToLittleEndian<quint64>(v, b.data() + at); }
void put32(QByteArray& b, qsizetype at, quint32 v) { qToLittleEndian<quint32>(v, b.data() + at); }

// One MMSH chunk: "$X", the length of what follows, then a sequence number,
// two flag bytes, the length again and the payload.
QByteArray mmshChunk(char type, quint32 sequence, quint8 flags, const char* data, qsizetype size)
{
    QByteArray c(12, '\0');
    c[0] = '$';
    c[1] = type;
    qToLittleEndian<quint16>(quint16(size + 8), c.data() + 2);
    qToLittleEndian<quint32>(sequence, c.data() + 4);
    c[8] = 0;
    c[9] = char(flags);
    qToLittleEndian<quint16>(quint16(size + 8), c.data() + 10);
    c.append(data, size);
    return c;
}

}  // namespace

struct StreamServer::MmshContent {
    QByteArray header;  // ASF header object plus the data object's own header
    QList<QByteArray> packets;
    qint64 bytesPerSecond = 0;
};

struct StreamServer::Route {
    enum class Kind { Body, Live, Mmsh, Fault } kind = Kind::Body;
    QString key;
    QByteArray body;
    QByteArray contentType;
    qint64 bytesPerSecond = 0;
    int dropAfterMs = 0;
    int burstMs = 1000;
    Fault fault = Fault::NotFound;
    MmshContent mmsh;
};

// One client connection: reads the request, then serves its route.
class StreamServer::Connection : public QObject {
public:
    Connection(StreamServer* server, QTcpSocket* socket) : QObject(socket), m_server(server), m_socket(socket)
    {
        connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        m_tick.setInterval(kTickMs);
        connect(&m_tick, &QTimer::timeout, this, &Connection::pump);
    }

private:
    void onReadyRead()
    {
        if (m_started) {
            m_socket->readAll();  // a streaming client has nothing more to say
            return;
        }
        m_request += m_socket->readAll();
        // MMS over TCP and anything else that is not HTTP: hang up at once.
        static const QByteArray methods[] = {"GET ", "HEAD", "POST"};
        const QByteArray start = m_request.left(4);
        if (std::none_of(std::begin(methods), std::end(methods),
                         [&](const QByteArray& m) { return m.startsWith(start); })) {
            m_socket->abort();
            return;
        }
        const qsizetype end = m_request.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_request.size() > kMaxRequestBytes) m_socket->abort();
            return;
        }
        m_started = true;
        serve(m_request.left(end));
    }

    void serve(const QByteArray& head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        const QByteArray target = requestLine.value(1);
        bool nsPlayer = false;
        bool playRequest = false;
        for (const QByteArray& raw : lines.mid(1)) {
            const QByteArray line = raw.trimmed();
            const QByteArray lower = line.toLower();
            if (lower.startsWith("user-agent:") && lower.contains("nsplayer")) nsPlayer = true;
            if (lower.startsWith("pragma:") && lower.contains("xplaystrm=1")) playRequest = true;
        }
        m_headOnly = requestLine.value(0) == "HEAD";

        const Route* r = m_server->route(target);
        if (!r) {
            reply("404 Not Found", "text/plain", "not found\n");
            return;
        }
        m_route = r;
        switch (r->kind) {
        case Route::Kind::Body:
            reply("200 OK", r->contentType, r->body);
            return;
        case Route::Kind::Fault:
            serveFault(r->fault);
            return;
        case Route::Kind::Live:
            startLive(r->contentType, false);
            return;
        case Route::Kind::Mmsh:
            if (!nsPlayer) {
                // Plain HTTP clients get the ASF bytes as an ordinary live stream.
                m_plainAsf = r->mmsh.header;
                for (const QByteArray& p : r->mmsh.packets) m_plainAsf += p;
                startLive("video/x-ms-asf", false);
            } else if (!playRequest) {
                describe();
            } else {
                startLive("application/x-mms-framed", true);
            }
            return;
        }
    }

    void reply(const QByteArray& status, const QByteArray& type, const QByteArray& body)
    {
        QByteArray out = "HTTP/1.0 " + status + "\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + QByteArray::number(body.size()) +
                         "\r\nConnection: close\r\n\r\n";
        if (!m_headOnly) out += body;
        m_socket->write(out);
        m_socket->disconnectFromHost();
    }

    void serveFault(Fault fault)
    {
        switch (fault) {
        case Fault::NotFound:
            reply("404 Not Found", "text/plain", "not found\n");
            break;
        case Fault::Silent:
            break;  // keep the connection open and never answer
        case Fault::Garbage: {
            QByteArray junk(4096, '\0');
            auto* rng = QRandomGenerator::global();
            for (char& c : junk) c = char(rng->generate() & 0xff);
            junk[0] = '\x7f';  // never by chance the start of "HTTP"
            m_socket->write(junk);
            m_socket->disconnectFromHost();
            break;
        }
        case Fault::Close:
            m_socket->abort();
            break;
        }
    }

    QByteArray mmshHeaders(const QByteArray& type) const
    {
        return "HTTP/1.0 200 OK\r\nContent-Type: " + type +
               "\r\nServer: Cougar/9.01.01.3814\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
               "Pragma: client-id=" +
               QByteArray::number(quintptr(this) & 0x7fffffff) +
               "\r\nPragma: features=\"broadcast\"\r\nConnection: close\r\n\r\n";
    }

    void describe()
    {
        QByteArray out = mmshHeaders("application/vnd.ms.wms-hdr.asfv1");
        const QByteArray& h = m_route->mmsh.header;
        out += mmshChunk('H', 0, 0x0c, h.constData(), h.size());
        m_socket->write(out);
        m_socket->disconnectFromHost();
    }

    void startLive(const QByteArray& type, bool framed)
    {
        m_framed = framed;
        if (framed) {
            QByteArray out = mmshHeaders(type);
            const QByteArray& h = m_route->mmsh.header;
            out += mmshChunk('H', m_sequence++, 0x0c, h.constData(), h.size());
            m_socket->write(out);
        } else {
            m_socket->write("HTTP/1.0 200 OK\r\nContent-Type: " + type +
                            "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
        }
        if (m_headOnly) {
            m_socket->disconnectFromHost();
            return;
        }
        m_clock.start();
        m_tick.start();
        pump();
    }

    qint64 rate() const
    {
        const qint64 r = m_route->kind == Route::Kind::Mmsh ? m_route->mmsh.bytesPerSecond : m_route->bytesPerSecond;
        return std::max<qint64>(r, 1);
    }

    // Sends whatever real time allows since the stream started.
    void pump()
    {
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            m_tick.stop();
            return;
        }
        const qint64 elapsed = m_clock.elapsed();
        if (m_route->dropAfterMs > 0 && elapsed >= m_route->dropAfterMs) {
            m_tick.stop();
            m_socket->abort();
            return;
        }
        const qint64 due = rate() * (elapsed + m_route->burstMs) / 1000;
        while (m_sent < due && m_socket->bytesToWrite() < kMaxQueued) {
            if (m_framed) {
                const QList<QByteArray>& packets = m_route->mmsh.packets;
                const QByteArray& p = packets.at(m_next % packets.size());
                m_socket->write(mmshChunk('D', m_sequence++, 0, p.constData(), p.size()));
                m_sent += p.size();
                ++m_next;
            } else {
                const QByteArray& data = m_plainAsf.isEmpty() ? m_route->body : m_plainAsf;
                const qsizetype at = m_next % data.size();
                const qsizetype n = std::min<qint64>({due - m_sent, data.size() - at, 64 * 1024});
                m_socket->write(data.constData() + at, n);
                m_sent += n;
                m_next += n;
            }
        }
    }

    StreamServer* m_server;
    QTcpSocket* m_socket;
    QByteArray m_request;
    bool m_started = false;
    bool m_headOnly = false;
    bool m_framed = false;
    const Route* m_route = nullptr;
    QByteArray m_plainAsf;
    QTimer m_tick;
    QElapsedTimer m_clock;
    qint64 m_sent = 0;
    qint64 m_next = 0;
    quint32 m_sequence = 0;
};

StreamServer::StreamServer(QObject* parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &StreamServer::onNewConnection);
}

StreamServer::~StreamServer()
{
    // Connections are children of their sockets, which the QTcpServer owns;
    // close them before the routes they point at go away.
    m_server->close();
    const auto sockets = m_server->findChildren<QTcpSocket*>();
    for (QTcpSocket* s : sockets) {
        s->disconnect();
        s->abort();
        delete s;
    }
    qDeleteAll(m_routes);
}

bool StreamServer::listen(const QHostAddress& address, quint16 port) { return m_server->listen(address, port); }
quint16 StreamServer::port() const { return m_server->serverPort(); }
QString StreamServer::errorString() const { return m_server->errorString(); }

QString StreamServer::url(const QString& pathAndQuery, const QString& scheme) const
{
    QHostAddress host = m_server->serverAddress();
    if (host == QHostAddress::Any || host == QHostAddress::AnyIPv4) host = QHostAddress::LocalHost;
    return QStringLiteral("%1://%2:%3%4").arg(scheme, host.toString()).arg(port()).arg(pathAndQuery);
}

void StreamServer::addBody(const QString& path, const QByteArray& body, const QByteArray& contentType)
{
    auto* r = new Route;
    r->kind = Route::Kind::Body;
    r->body = body;
    r->contentType = contentType;
    remove(path);
    r->key = path;
    m_routes.insert(path, r);
}

void StreamServer::addLiveStream(const QString& path, const QByteArray& data, const QByteArray& contentType,
                                 qint64 bytesPerSecond, int dropAfterMs, int burstMs)
{
    if (data.isEmpty()) return;
    auto* r = new Route;
    r->kind = Route::Kind::Live;
    r->body = data;
    r->contentType = contentType;
    r->bytesPerSecond = bytesPerSecond;
    r->dropAfterMs = dropAfterMs;
    r->burstMs = burstMs;
    remove(path);
    r->key = path;
    m_routes.insert(path, r);
}

bool StreamServer::addMmshStream(const QString& path, const QByteArray& asf, QString* error, qint64 bytesPerSecond,
                                 int dropAfterMs)
{
    auto fail = [&](const char* why) {
        if (error) *error = QString::fromLatin1(why);
        return false;
    };
    if (asf.size() < 30 || !asf.startsWith(QByteArray::fromRawData(kAsfHeaderGuid, 16)))
        return fail("not an ASF file");
    const quint64 headerSize = le64(asf, 16);
    if (headerSize < 30 || headerSize + 50 > quint64(asf.size())) return fail("truncated ASF header");
    const qsizetype dataAt = qsizetype(headerSize);
    if (asf.mid(dataAt, 16) != QByteArray::fromRawData(kAsfDataGuid, 16)) return fail("no ASF data object");

    QByteArray header = asf.left(dataAt + 50);
    // Find the file properties: packet size and duration, and mark the
    // stream as a broadcast of unknown length.
    quint32 packetSize = 0;
    quint64 sendDuration = 0;  // 100 ns units
    for (qsizetype at = 30; at + 24 <= dataAt;) {
        const quint64 size = le64(header, at + 16);
        if (size < 24 || at + qsizetype(size) > dataAt) break;
        if (header.mid(at, 16) == QByteArray::fromRawData(kAsfFilePropertiesGuid, 16) && size >= 104) {
            packetSize = le32(header, at + 92);
            sendDuration = le64(header, at + 72);
            put64(header, at + 40, 0);  // file size
            put64(header, at + 56, 0);  // data packets
            put64(header, at + 64, 0);  // play duration
            put64(header, at + 72, 0);  // send duration
            put32(header, at + 88, 0x01);  // broadcast, not seekable
        }
        at += qsizetype(size);
    }
    if (packetSize == 0) return fail("no ASF file properties");
    put64(header, dataAt + 16, 50);  // data object of unknown length
    put64(header, dataAt + 40, 0);

    const quint64 dataSize = le64(asf, dataAt + 16);
    const qsizetype packetsAt = dataAt + 50;
    const qsizetype dataEnd = std::min<qsizetype>(asf.size(), dataAt + qsizetype(std::max<quint64>(dataSize, 50)));
    MmshContent content;
    content.header = header;
    for (qsizetype at = packetsAt; at + packetSize <= dataEnd; at += packetSize)
        content.packets.append(asf.mid(at, packetSize));
    if (content.packets.isEmpty()) return fail("no ASF data packets");
    qint64 payload = qint64(content.packets.size()) * packetSize;
    content.bytesPerSecond = bytesPerSecond > 0 ? bytesPerSecond
                             : sendDuration > 0 ? qint64(payload * 10'000'000.0 / double(sendDuration))
                                                : 64 * 1024;

    auto* r = new Route;
    r->kind = Route::Kind::Mmsh;
    r->mmsh = std::move(content);
    r->dropAfterMs = dropAfterMs;
    remove(path);
    r->key = path;
    m_routes.insert(path, r);
    return true;
}

void StreamServer::addFault(const QString& path, Fault fault)
{
    auto* r = new Route;
    r->kind = Route::Kind::Fault;
    r->fault = fault;
    remove(path);
    r->key = path;
    m_routes.insert(path, r);
}

void StreamServer::remove(const QString& path)
{
    // Connections still serving the old route keep a pointer to it, so a
    // replaced route is parked rather than deleted while the server lives.
    if (Route* old = m_routes.take(path)) {
        old->key.clear();
        auto* keep = new QObject(this);
        connect(keep, &QObject::destroyed, [old] { delete old; });
    }
}

int StreamServer::hits(const QString& path) const { return m_hits.value(path); }

const StreamServer::Route* StreamServer::route(const QByteArray& target) const
{
    const QString full = QString::fromLatin1(target);
    const Route* r = m_routes.value(full);
    if (!r) r = m_routes.value(full.section(QLatin1Char('?'), 0, 0));
    if (r) ++m_hits[r->key];
    return r;
}

void StreamServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) new Connection(this, socket);
}

}  // namespace vireon::streamserver
