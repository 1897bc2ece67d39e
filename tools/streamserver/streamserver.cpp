#include "streamserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>

#include "asfstream.h"
#include "mmsh.h"

namespace vireon::streamserver {

namespace {

constexpr int kTickMs = 20;
// Bounds the memory a slow client can tie up. A sender that reaches it simply returns and goes on
// at a later tick.
constexpr qint64 kMaxQueued = 256 * 1024;  // bytes waiting in the socket before we pause
constexpr int kMaxRequestBytes = 16 * 1024;
constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;

QByteArray typeOfFile(const QString& name)
{
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (suffix == QLatin1String("m3u8")) return "application/vnd.apple.mpegurl";
    if (suffix == QLatin1String("ts")) return "video/mp2t";
    if (suffix == QLatin1String("mpd")) return "application/dash+xml";
    if (suffix == QLatin1String("m4s") || suffix == QLatin1String("mp4")) return "video/mp4";
    return "application/octet-stream";
}

}  // namespace

struct StreamServer::Route {
    enum class Kind { Body, Live, Mmsh, Fault, Redirect, Directory } kind = Kind::Body;
    QString key;
    QByteArray body;
    QByteArray contentType;
    qint64 bytesPerSecond = 0;
    int dropAfterMs = 0;
    mutable int dropsLeft = -1;  // connections still to drop; -1: all
    Drop drop = Drop::Close;
    // How far ahead of real time a live stream may run, which gives a new client something to
    // buffer at once.
    int burstMs = 1000;
    Fault fault = Fault::NotFound;
    AsfStream asf;
};

// One client connection: reads the request, then serves its route.
class StreamServer::Connection : public QObject {
public:
    // Being a child of the socket, the connection and its timers are deleted with it; the
    // disconnected signal below sets that off.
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
        const QByteArray head = m_request.left(end);
        m_request.remove(0, end + 4);
        const int holdMs = m_server->arrived(head.left(head.indexOf('\n')).trimmed().split(' ').value(1));
        if (holdMs > 0)
            QTimer::singleShot(holdMs, this, [this, head] { serve(head); });
        else
            serve(head);
    }

