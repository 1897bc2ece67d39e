// The player on an uneven network, on real libVLC against the test's own
// loopback servers: the reserve it builds while playing (and what is heard
// meanwhile), a broadcast that breaks off and comes back, and a path slower
// than the stream.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include "app/program.h"
#include "player/mediaplayerwidget.h"
#include "player/vlcplayerengine.h"
#include "streamserver.h"
#include "support/clips.h"
#include "support/eventloopwatch.h"
#include "support/jitterproxy.h"
#include "support/scriptedserver.h"
#include "support/testmedia.h"
#include "support/tone.h"

using namespace vireon;
using vireon::streamserver::StreamServer;

namespace {

constexpr int kDropAfterMs = 2500;
// Long enough that no test sees the stream loop (its clock would go back).
constexpr int kClipSeconds = 40;
constexpr qint64 kMaxStallMs = 250;

}  // namespace

class TestNetwork : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void buildsReserveWhilePlaying();
    void soundKeepsItsPhase_data();
    void soundKeepsItsPhase();
    void reckonedReserveFollowsThePace();
    void reserveCarriesThroughStalls();
    void losesNoPicture_data();
    void losesNoPicture();
    void playsOnWhereTheClockBreaks_data();
    void playsOnWhereTheClockBreaks();
    void pausesDuringAStall();
    void reconnectsAfterDrop_data();
    void reconnectsAfterDrop();
    void givesUpAfterFiveDrops();
    void channelChangeDuringReconnectWins();
    void streamEndedByServerIsNotReconnected_data();
    void streamEndedByServerIsNotReconnected();
    void slowPathSaysSo();

private:
    // libVLC's sound goes nowhere, or into `wavFile` when one is named.
    VlcPlayerEngine* start(VlcPlayerEngine::Options options = {}, const QString& wavFile = {});
    bool waitForPlaying(int timeoutMs = 10000);
    QImage pictureOnScreen() const;

    QTemporaryDir m_dir;
    StreamServer m_server;
    test::ScriptedServer m_scripted;
    StreamServer m_tls;  // listening only when a certificate could be made
    QString m_caFile;
    qint64 m_bytesPerSecond = 0;
    std::unique_ptr<MediaPlayerWidget> m_player;
    VlcPlayerEngine* m_engine = nullptr;
    test::EventLoopWatch m_watch{5};
};

