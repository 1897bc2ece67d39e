// HttpFetch against loopback servers that answer well and badly: how each
// fetch ends and how fast, that a flooding server holds up no other fetch,
// that cancelling one returns at once and lets its thread go, and that a
// reader who stops reading stops the transfer.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <climits>
#include <functional>
#include <memory>

#include "player/source/httpfetch.h"
#include "streamserver.h"
#include "support/eventloopwatch.h"
#include "support/scriptedserver.h"

using vireon::HttpFetch;
using vireon::streamserver::StreamServer;
using Cause = HttpFetch::Cause;

// Drives HttpFetch through a table of answers, then through a live stream, floods, cancellation
// and a paused reader, all but one lookup on loopback. initTestCase sets up the servers once and
// the test functions share them, while each function makes its own HttpFetch, so no fetch state
// carries over. The two stream servers run on their own threads and are reached through blocking
// calls; the scripted ones live on the test's thread and so answer only while a test runs its
// event loop. The two declarations here let limits and causes be columns of the test table.
Q_DECLARE_METATYPE(HttpFetch::Limits)
Q_DECLARE_METATYPE(HttpFetch::Cause)

namespace {

// A stream server on a thread of its own, so that a flooding one competes
// with the fetches for the processor as a remote server would not, but never
// for the test's own event loop.
class ServerThread {
public:
    // The thread has to run before on() is used, because a blocking queued call waits for an event
    // loop to take it. listen() goes through on() so that the listening socket belongs to the
    // thread that will serve it.
    ServerThread()
    {
        m_thread.start();
        m_server = new StreamServer;
        m_server->moveToThread(&m_thread);
        on([this](StreamServer& s) { m_listening = s.listen(); });
    }
    ~ServerThread()
    {
        // The server is deleted on the thread it lives on, and before quit(): once the event loop
        // has ended, nobody would take this blocking call and the destructor would hang.
        QMetaObject::invokeMethod(
            m_server, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    // Read without a lock: m_listening is written once, inside the constructor's blocking call,
    // which has ended before anyone can ask.
    bool listening() const { return m_listening; }
    // Runs `f` on the server's thread and waits for it.
    void on(const std::function<void(StreamServer&)>& f)
    {
        // Capturing by reference works because the caller stays blocked until `f` has returned.
        // Never call this, or url(), from inside an `f`: a blocking call from the server's thread
        // to itself deadlocks.
        QMetaObject::invokeMethod(
            m_server, [&] { f(*m_server); }, Qt::BlockingQueuedConnection);
    }
    QString url(const QString& path)
    {
        QString u;
        on([&](StreamServer& s) { u = s.url(path); });
        return u;
    }

private:
    QThread m_thread;
    // A raw pointer, as the object must be deleted on m_thread and not wherever this class happens
    // to be destroyed.
    StreamServer* m_server = nullptr;
    bool m_listening = false;
};

// Answers each request for a path with fixed bytes, then hangs up or keeps
// the connection open: answers the stream server has no behaviour for. With
// a QSslServer it speaks TLS.
class ScriptedServer : public QObject {
public:
    // Takes ownership of `server`, which must not be listening yet; listen() comes later, and
    // url() has a real port only after that.
    explicit ScriptedServer(QTcpServer* server) : m_server(server)
    {
        server->setParent(this);
        // Both signals are needed. A QSslServer queues a connection only after its handshake,
        // later than newConnection, so pendingConnectionAvailable is what finds it. When both fire
        // for one connection, the second call finds the queue empty and does nothing.
        connect(server, &QTcpServer::newConnection, this, &ScriptedServer::accept);
        connect(server, &QTcpServer::pendingConnectionAvailable, this, &ScriptedServer::accept);
    }
    bool listen() { return m_server->listen(QHostAddress::LocalHost); }
    // `scheme` changes only the address, not what the server speaks: the caller has to pass
    // "https" for a TLS server.
    QString url(const QString& path, const QString& scheme = QStringLiteral("http")) const
    {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(m_server->serverPort()).arg(path);
    }
    // Adding the same path again replaces its earlier answer. The bytes go out exactly as given,
    // so they must include the status line and header.
    void add(const QByteArray& path, const QByteArray& answer, bool hangUp)
    {
        m_answers.insert(path, {answer, hangUp});
    }

private:
    void accept()
    {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // A request may arrive in several pieces, so they are gathered per socket until
                // the blank line that ends the header.
                QByteArray& request = m_requests[socket];
                request += socket->readAll();
                if (!request.contains("\r\n\r\n")) return;
                // From "GET /body HTTP/1.1" the second word, "/body", is taken. A line without a
                // second word gives an empty path, which gets the 404 below. The path is a copy,
                // so it outlives the entry that `request` refers to and that the next line
                // removes.
                const QByteArray path = request.left(request.indexOf('\r')).split(' ').value(1);
                m_requests.remove(socket);
                const auto [answer, hangUp] = m_answers.value(path, {"HTTP/1.0 404 Not Found\r\n\r\n", true});
                socket->write(answer);
                // disconnectFromHost() closes only after the written bytes have gone out, so even
                // an answer that is meant to be cut short arrives as far as it was scripted.
                if (hangUp) socket->disconnectFromHost();
            });
        }
    }

