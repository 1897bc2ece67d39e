/*
 * Serves looping transport-stream clips over HTTP as if they were live. Each connection gets a
 * viewer that reads the request, looks up the channel by path, finds the packet the broadcast has
 * reached and then sends packets as they fall due. Viewers share one clock, elapsedUs(), so two
 * that join a channel together are at the same place in it. The lookup happens once per
 * connection, so a channel must be added before a viewer asks for it.
 */
#include "liveserver.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>

#include "medialoop.h"

namespace vireon::bench {

namespace {
// The steady clock does not follow changes of the system time, which would make the broadcast
// jump.
qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Limit on bytes waiting in one socket. A slow reader gets no more packets until its queue drains;
// its position stands still meanwhile, so no packet is skipped.
constexpr qint64 kMaxQueued = 512 * 1024;
}  // namespace

// The socket is the parent, so deleting it on disconnect deletes the viewer and its timer too. A
// null m_loop means the request is not answered yet.
class LiveServer::Viewer : public QObject {
public:
    Viewer(LiveServer* server, QTcpSocket* socket) : QObject(socket), m_server(server), m_socket(socket)
    {
        connect(socket, &QTcpSocket::readyRead, this, &Viewer::onRequest);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::bytesWritten, this, &Viewer::pump);
        connect(&m_tick, &QTimer::timeout, this, &Viewer::pump);
        m_tick.setTimerType(Qt::PreciseTimer);
    }

private:
    void onRequest()
    {
        if (m_loop) {
            m_socket->readAll();
            return;
        }
        m_request += m_socket->readAll();
        if (m_request.size() > 16384) {
            m_socket->abort();
            return;
        }
        // A request may arrive in pieces, so nothing is decided before its blank line.
        if (!m_request.contains("\r\n\r\n") && !m_request.contains("\n\n")) return;
        const QList<QByteArray> words = m_request.left(m_request.indexOf('\n')).trimmed().split(' ');
        const QString target = QString::fromLatin1(words.value(1));
        m_loop = m_server->m_channels.value(target);
        if (!m_loop) {
            m_socket->write("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            m_socket->disconnectFromHost();
            return;
        }
        m_socket->write(
            "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
        // Wherever the broadcast is now: the first packet not yet due.
        const qint64 now = m_server->elapsedUs();
        const qint64 period = m_loop->periodUs();
        // With a 10 s period and the clock at 23 s, this is lap 2, and `within` is 3 s.
        demo::MediaLoop::Position pos{now / period, 0};
        const qint64 within = now % period;
        // Binary search for the first packet due at or after `within`; it relies on due times not
        // falling as the index grows.
        int lo = 0, hi = m_loop->packetCount();
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (m_loop->dueUs({0, mid}) < within)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo >= m_loop->packetCount()) {
            ++pos.lap;
            lo = 0;
        }
        pos.index = lo;
        m_pos = pos;
        m_tick.start(5);
        pump();
    }

    void pump()
    {
        if (!m_loop || m_socket->state() != QAbstractSocket::ConnectedState) return;
        // The burst is a constant lead: with 2000 ms at clock 10 s, all that is due up to 12 s
        // goes out, and later calls keep that lead.
        const qint64 due = m_server->elapsedUs() + qint64(m_server->m_burstMs) * 1000;
        QByteArray out;
        while (m_loop->dueUs(m_pos) <= due && m_socket->bytesToWrite() + out.size() < kMaxQueued) {
            out += m_loop->packetAt(m_pos);
            m_pos = m_loop->next(m_pos);
        }
        if (!out.isEmpty()) m_socket->write(out);
    }

    LiveServer* m_server;
    QTcpSocket* m_socket;
    QByteArray m_request;
    std::shared_ptr<const demo::MediaLoop> m_loop;
    demo::MediaLoop::Position m_pos;
    QTimer m_tick;
};

LiveServer::LiveServer(int burstMs, QObject* parent)
    : QObject(parent), m_server(new QTcpServer(this)), m_burstMs(burstMs)
{
    m_startNs = nowNs();
    connect(m_server, &QTcpServer::newConnection, this, &LiveServer::onConnection);
}

LiveServer::~LiveServer() { m_server->close(); }

bool LiveServer::addChannel(const QString& path, const QByteArray& tsData, int seconds, QString* error)
{
    demo::MediaLoop loop;
    if (!demo::MediaLoop::loadTransportStream(tsData, qint64(seconds) * 1000000, &loop, error)) return false;
    // Viewers share the loop, so replacing a path's channel leaves those already watching on the
    // old one.
    m_channels.insert(path, std::make_shared<const demo::MediaLoop>(std::move(loop)));
    return true;
}

// Port 0 lets the system pick a free port, so url() is only useful after this succeeds.
bool LiveServer::listen() { return m_server->listen(QHostAddress::LocalHost, 0); }

QString LiveServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server->serverPort()).arg(path);
}

qint64 LiveServer::elapsedUs() const { return (nowNs() - m_startNs) / 1000; }

void LiveServer::onConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) new Viewer(this, socket);
}

}  // namespace vireon::bench
