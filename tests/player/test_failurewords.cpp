// Every failure the status line can show, caused for real: the player on
// real libVLC against loopback servers that misbehave in each way there is,
// and the status line must carry exactly the words of the failure table
// (describe()) with the limit or the server that struck. A failure that no
// row causes must be named, with the reason, among those caused elsewhere.
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "app/program.h"
#include "player/mediaplayerwidget.h"
#include "player/source/failure.h"
#include "player/vlcplayerengine.h"
#include "streamserver.h"
#include "support/failurewords.h"
#include "support/scriptedserver.h"
#include "support/testmedia.h"

using namespace vireon;
using vireon::streamserver::StreamServer;
using vireon::test::ScriptedServer;

namespace {

// The player's watchdogs, shortened for the test but long enough for a
// sanitizer build to show a good stream.
constexpr int kOpenTimeoutMs = 6000;
// Passed to the engine by every row. Being shorter than the open timeout, it lets a broadcast that
// goes silent be asked for again twice within that row's 25 s.
constexpr int kStallTimeoutMs = 3000;
// Longer than what any row using it may take (25 s at most), so the limit on one address cannot
// strike before the failure a row is after. The row for that limit sets 10 s of its own.
constexpr int kAddressTimeoutMs = 30000;

// Failures no row here causes, and where they are caused instead.
const std::pair<Failure, const char*> kCausedElsewhere[] = {
    {Failure::NoAnswer,
     "libVLC's own connection timing out, which the player's open timeout (NoAnswerWithin) normally ends "
     "first; libVLC connects to no server now (rtsp and rtmp are read through RemuxReader)"},
    {Failure::CouldNotOpen,
     "libVLC failing to open its input without a known cause; it opens only the player's local socket now"},
    {Failure::NotAStream,
     "libVLC logging that no demuxer takes an input; bytes that are no stream end as "
     "NothingShown or NothingShownWithin, through the player's feed and in an HLS playlist alike"},
    {Failure::BrokeOff, "the reason a broken-off broadcast is asked for again, within NotBackAfterTries' words"},
    {Failure::Stalled,
     "the engine's stall timer; a broadcast that falls silent is asked for again first, and "
     "ends as NotBackAfterTries"},
    {Failure::PlayerUnavailable, "libVLC itself or the local socket to feed it failing to start"},
    {Failure::NothingToPlay, "the resolver's last resort when no entry recorded a cause; every path records one"},
    {Failure::RedirectInsecure,
     "needs a TLS server the player trusts; test_httpfetch redirects from its own https server"},
    {Failure::CertificateNotTrusted,
     "needs a TLS server with a certificate of its own; test_hls plays such a server and checks the whole status line"},
    {Failure::HlsInvalid, "HLS playlists are read by HlsReader; test_hls has a row for each way a playlist fails"},
    {Failure::HlsUnsupported, "test_hls (the HLS reader's table)"},
    {Failure::HlsInsecure, "test_hls (the HLS reader's table)"},
    {Failure::HlsTooManySegments, "test_hls (the HLS reader's table)"},
    {Failure::HlsTooManyVariants, "test_hls (the HLS reader's table)"},
    {Failure::HlsReloadFailed, "test_hls (a live playlist that stops loading)"},
    {Failure::HlsStale, "test_hls (a live playlist that stops moving)"},
    {Failure::SegmentsFailed, "test_hls (segments that fail one after the other)"},
    {Failure::DashUnsupported, "test_dash refuses a live manifest with a SegmentTimeline through the real engine"},
    {Failure::DashInvalid, "test_dash (the refused manifests' table)"},
    {Failure::DashInsecure, "needs a TLS server the player trusts; test_dash reads such a server"},
    {Failure::AnswerTooLarge,
     "the player reads bodies without a size limit (streams; playlists have their own); "
     "test_channellist fetches a list past its limit"},
};

// Returns count * 188 bytes, so 1000 packets make 188000. The fill of 0xFF is the payload; only
// the four header bytes are written over it.
QByteArray nullPackets(int count)
{
    // Transport-stream packets of the null PID: a valid stream that carries
    // no programme, no picture and no sound.
    QByteArray packet(188, char(0xFF));
    // 0x47 is the sync byte. The next two bytes carry the 13-bit PID, here 0x1FFF, with the flag
    // bits above it left at zero. 0x10 in the fourth says payload only, with a continuity counter
    // of 0.
    packet[0] = 0x47;
    packet[1] = 0x1F;
    packet[2] = char(0xFF);
    packet[3] = 0x10;
    return packet.repeated(count);
}

// One table serves two tests: the data function turns it into test rows, and everyFailureHasARow()
// reads only the failure from it. So a row added in rows() is both played and counted as coverage.
struct Row {
    const char* name;
    QString address;
    Failure failure;
    QStringList args;  // "#": a count that timing decides, "*": a library's words
    // Upper bound on the time from PlayStream() to the Error state. It is a check on its own:
    // right words that come too late still fail the row.
    int withinMs = 2000;
    QString where;  // the address the words name, when not `address`
    int addressTimeoutMs = kAddressTimeoutMs;
};

}  // namespace