    QTcpServer* m_server;
    QHash<QByteArray, std::pair<QByteArray, bool>> m_answers;
    QHash<QTcpSocket*, QByteArray> m_requests;
};

// Asks the kernel, so it counts threads that Qt knows nothing about, such as those a library
// starts. "Threads:\t12" gives 12; without a readable /proc the result is -1, which the caller
// must check.
int threadCount()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("Threads:")) return line.mid(8).trimmed().toInt();
    return -1;
}

// The thread count once threads let go of earlier have ended: unchanged
// for a while.
int settledThreadCount()
{
    int last = threadCount();
    // Two equal counts 100 ms apart end the wait. If the count keeps changing, it gives up after
    // 40 rounds, about 4 s, and returns the last count seen.
    for (int i = 0; i < 40; ++i) {
        QTest::qWait(100);
        const int now = threadCount();
        if (now == last) return now;
        last = now;
    }
    return last;
}

QByteArray pattern(qsizetype size)
{
    QByteArray b(size, Qt::Uninitialized);
    // The i / 251 term shifts the letters by one every 251 bytes, so the pattern repeats after
    // 3263 bytes (13 * 251) and not after 26. Byte 251 is 'q' (1758 % 26 = 16), where it would
    // otherwise be 'p'. A lost or swapped piece therefore rarely goes unnoticed in a comparison.
    for (qsizetype i = 0; i < size; ++i) b[i] = char('a' + (i * 7 + i / 251) % 26);
    return b;
}

// Starts from HttpFetch's own defaults, so a test names only the limits it depends on. An empty
// `change` leaves them all as they are.
HttpFetch::Limits limits(const std::function<void(HttpFetch::Limits&)>& change = {})
{
    HttpFetch::Limits l;
    if (change) change(l);
    return l;
}

}  // namespace

class TestHttpFetch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void endsAsTheServerAnswers_data();
    void endsAsTheServerAnswers();
    void liveStreamReadsUntilCancelled();
    void floodHoldsUpNoOther_data();
    void floodHoldsUpNoOther();
    void cancelDuringFloodReturnsAtOnce_data();
    void cancelDuringFloodReturnsAtOnce();
    void readerThatStopsPausesTheTransfer();
    void completedOnlyWhenTheServerSaysSo_data();
    void completedOnlyWhenTheServerSaysSo();
    void reusesKeptConnections_data();
    void reusesKeptConnections();

private:
    // Holds the certificate and key. It has to last as long as the tests, since fetches are given
    // the certificate by its file path.
    QTemporaryDir m_dir;
    std::unique_ptr<ServerThread> m_good;
    // Kept apart from m_good so that a flood does not occupy the thread that answers the good
    // fetch: a delay measured there then comes from the fetching side.
    std::unique_ptr<ServerThread> m_bad;
    ScriptedServer* m_scripted = nullptr;
    ScriptedServer* m_tls = nullptr;  // null when no certificate could be made
    QString m_caFile;
    quint16 m_closedPort = 0;
    // Both served as /body and compared with what arrives, so the two cannot drift apart.
    QByteArray m_body = pattern(100 * 1024);
};