    void serve(const QByteArray& head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        const QByteArray target = requestLine.value(1);
        m_headOnly = requestLine.value(0) == "HEAD";
        m_persistent = m_server->m_keepAlive && requestLine.value(2) == "HTTP/1.1" &&
                       std::none_of(lines.begin() + 1, lines.end(), [](const QByteArray& line) {
                           const QByteArray l = line.trimmed().toLower();
                           return l.startsWith("connection:") && l.contains("close");
                       });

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
        case Route::Kind::Directory:
            serveFile(*r, target);
            return;
        case Route::Kind::Redirect:
            if (!r->contentType.isEmpty() && m_server->hits(r->key) == 1) {
                reply("200 OK", r->contentType, r->body.mid(r->body.indexOf('\n') + 1));
                return;
            }
            m_socket->write("HTTP/1.0 302 Found\r\nLocation: " + r->body.left(r->body.indexOf('\n')) +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            m_socket->disconnectFromHost();
            return;
        case Route::Kind::Live:
            startLive("HTTP/1.0 200 OK\r\nContent-Type: " + r->contentType +
                      "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
            return;
        case Route::Kind::Mmsh: {
            const mmsh::Request request = mmsh::classify(lines.mid(1));
            const QByteArray opening =
                mmsh::opening(request, r->asf.header(), "Cougar/9.01.01.3814", quint32(quintptr(this)));
            if (request == mmsh::Request::Describe) {
                m_socket->write(m_headOnly ? opening.left(opening.indexOf("\r\n\r\n") + 4) : opening);
                m_socket->disconnectFromHost();
                return;
            }
            m_framed = request == mmsh::Request::Play;
            m_sequence = mmsh::kFirstDataSequence;
            startLive(opening);
            return;
        }
        }
    }

    // r->body holds the directory; the rest of the path names the file.
    void serveFile(const Route& r, const QByteArray& target)
    {
        // Cuts off the query and the route's prefix: for the key "/hls", "/hls/a/1.ts?x=2" leaves
        // "/a/1.ts".
        const QString path = QString::fromLatin1(target).section(QLatin1Char('?'), 0, 0).mid(r.key.size());
        const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        // A request for the bare prefix leaves no parts and ends in 404, as does any "." or ".."
        // part.
        const bool clean = !parts.isEmpty() && std::none_of(parts.begin(), parts.end(), [](const QString& p) {
            return p == QLatin1String(".") || p == QLatin1String("..");
        });
        QFile file(QString::fromUtf8(r.body) + QLatin1Char('/') + parts.join(QLatin1Char('/')));
        // The size is checked before reading because the whole file is held in memory and sent as
        // one reply.
        if (!clean || !QFileInfo(file).isFile() || file.size() > kMaxFileBytes || !file.open(QIODevice::ReadOnly)) {
            reply("404 Not Found", "text/plain", "not found\n");
            return;
        }
        reply("200 OK", typeOfFile(file.fileName()), file.read(kMaxFileBytes));
    }

    void reply(const QByteArray& status, const QByteArray& type, const QByteArray& body)
    {
        QByteArray out = (m_persistent ? "HTTP/1.1 " : "HTTP/1.0 ") + status + "\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + QByteArray::number(body.size()) +
                         (m_persistent ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
        if (!m_headOnly) out += body;
        m_socket->write(out);
        if (!m_persistent) {
            m_socket->disconnectFromHost();
            return;
        }
        // Ready for the next request on this connection (one may have come already).
        m_started = false;
        m_route = nullptr;
        if (!m_request.isEmpty()) QMetaObject::invokeMethod(this, [this] { onReadyRead(); }, Qt::QueuedConnection);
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
        case Fault::HeaderFlood:
            m_socket->write("HTTP/1.1 200 OK\r\n");
            // No blank line ever follows, so the client never sees the end of the response head.
            startFlood("X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n");
            break;
        case Fault::ContinueFlood:
            // Each piece is a complete interim response, so the client keeps waiting for the final
            // one.
            startFlood("HTTP/1.1 100 Continue\r\n\r\n");
            break;
        case Fault::HeaderDrip:
            m_socket->write("HTTP/1.1 200 OK\r\n");
            startDrip("X-Drip: a\r\n");
            break;
        case Fault::BodyDrip:
            // Without a Content-Length the body lasts until the connection closes. It grows by one
            // byte per 100 ms, about 600 in the full minute.
            m_socket->write("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
            startDrip("x");
            break;
        }
    }

    // Sends `piece` every 100 ms, until the client hangs up (or for a minute
    // at most): a server that keeps the connection busy without ever
    // getting anywhere.
    void startDrip(const QByteArray& piece)
    {
        m_clock.start();
        // A child of this connection, so it cannot fire after the connection is gone.
        auto* timer = new QTimer(this);
        timer->setInterval(100);
        connect(timer, &QTimer::timeout, this, [this, timer, piece] {
            if (m_socket->state() != QAbstractSocket::ConnectedState || m_clock.elapsed() > 60000) {
                timer->stop();
                m_socket->abort();
                return;
            }
            m_socket->write(piece);
        });
        timer->start();
    }

    // Sends `line` again and again as fast as the client takes it, until it
    // hangs up (or for ten seconds at most).
    void startFlood(const QByteArray& line)
    {
        // Whole lines are packed into blocks of about 16 KiB to save on writes: a 25-byte line is
        // repeated 655 times. At least one copy is kept, should a line be longer than that.
        m_flood = line.repeated(qMax<qsizetype>(1, 16384 / line.size()));
        m_clock.start();
        auto* timer = new QTimer(this);
        timer->setInterval(1);
        connect(timer, &QTimer::timeout, this, [this, timer] {
            if (m_socket->state() != QAbstractSocket::ConnectedState || m_clock.elapsed() > 10000) {
                timer->stop();
                m_socket->abort();
                return;
            }
            while (m_socket->bytesToWrite() < kMaxQueued) m_socket->write(m_flood);
        });
        timer->start();
    }

    // `opening`: the response head and, for ASF, the stream's header.
    void startLive(const QByteArray& opening)
    {
        if (m_headOnly) {
            // Keeps the head up to and including the blank line, and so drops an ASF header behind
            // it.
            m_socket->write(opening.left(opening.indexOf("\r\n\r\n") + 4));
            m_socket->disconnectFromHost();
            return;
        }
        m_socket->write(opening);
        // The clock must run before pump() reads it. Calling pump() directly sends the burst now
        // instead of one tick later.
        m_clock.start();
        m_tick.start();
        pump();
    }

    // Sends whatever real time allows since the stream started.
    void pump()
    {
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            m_tick.stop();
            return;
        }
        const qint64 elapsed = m_clock.elapsed();
        if (m_route->dropAfterMs > 0 && elapsed >= m_route->dropAfterMs && !m_spared) {
            if (m_route->dropsLeft == 0) {
                m_spared = true;  // plays on from here
            } else {
                if (m_route->dropsLeft > 0) --m_route->dropsLeft;
                m_tick.stop();
                // Fallen silent, the connection stays until the client closes it.
                if (m_route->drop == Drop::Close) m_socket->abort();
                return;
            }
        }
        const qint64 aheadMs = elapsed + m_route->burstMs;
        if (m_route->kind == Route::Kind::Mmsh) {
            // ASF packets go out at their send times, each pass over the clip
            // moved on in time so the broadcast never goes back.
            const AsfStream& asf = m_route->asf;
            while (m_socket->bytesToWrite() < kMaxQueued) {
                const int index = int(m_next % asf.packetCount());
                const qint64 lap = m_next / asf.packetCount();
                if (lap * asf.durationMs() + asf.sendTimeMs(index) > aheadMs) break;
                const QByteArray packet = asf.packet(index, quint32(lap * asf.durationMs()));
                m_socket->write(m_framed ? mmsh::dataChunk(m_sequence++, packet) : packet);
                ++m_next;
            }
            return;
        }
        const qint64 rate = std::max<qint64>(m_route->bytesPerSecond, 1);
        const qint64 due = rate * aheadMs / 1000;
        const QByteArray& data = m_route->body;
        while (m_sent < due && m_socket->bytesToWrite() < kMaxQueued) {
            const qsizetype at = m_next % data.size();
            const qsizetype n = std::min<qint64>({due - m_sent, data.size() - at, 64 * 1024});
            m_socket->write(data.constData() + at, n);
            m_sent += n;
            m_next += n;
        }
    }

    QByteArray m_flood;
    StreamServer* m_server;
    QTcpSocket* m_socket;
    QByteArray m_request;
    bool m_started = false;
    bool m_headOnly = false;
    bool m_spared = false;  // a connection past the route's drops
    bool m_persistent = false;  // the answer leaves the connection open for another request
    bool m_framed = false;
    // Not owned; remove() and the server's destructor keep it valid for as long as this connection
    // exists.
    const Route* m_route = nullptr;
    QTimer m_tick;
    QElapsedTimer m_clock;
    // Used by Live only, in bytes.
    qint64 m_sent = 0;
    // Next position across all passes: a packet number for Mmsh, a byte offset for Live.
    qint64 m_next = 0;
    quint32 m_sequence = 0;
};

StreamServer::StreamServer(QObject* parent) : QObject(parent), m_server(new QTcpServer(this))
{
    m_clock.start();
    connect(m_server, &QTcpServer::newConnection, this, &StreamServer::onNewConnection);
}

StreamServer::~StreamServer()
{
    // Connections are children of their sockets, which the QTcpServer owns;
    // close them before the routes they point at go away.
    m_server->close();
    const auto sockets = m_server->findChildren<QTcpSocket*>();
    for (QTcpSocket* s : sockets) {
        // Cuts the signals first, so that abort() does not schedule a deleteLater() for a socket
        // deleted on the next line. Deleting it takes its Connection along.
        s->disconnect();
        s->abort();
        delete s;
    }
    // Covers the routes still registered. Parked ones follow when the base class deletes this
    // object's children, by which time no connection is left.
    qDeleteAll(m_routes);
}

bool StreamServer::listen(const QHostAddress& address, quint16 port) { return m_server->listen(address, port); }

bool StreamServer::listenSecure(const QSslConfiguration& config, const QHostAddress& address, quint16 port)
{
    // Replaces the plain server made in the constructor, along with its signal connection and any
    // sockets it owns. Call this instead of listen(), before clients connect.
    delete m_server;
    auto* tls = new QSslServer(this);
    tls->setSslConfiguration(config);
    m_server = tls;
    // A TLS connection is handed over once its handshake is done.
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &StreamServer::onNewConnection);
    return m_server->listen(address, port);
}
quint16 StreamServer::port() const { return m_server->serverPort(); }
QString StreamServer::errorString() const { return m_server->errorString(); }

