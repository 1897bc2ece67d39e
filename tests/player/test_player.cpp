// The player control on real libVLC, against the test's own loopback servers.
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "app/program.h"
#include "player/mediaplayerwidget.h"
#include "player/vlcplayerengine.h"
#include "streamserver.h"
#include "support/clips.h"
#include "support/eventloopwatch.h"
#include "support/testmedia.h"

using namespace vireon;
using vireon::streamserver::StreamServer;
using vireon::test::asx;
using vireon::test::closedPort;
using vireon::test::litShare;
using vireon::test::makeClip;

namespace {

// The program's 15 s watchdogs, shortened for the tests: a stream has this
// long to show its first second of picture (generous, for sanitizer builds)...
constexpr int kOpenTimeoutMs = 8000;
// ...and a playing stream this long without anything new.
constexpr int kWatchdogMs = 3000;
constexpr qint64 kMaxStallMs = 1000;

}  // namespace

class TestPlayer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startsIdle();
    void plays_data();
    void plays();
    void replacesPlayingStream();
    void pausesAndResumes();
    void failsAndRecovers_data();
    void failsAndRecovers();
    void dropWhilePlayingIsShownAndRecovers();
    void refusesLocalResources_data();
    void refusesLocalResources();
    void badServerHoldsUpNoOther_data();
    void badServerHoldsUpNoOther();
    void pictureClearedForAnotherChannel_data();
    void pictureClearedForAnotherChannel();

private:
    bool playsTestStream(QSize size = QSize(320, 240), int timeoutMs = 15000);
    QImage pictureOnScreen() const;
    void playAndTime(const QString& address);

    QTemporaryDir m_dir;
    StreamServer m_server;
    StreamServer m_bad;  // another server, misbehaving
    std::unique_ptr<MediaPlayerWidget> m_player;
    test::EventLoopWatch m_watch{5};
    qint64 m_longestCall = 0;
};