void TestHttpFetch::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_good = std::make_unique<ServerThread>();
    m_bad = std::make_unique<ServerThread>();
    QVERIFY(m_good->listening());
    QVERIFY(m_bad->listening());
    const QString good = m_good->url({});
    const QByteArray body = m_body;
    m_good->on([&](StreamServer& s) {
        s.addBody("/body", body, "application/octet-stream");
        s.addBody("/large", pattern(300 * 1024), "application/octet-stream");
        s.addLiveStream("/live.ts", pattern(188 * 1000), "video/mp2t", 500 * 1000);
        s.addLiveStream("/fast", pattern(1024 * 1024), "application/octet-stream", 20 * 1024 * 1024, 0, 200);
        s.addFault("/missing", StreamServer::Fault::NotFound);
        // A chain: /chain1 takes six redirects to /body, /chain2 five.
        for (int i = 1; i <= 6; ++i)
            s.addRedirect(QStringLiteral("/chain%1").arg(i),
                          i < 6 ? QStringLiteral("/chain%1").arg(i + 1).toUtf8() : QByteArray("/body"));
        s.addRedirect("/loop", "/loop");
        s.addRedirect("/to-file", "file:///etc/passwd");
        s.addRedirect("/to-fd", "fd://3");
        s.addRedirect("/via-to-file", QString(good + "/to-file").toUtf8());
        s.addRedirect("/to-no-host", "http:///body");
    });
    m_bad->on([](StreamServer& s) {
        s.addFault("/silent", StreamServer::Fault::Silent);
        s.addFault("/garbage", StreamServer::Fault::Garbage);
        s.addFault("/close", StreamServer::Fault::Close);
        s.addFault("/header-flood", StreamServer::Fault::HeaderFlood);
        s.addFault("/continue-flood", StreamServer::Fault::ContinueFlood);
        s.addFault("/header-drip", StreamServer::Fault::HeaderDrip);
        s.addFault("/body-drip", StreamServer::Fault::BodyDrip);
        s.addLiveStream("/fast", pattern(1024 * 1024), "application/octet-stream", 20 * 1024 * 1024, 0, 200);
    });

    m_scripted = new ScriptedServer(new QTcpServer);
    m_scripted->setParent(this);
    QVERIFY(m_scripted->listen());
    m_scripted->add("/long-line", "HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(200 * 1024, 'a'), false);
    m_scripted->add("/head-then-nothing", "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n", false);
    // How an answer's end is told: by its length, by its last chunk, or
    // only by the connection closing.
    m_scripted->add("/length-whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false);
    m_scripted->add("/close-delimited", "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\nhello", true);
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n";
    m_scripted->add("/chunked-whole", chunked + "0\r\n\r\n", false);
    m_scripted->add("/chunked-whole-closed", chunked + "0\r\n\r\n", true);
    m_scripted->add("/chunked-cut", chunked, true);
    m_scripted->add("/cut-short", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", true);
    m_scripted->add("/switching", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: foo\r\n\r\nnot http at all", false);

    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    m_closedPort = closed.serverPort();
    closed.close();

    // A TLS server with a certificate made for this run.
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty() || !QSslSocket::supportsSsl()) return;
    const QString cert = m_dir.filePath(QStringLiteral("cert.pem"));
    const QString key = m_dir.filePath(QStringLiteral("key.pem"));
    QProcess make;
    make.start(openssl,
               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!make.waitForFinished(30000) || make.exitCode() != 0) return;
    QFile certFile(cert);
    QFile keyFile(key);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) return;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(certFile.readAll()));
    config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    auto* tls = new QSslServer;
    tls->setSslConfiguration(config);
    m_tls = new ScriptedServer(tls);
    m_tls->setParent(this);
    QVERIFY(m_tls->listen());
    m_tls->add("/body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true);
    m_tls->add("/to-http",
               "HTTP/1.1 302 Found\r\nLocation: " + (good + "/body").toUtf8() + "\r\nContent-Length: 0\r\n\r\n", true);
    m_caFile = cert;
}

void TestHttpFetch::cleanupTestCase()
{
    // Each reset waits for the server to be deleted and its thread to end, so no server thread is
    // left running when the test object goes.
    m_good.reset();
    m_bad.reset();
}

void TestHttpFetch::endsAsTheServerAnswers_data()
{
    // Every row below streams its values in this order and with these types; a new column has to
    // be added to all of them.
    QTest::addColumn<QString>("url");
    QTest::addColumn<HttpFetch::Limits>("limits");
    QTest::addColumn<bool>("extraCa");
    QTest::addColumn<Cause>("cause");
    QTest::addColumn<QString>("words");  // in errorString()
    QTest::addColumn<int>("withinMs");
    QTest::addColumn<bool>("bodyBegan");  // headReceived() came before the end
    QTest::addColumn<QString>("target");  // the final path, or the refused redirect's scheme

    const HttpFetch::Limits plain;
    // Two seconds keeps these rows short, and the expected words "after 2 s" depend on it. Their
    // bound of 3000 ms leaves one second to spare.
    const auto briefHead = limits([](auto& l) { l.headTimeoutMs = 2000; });
    // A one-second window lets the slow and stalled rows end well within their 2500 ms; "nothing
    // arrived for 1 s" follows from it.
    const auto slowCheck = limits([](auto& l) {
        l.lowSpeedBytes = 100;
        l.lowSpeedMs = 1000;
    });
    const auto cap = limits([](auto& l) { l.maxBytes = 256 * 1024; });
    const QString good = m_good->url({});
    const QString bad = m_bad->url({});
    const QString refused = QStringLiteral("http://127.0.0.1:%1/").arg(m_closedPort);
    const QString badHost = QUrl(bad).authority();

    // clang-format off
    QTest::newRow("whole body") << good + "/body" << plain << false << Cause::None << "" << 1000 << true << "/body";
    QTest::newRow("404") << good + "/missing" << plain << false << Cause::HttpStatus
                         << "the server answered 404 Not Found" << 1000 << false << "";
    QTest::newRow("refused") << refused << plain << false << Cause::Refused
                             << "connection refused by 127.0.0.1:" + QString::number(m_closedPort) << 1000 << false << "";
    // The top-level name "invalid" is reserved and never resolves. The bound is wider here because
    // the lookup may have to ask a name server.
    QTest::newRow("unknown host") << "http://nowhere.vireon.invalid/" << plain << false << Cause::HostNotFound
                                  << "host not found: nowhere.vireon.invalid" << 3000 << false << "";
    QTest::newRow("silent") << bad + "/silent" << briefHead << false << Cause::NoAnswer
                            << "no answer from 127.0.0.1 after 2 s" << 3000 << false << "";
    QTest::newRow("closed") << bad + "/close" << plain << false << Cause::ClosedWithoutAnswer
                            << badHost + " closed the connection without a valid answer" << 1000 << false << "";
    QTest::newRow("not HTTP") << bad + "/garbage" << plain << false << Cause::NotHttp
                              << badHost + " did not answer in HTTP" << 1000 << false << "";
    QTest::newRow("unasked 101") << m_scripted->url("/switching") << plain << false << Cause::NotHttp
                                 << "did not answer in HTTP" << 1000 << false << "";
    QTest::newRow("header lines without end") << bad + "/header-flood" << plain << false << Cause::HeaderLinesTooMany
                                              << badHost + " sent more than 100 header lines" << 1000 << false << "";
    // The same endless header as in the row above, but with room for a million lines, so that the
    // limit on bytes is reached first.
    QTest::newRow("header bytes without end")
        << bad + "/header-flood" << limits([](auto& l) { l.maxHeaderLines = 1000000; }) << false
        << Cause::HeaderTooLarge << "header larger than 64 KiB" << 1000 << false << "";
    QTest::newRow("one header line without end") << m_scripted->url("/long-line") << plain << false
                                                  << Cause::HeaderTooLarge << "header larger than" << 1000 << false << "";
    QTest::newRow("100 Continue without end") << bad + "/continue-flood" << plain << false << Cause::InterimTooMany
                                              << "more than 5 interim answers (100 Continue" << 1000 << false << "";
    // Bytes keep arriving here, so a timeout that started afresh with each of them would never end
    // the fetch; the limit has to span the whole header.
    QTest::newRow("header lines at a drip") << bad + "/header-drip" << briefHead << false << Cause::HeadIncomplete
                                            << badHost + " kept sending, but its answer's header was not complete after 2 s"
                                            << 3000 << false << "";
    // This row and the next pin the limit from both sides: five redirects are followed, a sixth
    // ends the fetch.
    QTest::newRow("five redirects") << good + "/chain2" << plain << false << Cause::None << "" << 1000 << true << "/body";
    QTest::newRow("six redirects") << good + "/chain1" << plain << false << Cause::RedirectsTooMany
                                   << "redirected the player more than 5 times" << 1000 << false << "";
    QTest::newRow("redirect loop") << good + "/loop" << plain << false << Cause::RedirectsTooMany
                                   << "more than 5 times" << 1000 << false << "";
    QTest::newRow("redirect to file:") << good + "/to-file" << plain << false << Cause::RedirectLocal
                                       << "127.0.0.1 tried to send the player to a local resource" << 1000 << false << "file";
    QTest::newRow("redirect to fd:") << good + "/to-fd" << plain << false << Cause::RedirectLocal
                                     << "local resource" << 1000 << false << "fd";
    QTest::newRow("redirect, then to file:") << good + "/via-to-file" << plain << false << Cause::RedirectLocal
                                             << "local resource" << 1000 << false << "file";
    QTest::newRow("redirect without a host") << good + "/to-no-host" << plain << false << Cause::BadRedirect
                                             << "an address that is not valid" << 1000 << false << "";
    // Refused before headReceived(), unlike the endless body in the next row, whose size shows
    // only as the bytes come in.
    QTest::newRow("length over the cap") << good + "/large" << cap << false << Cause::TooLarge
                                         << "the answer from 127.0.0.1 is larger than 256 KiB" << 1000 << false << "";
    QTest::newRow("endless body over the cap") << good + "/fast" << cap << false << Cause::TooLarge
                                               << "larger than 256 KiB" << 2000 << true << "";
    // A trickle ends as TooSlow, while the complete silence in the next row ends as Stalled: the
    // two causes are kept apart.
    QTest::newRow("slow drip") << bad + "/body-drip" << slowCheck << false << Cause::TooSlow
                               << "127.0.0.1 sent only" << 2500 << true << "";
    QTest::newRow("head, then nothing") << m_scripted->url("/head-then-nothing") << slowCheck << false << Cause::Stalled
                                        << "nothing arrived for 1 s" << 2500 << true << "";
    QTest::newRow("cut short") << m_scripted->url("/cut-short") << plain << false << Cause::BrokeOff
                               << "broke off" << 1000 << true << "";
    // clang-format on
    if (!m_tls) {
        qWarning("no TLS server (openssl or Qt's TLS missing): the https rows are left out");
        return;
    }
    // The same address as in the next row, where only the added CA is missing, so the difference
    // in outcome comes from trust alone.
    QTest::newRow("https with the added CA")
        << m_tls->url("/body", "https") << plain << true << Cause::None << "" << 2000 << true << "/body";
    QTest::newRow("https, certificate not trusted")
        << m_tls->url("/body", "https") << plain << false << Cause::TlsFailed
        << "certificate not trusted for host 127.0.0.1" << 2000 << false << "";
    // A handshake that fails before any certificate is seen is not one.
    QTest::newRow("https to a server without TLS")
        << QString(good + "/body").replace(QLatin1String("http:"), QLatin1String("https:")) << plain << true
        << Cause::TlsFailed << "no secure connection to 127.0.0.1:" << 2000 << false << "";
    QTest::newRow("https redirect to http")
        << m_tls->url("/to-http", "https") << plain << true << Cause::RedirectInsecure
        << "from a secure (https) address to an insecure one" << 2000 << false << "http";
}

void TestHttpFetch::endsAsTheServerAnswers()
{
    QFETCH(QString, url);
    QFETCH(HttpFetch::Limits, limits);
    QFETCH(bool, extraCa);
    QFETCH(Cause, cause);
    QFETCH(QString, words);
    QFETCH(int, withinMs);
    QFETCH(bool, bodyBegan);
    QFETCH(QString, target);

    HttpFetch fetch;
    fetch.setLimits(limits);
    if (extraCa) fetch.setExtraCaFile(m_caFile);
    QSignalSpy heads(&fetch, &HttpFetch::headReceived);
    QSignalSpy ends(&fetch, &HttpFetch::finished);
    QByteArray body;
    connect(&fetch, &HttpFetch::readyRead, &fetch, [&] { body += fetch.readAll(); });
    // Bytes may still be unread when the fetch ends, with no further readyRead() to announce them,
    // so the rest is collected here.
    connect(&fetch, &HttpFetch::finished, &fetch, [&] { body += fetch.readAll(); });
    QElapsedTimer clock;
    clock.start();
    fetch.start(QUrl(url));
    // Waits 5 s beyond the row's bound, so that a late end is reported with its time below and not
    // as a bare timeout. The spy notices only signals that come during the wait, so even an
    // immediate failure must be reported from the event loop and not from within start().
    QVERIFY(ends.wait(withinMs + 5000));
    const qint64 took = clock.elapsed();

    qDebug() << took << "ms:" << fetch.errorString();
    QCOMPARE(fetch.cause(), cause);
    // Rows that expect success give empty words, which every string contains.
    QVERIFY2(fetch.errorString().contains(words), qPrintable(fetch.errorString()));
    QVERIFY2(took <= withinMs, qPrintable(QStringLiteral("ended after %1 ms").arg(took)));
    QCOMPARE(heads.size(), bodyBegan ? 1 : 0);
    // Lets the event loop run a little longer, so that a second finished() would be seen.
    QTest::qWait(50);
    QCOMPARE(ends.size(), 1);
    if (cause == Cause::None) {
        QCOMPARE(fetch.head().status, 200);
        QCOMPARE(fetch.head().url.path(), target);
        QCOMPARE(body, fetch.head().url.scheme() == QLatin1String("https") ? QByteArray("hello") : m_body);
        // The count covers the final answer's body alone: neither header bytes nor the answers of
        // earlier redirects are in it.
        QCOMPARE(fetch.bytesReceived(), body.size());
    } else if (cause == Cause::RedirectLocal || cause == Cause::RedirectInsecure) {
        QCOMPARE(fetch.redirectTarget().scheme(), target);
    } else if (cause == Cause::TooLarge) {
        // The cap is strict: not even the piece that crosses it may be counted as received.
        QVERIFY(fetch.bytesReceived() <= limits.maxBytes);
    }
}

// A live stream without an end is read as it comes, for as long as the
// reader wants, and cancelling it ends it without a word.
void TestHttpFetch::liveStreamReadsUntilCancelled()
{
    auto fetch = std::make_unique<HttpFetch>();
    QSignalSpy heads(fetch.get(), &HttpFetch::headReceived);
    QSignalSpy ends(fetch.get(), &HttpFetch::finished);
    qint64 read = 0;
    connect(fetch.get(), &HttpFetch::readyRead, fetch.get(), [&] { read += fetch->readAll().size(); });
    fetch->start(QUrl(m_good->url("/live.ts")));
    QVERIFY(heads.wait(2000));
    QCOMPARE(fetch->head().status, 200);
    QCOMPARE(fetch->head().header("content-type"), QByteArray("video/mp2t"));
    // -1 stands for a length the server did not give.
    QCOMPARE(fetch->head().contentLength(), -1);
    QTest::qWait(1500);
    // The server sends a second's worth at once, then 500 kB/s.
    QVERIFY2(read > 800 * 1000, qPrintable(QString::number(read)));
    // Half a second at 500 kB/s should bring about 250 kB; the check asks for 100 kB, to allow for
    // a busy machine.
    const qint64 before = read;
    QTest::qWait(500);
    QVERIFY2(read > before + 100 * 1000, qPrintable(QStringLiteral("%1 then %2").arg(before).arg(read)));
    QVERIFY(!fetch->isFinished());

    fetch->cancel();
    QCOMPARE(fetch->cause(), Cause::Cancelled);
    // In the 300 ms that follow, the server would send about 150 kB more, so an unchanged count
    // shows that delivery has stopped. finished() stays silent after a cancel, and the caller
    // learns of it from cause().
    const qint64 atCancel = read;
    QTest::qWait(300);
    QCOMPARE(read, atCancel);
    QCOMPARE(ends.size(), 0);
}

void TestHttpFetch::floodHoldsUpNoOther_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("stillFlooding");  // when the good fetch ends

    // libcurl caps a request's heads itself, so no flood of the head can go
    // on at full speed; a body can, to a reader that keeps up.
    QTest::newRow("header lines without end") << "/header-flood" << false;
    QTest::newRow("100 Continue without end") << "/continue-flood" << false;
    QTest::newRow("header lines at a drip") << "/header-drip" << true;
    QTest::newRow("body as fast as loopback carries") << "/fast" << true;
}