QString StreamServer::url(const QString& pathAndQuery, const QString& scheme) const
{
    QHostAddress host = m_server->serverAddress();
    // A wildcard address is good for listening but not for connecting, so the URL names the
    // loopback address.
    if (host == QHostAddress::Any || host == QHostAddress::AnyIPv4) host = QHostAddress::LocalHost;
    // The path is filled in last, so a percent sign followed by digits in it is not taken for a
    // placeholder.
    return QStringLiteral("%1://%2:%3%4").arg(scheme, host.toString()).arg(port()).arg(pathAndQuery);
}

void StreamServer::addBody(const QString& path, const QByteArray& body, const QByteArray& contentType)
{
    auto* r = new Route;
    r->kind = Route::Kind::Body;
    r->body = body;
    r->contentType = contentType;
    // Parks any route already at this path; inserting over it would lose the only pointer to it.
    // The other add functions do the same.
    remove(path);
    r->key = path;
    m_routes.insert(path, r);
}

void StreamServer::addLiveStream(const QString& path, const QByteArray& data, const QByteArray& contentType,
                                 qint64 bytesPerSecond, int dropAfterMs, int burstMs)
{
    // Nothing to loop over. A route already at this path stays as it is.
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

bool StreamServer::addMmshStream(const QString& path, const QByteArray& asf, QString* error, int dropAfterMs)
{
    AsfStream stream;
    QString why;
    // Parsed before the routes are touched, so a bad clip leaves an existing route in place.
    if (!AsfStream::load(asf, &stream, &why)) {
        if (error) *error = why;
        return false;
    }
    auto* r = new Route;
    r->kind = Route::Kind::Mmsh;
    r->asf = std::move(stream);
    r->dropAfterMs = dropAfterMs;
    remove(path);
    r->key = path;
    m_routes.insert(path, r);
    return true;
}

void StreamServer::addRedirect(const QString& path, const QByteArray& location, const QByteArray& firstBody)
{
    auto* r = new Route;
    r->kind = Route::Kind::Redirect;
    // The location, then (for a two-faced server) the first answer's body.
    r->body = location + '\n' + firstBody;
    // Doubles as the mark of a two-faced redirect: serve() gives the first answer only when this
    // is set.
    r->contentType = firstBody.isEmpty() ? QByteArray() : QByteArray("application/octet-stream");
    remove(path);
    r->key = path;
    m_routes.insert(path, r);
}

void StreamServer::addDirectory(const QString& prefix, const QString& directory)
{
    auto* r = new Route;
    r->kind = Route::Kind::Directory;
    // Made absolute now, so a later change of working directory does not move the route.
    r->body = QDir(directory).absolutePath().toUtf8();
    remove(prefix);
    // Give the prefix without a trailing slash, since route() adds one when it matches.
    r->key = prefix;
    m_routes.insert(prefix, r);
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
        // A child of the server whose destruction deletes the old route. Children go after the
        // destructor's body has closed the sockets, so no connection outlives its route.
        auto* keep = new QObject(this);
        connect(keep, &QObject::destroyed, [old] { delete old; });
    }
}