void TestPlayer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty(), "ffmpeg is needed");
    const QStringList mpeg2 = {"-c:v", "mpeg2video", "-b:v", "400k", "-c:a", "mp2", "-b:a", "64k"};
    const QByteArray ts = makeClip(m_dir.path(), "a.ts", "320x240", mpeg2, "mpegts");
    const QByteArray ts2 = makeClip(m_dir.path(), "b.ts", "176x144", mpeg2, "mpegts");
    const QByteArray asf = makeClip(m_dir.path(), "a.asf", "320x240",
                                    {"-c:v", "wmv2", "-b:v", "400k", "-c:a", "wmav2", "-b:a", "64k"}, "asf");
    QVERIFY(!ts.isEmpty() && !ts2.isEmpty() && !asf.isEmpty());
    // Refreshed by a moving band of intra blocks (each second), with an IDR
    // picture only at the start; served from 1.2 s in, so the player must
    // begin at a recovery point.
    const QByteArray intra =
        makeClip(m_dir.path(), "intra.ts", "320x240",
                 {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-x264-params", "intra-refresh=1:keyint=25", "-c:a", "mp2"},
                 "mpegts");
    QVERIFY(!intra.isEmpty());

    QVERIFY(m_server.listen());
    m_server.addLiveStream("/live.ts", ts, "video/mp2t", ts.size() / 3);
    m_server.addLiveStream("/other.ts", ts2, "video/mp2t", ts2.size() / 3);
    m_server.addLiveStream("/drop.ts", ts, "video/mp2t", ts.size() / 3, 4000);
    m_server.addLiveStream("/intra.ts", intra.mid(intra.size() * 2 / 5 / 188 * 188), "video/mp2t", intra.size() / 3);
    QString error;
    QVERIFY2(m_server.addMmshStream("/mmslive", asf, &error), qPrintable(error));

    const QString live = m_server.url("/live.ts");
    const QString dead = QStringLiteral("http://127.0.0.1:%1/gone.asf").arg(closedPort());
    m_server.addBody("/deadfirst.asx", asx({dead, live}), "video/x-ms-asf");
    m_server.addBody("/channel.wsx", asx({m_server.url("/mmslive", "mms")}), "text/plain");
    m_server.addBody("/?m=e-music&.wvx=", asx({live}), "video/x-ms-wvx");
    m_server.addBody("/playlist.aspx", asx({live}), "application/octet-stream");
    m_server.addBody("/reference", "[Reference]\r\nRef1=" + live.toUtf8() + "\r\n", "video/x-ms-asf");
    m_server.addBody("/local.asx",
                     asx({"file:///etc/hostname", "\\\\fileserver\\share\\movie.asf", "C:\\movies\\a.asf"}),
                     "video/x-ms-asf");
    // Playlists within playlists: /n1.asx holds /n2.asx ... /nK.asx holds the stream.
    for (int depth = 1; depth <= 6; ++depth) {
        for (int i = 1; i <= depth; ++i) {
            const QString self = QStringLiteral("/d%1n%2.asx").arg(depth).arg(i);
            const QByteArray body =
                i < depth ? asx({}, {m_server.url(QStringLiteral("/d%1n%2.asx").arg(depth).arg(i + 1))}) : asx({live});
            m_server.addBody(self, body, "video/x-ms-asf");
        }
    }
    // Servers that point the player at a local file or descriptor.
    QFile secret(m_dir.filePath(QStringLiteral("secret.txt")));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("not for the player\n");
    secret.close();
    m_server.addRedirect("/to-file", "file://" + QFile::encodeName(secret.fileName()));
    m_server.addRedirect("/to-zero", "file:///dev/zero");
    m_server.addRedirect("/to-fd", "fd://3");
    m_server.addRedirect("/hop", m_server.url("/to-fd").toUtf8());
    m_server.addBody("/entry-to-file.asx", asx({m_server.url("/to-file")}), "video/x-ms-asf");
    // Two-faced: the first request gets bytes that are no stream, any later
    // one (a player connecting on its own) the redirect.
    const QByteArray noStream(8192, 'x');
    m_server.addRedirect("/two-faced", "file://" + QFile::encodeName(secret.fileName()), noStream);
    m_server.addRedirect("/two-faced-mms", "file://" + QFile::encodeName(secret.fileName()), noStream);
    m_server.addRedirect("/two-faced-entry", "fd://3", noStream);
    m_server.addBody("/entry-two-faced.asx", asx({m_server.url("/two-faced-entry")}), "video/x-ms-asf");
    QVERIFY(m_bad.listen());
    m_bad.addFault("/header-flood", StreamServer::Fault::HeaderFlood);
    m_bad.addFault("/continue-flood", StreamServer::Fault::ContinueFlood);
    m_server.addFault("/silent", StreamServer::Fault::Silent);
    m_server.addFault("/close", StreamServer::Fault::Close);
    // A live answer without end whose bytes are no stream at all.
    QByteArray noise(64 * 1024, '\0');
    for (qsizetype i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919 + 13) % 251 + 1);
    m_server.addLiveStream("/noise", noise, "application/octet-stream", 32 * 1024);
    m_server.addFault("/garbage", StreamServer::Fault::Garbage);
    m_server.addFault("/missing", StreamServer::Fault::NotFound);

    applyProcessSettings();
}

void TestPlayer::init()
{
    m_player = std::make_unique<MediaPlayerWidget>();
    VlcPlayerEngine::Options options;
    options.openTimeoutMs = kOpenTimeoutMs;
    options.stallTimeoutMs = kWatchdogMs;
    options.extraArguments = {QStringLiteral("--aout=dummy")};
    m_player->setEngine(std::make_unique<VlcPlayerEngine>(options));
    m_player->resize(393, 345);
    m_player->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_player.get()));
    m_longestCall = 0;
    m_watch.start();
}

void TestPlayer::cleanup()
{
    m_watch.stop();
    const qint64 gap = m_watch.longestGapMs();
    m_player.reset();
    QVERIFY2(m_longestCall < 100, qPrintable(QStringLiteral("PlayStream took %1 ms").arg(m_longestCall)));
    QVERIFY2(gap < kMaxStallMs, qPrintable(QStringLiteral("the GUI thread stalled for %1 ms").arg(gap)));
}

void TestPlayer::playAndTime(const QString& address)
{
    QElapsedTimer t;
    t.start();
    m_player->PlayStream(address);
    m_longestCall = std::max(m_longestCall, t.elapsed());
}

bool TestPlayer::playsTestStream(QSize size, int timeoutMs)
{
    PlayerEngine* e = m_player->engine();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (e->state() == PlayerEngine::State::Playing && e->videoSize() == size) return true;
        if (e->state() == PlayerEngine::State::Error) break;
        QTest::qWait(20);
    }
    qWarning() << "not playing:" << e->state() << e->videoSize() << e->statusText();
    return false;
}

