// The jitter proxy the player's tests and benchmarks put between a player and
// a loopback server: its seeded stall schedule, that bytes are held through
// each stall and only then, the rate cap, and every way a connection ends
// (dropped, too old, holding too much, its server done). Timing bounds are
// wide: the proxy's own thread keeps time, the test's only watches.
#include <QElapsedTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <memory>
#include <vector>

#include "support/jitterproxy.h"

using vireon::test::JitterProxy;
using Schedule = JitterProxy::Schedule;

namespace {

// The server behind the proxy: paced (100 bytes every 10 ms to every client,
// as a live stream), bulk (`bulkBytes` at once in answer to the client's
// first bytes, then optionally closing) or echo (what each client sends,
// back at once).
class Upstream : public QObject {
public:
    enum Mode { Paced, Bulk, Echo };
    explicit Upstream(Mode mode, qint64 bulkBytes = 0, bool closeAfterBulk = false)
        : m_mode(mode), m_bulkBytes(bulkBytes), m_closeAfterBulk(closeAfterBulk)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                s->setParent(this);
                m_clients.push_back(s);
                connect(s, &QTcpSocket::readyRead, this, [this, s] {
                    const QByteArray bytes = s->readAll();
                    received += bytes;
                    if (m_mode == Echo) s->write(bytes);
                    if (m_mode == Bulk && !s->property("answered").toBool()) {
                        s->setProperty("answered", true);
                        s->write(QByteArray(m_bulkBytes, 'x'));
                        if (m_closeAfterBulk) s->disconnectFromHost();
                    }
                });
                connect(s, &QTcpSocket::disconnected, this, [this] { ++disconnections; });
            }
        });
        m_pace.setTimerType(Qt::PreciseTimer);
        connect(&m_pace, &QTimer::timeout, this, [this] {
            for (const QPointer<QTcpSocket>& s : m_clients)
                if (s && s->state() == QAbstractSocket::ConnectedState) s->write(QByteArray(100, 'p'));
        });
        if (m_mode == Paced) m_pace.start(10);
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }

    QByteArray received;
    int disconnections = 0;

private:
    Mode m_mode;
    qint64 m_bulkBytes;
    bool m_closeAfterBulk;
    QTcpServer m_server;
    QTimer m_pace;
    std::vector<QPointer<QTcpSocket>> m_clients;
};

// A client of the proxy that notes when each read arrived, in milliseconds
// from its connection attempt.
class Client : public QObject {
public:
    explicit Client(quint16 port)
    {
        connect(&socket, &QTcpSocket::readyRead, this, [this] {
            const qint64 n = socket.readAll().size();
            arrivals.push_back(since.elapsed());
            total += n;
        });
        connect(&socket, &QTcpSocket::disconnected, this, [this] { closedAtMs = since.elapsed(); });
        since.start();
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    bool closed() const { return closedAtMs >= 0; }

    QTcpSocket socket;
    QElapsedTimer since;
    std::vector<qint64> arrivals;
    qint64 total = 0;
    qint64 closedAtMs = -1;
};

// Checks one client's reads against the planned stalls, up to `untilMs`.
void checkFollows(const Client& client, const QList<JitterProxy::Stall>& plan, qint64 untilMs)
{
    constexpr qint64 kSlack = 40;
    for (const JitterProxy::Stall& s : plan) {
        if (s.lengthMs < 3 * kSlack) continue;
        for (qint64 a : client.arrivals)
            QVERIFY2(a <= s.startMs + kSlack || a >= s.startMs + s.lengthMs - kSlack,
                     qPrintable(QStringLiteral("a read at %1 ms, inside the stall %2+%3 ms")
                                    .arg(a)
                                    .arg(s.startMs)
                                    .arg(s.lengthMs)));
        const qint64 end = s.startMs + s.lengthMs;
        if (end + 150 > untilMs) continue;
        const bool resumed = std::any_of(client.arrivals.begin(), client.arrivals.end(),
                                         [&](qint64 a) { return a >= end - kSlack && a <= end + 100; });
        QVERIFY2(
            resumed,
            qPrintable(QStringLiteral("nothing came right after the stall %1+%2 ms").arg(s.startMs).arg(s.lengthMs)));
    }
    // Every long silence is a planned stall: nothing is held without one.
    for (size_t i = 1; i < client.arrivals.size(); ++i) {
        const qint64 a = client.arrivals[i - 1], b = client.arrivals[i];
        if (b - a <= 200) continue;
        const bool planned = std::any_of(plan.begin(), plan.end(), [&](const JitterProxy::Stall& s) {
            return s.startMs < b && s.startMs + s.lengthMs > a;
        });
        QVERIFY2(planned,
                 qPrintable(QStringLiteral("nothing came from %1 to %2 ms, and no stall was due").arg(a).arg(b)));
    }
}

}  // namespace