// A fetch from a server that floods it delays no fetch from another server
// started a second later.
void TestHttpFetch::floodHoldsUpNoOther()
{
    QFETCH(QString, path);
    QFETCH(bool, stillFlooding);

    HttpFetch flooded;
    qint64 drained = 0;
    // The flood has to be read as it comes: left unread, it would fill the buffer and pause, and
    // there would be no load to test against.
    connect(&flooded, &HttpFetch::readyRead, &flooded, [&] { drained += flooded.readAll().size(); });
    flooded.start(QUrl(m_bad->url(path)));
    QTest::qWait(1000);

    HttpFetch good;
    QSignalSpy ends(&good, &HttpFetch::finished);
    QElapsedTimer clock;
    clock.start();
    good.start(QUrl(m_good->url("/body")));
    QVERIFY(ends.wait(5000));
    const qint64 took = clock.elapsed();
    QCOMPARE(good.cause(), Cause::None);
    // Nothing reads this body before the end, so its 100 KiB must fit into the default buffer.
    QCOMPARE(good.readAll(), m_body);
    QVERIFY2(took < 1000, qPrintable(QStringLiteral("the good fetch took %1 ms").arg(took)));
    // The flood was still going on meanwhile, or had been stopped by a limit.
    QVERIFY2(flooded.isFinished() != stillFlooding, qPrintable(flooded.errorString()));
    // A flood that did end must have been cut off with a cause, not taken for a complete answer.
    if (flooded.isFinished()) QVERIFY(flooded.cause() != Cause::None);
    qDebug() << path << "good fetch" << took << "ms; flood drained" << drained << "bytes";
}