// The picture area as the X server shows it, libVLC's own window included,
// less a margin for the frame's edges.
QImage TestPlayer::pictureOnScreen() const
{
    auto* surface = m_player->findChild<QWidget*>(QStringLiteral("videoSurface"));
    const QRect area = QRect(surface->mapToGlobal(QPoint(0, 0)), surface->size()).adjusted(4, 4, -4, -4);
    return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

void TestPlayer::startsIdle()
{
    auto* status = m_player->findChild<QLabel*>(QStringLiteral("statusLine"));
    QVERIFY(status);
    QVERIFY(m_player->findChild<QWidget*>(QStringLiteral("videoSurface")));
    QCOMPARE(m_player->engine()->state(), PlayerEngine::State::Idle);
    QVERIFY(m_player->engine()->address().isEmpty());
    // Everything fits the place the main window gives the control.
    QVERIFY(status->geometry().bottom() < 345);
    QVERIFY(m_player->findChild<QWidget*>(QStringLiteral("videoSurface"))->height() >= 280);
}

void TestPlayer::plays_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("scheme");
    QTest::newRow("http mpeg-ts") << "/live.ts"
                                  << "http";
    QTest::newRow("http mpeg-ts refreshed by intra blocks, joined mid-refresh") << "/intra.ts"
                                                                                << "http";
    QTest::newRow("asx whose first entry is dead") << "/deadfirst.asx"
                                                   << "http";
    QTest::newRow("wsx naming an mms stream") << "/channel.wsx"
                                              << "http";
    QTest::newRow("wsx on an mms address") << "/channel.wsx"
                                           << "mms";
    QTest::newRow(".wvx= query") << "/?m=e-music&.wvx="
                                 << "http";
    QTest::newRow("asx as application/octet-stream") << "/playlist.aspx"
                                                     << "http";
    QTest::newRow("reference playlist") << "/reference"
                                        << "http";
    QTest::newRow("mms over http") << "/mmslive"
                                   << "mms";
    QTest::newRow("mmsh answer to an http address") << "/mmslive"
                                                    << "http";
    QTest::newRow("playlists nested 5 deep") << "/d5n1.asx"
                                             << "http";
}

void TestPlayer::plays()
{
    QFETCH(QString, path);
    QFETCH(QString, scheme);
    const QString address = m_server.url(path, scheme);
    playAndTime(address);
    QVERIFY(playsTestStream());
    QCOMPARE(m_player->engine()->address(), address);
    QCOMPARE(m_player->findChild<QLabel*>(QStringLiteral("statusLine"))->text(), QStringLiteral("Playing"));
}

void TestPlayer::replacesPlayingStream()
{
    playAndTime(m_server.url("/live.ts"));
    QVERIFY(playsTestStream());
    auto* e = qobject_cast<VlcPlayerEngine*>(m_player->engine());
    QVERIFY(e);
    qInfo() << "plain http stream handed to libVLC after" << e->lastHandOverMs() << "ms";
    playAndTime(m_server.url("/other.ts"));
    QVERIFY(playsTestStream(QSize(176, 144)));
    // The first stream's late events must not take the picture back.
    QTest::qWait(1000);
    QCOMPARE(e->videoSize(), QSize(176, 144));
    QCOMPARE(e->state(), PlayerEngine::State::Playing);
    QCOMPARE(e->currentLocation(), m_server.url("/other.ts"));
}

// A paused broadcast holds the connection (nothing is dropped or failed) and
// plays on when resumed: past the stall timeout its clock still moves.
void TestPlayer::pausesAndResumes()
{
    playAndTime(m_server.url("/live.ts"));
    QVERIFY(playsTestStream());
    PlayerEngine* e = m_player->engine();
    e->setPaused(true);
    QTRY_COMPARE_WITH_TIMEOUT(e->state(), PlayerEngine::State::Paused, 3000);
    QTest::qWait(kWatchdogMs + 500);
    QCOMPARE(e->state(), PlayerEngine::State::Paused);  // no watchdog on a paused stream
    e->setPaused(false);
    QTRY_COMPARE_WITH_TIMEOUT(e->state(), PlayerEngine::State::Playing, 3000);
    QTest::qWait(kWatchdogMs + 1000);
    QVERIFY2(e->state() == PlayerEngine::State::Playing, qPrintable(e->statusText()));
    QCOMPARE(e->videoSize(), QSize(320, 240));
}