void TestNetwork::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty(), "ffmpeg is needed");
    const QByteArray ts = test::makeClip(
        m_dir.path(), "a.ts", "320x240",
        {"-c:v", "mpeg2video", "-g", "25", "-b:v", "400k", "-c:a", "mp2", "-b:a", "64k"}, "mpegts", kClipSeconds);
    QVERIFY(!ts.isEmpty());
    m_bytesPerSecond = ts.size() / kClipSeconds;
    QVERIFY(m_server.listen());
    m_server.addLiveStream("/live.ts", ts, "video/mp2t", m_bytesPerSecond);
    // No burst on joining: nothing held but what the join leaves.
    m_server.addLiveStream("/even.ts", ts, "video/mp2t", m_bytesPerSecond, 0, 0);
    m_server.addLiveStream("/drop.ts", ts, "video/mp2t", m_bytesPerSecond, kDropAfterMs);
    m_server.addLiveStream("/once.ts", ts, "video/mp2t", m_bytesPerSecond, kDropAfterMs);
    m_server.addLiveStream("/once-silent.ts", ts, "video/mp2t", m_bytesPerSecond, kDropAfterMs);
    QSslConfiguration tls;
    if (test::makeCertificate(m_dir.path(), &tls, &m_caFile)) {
        QVERIFY(m_tls.listenSecure(tls));
        m_tls.addLiveStream("/once.ts", ts, "video/mp2t", m_bytesPerSecond, kDropAfterMs);
    }
    m_server.addLiveStream("/gone.ts", ts, "video/mp2t", m_bytesPerSecond, kDropAfterMs);
    // The path brings 60 % of what the stream needs, from the first byte on.
    m_server.addLiveStream("/slow.ts", ts, "video/mp2t", m_bytesPerSecond * 6 / 10, 0, 0);
    // A clean tone to listen to: 1000 Hz, coded at a high bitrate.
    const QByteArray tone =
        test::makeClip(m_dir.path(), "tone.ts", "320x240",
                       {"-c:v", "mpeg2video", "-g", "25", "-b:v", "400k", "-c:a", "aac", "-b:a", "192k"}, "mpegts",
                       kClipSeconds, QStringLiteral("frequency=1000:sample_rate=48000"));
    QVERIFY(!tone.isEmpty());
    m_server.addLiveStream("/tone.ts", tone, "video/mp2t", tone.size() / kClipSeconds, 0, 0);
    // The sound sent 0.4 s closer to its time than ffmpeg sends it (which is
    // already 0.2 s less than the pictures), as broadcasters do.
    const QByteArray lateSound = test::delayPackets(tone, 0x101, 400);  // ffmpeg numbers the sound 0x101
    QVERIFY(lateSound.size() == tone.size() && lateSound != tone);
    m_server.addLiveStream("/tone-late-sound.ts", lateSound, "video/mp2t", lateSound.size() / kClipSeconds, 0, 0);
    m_server.addLiveStream("/tone-late-sound-burst.ts", lateSound, "video/mp2t", lateSound.size() / kClipSeconds, 0,
                           1000);
    // The same with more than the reserve's target at once on joining.
    m_server.addLiveStream("/tone-burst.ts", tone, "video/mp2t", tone.size() / kClipSeconds, 0, 2500);
    // A broadcaster's multiplex: pictures paced by the coder's buffer model in
    // a constant-rate stream padded with null packets, with grain so that
    // key frames are large. Each takes about a tenth of a second to arrive,
    // and the pictures after it come 0.1-0.3 s later on their decoding time
    // than the key frame did.
    const QByteArray cbr = test::makeClip(
        m_dir.path(), "cbr.ts", "320x240",
        {"-vf", "noise=alls=12:allf=t", "-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-keyint_min", "25",
         "-sc_threshold", "0", "-b:v", "500k", "-maxrate", "500k", "-bufsize", "500k", "-x264-params", "nal-hrd=cbr",
         "-c:a", "mp2", "-b:a", "64k", "-muxrate", "700k"},
        "mpegts", kClipSeconds);
    QVERIFY(!cbr.isEmpty());
    m_server.addLiveStream("/cbr.ts", cbr, "video/mp2t", cbr.size() / kClipSeconds, 0, 0);
    // Refreshed by a moving band of intra blocks every 2 s, with B-frames:
    // each refresh starts at a P-picture shown five pictures after it is
    // decoded. Served from mid-way, past its one IDR picture, with a burst
    // that reaches past the next recovery point.
    const QByteArray intra = test::makeClip(
        m_dir.path(), "intra.ts", "320x240",
        {"-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-x264-params", "intra-refresh=1:keyint=50", "-c:a",
         "mp2", "-b:a", "64k"},
        "mpegts", kClipSeconds);
    QVERIFY(!intra.isEmpty());
    m_server.addLiveStream("/intra-burst.ts", intra.mid(intra.size() / 10 / 188 * 188), "video/mp2t",
                           intra.size() / kClipSeconds, 0, 2500);
    // Windows Media over MMS-over-HTTP: no clock references to reckon the reserve by.
    const QByteArray asf = test::makeClip(m_dir.path(), "a.asf", "320x240",
                                          {"-c:v", "wmv2", "-b:v", "400k", "-c:a", "wmav2", "-b:a", "64k"}, "asf",
                                          kClipSeconds);
    QString error;
    QVERIFY2(!asf.isEmpty() && m_server.addMmshStream("/live.asf", asf, &error), qPrintable(error));
    // Three seconds of a broadcast in one answer with its length: it ends there.
    // Three seconds of a broadcast in one answer, sent in real time so that
    // it plays before it ends: with its length, or as an HTTP/1.1 server
    // sends what it makes as it goes, in chunks ended by a last chunk of none.
    // Each says it closes (and leaves that to the client), so no row reuses
    // another's connection.
    const QByteArray whole = ts.left(m_bytesPerSecond * 3 / 188 * 188);
    QByteArray chunked =
        "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (qsizetype at = 0; at < whole.size(); at += 7 * 188) {
        const QByteArray piece = whole.mid(at, 7 * 188);
        chunked += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    m_scripted.add("/whole.ts",
                   {"HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\nContent-Length: " +
                        QByteArray::number(whole.size()) + "\r\n\r\n" + whole,
                    {},
                    0,
                    false,
                    m_bytesPerSecond});
    m_scripted.add("/whole-chunked.ts", {chunked + "0\r\n\r\n", {}, 0, false, m_bytesPerSecond});
    QVERIFY(m_scripted.listen());
    applyProcessSettings();
}