// QTest::addColumn and QFETCH carry values by their meta type, so the enum has to be declared as
// one. The macro specialises a Qt template and therefore stands outside the anonymous namespace.
Q_DECLARE_METATYPE(vireon::Failure)

class TestFailureWords : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this slot before all others, and a failed check in it keeps the rest from
    // running. The remaining slots run in the order declared, so the quick coverage check comes
    // before the rows that take seconds each.
    void initTestCase();
    void everyFailureHasARow();
    void statusLineCarriesTheWords_data();
    void statusLineCarriesTheWords();

private:
    // Builds the table anew on each call from the servers' url(), so it may be called only once
    // initTestCase() has them listening.
    QList<Row> rows() const;

    // Holds the clip and the file the redirect points at. Declared ahead of the servers, it is
    // destroyed after them, and the directory is removed then.
    QTemporaryDir m_dir;
    StreamServer m_server;
    StreamServer m_bad;  // floods: a server apart from the good one
    ScriptedServer m_scripted;
};

// The servers listen first because redirects and playlists below embed addresses from url(). Paths
// registered here must match those in rows(): a path changed on one side only gives that row
// another failure.
void TestFailureWords::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty(), "ffmpeg is needed");
    const QByteArray ts = test::makeTransportStream(m_dir.path(), QStringLiteral("a.ts"));
    QVERIFY(!ts.isEmpty());
    QVERIFY(m_server.listen());
    QVERIFY(m_bad.listen());
    QVERIFY(m_scripted.listen());

    m_server.addFault("/silent", StreamServer::Fault::Silent);
    m_server.addFault("/close", StreamServer::Fault::Close);
    m_server.addFault("/garbage", StreamServer::Fault::Garbage);
    m_server.addFault("/missing", StreamServer::Fault::NotFound);
    m_server.addFault("/head-drip", StreamServer::Fault::HeaderDrip);
    m_bad.addFault("/header-flood", StreamServer::Fault::HeaderFlood);
    m_bad.addFault("/continue-flood", StreamServer::Fault::ContinueFlood);

    // This body ends, so the player can tell that nothing came of it (NothingShown). The noise
    // below is sent as a live stream instead, and there only the open timeout can end the wait
    // (NothingShownWithin).
    m_server.addBody("/not-a-stream", QByteArray(8192, 'x'), "application/octet-stream");
    QByteArray noise(64 * 1024, '\0');
    // Repeatable noise without zero bytes: index 0 gives 14, index 1 gives 7932 % 251 + 1 = 152.
    // The pattern repeats every 251 bytes, so a 0x47 never recurs 188 bytes later, as the sync
    // byte of a transport stream would.
    for (qsizetype i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919 + 13) % 251 + 1);
    m_server.addLiveStream("/noise", noise, "application/octet-stream", 32 * 1024);
    const QByteArray empty = nullPackets(1000);
    m_server.addLiveStream("/empty.ts", empty, "video/mp2t", empty.size() / 2);
    m_server.addLiveStream("/drop.ts", ts, "video/mp2t", ts.size() / 3, 6000);

    // The file really exists and can be read, so the row shows the player refusing a local address
    // and not merely failing to find a file. Closing it writes the text out before any redirect is
    // followed.
    QFile secret(m_dir.filePath(QStringLiteral("secret.txt")));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("not for the player\n");
    secret.close();
    m_server.addRedirect("/to-file", "file://" + QFile::encodeName(secret.fileName()));
    // Redirects to itself, so each hop gets the same answer and only the limit on redirects ends
    // it.
    m_server.addRedirect("/again", m_server.url("/again").toUtf8());
    m_server.addRedirect("/to-nowhere", "http://");

    // Playlists.
    m_server.addBody("/empty.asx", test::asx({}), "video/x-ms-asf");
    m_server.addBody("/local.asx", test::asx({"file:///etc/hostname", "\\\\fileserver\\share\\movie.asf"}),
                     "video/x-ms-asf");
    // The 70 KiB comment alone exceeds the 64 KiB a playlist may have. There are no entries in it,
    // so size is what the row depends on.
    m_server.addBody("/large.asx", "<ASX version=\"3.0\"><!--" + QByteArray(70 * 1024, '.') + "--></ASX>",
                     "video/x-ms-asf");
    m_server.addBody("/self", "[Reference]\r\nRef1=" + m_server.url("/self").toUtf8() + "\r\n", "video/x-ms-asf");
    // deep1 names deep2 and so on to deep6, one level more than the five allowed. deep6 names a
    // deep7 that is not registered, so the limit has to strike before that address matters.
    for (int i = 1; i <= 6; ++i) {
        const QString next = m_server.url(QStringLiteral("/deep%1.asx").arg(i + 1));
        m_server.addBody(QStringLiteral("/deep%1.asx").arg(i), test::asx({}, {next}), "video/x-ms-asf");
    }
    QStringList manyRefs;
    // None of these 400 addresses is registered, so none can start playing and end the search
    // before the limit of 16 addresses is reached.
    for (int i = 1; i <= 400; ++i) manyRefs << m_server.url(QStringLiteral("/gone%1.asx").arg(i));
    m_server.addBody("/many.asx", test::asx({}, manyRefs), "video/x-ms-asf");
    // Each level a playlist just under the limit for one, naming the next.
    for (int i = 1; i <= 6; ++i) {
        // The 60 KiB filler keeps each playlist below the 64 KiB for one, while the sum grows:
        // four make 240 KiB, the fifth 300 KiB, past the 256 KiB for one address. That happens at
        // level five, before the sixth would break the nesting limit.
        const QByteArray ref =
            "<EntryRef href=\"" + m_server.url(QStringLiteral("/heavy%1.asx").arg(i + 1)).toUtf8() + "\"/>";
        m_server.addBody(QStringLiteral("/heavy%1.asx").arg(i),
                         "<asx version=\"3.0\"><!--" + QByteArray(60 * 1024, '.') + "-->" + ref + "</asx>",
                         "video/x-ms-asf");
    }
    QStringList silentEntries;
    // The query makes four different addresses out of one silent path. A single silent server ends
    // at the 6 s open timeout, short of the 10 s limit on the address, so several entries are
    // needed to reach it.
    for (int i = 1; i <= 4; ++i) silentEntries << m_server.url(QStringLiteral("/silent?entry=%1").arg(i));
    m_server.addBody("/silent-entries.asx", test::asx(silentEntries), "video/x-ms-asf");

    // Answers the stream server has no behaviour for.
    QByteArray bigHead = "HTTP/1.1 200 OK\r\n";
    // Each line is 2009 bytes, so 40 lines make about 80 KB and the 64 KiB limit is crossed in the
    // 33rd. Forty lines stay below the limit of 100 lines, which would otherwise strike first. No
    // blank line ends the head.
    for (int i = 0; i < 40; ++i) bigHead += "X-Big: " + QByteArray(2000, 'a') + "\r\n";
    m_scripted.add("/big-head", {bigHead, {}, 0, false});
    // The clip's three seconds at once, then silence on an open connection.
    m_scripted.add("/stops.ts", {"HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n" + ts, {}, 0, false});
    // The head and the opening tag come at once, so the answer is already recognised as a playlist
    // when the slow part begins. The closing tag is never sent.
    m_scripted.add("/drip.asx",
                   {"HTTP/1.0 200 OK\r\nContent-Type: video/x-ms-asf\r\n\r\n<ASX version=\"3.0\">",
                    QByteArray("<Entry><Ref href=\"http://127.0.0.1:9/x\"/></Entry>").repeated(10), 200, true});

    applyProcessSettings();
}