class TestJitterProxy : public QObject {
    Q_OBJECT
private slots:
    void planIsSeededAndBounded();
    void followsItsSchedule();
    void rateCapHolds();
    void roundTripHolds();
    void connectionEnds_data();
    void connectionEnds();
};

void TestJitterProxy::planIsSeededAndBounded()
{
    Schedule s;
    s.seed = 7;
    const QList<JitterProxy::Stall> plan = JitterProxy::plan(s, 120000);
    QCOMPARE(JitterProxy::plan(s, 120000), plan);
    Schedule other = s;
    other.seed = 8;
    QVERIFY(JitterProxy::plan(other, 120000) != plan);
    // 600 ms at most about every 3 s: about 36 stalls in two minutes.
    QVERIFY2(plan.size() >= 25 && plan.size() <= 50, qPrintable(QString::number(plan.size())));
    qint64 previousEnd = 0;
    int longest = 0;
    for (const JitterProxy::Stall& st : plan) {
        QVERIFY(st.lengthMs >= 1 && st.lengthMs <= 600);
        QVERIFY(st.startMs - previousEnd >= 1500 && st.startMs - previousEnd <= 4500);
        previousEnd = st.startMs + st.lengthMs;
        longest = std::max(longest, st.lengthMs);
    }
    QVERIFY(longest > 400);  // the lengths spread over the range
    Schedule even = s;
    even.maxStallMs = 0;
    QVERIFY(JitterProxy::plan(even, 120000).isEmpty());
}

void TestJitterProxy::followsItsSchedule()
{
    Upstream upstream(Upstream::Paced);
    Schedule s;
    s.seed = 3;
    s.maxStallMs = 400;
    s.meanGapMs = 700;
    constexpr qint64 kRunMs = 4000;
    const QList<JitterProxy::Stall> plan = JitterProxy::plan(s, kRunMs);
    QVERIFY(std::count_if(plan.begin(), plan.end(), [](auto st) { return st.lengthMs >= 150; }) >= 2);

    JitterProxy proxy(upstream.port(), s);
    QVERIFY(proxy.start());
    QVERIFY(proxy.port() != 0);
    // Two clients 300 ms apart: each meets the schedule from its own start.
    Client first(proxy.port());
    QTest::qWait(300);
    Client second(proxy.port());
    QTest::qWait(int(kRunMs - 300));
    const qint64 firstRan = first.since.elapsed(), secondRan = second.since.elapsed();
    const int stalls = proxy.stalls();
    QVERIFY(!first.closed() && !second.closed());
    QCOMPARE(proxy.connections(), 2);

    checkFollows(first, plan, firstRan);
    if (QTest::currentTestFailed()) return;
    checkFollows(second, plan, secondRan);
    if (QTest::currentTestFailed()) return;
    // Both were fed: 100 bytes every 10 ms, less what the last stall may hold.
    QVERIFY2(first.total > 100 * (firstRan - 500) / 10, qPrintable(QString::number(first.total)));
    const auto begun = [&](qint64 ran) {
        return std::count_if(plan.begin(), plan.end(), [&](auto st) { return st.startMs < ran; });
    };
    const qint64 expected = begun(firstRan) + begun(secondRan);
    QVERIFY2(std::abs(stalls - expected) <= 2,
             qPrintable(QStringLiteral("%1 stalls, %2 due").arg(stalls).arg(expected)));
}

void TestJitterProxy::rateCapHolds()
{
    Upstream upstream(Upstream::Bulk, 4 * 1024 * 1024);
    Schedule s;
    s.maxStallMs = 0;
    s.rateBytesPerSec = 300000;
    JitterProxy proxy(upstream.port(), s);
    QVERIFY(proxy.start());
    Client client(proxy.port());
    client.socket.write("GET / HTTP/1.0\r\n\r\n");
    QTRY_VERIFY(client.total > 0);
    const qint64 start = client.total;
    QElapsedTimer t;
    t.start();
    QTest::qWait(1500);
    const double rate = double(client.total - start) * 1000 / double(t.elapsed());
    QVERIFY2(rate > 150000 && rate < 400000, qPrintable(QStringLiteral("%1 bytes/s").arg(rate, 0, 'f', 0)));
    QVERIFY(!client.closed());

    // A second connection beside it shares the same cap, about evenly, as
    // on one link: together no faster than the cap.
    Client second(proxy.port());
    second.socket.write("GET / HTTP/1.0\r\n\r\n");
    QTRY_VERIFY(second.total > 0);
    const qint64 firstFrom = client.total, secondFrom = second.total;
    t.restart();
    QTest::qWait(1500);
    const double first = double(client.total - firstFrom) * 1000 / double(t.elapsed());
    const double other = double(second.total - secondFrom) * 1000 / double(t.elapsed());
    QVERIFY2(first + other > 150000 && first + other < 400000 && first > 50000 && other > 50000,
             qPrintable(QStringLiteral("%1 and %2 bytes/s").arg(first, 0, 'f', 0).arg(other, 0, 'f', 0)));
}