VlcPlayerEngine* TestNetwork::start(VlcPlayerEngine::Options options, const QString& wavFile)
{
    options.openTimeoutMs = 8000;
    options.stallTimeoutMs = 5000;
    options.extraArguments = {QStringLiteral("--aout=dummy")};
    if (!wavFile.isEmpty())
        options.extraArguments = {QStringLiteral("--aout=afile"), QStringLiteral("--audiofile-file=%1").arg(wavFile),
                                  QStringLiteral("--audiofile-wav"), QStringLiteral("--audiofile-format=float32")};
    m_player = std::make_unique<MediaPlayerWidget>();
    auto engine = std::make_unique<VlcPlayerEngine>(options);
    m_engine = engine.get();
    m_player->setEngine(std::move(engine));
    m_player->resize(393, 345);
    m_player->show();
    if (!QTest::qWaitForWindowExposed(m_player.get())) return nullptr;
    m_watch.start();
    return m_engine;
}

void TestNetwork::cleanup()
{
    m_watch.stop();
    const qint64 gap = m_watch.longestGapMs();
    m_player.reset();
    m_engine = nullptr;
    QVERIFY2(gap < kMaxStallMs, qPrintable(QStringLiteral("the GUI thread stalled for %1 ms").arg(gap)));
}

bool TestNetwork::waitForPlaying(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (m_engine->state() == PlayerEngine::State::Playing && !m_engine->videoSize().isEmpty()) return true;
        QTest::qWait(20);
    }
    qWarning() << "not playing:" << m_engine->state() << m_engine->statusText();
    return false;
}

QImage TestNetwork::pictureOnScreen() const
{
    auto* surface = m_player->findChild<QWidget*>(QStringLiteral("videoSurface"));
    const QRect area = QRect(surface->mapToGlobal(QPoint(0, 0)), surface->size()).adjusted(4, 4, -4, -4);
    return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

// On an even path the first picture comes with a small cache; then the
// player slows a little until it holds the target ahead, and plays at about
// the stream's pace from there, without ever running dry.
void TestNetwork::buildsReserveWhilePlaying()
{
    VlcPlayerEngine::Options options;
    options.reserveTargetMs = 1200;
    options.buildRate = 0.8;  // the program's 0.95 takes half a minute for this
    QVERIFY(start(options));
    m_player->PlayStream(m_server.url("/even.ts"));
    QVERIFY(waitForPlaying());
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->rate(), 0.8, 2000);
    QVERIFY2(m_engine->reserveMs() < 600, qPrintable(QString::number(m_engine->reserveMs())));
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->reserveMs() >= 1100, 12000);
    // About the stream's pace from here (a thousandth over it), the reserve kept.
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->rate() > 1, 2000);
    QVERIFY(m_engine->rate() < 1.01);
    QTest::qWait(2000);
    QVERIFY(m_engine->rate() > 1 && m_engine->rate() < 1.01);
    QVERIFY2(m_engine->reserveMs() >= 900, qPrintable(QString::number(m_engine->reserveMs())));
    QCOMPARE(m_engine->underruns(), 0);
    QCOMPARE(m_engine->state(), PlayerEngine::State::Playing);
}