void TestHttpFetch::cancelDuringFloodReturnsAtOnce_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("header lines at a drip") << "/header-drip";
    QTest::newRow("body as fast as loopback carries") << "/fast";
}

// Cancelling a fetch in the middle of a flood costs the GUI thread nothing,
// and its thread goes away soon after.
void TestHttpFetch::cancelDuringFloodReturnsAtOnce()
{
    QFETCH(QString, path);
    // Threads from earlier tests may still be ending; counting too soon would give a baseline that
    // is too high for the comparisons below.
    const int before = settledThreadCount();
    QVERIFY(before > 0);
    vireon::test::EventLoopWatch watch(2);

    auto fetch = std::make_unique<HttpFetch>();
    QSignalSpy ends(fetch.get(), &HttpFetch::finished);
    qint64 drained = 0;
    connect(fetch.get(), &HttpFetch::readyRead, fetch.get(), [&] { drained += fetch->readAll().size(); });
    fetch->start(QUrl(m_bad->url(path)));
    QTest::qWait(500);
    QVERIFY2(!fetch->isFinished(), qPrintable(fetch->errorString()));
    // A running fetch accounts for exactly one extra thread.
    QCOMPARE(threadCount(), before + 1);

    watch.start();
    QTest::qWait(100);
    QElapsedTimer clock;
    clock.start();
    fetch->cancel();
    // Destroyed straight after the cancel and within the timed span: the destructor may not wait
    // for the thread either.
    fetch.reset();
    const qint64 cancelMs = clock.elapsed();
    QTest::qWait(300);
    watch.stop();
    QVERIFY2(cancelMs < 10, qPrintable(QStringLiteral("cancelling took %1 ms").arg(cancelMs)));
    QVERIFY2(watch.longestGapMs() < 50,
             qPrintable(QStringLiteral("the event loop stood %1 ms").arg(watch.longestGapMs())));
    // The thread ends on its own some time after the fetch object is gone, so the count is polled
    // for up to 2 s and not compared at once.
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), before, 2000);
    QCOMPARE(ends.size(), 0);
    qDebug() << path << "cancel" << cancelMs << "ms, longest gap" << watch.longestGapMsExact() << "ms, drained"
             << drained;
}