QList<Row> TestFailureWords::rows() const
{
    // The words give whole seconds, so 6000 becomes "6". The division drops any fraction: keep the
    // constant a multiple of 1000.
    const QString open = QString::number(kOpenTimeoutMs / 1000);
    const QString refused = QStringLiteral("http://127.0.0.1:%1/x").arg(test::closedPort());
    QList<Row> rows;
    // Passes every field, so the defaults written here are the ones that count for these rows, not
    // those in Row. The fields are filled by position, and two of them are plain ints that the
    // compiler would not notice being swapped.
    auto row = [&rows](const char* name, const QString& address, Failure failure, const QStringList& args = {},
                       int withinMs = 2000, const QString& where = {}, int addressTimeoutMs = kAddressTimeoutMs) {
        rows.append({name, address, failure, args, withinMs, where, addressTimeoutMs});
    };

    // Connecting and the answer's head.
    row("name that does not resolve", "http://nowhere.vireon.invalid/live", Failure::HostNotFound);
    row("port where nothing listens", refused, Failure::Refused);
    // Rows that end by the open timeout get 1.5 s on top of it, 7500 ms in all, for the error to
    // reach the status line.
    row("server that never answers", m_server.url("/silent"), Failure::NoAnswerWithin, {open}, kOpenTimeoutMs + 1500);
    row("closed without an answer", m_server.url("/close"), Failure::ClosedWithoutAnswer);
    row("answer that is not HTTP", m_server.url("/garbage"), Failure::NotHttp);
    row("http status", m_server.url("/missing"), Failure::HttpStatus, {"404", "Not Found"});
    row("rtsp address on an HTTP server", m_server.url("/missing", "rtsp"), Failure::StreamUnreadable, {"*"});
    row("https address on a plain HTTP server", m_server.url("/missing", "https"), Failure::NoSecureConnection, {"*"});
    row("header lines without end", m_bad.url("/header-flood"), Failure::HeaderLinesTooMany, {"100"});
    row("header of a few huge lines", m_scripted.url("/big-head"), Failure::HeaderTooLarge, {"64"});
    row("100 Continue without end", m_bad.url("/continue-flood"), Failure::InterimTooMany, {"5"});
    row("header lines dripping without end", m_server.url("/head-drip"), Failure::HeadIncomplete, {open},
        kOpenTimeoutMs + 1500);
    // Redirects.
    row("redirects without end", m_server.url("/again"), Failure::RedirectsTooMany, {"5"});
    row("redirect to a local file", m_server.url("/to-file"), Failure::LocalResource);
    // The argument is the whole sentence, since this failure has no fixed wording of its own to
    // fill in.
    row("redirect to an address that is not one", m_server.url("/to-nowhere"), Failure::OtherNetworkError,
        {"127.0.0.1 redirected the player to an address that is not valid"});
    // What came.
    row("data that is not a stream", m_server.url("/not-a-stream"), Failure::NothingShown);
    row("endless bytes that are not a stream", m_server.url("/noise"), Failure::NothingShownWithin, {"#", open},
        kOpenTimeoutMs + 1500);
    row("a stream with no picture or sound", m_server.url("/empty.ts"), Failure::NothingShownWithin, {"#", open},
        kOpenTimeoutMs + 1500);
    row("a playlist that comes a byte at a time", m_scripted.url("/drip.asx"), Failure::TooSlow, {"#", open},
        kOpenTimeoutMs + 1500);
    // "2" is the number of entries in reconnectDelaysMs. The time covers three connections, the
    // first and two more tries, at 6 s each, plus 5 s: 23000 ms.
    row("broadcast whose server keeps hanging up", m_server.url("/drop.ts"), Failure::NotBackAfterTries, {"2", "*"},
        3 * 6000 + 5000);
    row("broadcast whose server falls silent", m_scripted.url("/stops.ts"), Failure::NotBackAfterTries, {"2", "*"},
        25000);
    // Playlists and the limits on one address.
    row("empty playlist", m_server.url("/empty.asx"), Failure::PlaylistEmpty);
    row("playlist of local files and shares", m_server.url("/local.asx"), Failure::PlaylistOnlyLocal);
    row("playlist larger than one may be", m_server.url("/large.asx"), Failure::PlaylistTooLarge, {"64"});
    row("playlist that names itself", m_server.url("/self"), Failure::PlaylistLoop);
    row("playlists nested 6 deep", m_server.url("/deep1.asx"), Failure::PlaylistsTooDeep, {"5"});
    row("400 entries", m_server.url("/many.asx"), Failure::TooManyAddresses, {"16"}, 4000);
    row("large playlists within playlists", m_server.url("/heavy1.asx"), Failure::TooManyBytes, {"256"});
    // The limit appears twice and must agree: "10" in the words, 10000 ms for the engine. The
    // empty argument between keeps the words naming the playlist's own address.
    row("silent entries past the time for one address", m_server.url("/silent-entries.asx"), Failure::AddressesTooSlow,
        {"10"}, 10000 + 1500, {}, 10000);
    return rows;
}