// The sound as libVLC's file output writes it, while the reserve is being
// built and when the pace changes once it is: the clip's tone with no
// click, gap or jump in its phase, and its pitch kept. libVLC's time
// stretching passes the sound through untouched at the stream's own pace:
// a change from there to the building pace starts it from an empty overlap
// (a dropout of about a millisecond), and a change back to it drops what it
// held (a cycle about a third out of step; bench/README.md, the audio runs).
// So the engine starts at the building pace and, once the reserve is built,
// plays a thousandth faster than the stream instead of at its pace.
void TestNetwork::soundKeepsItsPhase_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("built");
    QTest::newRow("while the reserve is built") << "/tone.ts" << false;
    // The target is there at the first look: the pace changes at once.
    QTest::newRow("once it is built") << "/tone-burst.ts" << true;
    QTest::newRow("sound sent closer to its time than the pictures") << "/tone-late-sound.ts" << false;
    // The sound goes ahead of the pictures in the burst.
    QTest::newRow("the same, with a second at once on joining") << "/tone-late-sound-burst.ts" << false;
}

void TestNetwork::soundKeepsItsPhase()
{
    QFETCH(QString, path);
    QFETCH(bool, built);
    const QString wavFile = m_dir.filePath(QStringLiteral("reserve.wav"));
    QVERIFY(start({}, wavFile));
    m_player->PlayStream(m_server.url(path));
    QVERIFY(waitForPlaying());
    const double buildRate = VlcPlayerEngine::Options{}.buildRate;
    if (built) {
        QTRY_VERIFY_WITH_TIMEOUT(m_engine->rate() > 1, 3000);
        QTest::qWait(3000);
        QVERIFY(m_engine->rate() > 1);
    } else {
        QTest::qWait(4000);
        QCOMPARE(m_engine->rate(), buildRate);
    }
    QCOMPARE(m_engine->underruns(), 0);
    // None of the sound came too late to be played, from the start on.
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->statistics().displayedPictures > 50, 3000);
    QCOMPARE(m_engine->statistics().lostAudioBuffers, 0);
    // Closing the player closes the file.
    m_watch.stop();
    m_player.reset();
    m_engine = nullptr;
    m_watch.start();

    test::Wav wav;
    QString error;
    QVERIFY2(test::readWav(wavFile, 64 * 1024 * 1024, &wav, &error), qPrintable(error));
    const test::ToneFindings tone = test::analyseTone(wav, 1000);
    QVERIFY2(tone.start >= 0 && qint64(wav.samples.size()) - tone.start >= 3 * wav.rate,
             qPrintable(QStringLiteral("%1 frames written, measured from %2").arg(wav.samples.size()).arg(tone.start)));
    QStringList heard;
    // Stretched in time, the tone keeps its pitch.
    for (const test::ToneFindings::Window& w : tone.windows)
        if (w.hz > 0 && std::abs(w.hz / 1000 - 1) > 0.005)
            heard << QStringLiteral("%1 Hz at %2 s").arg(w.hz, 0, 'f', 1).arg(double(w.frame) / wav.rate, 0, 'f', 3);
    using Events = std::vector<test::ToneFindings::Event>;
    const struct {
        const char* what;
        const Events* events;
        const char* unit;
    } kinds[] = {{"a cycle off by", &tone.breaks, "%"},
                 {"a step of", &tone.clicks, " times the tone's largest"},
                 {"a gap of", &tone.gaps, " ms"}};
    for (const auto& kind : kinds)
        for (const test::ToneFindings::Event& e : *kind.events)
            heard << QStringLiteral("%1 %2%3 at %4 s")
                         .arg(QLatin1String(kind.what))
                         .arg(e.size, 0, 'f', 1)
                         .arg(QLatin1String(kind.unit))
                         .arg(double(e.frame) / wav.rate, 0, 'f', 3);
    QVERIFY2(heard.isEmpty(), qPrintable(heard.join(QStringLiteral(", "))));
}

