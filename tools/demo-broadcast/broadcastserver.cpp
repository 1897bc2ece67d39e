/*
 * Answers HTTP requests on the loopback address with short texts or endless media streams.
 * setChannels fills the route tables and listen opens the ports; each accepted socket gets a
 * Client that collects one request head, looks up its route and either replies and closes or
 * starts streaming. A timer tick runs pumpAll, which lets the streaming clients send what has come
 * due on the one shared clock. A Client owns its socket and leaves the server's list when the
 * connection ends. Connections accepted before start has set the clock going are refused with 503.
 */
#include "broadcastserver.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "mmsh.h"

namespace vireon::demo {
namespace {

constexpr int kTickMs = 10;
constexpr qint64 kLeadUs = 1'000'000;      // how far ahead of the clock a client is fed
constexpr qint64 kMaxQueued = 512 * 1024;  // bytes waiting in a socket before we hold back
constexpr int kMaxRequestBytes = 16 * 1024;
constexpr int kRequestTimeoutMs = 10'000;
constexpr int kMaxClients = 200;

bool isMethodChar(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

// body and contentType serve Text routes, loop the three streaming kinds. A stream takes its own
// share of loop, so it outlives a later setChannels.
struct BroadcastServer::Route {
    enum class Kind { Text, TransportStream, PlainAsf, Mmsh } kind = Kind::Text;
    QByteArray body;
    QByteArray contentType;
    std::shared_ptr<const MediaLoop> loop;
};

// Handles one request per connection. It waits for the head until m_answered is set; after that, a
// non-null m_loop marks a client that pump has to feed.
class BroadcastServer::Client : public QObject {
public:
    Client(BroadcastServer* server, QTcpSocket* socket) : QObject(server), m_server(server), m_socket(socket)
    {
        // The socket arrives as a child of its QTcpServer; reparenting makes it go when the Client
        // is deleted.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &Client::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &Client::finish);
        connect(socket, &QTcpSocket::errorOccurred, this, [this] {
            if (m_socket->state() == QAbstractSocket::UnconnectedState) finish();
        });
        m_timeout.setSingleShot(true);
        connect(&m_timeout, &QTimer::timeout, this, [this] {
            if (!m_loop && !m_answered) error("408 Request Timeout", "the request did not arrive in time\n");
        });
        // Started once and not renewed by arriving bytes, so the whole head has ten seconds from
        // the connection on.
        m_timeout.start(kRequestTimeoutMs);
    }

    void refuse() { error("503 Service Unavailable", "too many clients\n"); }

    // Sends what the broadcast clock allows.
    void pump(qint64 nowUs)
    {
        if (!m_loop || m_socket->state() != QAbstractSocket::ConnectedState) return;
        // With the clock at 5 s, packets due up to 6 s go out. A client whose socket is full keeps
        // its position and resumes there on a later tick, so a slow reader falls behind but loses
        // no packets.
        while (m_loop->dueUs(m_position) <= nowUs + kLeadUs && m_socket->bytesToWrite() < kMaxQueued) {
            const QByteArray packet = m_loop->packetAt(m_position);
            m_socket->write(m_framed ? streamserver::mmsh::dataChunk(m_sequence++, packet) : packet);
            m_position = m_loop->next(m_position);
        }
    }

    void close()
    {
        m_loop.reset();
        m_socket->abort();
    }

private:
    void onReadyRead()
    {
        if (m_answered) {
            m_socket->readAll();  // the client has nothing more to tell us
            return;
        }
        m_request += m_socket->readAll();
        // Anything that does not start like an HTTP request (such as a player
        // trying MMS over TCP on this port first) is answered at once rather
        // than left waiting for a blank line that never comes.
        const qsizetype space = m_request.indexOf(' ');
        const qsizetype methodEnd = space < 0 ? m_request.size() : space;
        // Before a space arrives, all bytes so far are taken as the method, so a partial "GE"
        // passes and waits for more. Sixteen capitals are accepted; a seventeenth or any other
        // character is refused.
        for (qsizetype i = 0; i < methodEnd; ++i) {
            if (!isMethodChar(m_request[i]) || i >= 16) return error("400 Bad Request", "not an HTTP request\n");
        }
        // With a leading space the loop above has nothing to test, so this case needs its own
        // check.
        if (space == 0) return error("400 Bad Request", "not an HTTP request\n");
        qsizetype end = m_request.indexOf("\r\n\r\n");
        if (end < 0) end = m_request.indexOf("\n\n");
        if (end < 0) {
            if (m_request.size() > kMaxRequestBytes) error("400 Bad Request", "request too large\n");
            return;
        }
        // A head that arrives complete in one read skips the size check above, so the limit is
        // applied here too.
        if (end > kMaxRequestBytes) return error("400 Bad Request", "request too large\n");
        serve(m_request.left(end));
    }

    void serve(const QByteArray& head)
    {
        const QList<QByteArray> lines = head.split('\n');
        // Emitted before the line is checked, so listeners also see malformed request lines,
        // though not input that onReadyRead has already refused.
        emit m_server->requestReceived(lines.value(0).trimmed());
        const QList<QByteArray> parts = lines.value(0).trimmed().split(' ');
        if (parts.size() != 3 || !parts[2].startsWith("HTTP/1."))
            return error("400 Bad Request", "malformed request line\n");
        const QByteArray& method = parts[0];
        QByteArray target = parts[1];
        if (method != "GET" && method != "HEAD")
            return error("405 Method Not Allowed", "only GET and HEAD\n", "Allow: GET, HEAD\r\n");
        // Set before the target is checked, so that a 400 or 404 answer to HEAD also leaves out
        // its body.
        m_headOnly = method == "HEAD";
        // A proxy-style absolute target: keep only the path and query.
        if (target.startsWith("http://") || target.startsWith("mms://")) {
            const qsizetype slash = target.indexOf('/', target.indexOf("//") + 2);
            target = slash < 0 ? QByteArray("/") : target.mid(slash);
        }
        if (!target.startsWith('/')) return error("400 Bad Request", "the target must start with '/'\n");
        for (char c : target) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // would be refused as control characters.
            if (uchar(c) < 0x21 || uchar(c) == 0x7f)
                return error("400 Bad Request", "control character in the target\n");
        }

        const Route* r = m_server->route(target);
        if (!r) return error("404 Not Found", "no such channel here\n");
        switch (r->kind) {
        case Route::Kind::Text:
            return reply("200 OK", r->contentType, r->body);
        case Route::Kind::TransportStream:
            return startStream(plainHead("video/mp2t"), r->loop, false);
        case Route::Kind::PlainAsf:
            return startStream(opening(streamserver::mmsh::Request::PlainHttp, *r->loop), r->loop, false);
        case Route::Kind::Mmsh: {
            using streamserver::mmsh::Request;
            const Request request = streamserver::mmsh::classify(lines.mid(1));
            // The player first asks for the header only, then comes back for the stream.
            if (request == Request::Describe) return reply("200 OK", {}, opening(request, *r->loop), true);
            // Of the requests that get a stream here, only Play has its packets wrapped in chunks;
            // any other receives them bare.
            return startStream(opening(request, *r->loop), r->loop, request == Request::Play);
        }
        }
    }

    QByteArray opening(streamserver::mmsh::Request request, const MediaLoop& loop) const
    {
        // The last argument is the low 32 bits of this object's address, which stays the same for
        // the whole connection.
        return streamserver::mmsh::opening(request, loop.header(), "vireon-demo-broadcast", quint32(quintptr(this)));
    }

    static QByteArray plainHead(const QByteArray& type)
    {
        return "HTTP/1.0 200 OK\r\nContent-Type: " + type +
               "\r\nServer: vireon-demo-broadcast\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    }

    void startStream(const QByteArray& head, std::shared_ptr<const MediaLoop> loop, bool framed)
    {
        m_answered = true;
        m_timeout.stop();
        if (m_headOnly) {
            // HEAD: the response head only, which for a stream ends at the blank line.
            m_socket->write(head.left(head.indexOf("\r\n\r\n") + 4));
            m_socket->disconnectFromHost();
            return;
        }
        m_socket->write(head);
        m_framed = framed;
        m_sequence = streamserver::mmsh::kFirstDataSequence;
        // Join the broadcast where it is now, at the last place a player can start decoding.
        m_position = loop->joinPosition(m_server->elapsedUs());
        // Moving loop leaves it null, so the join position has to be taken first. pump is then
        // called at once, to fill the lead without waiting for a tick.
        m_loop = std::move(loop);
        pump(m_server->elapsedUs());
    }

    // `raw`: `body` is already the whole response.
    void reply(const QByteArray& status, const QByteArray& type, const QByteArray& body, bool raw = false,
               const QByteArray& extraHeaders = {})
    {
        m_answered = true;
        m_timeout.stop();
        QByteArray out;
        if (raw) {
            out = m_headOnly ? body.left(body.indexOf("\r\n\r\n") + 4) : body;
        } else {
            // HEAD also gets the length the body would have. Each line in extraHeaders must bring
            // its own line end.
            out = "HTTP/1.0 " + status + "\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nServer: vireon-demo-broadcast\r\n" +
                  extraHeaders + "Connection: close\r\n\r\n";
            if (!m_headOnly) out += body;
        }
        m_socket->write(out);
        // Closes after the written bytes have been sent; abort would drop them.
        m_socket->disconnectFromHost();
    }

    void error(const QByteArray& status, const QByteArray& text, const QByteArray& extraHeaders = {})
    {
        reply(status, "text/plain; charset=utf-8", text, false, extraHeaders);
    }

    void finish()
    {
        // An error and the disconnect that goes with it can both lead here; the flag lets the
        // first call do the work.
        if (m_finished) return;
        m_finished = true;
        m_loop.reset();
        m_server->m_clients.removeOne(this);
        // This runs inside a signal of the socket, which the Client owns, so deletion has to wait
        // for the event loop.
        deleteLater();
    }

    BroadcastServer* m_server;
    QTcpSocket* m_socket;
    QTimer m_timeout;
    QByteArray m_request;
    bool m_answered = false;
    bool m_headOnly = false;
    bool m_framed = false;
    bool m_finished = false;
    std::shared_ptr<const MediaLoop> m_loop;
    MediaLoop::Position m_position;
    quint32 m_sequence = 0;
};

BroadcastServer::BroadcastServer(QObject* parent) : QObject(parent)
{
    m_tick.setTimerType(Qt::PreciseTimer);
    m_tick.setInterval(kTickMs);
    connect(&m_tick, &QTimer::timeout, this, &BroadcastServer::pumpAll);
}

// The clients must go while m_clients still exists, because finish edits it. Left to the QObject
// base class, they would be deleted after the members.
BroadcastServer::~BroadcastServer() { stop(); }

// Replaces all routes. port is written into the playlists as given, so it must be the real number,
// not 0.
void BroadcastServer::setChannels(const QList<ChannelMedia>& channels, quint16 port)
{
    m_routes.clear();
    m_decodedRoutes.clear();
    QByteArray index = "Vireon demo broadcast\n\n";
    // Both tables share one Route. If two targets are equal, or equal once decoded, the later one
    // takes the place in that table.
    auto add = [this](const QByteArray& target, std::shared_ptr<Route> r) {
        m_routes.insert(target, r);
        m_decodedRoutes.insert(QByteArray::fromPercentEncoding(target), r);
    };
    for (const ChannelMedia& media : channels) {
        const DemoChannel& c = media.channel;
        index += c.number.toUtf8() + "  " + c.caption.toUtf8() + "  " + c.address.toUtf8() + '\n';

        auto ts = std::make_shared<Route>(Route{Route::Kind::TransportStream, {}, {}, media.ts});
        add(demoStreamTarget(c.number, "ts"), ts);
        add(demoStreamTarget(c.number, "asf"),
            std::make_shared<Route>(Route{Route::Kind::PlainAsf, {}, {}, media.asf}));
        switch (c.delivery) {
        case Delivery::TransportStream:
            add(c.target, ts);
            break;
        case Delivery::Playlist: {
            const QString entry =
                QStringLiteral("http://127.0.0.1:%1").arg(port) + QString::fromLatin1(demoStreamTarget(c.number, "ts"));
            add(c.target, std::make_shared<Route>(Route{Route::Kind::Text, asxPlaylist(c, entry), c.contentType, {}}));
            break;
        }
        case Delivery::MmsOverHttp:
            add(c.target, std::make_shared<Route>(Route{Route::Kind::Mmsh, {}, {}, media.asf}));
            break;
        }
    }
    // "/" with a query is channel 502's address; the bare "/" lists the channels.
    if (!m_routes.contains("/"))
        add("/", std::make_shared<Route>(Route{Route::Kind::Text, index, "text/plain; charset=utf-8", {}}));
}

// Tries the exact bytes first, then compares both sides decoded: "/x%7B1%7D" finds a route
// registered as "/x{1}". The pointer holds until the next setChannels.
const BroadcastServer::Route* BroadcastServer::route(const QByteArray& target) const
{
    if (auto it = m_routes.constFind(target); it != m_routes.constEnd()) return it->get();
    // A client may percent-encode characters the address holds as they are.
    if (auto it = m_decodedRoutes.constFind(QByteArray::fromPercentEncoding(target)); it != m_decodedRoutes.constEnd())
        return it->get();
    return nullptr;
}

bool BroadcastServer::listen(quint16 port, QString* error)
{
    auto* server = new QTcpServer(this);
    if (!server->listen(QHostAddress::LocalHost, port)) {
        // The text must be read before the server that holds it is deleted.
        if (error) *error = server->errorString();
        delete server;
        return false;
    }
    connect(server, &QTcpServer::newConnection, this, [this, server] { onNewConnection(server); });
    m_servers.append(server);
    return true;
}

QList<quint16> BroadcastServer::ports() const
{
    QList<quint16> list;
    for (QTcpServer* s : m_servers) list.append(s->serverPort());
    return list;
}

void BroadcastServer::start()
{
    m_clock.start();
    m_tick.start();
}

void BroadcastServer::stop()
{
    m_tick.stop();
    for (QTcpServer* s : m_servers) s->close();
    const auto clients = m_clients;
    m_clients.clear();
    // Runs over a copy, since close aborts the socket and can thereby run finish, which edits
    // m_clients. The deleteLater queued there lapses with the direct delete.
    for (Client* c : clients) {
        c->disconnect();
        c->close();
        delete c;
    }
}

void BroadcastServer::onNewConnection(QTcpServer* server)
{
    // One signal may stand for several waiting connections, so all of them are taken.
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        auto* client = new Client(this, socket);
        m_clients.append(client);
        // The new client is already counted, so 200 are served and the 201st is refused. It is
        // listed even then, so that finish or stop can clear it away.
        if (m_clients.size() > kMaxClients || !m_clock.isValid()) client->refuse();
    }
}

void BroadcastServer::pumpAll()
{
    const qint64 now = elapsedUs();
    // A write in pump may end a connection and change m_clients, hence the copy. Its pointers stay
    // valid because finish defers the deletion.
    const auto clients = m_clients;
    for (Client* c : clients) c->pump(now);
}

}  // namespace vireon::demo