// A new connection answers after two round trips (the handshake, then the
// request and its answer), a kept one after one.
void TestJitterProxy::roundTripHolds()
{
    constexpr qint64 kRtt = 150;
    constexpr qint64 kSlack = 10;
    Upstream upstream(Upstream::Echo);
    Schedule s;
    s.maxStallMs = 0;
    s.rttMs = int(kRtt);
    JitterProxy proxy(upstream.port(), s);
    QVERIFY(proxy.start());
    Client client(proxy.port());
    client.socket.write("first");
    QTRY_COMPARE(client.total, 5);
    const qint64 first = client.arrivals.front();
    QVERIFY2(first >= 2 * kRtt - kSlack && first < 3 * kRtt, qPrintable(QString::number(first)));
    QElapsedTimer again;
    again.start();
    client.socket.write("again");
    QTRY_COMPARE(client.total, 10);
    const qint64 second = client.arrivals.back() - client.since.elapsed() + again.elapsed();
    QVERIFY2(second >= kRtt - kSlack && second < 2 * kRtt - kSlack, qPrintable(QString::number(second)));
}

void TestJitterProxy::connectionEnds_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("dropConnections") << "drop";
    QTest::newRow("older than its lifetime") << "lifetime";
    QTest::newRow("holding more than its cap") << "held";
    QTest::newRow("the upstream done") << "upstream";
}

void TestJitterProxy::connectionEnds()
{
    QFETCH(QString, how);
    Schedule s;
    s.maxStallMs = 0;
    std::unique_ptr<Upstream> upstream;
    if (how == QLatin1String("held")) {
        // A path far slower than the server: the surplus piles up in the proxy.
        s.rateBytesPerSec = 10000;
        s.maxHeldBytes = 256 * 1024;
        upstream = std::make_unique<Upstream>(Upstream::Bulk, 4 * 1024 * 1024);
    } else if (how == QLatin1String("upstream")) {
        upstream = std::make_unique<Upstream>(Upstream::Bulk, 100000, /*closeAfterBulk=*/true);
    } else {
        if (how == QLatin1String("lifetime")) s.lifetimeMs = 600;
        upstream = std::make_unique<Upstream>(Upstream::Paced);
    }
    JitterProxy proxy(upstream->port(), s);
    QVERIFY(proxy.start());
    Client client(proxy.port());
    client.socket.write("GET / HTTP/1.0\r\n\r\n");
    QTRY_COMPARE(upstream->received, QByteArray("GET / HTTP/1.0\r\n\r\n"));

    if (how == QLatin1String("drop")) {
        QTest::qWait(300);
        QVERIFY(!client.closed());
        QVERIFY(client.total > 0);
        proxy.dropConnections();
    }
    QTRY_VERIFY_WITH_TIMEOUT(client.closed(), 5000);
    QCOMPARE(proxy.openConnections(), 0);
    if (how != QLatin1String("upstream")) QTRY_COMPARE(upstream->disconnections, 1);

    if (how == QLatin1String("lifetime")) {
        QVERIFY2(client.closedAtMs >= 550, qPrintable(QString::number(client.closedAtMs)));
    } else if (how == QLatin1String("held")) {
        QCOMPARE(proxy.overflows(), 1);
    } else if (how == QLatin1String("upstream")) {
        QCOMPARE(client.total, 100000);  // all of it, then the close
    } else {
        // Still listening after a drop.
        Client again(proxy.port());
        QTRY_VERIFY(again.total > 0);
        QCOMPARE(proxy.connections(), 2);
    }
    if (how != QLatin1String("held")) QCOMPARE(proxy.overflows(), 0);
}

QTEST_GUILESS_MAIN(TestJitterProxy)
#include "test_jitterproxy.moc"