// A stream without clock references (Windows Media) has its reserve
// reckoned by the pace alone: built while slower, and drained, a
// millisecond a second, at the steady pace a thousandth over the stream's.
void TestNetwork::reckonedReserveFollowsThePace()
{
    VlcPlayerEngine::Options options;
    options.reserveTargetMs = 600;
    options.buildRate = 0.8;
    QVERIFY(start(options));
    m_player->PlayStream(m_server.url("/live.asf", "mms"));
    QVERIFY(waitForPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->rate() > 1, 8000);
    const qint64 built = m_engine->reserveMs();
    QVERIFY2(built >= 600 && built < 700, qPrintable(QString::number(built)));
    QTest::qWait(5000);
    const qint64 drained = built - m_engine->reserveMs();
    QVERIFY2(drained >= 3 && drained <= 8, qPrintable(QStringLiteral("%1 ms in 5 s").arg(drained)));
    QVERIFY(m_engine->rate() > 1);
    QCOMPARE(m_engine->underruns(), 0);
}

// On an even path every picture is played: none comes too late to be
// shown, neither at the start nor at the key frames after it. A
// broadcaster's constant-rate multiplex sends the pictures after each key
// frame later on their time than the key frame; an intra-refresh stream
// joined in a burst starts at a picture shown long after it is decoded,
// and the B-frames after it are shown as soon as they are (only those few
// shown before it, which refer to pictures before the join, may go).
void TestNetwork::losesNoPicture_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("mayLose");
    QTest::newRow("constant-rate multiplex") << "/cbr.ts" << 0;
    QTest::newRow("intra refresh with B-frames, from a burst") << "/intra-burst.ts" << 3;
}
void TestNetwork::losesNoPicture()
{
    QFETCH(QString, path);
    QFETCH(int, mayLose);
    QVERIFY(start({}));
    m_player->PlayStream(m_server.url(path));
    QVERIFY(waitForPlaying());
    QTest::qWait(8000);
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->statistics().displayedPictures > 150, 3000);
    const VlcWorker::Statistics seen = m_engine->statistics();
    qInfo() << seen.lostPictures << "pictures lost," << seen.displayedPictures << "shown";
    QVERIFY2(seen.lostPictures <= mayLose, qPrintable(QStringLiteral("%1 of %2 pictures lost")
                                                    .arg(seen.lostPictures)
                                                    .arg(seen.lostPictures + seen.displayedPictures)));
    QCOMPARE(m_engine->underruns(), 0);
    QCOMPARE(m_engine->state(), PlayerEngine::State::Playing);
}

// A live stream whose clock breaks plays on without a wait: a short
// recording a server plays in a loop (its clock back by 3 s at every pass),
// and one whose clock jumps 30 s ahead mid-way (an encoder started again),
// looped as well.
void TestNetwork::playsOnWhereTheClockBreaks_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("a 3 s recording looped") << "/looped.ts";
    QTest::newRow("the clock 30 s ahead, then back") << "/jump.ts";
}
void TestNetwork::playsOnWhereTheClockBreaks()
{
    QFETCH(QString, path);
    const bool jump = path == QLatin1String("/jump.ts");
    const QStringList codecs = {"-c:v", "mpeg2video", "-g", "25", "-b:v", "400k", "-c:a", "mp2", "-b:a", "64k"};
    QByteArray ts = test::makeClip(m_dir.path(), "part.ts", "320x240", codecs, "mpegts");
    QVERIFY(!ts.isEmpty());
    if (jump) {
        const QByteArray later = test::makeClip(m_dir.path(), "later.ts", "320x240",
                                                codecs + QStringList{"-output_ts_offset", "33"}, "mpegts");
        QVERIFY(!later.isEmpty());
        ts += later;
    }
    m_server.addLiveStream(path, ts, "video/mp2t", ts.size() / (jump ? 6 : 3), 0, 0);
    QVERIFY(start({}));
    m_player->PlayStream(m_server.url(path));
    QVERIFY(waitForPlaying());
    const VlcWorker::Statistics before = m_engine->statistics();
    QTest::qWait(9000);
    const VlcWorker::Statistics seen = m_engine->statistics();
    const QString what = QStringLiteral("%1: %2 pictures shown in 9 s, %3 lost, %4 underruns")
                             .arg(m_engine->statusText())
                             .arg(seen.displayedPictures - before.displayedPictures)
                             .arg(seen.lostPictures)
                             .arg(m_engine->underruns());
    QVERIFY2(m_engine->state() == PlayerEngine::State::Playing, qPrintable(what));
    QVERIFY2(m_engine->underruns() == 0, qPrintable(what));
    QVERIFY2(seen.displayedPictures - before.displayedPictures >= 9 * 25 * 8 / 10, qPrintable(what));
    QVERIFY2(seen.lostPictures <= 3, qPrintable(what));
}