// Counts belong to the path and carry on when its route is replaced. A path never asked for gives
// 0.
int StreamServer::hits(const QString& path) const { return m_hits.value(path); }

void StreamServer::holdAnswers(const QString& prefix, int ms)
{
    if (ms > 0)
        m_holds.insert(prefix, ms);
    else
        m_holds.remove(prefix);
}

int StreamServer::arrived(const QByteArray& target)
{
    const QString path = QString::fromLatin1(target);
    m_requests.append({path, m_clock.elapsed()});
    if (m_requests.size() > kRequestsKept) m_requests.removeFirst();
    int holdMs = 0;
    for (auto it = m_holds.cbegin(); it != m_holds.cend(); ++it)
        if (path.startsWith(it.key())) holdMs = std::max(holdMs, it.value());
    return holdMs;
}

void StreamServer::setDrops(const QString& path, int connections, Drop how)
{
    if (Route* r = m_routes.value(path)) {
        r->dropsLeft = connections;
        r->drop = how;
    }
}

const StreamServer::Route* StreamServer::route(const QByteArray& target) const
{
    const QString full = QString::fromLatin1(target);
    // The most specific match wins: the target with its query, then without it, then a directory
    // above it. "/live?id=2" can thus have a route of its own beside "/live".
    const Route* r = m_routes.value(full);
    if (!r) r = m_routes.value(full.section(QLatin1Char('?'), 0, 0));
    if (!r) {
        // A directory serves every path under it.
        for (const Route* d : m_routes)
            if (d->kind == Route::Kind::Directory && full.startsWith(d->key + QLatin1Char('/'))) r = d;
    }
    // Counted under the route's key, so all files below a directory add to one number.
    if (r) ++m_hits[r->key];
    return r;
}

void StreamServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        ++m_connections;
        new Connection(this, socket);
    }
}

}  // namespace vireon::streamserver
