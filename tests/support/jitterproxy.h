#pragma once

#include <QList>
#include <QObject>
#include <QThread>
#include <QtGlobal>
#include <atomic>

namespace vireon::test {

// A loopback TCP proxy that models an uneven network path, for the player's
// tests and the benchmarks.
//
// It listens on 127.0.0.1 and forwards every accepted connection to
// 127.0.0.1:`upstreamPort`. What the client sends goes upstream at once;
// what comes back is held and released by a schedule of its own for each
// connection, counted from the moment that connection was accepted:
//
//   - stalls: after a gap of random length (between half and one and a half
//     times `meanGapMs`) a stall of random length (1 to `maxStallMs`) begins;
//     while it lasts nothing is delivered, and when it ends everything held
//     goes out at once (as a path that stood still and then catches up);
//     the next gap counts from the end of the stall;
//   - a rate cap: with `rateBytesPerSec` > 0 the bytes of all connections
//     together go out no faster than that (one token bucket holding 50 ms
//     worth, shared evenly among the connections with bytes waiting, as a
//     home link's rate is), the rest is held;
//   - a round trip: with `rttMs` > 0 a new connection reaches the server
//     that long after it was accepted (the handshake), and bytes take half
//     of it each way, so an answer comes two round trips after a new
//     connection is asked for, one after a request on a kept connection;
//   - bounds: a connection holding more than `maxHeldBytes` (held here plus
//     what its client has not taken yet) is dropped, as is one older than
//     `lifetimeMs`.
//
// The same seed gives every connection the same schedule (plan() lists it).
//
// The proxy runs on a thread of its own, so a busy thread that created it
// does not delay its timing. The object itself belongs to the creating
// thread; every member function is called from there and returns when the
// proxy's thread has done what it asks. The counters may be read at any time.
class JitterProxy : public QObject {
    Q_OBJECT
public:
    struct Schedule {
        quint32 seed = 1;
        int maxStallMs = 600;  // 0: no stalls
        int meanGapMs = 3000;
        qint64 rateBytesPerSec = 0;  // 0: no cap
        int rttMs = 0;               // 0: none
        int lifetimeMs = 120000;
        qint64 maxHeldBytes = 16 * 1024 * 1024;
    };
    // One stall of a connection's schedule, from the connection's start.
    struct Stall {
        qint64 startMs;
        int lengthMs;
        bool operator==(const Stall&) const = default;
    };

    JitterProxy(quint16 upstreamPort, Schedule schedule, QObject* parent = nullptr);
    // Closes every connection and stops the thread.
    ~JitterProxy() override;

    // Starts the thread and listens on 127.0.0.1:`listenPort` (0: any free
    // port). False when the port cannot be had.
    bool start(quint16 listenPort = 0);
    // The port it listens on (0 before start()).
    quint16 port() const { return m_port; }
    // Closes every client connection and its upstream now; new connections
    // are still accepted.
    void dropConnections();
    // A new rate cap (0: none) for every connection from now on, as a path
    // that gets busier or freer.
    void setRate(qint64 bytesPerSec);

    // Connections accepted so far.
    int connections() const { return m_accepted; }
    // Connections open now.
    int openConnections() const { return m_open; }
    // Stalls begun so far, over all connections, and their planned lengths' sum.
    int stalls() const { return m_stalls; }
    qint64 stalledMs() const { return m_stalledMs; }
    // Connections dropped for holding more than maxHeldBytes.
    int overflows() const { return m_overflows; }

    // The stalls a connection meets in its first `untilMs` milliseconds.
    static QList<Stall> plan(const Schedule& schedule, qint64 untilMs);

private:
    class Core;
    friend class Core;

    quint16 m_upstreamPort;
    Schedule m_schedule;
    QThread m_thread;
    Core* m_core = nullptr;
    quint16 m_port = 0;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_open{0};
    std::atomic<int> m_stalls{0};
    std::atomic<qint64> m_stalledMs{0};
    std::atomic<int> m_overflows{0};
};

}  // namespace vireon::test