// Through a path that stalls now and then for less than the reserve, a
// channel whose reserve is built plays on without a single wait: the
// player's own count of underruns stays, no Buffering is said, and libVLC
// loses no picture. Nor does the pace change: what a stall takes from the
// reserve comes back with the bytes it held up, so there is nothing to
// build again.
void TestNetwork::reserveCarriesThroughStalls()
{
    test::JitterProxy::Schedule schedule;
    schedule.seed = 7;
    schedule.maxStallMs = 700;
    schedule.meanGapMs = 2000;
    test::JitterProxy proxy(m_server.port(), schedule);
    QVERIFY(proxy.start());
    VlcPlayerEngine::Options options;
    options.reserveTargetMs = 1200;
    options.buildRate = 0.8;
    QVERIFY(start(options));
    m_player->PlayStream(QStringLiteral("http://127.0.0.1:%1/even.ts").arg(proxy.port()));
    QVERIFY(waitForPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->reserveMs() >= 1000, 15000);
    // A stall before then may have grown the target by half: 0.8 builds 200 ms a second.
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->rate() > 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->statistics().displayedPictures > 0, 2000);
    const int underruns = m_engine->underruns();
    const int stalls = proxy.stalls();
    m_engine->resetClockStandstill();
    const VlcWorker::Statistics before = m_engine->statistics();
    bool waited = false;
    const QMetaObject::Connection watch =
        connect(m_engine, &PlayerEngine::stateChanged, this, [&](PlayerEngine::State state, const QString&) {
            if (state != PlayerEngine::State::Playing) waited = true;
        });
    QStringList slowed;  // "ms at pace", where each slower spell began
    bool slow = false;
    QElapsedTimer since;
    since.start();
    QTimer pace;
    connect(&pace, &QTimer::timeout, this, [&] {
        if (m_engine->rate() < 1 && !slow)
            slowed << QStringLiteral("%1 ms at %2").arg(since.elapsed()).arg(m_engine->rate());
        slow = m_engine->rate() < 1;
    });
    pace.start(20);
    QTest::qWait(10000);
    pace.stop();
    disconnect(watch);
    QVERIFY2(slowed.isEmpty(), qPrintable(slowed.join(QStringLiteral(", "))));
    QVERIFY2(proxy.stalls() - stalls >= 3, qPrintable(QString::number(proxy.stalls() - stalls)));
    QCOMPARE(m_engine->underruns(), underruns);
    QVERIFY(!waited);
    qInfo() << "libVLC's clock stood still for" << m_engine->longestClockStandstillMs() << "ms at the most";
    // libVLC says where its clock is three or four times a second; a stall
    // the reserve did not carry holds it longer than that.
    QVERIFY2(m_engine->longestClockStandstillMs() < 450,
             qPrintable(QString::number(m_engine->longestClockStandstillMs())));
    const VlcWorker::Statistics after = m_engine->statistics();
    QCOMPARE(after.lostPictures, before.lostPictures);
    // About 25 pictures a second were shown all along (the count is asked
    // for once a second).
    QVERIFY2(after.displayedPictures - before.displayedPictures >= 25 * 8,
             qPrintable(QString::number(after.displayedPictures - before.displayedPictures)));
}