// Supplies the rows of the test with the same name. The values streamed into each row must follow
// the order of the columns, and an empty `where` is replaced by the address played.
void TestFailureWords::statusLineCarriesTheWords_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<QString>("where");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("withinMs");
    QTest::addColumn<int>("addressTimeoutMs");
    for (const Row& r : rows())
        QTest::newRow(r.name) << r.address << r.failure << (r.where.isEmpty() ? r.address : r.where) << r.args
                              << r.withinMs << r.addressTimeoutMs;
}

// Each row gets a fresh widget and engine, so no state carries over from one failure to the next;
// only the servers are shared.
void TestFailureWords::statusLineCarriesTheWords()
{
    QFETCH(QString, address);
    QFETCH(Failure, failure);
    QFETCH(QString, where);
    QFETCH(QStringList, args);
    QFETCH(int, withinMs);
    QFETCH(int, addressTimeoutMs);

    MediaPlayerWidget player;
    VlcPlayerEngine::Options options;
    options.openTimeoutMs = kOpenTimeoutMs;
    options.stallTimeoutMs = kStallTimeoutMs;
    options.addressTimeoutMs = addressTimeoutMs;
    // Two short delays mean two further tries, the "2" in the words of the broken-off broadcasts.
    // Adding a delay here changes those words and lengthens those rows.
    options.reconnectDelaysMs = {100, 100};
    // Plays sound into libVLC's dummy output, so the test needs no audio device.
    options.extraArguments = {QStringLiteral("--aout=dummy")};
    player.setEngine(std::make_unique<VlcPlayerEngine>(options));
    player.resize(393, 345);
    player.show();
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    auto* status = player.findChild<QLabel*>(QStringLiteral("statusLine"));
    QVERIFY(status);

    QElapsedTimer took;
    took.start();
    player.PlayStream(address);
    // Runs the event loop while waiting. The extra 5 s let a late failure still arrive, so that
    // its words are printed and checked before the time check reports it as late.
    QTRY_VERIFY_WITH_TIMEOUT(player.engine()->state() == PlayerEngine::State::Error, withinMs + 5000);
    // Read straight after the wait, so matching and printing do not count towards the time.
    const qint64 ms = took.elapsed();
    qInfo().noquote() << ms << "ms:" << status->text();
    // hasMatch() accepts a match anywhere in the text, so how exact the comparison is rests on the
    // pattern built here. "#" and "*" in the arguments leave open what cannot be known beforehand.
    const QRegularExpression words = test::failureWords(failure, QUrl(where), args);
    const QString prefix = QStringLiteral("Failed: ");
    QVERIFY2(status->text().startsWith(prefix), qPrintable(status->text()));
    QVERIFY2(words.match(status->text().mid(prefix.size())).hasMatch(),
             qPrintable(status->text() + QStringLiteral("\n   expected: ") + words.pattern()));
    QVERIFY2(ms <= withinMs, qPrintable(QStringLiteral("failed after %1 ms").arg(ms)));
    // With the 10 s limit, the failure must fall between 9500 and 11500 ms. The lower bound shows
    // that the limit itself ended the search and not some earlier failure.
    if (failure == Failure::AddressesTooSlow)  // not before the limit, either
        QVERIFY2(ms >= addressTimeoutMs - 500, qPrintable(QStringLiteral("failed after %1 ms").arg(ms)));
}