void TestPlayer::failsAndRecovers_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("withinMs");
    const quint16 closed = closedPort();
    QTest::newRow("refused port, http") << QStringLiteral("http://127.0.0.1:%1/x").arg(closed) << "connection refused"
                                        << 1500;
    QTest::newRow("refused port, mms") << QStringLiteral("mms://127.0.0.1:%1/x").arg(closed) << "connection refused"
                                       << 1500;
    QTest::newRow("unknown host, http") << "http://nowhere.vireon.invalid/live"
                                        << "host not found" << 1500;
    QTest::newRow("unknown host, mms") << "mms://nowhere.vireon.invalid/live"
                                       << "host not found" << 1500;
    QTest::newRow("silent host") << m_server.url("/silent") << "no answer" << kOpenTimeoutMs + 1500;
    QTest::newRow("garbage bytes") << m_server.url("/garbage") << "did not answer in HTTP" << 1500;
    QTest::newRow("http 404") << m_server.url("/missing") << "404" << 1500;
    QTest::newRow("closed without an answer") << m_server.url("/close") << "without a valid answer" << 1500;
    QTest::newRow("bytes without end that are no stream")
        << m_server.url("/noise") << "but nothing this player can show" << kOpenTimeoutMs + 1500;
    QTest::newRow("playlist of local files and shares")
        << m_server.url("/local.asx") << "local files or network shares" << 1500;
    QTest::newRow("playlists nested 6 deep") << m_server.url("/d6n1.asx") << "nested more than 5 deep" << 1500;
}

void TestPlayer::failsAndRecovers()
{
    QFETCH(QString, address);
    QFETCH(QString, reason);
    QFETCH(int, withinMs);
    auto* status = m_player->findChild<QLabel*>(QStringLiteral("statusLine"));
    QElapsedTimer t;
    t.start();
    playAndTime(address);
    QTRY_VERIFY_WITH_TIMEOUT(m_player->engine()->state() == PlayerEngine::State::Error, withinMs + 5000);
    const qint64 took = t.elapsed();
    QVERIFY2(status->text().contains(reason, Qt::CaseInsensitive), qPrintable(status->text()));
    QVERIFY2(took <= withinMs, qPrintable(QStringLiteral("failure shown after %1 ms").arg(took)));

    playAndTime(m_server.url("/live.ts"));
    QVERIFY(playsTestStream());
}

void TestPlayer::dropWhilePlayingIsShownAndRecovers()
{
    playAndTime(m_server.url("/drop.ts"));
    QVERIFY(playsTestStream());
    // A live stream that breaks off is connected again (more in test_network).
    QTRY_VERIFY_WITH_TIMEOUT(m_player->engine()->statusText().startsWith(QStringLiteral("Reconnecting (1 of 5)")),
                             4000 + 2000);
    playAndTime(m_server.url("/live.ts"));
    QVERIFY(playsTestStream());
}

void TestPlayer::refusesLocalResources_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("askedOnce");  // a path the server must have been asked for once only
    const QString local = QStringLiteral("local resource");
    const QString noStream = QStringLiteral("nothing this player can show");
    QTest::newRow("http address redirected to a file") << m_server.url("/to-file") << local << "";
    QTest::newRow("http address redirected to /dev/zero") << m_server.url("/to-zero") << local << "";
    QTest::newRow("redirect chain ending in fd://3") << m_server.url("/hop") << local << "";
    QTest::newRow("mms address redirected to a file") << m_server.url("/to-file", "mms") << local << "";
    QTest::newRow("mms address redirected to fd://3") << m_server.url("/hop", "mms") << local << "";
    QTest::newRow("playlist entry redirected to a file") << m_server.url("/entry-to-file.asx") << local << "";
    QTest::newRow("two-faced http server") << m_server.url("/two-faced") << noStream << "/two-faced";
    QTest::newRow("two-faced mms server") << m_server.url("/two-faced-mms", "mms") << noStream << "/two-faced-mms";
    QTest::newRow("two-faced playlist entry") << m_server.url("/entry-two-faced.asx") << noStream << "/two-faced-entry";
}

