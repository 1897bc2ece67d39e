#include "support/jitterproxy.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace vireon::test {

namespace {

constexpr int kTickMs = 2;
// What a client may send before the upstream connection is up.
constexpr qint64 kMaxPendingRequest = 64 * 1024;
// How long a closing connection's last bytes may take to leave.
constexpr int kFlushMs = 10000;

// Draws a connection's stalls one after the other. std::mt19937's output is
// fixed by the standard and the arithmetic below is our own, so a seed gives
// the same stalls on every machine.
class Planner {
public:
    explicit Planner(const JitterProxy::Schedule& s) : m_rng(s.seed), m_maxStall(s.maxStallMs), m_gap(s.meanGapMs) {}

    // With meanGapMs 3000 the gap is 1500 plus 0 to 3000, so 1500 to 4500 ms; with maxStallMs 600
    // the length is 1 to 600 ms. The gap is drawn before the length, and changing that order would
    // change the schedule of every seed.
    JitterProxy::Stall next()
    {
        // A start no clock reaches stands for "no stalls", so service() and plan() need no case of
        // their own for it. It also keeps a zero out of the modulo below.
        if (m_maxStall <= 0 || m_gap <= 0) return {std::numeric_limits<qint64>::max(), 0};
        const qint64 gap = m_gap / 2 + qint64(m_rng() % (quint32(m_gap) + 1));
        const int length = 1 + int(m_rng() % quint32(m_maxStall));
        const JitterProxy::Stall stall{m_at + gap, length};
        m_at = stall.startMs + length;
        return stall;
    }

private:
    std::mt19937 m_rng;
    int m_maxStall;
    int m_gap;
    qint64 m_at = 0;
};

}  // namespace

class JitterProxy::Core : public QObject {
public:
    explicit Core(JitterProxy* owner) : m_owner(owner), m_tick(this)
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(kTickMs);
        m_clock.start();
        connect(&m_tick, &QTimer::timeout, this, [this] {
            // service() may close a connection, which removes it from the list.
            const auto all = m_connections;
            for (Connection* c : all) service(c);
        });
    }

    // Creates the server here and not in the constructor, so that it belongs to the proxy's
    // thread. On failure the port stays 0 and the tick never starts.
    bool listen(quint16 port)
    {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, &Core::onNewConnection);
        if (!m_server->listen(QHostAddress::LocalHost, port)) return false;
        // A plain field is enough: start() is blocked in the creating thread while this is
        // written.
        m_owner->m_port = m_server->serverPort();
        m_tick.start();
        return true;
    }

    void dropAll()
    {
        const auto all = m_connections;
        for (Connection* c : all) close(c);
    }

    // Runs on the proxy's thread, because a timer must be stopped, and sockets closed, on the
    // thread they live on.
    void shutdown()
    {
        m_tick.stop();
        dropAll();
        delete m_server;
        m_server = nullptr;
    }