// A reader that stops reading pauses the transfer: the unread bytes stay
// within the buffer and nothing more is taken from the connection until it
// reads again, then the transfer goes on.
void TestHttpFetch::readerThatStopsPausesTheTransfer()
{
    constexpr qint64 kBuffer = 256 * 1024;
    constexpr qint64 kPiece = 16 * 1024;  // the most libcurl hands over at once
    HttpFetch fetch;
    fetch.setLimits(limits([&](auto& l) {
        l.bufferBytes = kBuffer;
        // Shorter than the 1500 ms pause below, so a pause mistaken for a slow server would end
        // the fetch during the test.
        l.lowSpeedMs = 1000;
    }));
    QSignalSpy heads(&fetch, &HttpFetch::headReceived);
    fetch.start(QUrl(m_good->url("/fast")));  // 20 MiB/s
    QVERIFY(heads.wait(2000));
    // No reader is connected yet, so the bytes pile up until the buffer is full.
    QTRY_VERIFY_WITH_TIMEOUT(fetch.bytesAvailable() >= kBuffer, 2000);
    QTest::qWait(500);
    const qint64 held = fetch.bytesReceived();
    // A piece may be accepted while the buffer is just short of full: 262143 bytes held plus 16384
    // make 278527, one less than this bound.
    QVERIFY2(fetch.bytesAvailable() < kBuffer + kPiece, qPrintable(QString::number(fetch.bytesAvailable())));
    // Paused for longer than the low-speed window: not a stalled server.
    QTest::qWait(1500);
    QCOMPARE(fetch.bytesReceived(), held);
    QVERIFY(!fetch.isFinished());

    // Reading on resumes it; a reader that keeps up gets megabytes.
    qint64 read = 0;
    connect(&fetch, &HttpFetch::readyRead, &fetch, [&] { read += fetch.readAll().size(); });
    // While paused nothing arrives, so no readyRead() would come to start the reader just
    // connected; this first read makes the room that lets the transfer resume.
    read += fetch.readAll().size();
    QTRY_VERIFY_WITH_TIMEOUT(read > 4 * 1024 * 1024, 3000);
    // `read` includes the bytes held during the pause, so the bound gives back a buffer's worth.
    // It shows that new data came in and not just the old being handed out.
    QVERIFY(fetch.bytesReceived() > held + 4 * 1024 * 1024 - kBuffer);
    QCOMPARE(fetch.cause(), Cause::None);
}