// The rows above cover every failure there is, or it is named with where it
// is caused instead: a new failure needs a row.
void TestFailureWords::everyFailureHasARow()
{
    QList<Failure> covered;
    for (const Row& r : rows()) covered.append(r.failure);
    QList<Failure> elsewhere;
    for (const auto& [f, where] : kCausedElsewhere) elsewhere.append(f);
    for (const Failure f : everyFailure()) {
        // Used only to name the failure in the messages below; the address and the two arguments
        // are fillers.
        const QString words = describe(f, QUrl(QStringLiteral("http://example.invalid/")), {"1", "2"});
        QVERIFY2(covered.contains(f) || elsewhere.contains(f),
                 qPrintable(QStringLiteral("no row causes \"%1\"").arg(words)));
        // A row makes the note that it is caused elsewhere stale.
        QVERIFY2(!(covered.contains(f) && elsewhere.contains(f)),
                 qPrintable(QStringLiteral("\"%1\" has a row and is also listed as caused elsewhere").arg(words)));
    }
    // The reverse check: an entry in the list of failures caused elsewhere must still be one that
    // everyFailure() knows.
    for (const Failure f : elsewhere) QVERIFY(everyFailure().contains(f));
}

// Supplies main() with the application object that the widgets need. The moc output is included
// below it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestFailureWords)
#include "test_failurewords.moc"