private:
    struct Connection {
        explicit Connection(const Schedule& s) : planner(s) {}
        QTcpSocket* down = nullptr;
        QTcpSocket* up = nullptr;
        QElapsedTimer since;
        Planner planner;
        Stall next{};
        qint64 stallUntilMs = 0;
        QByteArray held;            // from upstream, not yet delivered
        QByteArray pendingRequest;  // from the client, before the upstream is connected
        bool upstreamEnded = false;
        // With a round trip: bytes on their way, each with when it arrives.
        std::deque<std::pair<qint64, QByteArray>> toServer, fromServer;
    };

    void onNewConnection()
    {
        while (QTcpSocket* down = m_server->nextPendingConnection()) {
            auto* c = new Connection(m_owner->m_schedule);
            c->since.start();
            c->next = c->planner.next();
            c->down = down;
            c->up = new QTcpSocket(this);
            down->setParent(this);
            m_connections.push_back(c);
            ++m_owner->m_accepted;
            ++m_owner->m_open;

            const int rtt = m_owner->m_schedule.rttMs;
            connect(down, &QTcpSocket::readyRead, this, [this, c, rtt] {
                const QByteArray bytes = c->down->readAll();
                if (rtt > 0 && c->up->state() == QAbstractSocket::ConnectedState) {
                    c->toServer.emplace_back(c->since.elapsed() + rtt / 2, bytes);
                } else if (c->up->state() == QAbstractSocket::ConnectedState) {
                    c->up->write(bytes);
                } else if (c->pendingRequest.size() + bytes.size() > kMaxPendingRequest) {
                    close(c);
                } else {
                    c->pendingRequest += bytes;
                }
            });
            connect(down, &QTcpSocket::disconnected, this, [this, c] { close(c); });
            connect(c->up, &QTcpSocket::connected, this, [c, rtt] {
                if (rtt > 0)
                    c->toServer.emplace_back(c->since.elapsed() + rtt / 2, c->pendingRequest);
                else
                    c->up->write(c->pendingRequest);
                c->pendingRequest.clear();
            });
            connect(c->up, &QTcpSocket::readyRead, this, [this, c, rtt] {
                if (rtt > 0)
                    c->fromServer.emplace_back(c->since.elapsed() + rtt / 2, c->up->readAll());
                else
                    c->held += c->up->readAll();
                service(c);
            });
            // The upstream's end (or failure) closes the client once what is
            // held has gone out by the schedule.
            auto ended = [this, c] {
                c->upstreamEnded = true;
                service(c);
            };
            connect(c->up, &QTcpSocket::disconnected, this, ended);
            connect(c->up, &QTcpSocket::errorOccurred, this, ended);
            if (rtt > 0) {
                // The handshake's round trip; the timer goes with the socket.
                QTimer::singleShot(rtt, c->up, [up = c->up, port = m_owner->m_upstreamPort] {
                    up->connectToHost(QHostAddress::LocalHost, port);
                });
            } else {
                c->up->connectToHost(QHostAddress::LocalHost, m_owner->m_upstreamPort);
            }
        }
    }

    // Follows the schedule up to now: begins due stalls, delivers what may
    // go, enforces the bounds.
    void service(Connection* c)
    {
        const Schedule& s = m_owner->m_schedule;
        const qint64 now = c->since.elapsed();
        if (now >= s.lifetimeMs) {
            close(c);
            return;
        }
        while (!c->toServer.empty() && c->toServer.front().first <= now) {
            c->up->write(c->toServer.front().second);
            c->toServer.pop_front();
        }
        while (!c->fromServer.empty() && c->fromServer.front().first <= now) {
            c->held += c->fromServer.front().second;
            c->fromServer.pop_front();
        }
        while (now >= c->next.startMs) {
            c->stallUntilMs = std::max(c->stallUntilMs, c->next.startMs + c->next.lengthMs);
            ++m_owner->m_stalls;
            m_owner->m_stalledMs += c->next.lengthMs;
            c->next = c->planner.next();
        }
        if (now >= c->stallUntilMs && !c->held.isEmpty()) {
            qint64 n = c->held.size();
            if (s.rateBytesPerSec > 0) {
                // One bucket for the whole path, shared evenly among the
                // connections with bytes waiting, as a link's rate is.
                const double depth = std::max(1500.0, double(s.rateBytesPerSec) / 20);
                const qint64 at = m_clock.elapsed();
                m_tokens = std::min(depth, m_tokens + double(at - m_tokensAtMs) * double(s.rateBytesPerSec) / 1000);
                m_tokensAtMs = at;
                const auto waiting = std::count_if(m_connections.begin(), m_connections.end(),
                                                   [](const Connection* o) { return !o->held.isEmpty(); });
                n = std::min(n, qint64(m_tokens / double(std::max<qsizetype>(1, waiting))));
                m_tokens -= double(n);
            }
            if (n > 0) {
                c->down->write(c->held.constData(), n);
                c->held.remove(0, n);
            }
        }
        if (c->held.size() + c->down->bytesToWrite() > s.maxHeldBytes) {
            ++m_owner->m_overflows;
            close(c);
            return;
        }
        if (c->upstreamEnded && c->held.isEmpty() && c->fromServer.empty()) close(c, /*flush=*/true);
    }

    void close(Connection* c, bool flush = false)
    {
        const auto it = std::find(m_connections.begin(), m_connections.end(), c);
        // A connection no longer listed has been closed already, which makes a second call do
        // nothing.
        if (it == m_connections.end()) return;
        m_connections.erase(it);
        --m_owner->m_open;
        // Must come before abort(), which can emit disconnected at once and would lead back into
        // close() or service() for the same connection.
        c->up->disconnect(this);
        c->down->disconnect(this);
        c->up->abort();
        c->up->deleteLater();
        if (flush) {
            // What the client has not taken yet still goes, then the close.
            connect(c->down, &QTcpSocket::disconnected, c->down, &QObject::deleteLater);
            c->down->disconnectFromHost();
            // A socket that was already unconnected emits no further signal to delete it. Where
            // the signal did come, a second deleteLater() does no harm.
            if (c->down->state() == QAbstractSocket::UnconnectedState) {
                c->down->deleteLater();
            } else {
                // A client that takes nothing more is not waited for long.
                QTimer::singleShot(kFlushMs, c->down, [down = c->down] {
                    down->abort();
                    down->deleteLater();
                });
            }
        } else {
            c->down->abort();
            c->down->deleteLater();
        }
        // The pointer is dead from here on, so service() must not touch the connection after
        // calling close().
        delete c;
    }

    JitterProxy* m_owner;
    QTcpServer* m_server = nullptr;
    QTimer m_tick;
    std::vector<Connection*> m_connections;
    QElapsedTimer m_clock;  // the rate cap's
    double m_tokens = 0;    // of the rate cap, for all connections
    qint64 m_tokensAtMs = 0;
};