// Only an end the server says (the length it announced, or the last chunk
// of a chunked answer) is final: a live stream that ends any other way is
// asked for again.
void TestHttpFetch::completedOnlyWhenTheServerSaysSo_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<Cause>("cause");
    QTest::addColumn<bool>("completed");
    QTest::newRow("its length, connection kept") << "/length-whole" << Cause::None << true;
    QTest::newRow("short of its length") << "/cut-short" << Cause::BrokeOff << false;
    QTest::newRow("no length, connection closed") << "/close-delimited" << Cause::None << false;
    QTest::newRow("last chunk, connection kept") << "/chunked-whole" << Cause::None << true;
    QTest::newRow("last chunk, connection closed") << "/chunked-whole-closed" << Cause::None << true;
    QTest::newRow("closed before the last chunk") << "/chunked-cut" << Cause::BrokeOff << false;
}

void TestHttpFetch::completedOnlyWhenTheServerSaysSo()
{
    QFETCH(QString, path);
    QFETCH(Cause, cause);
    QFETCH(bool, completed);
    HttpFetch fetch;
    QSignalSpy ends(&fetch, &HttpFetch::finished);
    QByteArray body;
    connect(&fetch, &HttpFetch::readyRead, &fetch, [&] { body += fetch.readAll(); });
    connect(&fetch, &HttpFetch::finished, &fetch, [&] { body += fetch.readAll(); });
    fetch.start(QUrl(m_scripted->url(path)));
    QVERIFY(ends.wait(5000));
    QCOMPARE(fetch.cause(), cause);
    QCOMPARE(fetch.completed(), completed);
    if (cause == Cause::None) QCOMPARE(body, QByteArray("hello"));
}