// Whatever a server answers, the player opens network streams only: a
// redirect to a file, a device or one of the program's own descriptors
// fails the channel with the reason, quickly and without holding up the
// window, and the next channel plays.
void TestPlayer::refusesLocalResources()
{
    QFETCH(QString, address);
    QFETCH(QString, reason);
    QFETCH(QString, askedOnce);
    m_watch.stop();
    m_watch.start();
    playAndTime(address);
    QTRY_VERIFY_WITH_TIMEOUT(m_player->engine()->state() == PlayerEngine::State::Error, 3000);
    const QString status = m_player->engine()->statusText();
    QVERIFY2(status.contains(reason), qPrintable(status));
    // Only the player's own reading asked; libVLC never connected itself.
    if (!askedOnce.isEmpty()) QCOMPARE(m_server.hits(askedOnce), 1);
    QVERIFY2(m_watch.longestGapMs() < 250, qPrintable(QStringLiteral("gap %1 ms").arg(m_watch.longestGapMs())));
    // It stays failed: nothing plays behind the message.
    QTest::qWait(500);
    QCOMPARE(m_player->engine()->state(), PlayerEngine::State::Error);
    QVERIFY(m_player->engine()->videoSize().isEmpty());

    playAndTime(m_server.url("/live.ts"));
    QVERIFY(playsTestStream());
}

void TestPlayer::badServerHoldsUpNoOther_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("reason");
    QTest::newRow("header lines without end") << m_bad.url("/header-flood") << "header lines";
    QTest::newRow("100 Continue without end") << m_bad.url("/continue-flood") << "100 Continue";
    QTest::newRow("header lines without end, mms") << m_bad.url("/header-flood", "mms") << "header lines";
}

// A server that floods the player's reading neither freezes the window nor
// holds up a channel on another server, and fails its own channel within a
// few seconds with what it did.
void TestPlayer::badServerHoldsUpNoOther()
{
    QFETCH(QString, address);
    QFETCH(QString, reason);
    m_watch.stop();
    m_watch.start();
    playAndTime(address);
    QTest::qWait(1000);
    playAndTime(m_server.url("/live.ts"));
    QVERIFY(playsTestStream(QSize(320, 240), 5000));

    QElapsedTimer t;
    t.start();
    playAndTime(address);
    QTRY_VERIFY_WITH_TIMEOUT(m_player->engine()->state() == PlayerEngine::State::Error, 8000);
    QVERIFY2(t.elapsed() < 3000, qPrintable(QStringLiteral("failed after %1 ms").arg(t.elapsed())));
    QVERIFY2(m_player->engine()->statusText().contains(reason), qPrintable(m_player->engine()->statusText()));
    QVERIFY2(m_watch.longestGapMs() < 250, qPrintable(QStringLiteral("gap %1 ms").arg(m_watch.longestGapMs())));
}

// libVLC keeps its player, and with it its video window and the last picture
// in it, from one channel to the next: the picture area is cleared to black
// as soon as another channel is chosen, stays black while that one opens,
// when it fails and when it is not tried, and shows the next picture that
// plays.
void TestPlayer::pictureClearedForAnotherChannel_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<PlayerEngine::State>("then");
    QTest::newRow("a silent host, while it opens") << m_server.url("/silent") << PlayerEngine::State::Opening;
    QTest::newRow("a refused port, once it failed")
        << QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort()) << PlayerEngine::State::Error;
    QTest::newRow("an address with a notice, not tried")
        << "http://placeholder.vireon.invalid/live" << PlayerEngine::State::Stopped;
}

void TestPlayer::pictureClearedForAnotherChannel()
{
    QFETCH(QString, address);
    QFETCH(PlayerEngine::State, then);
    PlayerEngine* e = m_player->engine();
    m_player->setAddressNotice([](const QString& a) {
        return a.contains(QLatin1String(".invalid")) ? QStringLiteral("No stream address is set") : QString();
    });
    playAndTime(m_server.url("/live.ts"));
    QVERIFY(playsTestStream());
    QTRY_VERIFY_WITH_TIMEOUT(litShare(pictureOnScreen()) > 0.5, 3000);

    playAndTime(address);
    QTRY_VERIFY_WITH_TIMEOUT(litShare(pictureOnScreen()) < 0.01, 500);
    QTRY_COMPARE_WITH_TIMEOUT(e->state(), then, 3000);
    // Nothing brings the old picture back meanwhile.
    QTest::qWait(1000);
    QCOMPARE(e->state(), then);
    const double lit = litShare(pictureOnScreen());
    QVERIFY2(lit < 0.01, qPrintable(QStringLiteral("%1% of the picture area lit").arg(lit * 100)));

    playAndTime(m_server.url("/other.ts"));
    QVERIFY(playsTestStream(QSize(176, 144)));
    QTRY_VERIFY_WITH_TIMEOUT(litShare(pictureOnScreen()) > 0.5, 3000);
}

QTEST_MAIN(TestPlayer)
#include "test_player.moc"