// libVLC takes a pause while the network stands still, not once the bytes
// come back: the engine's own pause in a stall (before libVLC runs dry)
// depends on it, as does the viewer's.
void TestNetwork::pausesDuringAStall()
{
    test::JitterProxy::Schedule schedule;
    schedule.maxStallMs = 4000;
    schedule.meanGapMs = 4000;
    // A schedule whose first stall is long, after the picture has come.
    for (schedule.seed = 1; schedule.seed < 1000; ++schedule.seed) {
        const QList<test::JitterProxy::Stall> plan = test::JitterProxy::plan(schedule, 20000);
        if (!plan.isEmpty() && plan.first().startMs >= 2500 && plan.first().lengthMs >= 3000) break;
    }
    QVERIFY(schedule.seed < 1000);
    test::JitterProxy proxy(m_server.port(), schedule);
    QVERIFY(proxy.start());
    VlcPlayerEngine::Options options;
    options.reserveTargetMs = 0;  // no pause of the engine's own
    QVERIFY(start(options));
    m_player->PlayStream(QStringLiteral("http://127.0.0.1:%1/even.ts").arg(proxy.port()));
    QVERIFY(waitForPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(proxy.stalls() == 1, 10000);
    QElapsedTimer stalled;
    stalled.start();
    QTest::qWait(500);  // libVLC has read all it had
    m_engine->setPaused(true);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->state(), PlayerEngine::State::Paused, 5000);
    QVERIFY2(stalled.elapsed() < 2000, qPrintable(QString::number(stalled.elapsed())));
}

void TestNetwork::reconnectsAfterDrop_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("silent");  // the connection stays open, and nothing more comes
    QTest::addColumn<int>("reserveMs");
    QTest::addColumn<int>("withinMs");  // from the drop to "Reconnecting"
    // The picture freezes as soon as the connection goes.
    QTest::newRow("connection closed") << "/once.ts" << false << false << 0 << 3000;
    // The reserve plays out and the player waits ("Buffering"), then gives
    // the connection up after five seconds of silence (HttpFeed::kQuietMs).
    QTest::newRow("network gone under the connection") << "/once-silent.ts" << false << true << 1500 << 5000 + 3000;
    // Connected again with the same certificate authorities as the first time.
    QTest::newRow("https, connection closed") << "/once.ts" << true << false << 0 << 3000;
}

// The broadcast breaks off while the channel plays: the player says it
// reconnects, keeps the last picture, and plays on.
void TestNetwork::reconnectsAfterDrop()
{
    QFETCH(QString, path);
    QFETCH(bool, secure);
    QFETCH(bool, silent);
    QFETCH(int, reserveMs);
    QFETCH(int, withinMs);
    if (secure && !m_tls.port()) QSKIP("no TLS server (openssl or Qt's TLS missing)");
    StreamServer& server = secure ? m_tls : m_server;
    VlcPlayerEngine::Options options;
    options.reserveTargetMs = reserveMs;
    if (secure) options.extraCaFile = m_caFile;
    QVERIFY(start(options));
    server.setDrops(path, 1, silent ? StreamServer::Drop::FallSilent : StreamServer::Drop::Close);
    m_player->PlayStream(server.url(path, secure ? QStringLiteral("https") : QStringLiteral("http")));
    QVERIFY(waitForPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->statusText() == QStringLiteral("Reconnecting (1 of 5)…"),
                             kDropAfterMs + withinMs);
    QCOMPARE(m_engine->state(), PlayerEngine::State::Buffering);
    QVERIFY2(test::litShare(pictureOnScreen()) > 0.5, "the last picture stays while it reconnects");
    QVERIFY(waitForPlaying());
    QCOMPARE(m_engine->reconnections(), 1);
    QCOMPARE(server.hits(path), 2);
    // It plays on, on the new connection.
    QTest::qWait(kDropAfterMs + 1000);
    QCOMPARE(m_engine->state(), PlayerEngine::State::Playing);
    QCOMPARE(server.hits(path), 2);
}