JitterProxy::JitterProxy(quint16 upstreamPort, Schedule schedule, QObject* parent)
    : QObject(parent), m_upstreamPort(upstreamPort), m_schedule(schedule), m_core(new Core(this))
{
    m_thread.setObjectName(QStringLiteral("JitterProxy"));
    // Possible only because the core was made without a parent; Qt does not move an object that
    // has one.
    m_core->moveToThread(&m_thread);
}

JitterProxy::~JitterProxy()
{
    // Without a running thread the blocking call below would never return, and the core can be
    // deleted directly.
    if (!m_thread.isRunning()) {
        delete m_core;
        return;
    }
    QMetaObject::invokeMethod(
        m_core, [this] { m_core->shutdown(); }, Qt::BlockingQueuedConnection);
    // Deleted on its own thread as the thread finishes.
    connect(&m_thread, &QThread::finished, m_core, &QObject::deleteLater);
    m_thread.quit();
    m_thread.wait();
}

bool JitterProxy::start(quint16 listenPort)
{
    // A repeated call does not listen again, whatever port it names; it reports whether the first
    // one got its port.
    if (m_thread.isRunning()) return m_port != 0;
    m_thread.start();
    bool ok = false;
    QMetaObject::invokeMethod(
        m_core, [&] { ok = m_core->listen(listenPort); }, Qt::BlockingQueuedConnection);
    return ok;
}

void JitterProxy::dropConnections()
{
    if (!m_thread.isRunning()) return;
    QMetaObject::invokeMethod(
        m_core, [this] { m_core->dropAll(); }, Qt::BlockingQueuedConnection);
}

void JitterProxy::setRate(qint64 bytesPerSec)
{
    if (!m_thread.isRunning()) {
        m_schedule.rateBytesPerSec = bytesPerSec;
        return;
    }
    QMetaObject::invokeMethod(
        m_core, [this, bytesPerSec] { m_schedule.rateBytesPerSec = bytesPerSec; }, Qt::BlockingQueuedConnection);
}

// Uses the same Planner as a live connection, so the list matches what that connection meets. A
// stall starting exactly at `untilMs` is left out.
QList<JitterProxy::Stall> JitterProxy::plan(const Schedule& schedule, qint64 untilMs)
{
    QList<Stall> stalls;
    Planner planner(schedule);
    for (Stall s = planner.next(); s.startMs < untilMs; s = planner.next()) stalls.append(s);
    return stalls;
}

}  // namespace vireon::test