void TestHttpFetch::reusesKeptConnections_data()
{
    QTest::addColumn<bool>("keptOpen");        // by the server
    QTest::addColumn<bool>("firstCancelled");  // mid-body
    QTest::addColumn<int>("connections");
    QTest::newRow("kept open by the server") << true << false << 1;
    QTest::newRow("closed by the server") << false << false << 2;
    QTest::newRow("the first answer left unread") << true << true << 2;
    QTest::newRow("kept open, and not read again") << true << false << 0;
}

// One fetch after another to a server that keeps its connections: the
// second goes over the first's connection, with no new handshake; never
// over one whose answer was left half read.
void TestHttpFetch::reusesKeptConnections()
{
    QFETCH(bool, keptOpen);
    QFETCH(bool, firstCancelled);
    QFETCH(int, connections);
    if (connections == 0) {
        // A server that keeps a connection open after its answer and reads
        // nothing more from it: the next request there is sent again over
        // a new connection, after kKeptAnswerMs (2.5 s), not after the
        // head's 8 s.
        vireon::test::ScriptedServer sloppy;
        QVERIFY(sloppy.listen());
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(m_body.size()) + "\r\n\r\n";
        sloppy.add("/a", {head + m_body, {}, 0, false});
        sloppy.add("/b", {head + m_body, {}, 0, false});
        QElapsedTimer clock;
        for (const char* path : {"/a", "/b"}) {
            HttpFetch fetch;
            QSignalSpy ends(&fetch, &HttpFetch::finished);
            QByteArray body;
            connect(&fetch, &HttpFetch::readyRead, &fetch, [&] { body += fetch.readAll(); });
            connect(&fetch, &HttpFetch::finished, &fetch, [&] { body += fetch.readAll(); });
            clock.start();
            fetch.start(QUrl(sloppy.url(QString::fromLatin1(path))));
            QVERIFY(ends.wait(10000));
            QVERIFY2(fetch.completed(), qPrintable(fetch.errorString()));
            QCOMPARE(body, m_body);
        }
        QVERIFY2(clock.elapsed() >= 2400 && clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(sloppy.hits("/b"), 1);
        return;
    }
    StreamServer server;
    QVERIFY(server.listen());
    server.setKeepAlive(keptOpen);
    const QByteArray large = pattern(4 * 1024 * 1024);
    server.addBody("/large", large, "application/octet-stream");
    server.addBody("/small", m_body, "application/octet-stream");

    const auto fetchWhole = [&](const QString& path) {
        HttpFetch fetch;
        QSignalSpy ends(&fetch, &HttpFetch::finished);
        QByteArray body;
        connect(&fetch, &HttpFetch::readyRead, &fetch, [&] { body += fetch.readAll(); });
        connect(&fetch, &HttpFetch::finished, &fetch, [&] { body += fetch.readAll(); });
        fetch.start(QUrl(server.url(path)));
        return ends.wait(5000) && fetch.completed() ? body : QByteArray("(not whole)");
    };
    if (firstCancelled) {
        HttpFetch fetch;
        fetch.setLimits(limits([](auto& l) { l.bufferBytes = 64 * 1024; }));
        QSignalSpy heads(&fetch, &HttpFetch::headReceived);
        fetch.start(QUrl(server.url("/large")));
        QVERIFY(heads.wait(5000));
        QTRY_VERIFY(fetch.bytesAvailable() >= 64 * 1024);
        fetch.cancel();
    } else {
        QVERIFY(fetchWhole("/large") == large);
    }
    QVERIFY(fetchWhole("/small") == m_body);
    QCOMPARE(server.connections(), connections);
    QCOMPARE(server.hits("/small"), 1);
}

// Runs with a QCoreApplication, which gives the event loop that sockets and spies need, but no
// display.
QTEST_GUILESS_MAIN(TestHttpFetch)
#include "test_httpfetch.moc"