// A broadcast that breaks off again right after every reconnection ends in
// the failure, after the fifth try.
void TestNetwork::givesUpAfterFiveDrops()
{
    VlcPlayerEngine::Options options;
    options.reconnectDelaysMs = {100, 100, 100, 100, 100};
    QVERIFY(start(options));
    m_player->PlayStream(m_server.url("/drop.ts"));
    QVERIFY(waitForPlaying());
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->state(), PlayerEngine::State::Error, 6 * (kDropAfterMs + 3000));
    QVERIFY2(m_engine->statusText().contains(QStringLiteral("did not come back after 5 tries")),
             qPrintable(m_engine->statusText()));
    QCOMPARE(m_server.hits("/drop.ts"), 6);
    QCOMPARE(m_engine->reconnections(), 5);
}

// The viewer changes the channel while the player waits to reconnect: the
// new channel plays, and the old one is not asked for again.
void TestNetwork::channelChangeDuringReconnectWins()
{
    VlcPlayerEngine::Options options;
    options.reconnectDelaysMs = {1500, 1500, 1500, 1500, 1500};
    QVERIFY(start(options));
    m_player->PlayStream(m_server.url("/gone.ts"));
    QVERIFY(waitForPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->statusText().startsWith(QStringLiteral("Reconnecting")), kDropAfterMs + 3000);
    const int asked = m_server.hits("/gone.ts");
    m_player->PlayStream(m_server.url("/live.ts"));
    QVERIFY(waitForPlaying());
    QTest::qWait(2500);
    QCOMPARE(m_server.hits("/gone.ts"), asked);
    QCOMPARE(m_engine->state(), PlayerEngine::State::Playing);
    QCOMPARE(m_engine->address(), m_server.url("/live.ts"));
    QCOMPARE(m_engine->reconnections(), 0);
}

void TestNetwork::streamEndedByServerIsNotReconnected_data()
{
    QTest::addColumn<bool>("chunked");
    QTest::newRow("with the length it announced") << false;
    QTest::newRow("to its last chunk") << true;
}

// An answer that came whole is the end of that stream, not a break: the
// player finishes and asks nothing more.
void TestNetwork::streamEndedByServerIsNotReconnected()
{
    QFETCH(bool, chunked);
    const QByteArray path = chunked ? "/whole-chunked.ts" : "/whole.ts";
    QVERIFY(start());
    m_player->PlayStream(m_scripted.url(QString::fromLatin1(path)));
    QVERIFY(waitForPlaying());
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->state(), PlayerEngine::State::Ended, 10000);
    QTest::qWait(1500);
    QCOMPARE(m_scripted.hits(path), 1);
    QCOMPARE(m_engine->state(), PlayerEngine::State::Ended);
}

// A path that brings the stream slower than it plays: the player waits
// ("Buffering") and says why, with both rates.
void TestNetwork::slowPathSaysSo()
{
    QVERIFY(start());
    m_player->PlayStream(m_server.url("/slow.ts"));
    const QString words = QStringLiteral("the connection is slower than the channel: ");
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->statusText().contains(words), 25000);
    QCOMPARE(m_engine->state(), PlayerEngine::State::Buffering);
    QVERIFY(m_engine->underruns() >= 1);
    // "N of M kbit/s": the path's rate is about 60 % of the stream's.
    const QString status = m_engine->statusText();
    const QStringList rates = status.mid(status.indexOf(words) + words.size()).remove(QLatin1Char(',')).split(' ');
    QVERIFY2(rates.size() >= 3 && rates[1] == QStringLiteral("of"), qPrintable(status));
    const double path = rates[0].toDouble(), stream = rates[2].toDouble();
    QVERIFY2(stream > 0 && path / stream > 0.45 && path / stream < 0.75, qPrintable(status));
}

QTEST_MAIN(TestNetwork)
#include "test_network.moc"
