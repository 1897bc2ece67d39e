// The resolver against a loopback server that fails every entry: each
// playlist is served at /list.asx, every other path answers 404, and an
// address handed to the player is failed at once, as the engine does with
// next(). The order of what the resolver asked for and handed on is then the
// order of the fall-backs the playlist holds; how much of it there is shows
// the limits.
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include "player/source/httpfetch.h"
#include "player/source/sourceresolver.h"
#include "streamserver.h"

using vireon::SourceResolver;
using vireon::streamserver::StreamServer;

namespace {

// Records every request of a resolver, in order, and how many are open at
// the same time.
struct RequestLog {
    QStringList requests;
    int open = 0;
    int mostOpen = 0;

    // The lambdas hold a pointer to this log and use the resolver as their context, so they are
    // disconnected when the resolver goes. The log must stay where it is while the resolver can
    // still emit.
    void follow(SourceResolver& resolver)
    {
        QObject::connect(&resolver, &SourceResolver::requestStarted, &resolver, [this](const QUrl& url) {
            requests << url.toString(QUrl::FullyEncoded);
            // The count is raised before it is compared, so the request just started is included.
            // Strictly one fetch after another leaves mostOpen at 1; a second start before the
            // first end makes it 2.
            mostOpen = std::max(mostOpen, ++open);
        });
        QObject::connect(&resolver, &SourceResolver::requestEnded, &resolver, [this] { --open; });
    }
};

// Stands for address and port, which are known only once the server listens. The tests put the
// real host into a playlist before serving it and turn it back into this placeholder in the log,
// so the rows can be written as constants.
const QString kHost = QStringLiteral("{host}");

// `n` entries to different addresses of the same server: no two alike, so
// only the budget stops them.
QString entryRefs(int n)
{
    // The addresses are relative and resolve against the list that holds them. Only the query
    // differs, so each one is a new address that still leads to the same playlist.
    QString out;
    for (int i = 1; i <= n; ++i) out += QStringLiteral("<EntryRef href=\"/list.asx?n=%1\"/>\n").arg(i);
    return out;
}

// The log lines expected for entryRefs(), both ends included. readsOfList(1, 15) after the first
// "GET /list.asx" makes 16 addresses, the number at which the resolver gives up.
QStringList readsOfList(int from, int to)
{
    QStringList out;
    for (int i = from; i <= to; ++i) out << QStringLiteral("GET /list.asx?n=%1").arg(i);
    return out;
}

}  // namespace

class TestResolver : public QObject {
    Q_OBJECT
private slots:
    // Must succeed before any row runs: the rows build their addresses from the port the server
    // got.
    void initTestCase() { QVERIFY2(m_server.listen(), qPrintable(m_server.errorString())); }

    void triesEveryEntryInOrder_data()
    {
        QTest::addColumn<QString>("playlist");
        QTest::addColumn<QStringList>("log");  // "GET path" for our reads, "play mrl" for the player's
        QTest::addColumn<QString>("why");      // what exhausted() says at the end

        // The reason reported at the end is that of the last entry tried. A row ending on an http
        // address expects the 404; a row ending on an mms or mmsh address expects the words the
        // test itself passes to next().
        const QString notFound = QStringLiteral("the server answered 404 Not Found");
        const QString playerFailed = QStringLiteral("the player could not open it");

        // http addresses are fetched by the resolver, so they appear as GET, while mms and mmsh
        // addresses go straight to the player. The commented-out entry must leave no trace: a
        // request for /old would mean that comments are read as markup.
        QTest::newRow("end tag in another case before the second entry")
            << QStringLiteral(
                   "<ASX version=\"3.0\">\r\n"
                   "<Title>Radio Demo</Title>\r\n"
                   "<Entry>\r\n"
                   "  <Abstract>Main studio</abstract>\r\n"
                   "  <Ref href=\"http://{host}/live1\" />\r\n"
                   "  <Ref href=\"mms://{host}/live1\" />\r\n"
                   "</Entry>\r\n"
                   "<!-- retired: <Entry><Ref href=\"http://{host}/old\"/></Entry> -->\r\n"
                   "<Entry><Abstract>Backup</ABSTRACT><Ref href=\"http://{host}/live2\"/></entry>\r\n"
                   "<ENTRY><ref HREF=\"mmsh://{host}/live3\"/></ENTRY>\r\n"
                   "</asx>\r\n")
            << QStringList{"GET /list.asx", "GET /live1", "play mms://{host}/live1", "GET /live2",
                           "play mmsh://{host}/live3"}
            << playerFailed;
        // If the title's end tag were matched by exact case, the title would run on over both refs
        // and nothing but the list itself would be requested.
        QTest::newRow("end tag in another case before the first ref")
            << QStringLiteral(
                   "<asx version=\"3.0\"><entry><title>News 24</TITLE>"
                   "<ref href=\"http://{host}/news\"/><ref href=\"http://{host}/news-lo\"/></entry></asx>")
            << QStringList{"GET /list.asx", "GET /news", "GET /news-lo"} << notFound;
        QTest::newRow("html entities in copyright and title, references in addresses")
            << QStringLiteral(
                   "<ASX version=\"3.0\">\n"
                   "<Copyright>&copy; 2009 Demo&nbsp;TV</Copyright>\n"
                   "<Entry><Title>T&eacute;l&eacute; &amp; Radio &mdash; live</Title>\n"
                   "<Ref href=\"http://{host}/live?id=7&amp;fmt=asf\"/>\n"
                   "<Ref href=\"http://{host}/live?id=8&fmt=asf&copy=1\"/>\n"
                   "<Ref href=\"http://{host}/a&#47;b&#x2F;c\"/>\n"
                   "</Entry></ASX>")
            << QStringList{"GET /list.asx", "GET /live?id=7&fmt=asf", "GET /live?id=8&fmt=asf&copy=1", "GET /a/b/c"}
            << notFound;
        // Covers bare attribute names on the root, entry, param and ref, and an address without
        // quotes whose tag closes right after it. All are errors in strict XML, yet both refs must
        // be found.
        QTest::newRow("attributes without a value")
            << QStringLiteral(
                   "<ASX version=\"3.0\" BANNERBAR>\n<Entry ClientSkip=\"no\" SKIPIFREF>\n"
                   "<Param name=\"AllowShuffle\" value>\n"
                   "<Ref href=\"http://{host}/one\"/>\n</Entry>\n"
                   "<Entry><Ref NOCACHE href=http://{host}/two></Entry></ASX>")
            << QStringList{"GET /list.asx", "GET /one", "GET /two"} << notFound;
        // The last entry has no end tag at all, so its ref has to be taken although only the root
        // is closed.
        QTest::newRow("ref never closed before the next entry")
            << QStringLiteral(
                   "<asx version=\"3.0\"><entry><ref href=\"http://{host}/first\"></entry>\n"
                   "<entry><ref href=\"http://{host}/second\"></entry>\n"
                   "<entry><ref href=\"mms://{host}/third\"></asx>")
            << QStringList{"GET /list.asx", "GET /first", "GET /second", "play mms://{host}/third"} << playerFailed;
        // a.asf resolves against the entry's own base to /backup/a.asf. The next <entry> ends that
        // scope without an end tag, so b.asf falls back to the playlist's base and becomes
        // /main/b.asf. /c.asf starts at the root and ignores the base's path.
        QTest::newRow("entry never closed: its base ends at the next entry")
            << QStringLiteral(
                   "<asx version=\"3.0\"><base href=\"http://{host}/main/\"/>\n"
                   "<entry><base href=\"http://{host}/backup/\"><ref href=\"a.asf\">\n"
                   "<entry><ref href=\"b.asf\"/>\n"
                   "<entry><ref href=\"/c.asf\"/>")
            << QStringList{"GET /list.asx", "GET /backup/a.asf", "GET /main/b.asf", "GET /c.asf"} << notFound;
        // A refused address is neither fetched nor handed to the player, so it shows up in no log
        // line. The four refused forms are a file URL, a share path, a drive path and a script
        // URL; the one http ref after them must still be reached.
        QTest::newRow("files and shares refused among sloppy markup")
            << QStringLiteral(
                   "<Asx Version=3.0><Entry><Ref href=\"file:///etc/passwd\"></ref>"
                   "<REF HREF='\\\\fileserver\\share\\clip.asf'/><Ref href=\"C:\\clips\\a.asf\">"
                   "<Ref href=\"javascript:alert(1)\"/><Ref href='http://{host}/only'></Entry></Asx>")
            << QStringList{"GET /list.asx", "GET /only"} << notFound;
        // Since the entity is not replaced, "&srv;" is just a relative address and resolves to
        // /&srv; on the same server. A request for /declared would show that the document's own
        // declarations are being expanded.
        QTest::newRow("declared entity left as written")
            << QStringLiteral(
                   "<!DOCTYPE asx [ <!ENTITY srv \"http://{host}/declared\"> ]>\n"
                   "<asx version=\"3.0\"><entry><ref href=\"&srv;\"/><ref href=\"http://{host}/plain\"/>"
                   "</entry></asx>")
            << QStringList{"GET /list.asx", "GET /&srv;", "GET /plain"} << notFound;

        // A 4,000-character entity used 15,000 times: expanded, the address
        // alone would be 16 million characters.
        const QString bombHref = QStringLiteral("&e;").repeated(4000);
        // 11,000 uses in the title and 4,000 in the address make the 15,000. Left as written, the
        // address's query is only 12,000 characters, three for each use, and the log expects
        // exactly those.
        QTest::newRow("entity bomb")
            << QStringLiteral(
                   "<!DOCTYPE asx [<!ENTITY e \"%1\">]>\n<asx version=\"3.0\"><title>%2</title>"
                   "<entry><ref href=\"http://{host}/s?q=%3\"/></entry></asx>")
                   .arg(QString(4000, u'x'), QStringLiteral("&e;").repeated(11000), bombHref)
            << QStringList{"GET /list.asx", "GET /s?q=" + bombHref} << notFound;

        // Ref1 is the address just read, so it is not read again. Ref2 differs in its query and
        // counts as new; it gets the same body, whose two refs are by then both known, and the
        // search ends after two reads.
        QTest::newRow("reference whose refs lead back to itself")
            << QStringLiteral(
                   "[Reference]\r\nRef1=http://{host}/list.asx\r\n"
                   "Ref2=http://{host}/list.asx?MSWMExt=.asf\r\n")
            << QStringList{"GET /list.asx", "GET /list.asx?MSWMExt=.asf"}
            << QStringLiteral("the playlist leads only back to itself");
        // Repeats are dropped before they count as tried: one read, and the reason given is the
        // loop, not the limit on addresses.
        QTest::newRow("400 entryrefs to itself")
            << "<asx version=\"3.0\">" + QStringLiteral("<EntryRef href=\"http://{host}/list.asx\"/>\n").repeated(400) +
                   "</asx>"
            << QStringList{"GET /list.asx"} << QStringLiteral("the playlist leads only back to itself");
        // Five levels deep, then the rest of the fifth level: the addresses
        // run out first.
        QTest::newRow("400 entryrefs to the same server")
            << "<asx version=\"3.0\">" + entryRefs(400) + "</asx>" << QStringList{"GET /list.asx"} + readsOfList(1, 15)
            << QStringLiteral("gave up after 16 addresses: the playlists name more than are tried");
        // Each level a playlist just under the limit for one: the bytes for
        // all of them run out at the fifth.
        QTest::newRow("large playlists within playlists")
            << "<asx version=\"3.0\"><!--" + QString(60 * 1024, u'.') + "-->" + entryRefs(5) + "</asx>"
            << QStringList{"GET /list.asx"} + readsOfList(1, 4)
            << QStringLiteral("the playlists add up to more than 256 KiB");
    }
    // Runs one playlist to its end. start() leads to fetches or candidates, each failed candidate
    // is answered with next(), and exhausted() closes the run. Fetches and candidates go into the
    // same list, so their order relative to each other is checked too.
    void triesEveryEntryInOrder()
    {
        QFETCH(QString, playlist);
        QFETCH(QStringList, log);
        QFETCH(QString, why);
        const QString host = QStringLiteral("127.0.0.1:%1").arg(m_server.port());
        m_server.addBody(QStringLiteral("/list.asx"), QString(playlist).replace(kHost, host).toUtf8(),
                         "video/x-ms-asf");

        RequestLog network;
        SourceResolver resolver(SourceResolver::Limits{});
        network.follow(resolver);
        QString exhausted;
        bool done = false;
        connect(&resolver, &SourceResolver::candidate, this, [&](const QString& mrl) {
            network.requests << "play " + mrl;
            // The zero timer calls next() from the event loop instead of from inside the candidate
            // signal, so the resolver has finished emitting before it is asked to go on. With the
            // resolver as context, a pending call is dropped if the resolver goes first.
            QTimer::singleShot(0, &resolver, [&] { resolver.next(QStringLiteral("the player could not open it")); });
        });
        // No row expects a stream. Should one turn up, the reply is deleted here, and the extra
        // "stream" line makes the log comparison fail instead of leaving the test to time out.
        connect(&resolver, &SourceResolver::streamReady, this,
                [&](const QString& mrl, vireon::HttpFetch* reply, const QByteArray&) {
                    delete reply;
                    network.requests << "stream " + mrl;
                    done = true;
                });
        connect(&resolver, &SourceResolver::exhausted, this, [&](const QString& words) {
            exhausted = words;
            done = true;
        });

        // The event loop must keep turning while playlists are read.
        QElapsedTimer sinceTick;
        qint64 longestGap = 0;
        QTimer ticker;
        // restart() returns the time since the previous tick and begins the next measurement. Work
        // that blocks the loop for 300 ms delays the tick by as much and shows up as a gap of
        // about 300.
        connect(&ticker, &QTimer::timeout, this, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
        ticker.start(10);
        sinceTick.start();

        resolver.start(m_server.url(QStringLiteral("/list.asx")));
        // Waits by running the event loop, which the server, the resolver and the ticker all need
        // in order to make progress.
        QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
        ticker.stop();

        QStringList got;
        for (QString r : std::as_const(network.requests)) {
            if (!r.startsWith(QLatin1String("play ")) && !r.startsWith(QLatin1String("stream ")))
                r = "GET " + QUrl(r).toString(QUrl::FullyEncoded | QUrl::RemoveScheme | QUrl::RemoveAuthority);
            got << r.replace(host, kHost);
        }
        QCOMPARE(got, log);
        QCOMPARE(exhausted, why);
        // Exactly 1 means that something was fetched and that no two fetches overlapped.
        QCOMPARE(network.mostOpen, 1);
        QVERIFY2(longestGap < 250, qPrintable(QStringLiteral("the event loop stood still for %1 ms").arg(longestGap)));
        m_server.remove(QStringLiteral("/list.asx"));
    }

    // One address's entries together have totalTimeoutMs: a fetch running
    // when it ends is dropped and no entry follows, unless the player kept
    // the last entry longer than it keeps one that does not play.
    void timeLimitForOneAddress_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<int>("timeoutMs");      // for one fetch, and the player's open timeout
        QTest::addColumn<int>("playerKeepsMs");  // before failing each entry handed on
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<QString>("why");
        const QString gaveUp = QStringLiteral("gave up after 1 s: no entry of the playlists played within that time");
        // The limit for one fetch is 2000 ms and the limit for all is 1000, so only the overall
        // limit can end the first fetch. The second and third addresses must not be asked for.
        QTest::newRow("silent servers: the fetch is cut at the limit")
            << QStringList{"http://{host}/silent?1", "http://{host}/silent?2", "http://{host}/silent?3"} << 2000 << 0
            << QStringList{"GET /list.asx", "GET /silent?1"} << gaveUp;
        // a is failed at about 600 ms, inside the limit, so b follows. b is failed at about 1200
        // ms, past it, so c is not tried. With an open timeout of 300 ms, being kept for 600 does
        // not yet count as having played.
        QTest::newRow("entries the player fails past the limit: none after")
            << QStringList{"mms://{host}/a", "mms://{host}/b", "mms://{host}/c"} << 300 << 600
            << QStringList{"GET /list.asx", "play mms://{host}/a", "play mms://{host}/b"} << gaveUp;
        // a is kept for 1800 ms, well past the limit of 1000, but that long counts as having
        // played, so b still gets its turn. The list then ends with the player's words, not with
        // the time limit's.
        QTest::newRow("an entry that played: the ones after it are tried")
            << QStringList{"mms://{host}/a", "mms://{host}/b"} << 300 << 1800
            << QStringList{"GET /list.asx", "play mms://{host}/a", "play mms://{host}/b"}
            << QStringLiteral("the player could not open it");
    }
    void timeLimitForOneAddress()
    {
        QFETCH(QStringList, entries);
        QFETCH(int, timeoutMs);
        QFETCH(int, playerKeepsMs);
        QFETCH(QStringList, log);
        QFETCH(QString, why);
        const QString host = QStringLiteral("127.0.0.1:%1").arg(m_server.port());
        QString list = QStringLiteral("<asx version=\"3.0\">");
        for (const QString& e : entries) list += QStringLiteral("<entry><ref href=\"%1\"/></entry>").arg(e);
        m_server.addBody(QStringLiteral("/list.asx"), QString(list + "</asx>").replace(kHost, host).toUtf8(),
                         "video/x-ms-asf");
        // The fault is set on the path alone; the queries ?1 to ?3 only make the three addresses
        // different from each other.
        m_server.addFault(QStringLiteral("/silent"), StreamServer::Fault::Silent);

        SourceResolver::Limits limits;
        limits.timeoutMs = timeoutMs;
        limits.totalTimeoutMs = 1000;
        SourceResolver resolver(limits);
        RequestLog network;
        network.follow(resolver);
        QString exhausted;
        connect(&resolver, &SourceResolver::candidate, this, [&](const QString& mrl) {
            network.requests << "play " + mrl;
            QTimer::singleShot(playerKeepsMs, &resolver,
                               [&] { resolver.next(QStringLiteral("the player could not open it")); });
        });
        connect(&resolver, &SourceResolver::exhausted, this, [&](const QString& words) { exhausted = words; });
        QElapsedTimer took;
        took.start();
        resolver.start(m_server.url(QStringLiteral("/list.asx")));
        // The words double as the end signal, so a row here must expect a reason that is not
        // empty.
        QTRY_VERIFY_WITH_TIMEOUT(!exhausted.isEmpty(), 10000);

        QStringList got;
        for (QString r : std::as_const(network.requests)) {
            if (!r.startsWith(QLatin1String("play ")))
                r = "GET " + QUrl(r).toString(QUrl::FullyEncoded | QUrl::RemoveScheme | QUrl::RemoveAuthority);
            got << r.replace(host, kHost);
        }
        QCOMPARE(got, log);
        QCOMPARE(exhausted, why);
        // Only the rows that end at the limit are timed. The upper bound allows for one more stay
        // with the player: in the 600 ms row the end comes at about 1200 ms and up to 2100 is
        // accepted.
        if (why == QLatin1String("gave up after 1 s: no entry of the playlists played within that time"))
            // Not before the limit (less a coarse timer's 5 %), nor much after.
            QVERIFY2(took.elapsed() >= 950 && took.elapsed() < 1000 + playerKeepsMs + 500,
                     qPrintable(QString::number(took.elapsed())));
        m_server.remove(QStringLiteral("/list.asx"));
        m_server.remove(QStringLiteral("/silent"));
    }

    // An HLS playlist is handed on with its answer when it came whole and
    // small, so the reader need not ask for it again; a larger one is
    // handed on alone. Its addresses are relative to where it came from.
    void handsOnSmallHlsPlaylistsWhole_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("from");  // where the answer came from; empty: none handed on
        const QByteArray small = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nv0/index.m3u8\n";
        QByteArray large = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
        while (large.size() <= SourceResolver::kWholePlaylistBytes)
            large += "#EXTINF:1,\nsegment-with-a-long-name.ts\n";
        m_server.addBody(QStringLiteral("/hls/master.m3u8"), small, "application/vnd.apple.mpegurl");
        m_server.addBody(QStringLiteral("/hls/large.m3u8"), large, "application/vnd.apple.mpegurl");
        m_server.addRedirect(QStringLiteral("/moved.m3u8"), m_server.url(QStringLiteral("/hls/master.m3u8")).toUtf8());
        m_server.addBody(QStringLiteral("/hls.asx"),
                         QStringLiteral("<asx version=\"3.0\"><entry><ref href=\"%1\"/></entry></asx>")
                             .arg(m_server.url(QStringLiteral("/hls/master.m3u8")))
                             .toUtf8(),
                         "video/x-ms-asf");
        QTest::newRow("a master playlist") << "/hls/master.m3u8"
                                           << "/hls/master.m3u8";
        QTest::newRow("moved by a redirect") << "/moved.m3u8"
                                             << "/hls/master.m3u8";
        QTest::newRow("an entry of a Windows Media playlist") << "/hls.asx"
                                                              << "/hls/master.m3u8";
        QTest::newRow("larger than a few kilobytes") << "/hls/large.m3u8"
                                                     << "";
    }
    void handsOnSmallHlsPlaylistsWhole()
    {
        QFETCH(QString, address);
        QFETCH(QString, from);
        SourceResolver resolver(SourceResolver::Limits{});
        QString offered;
        vireon::WholeAnswer answer;
        connect(&resolver, &SourceResolver::candidate, this, [&](const QString& mrl) {
            offered = mrl;
            answer = resolver.offeredPlaylist();
        });
        resolver.start(m_server.url(address));
        QTRY_VERIFY_WITH_TIMEOUT(!offered.isEmpty(), 10000);
        if (from.isEmpty()) {
            QVERIFY(answer.body.isEmpty());
            return;
        }
        QCOMPARE(answer.asked, QUrl(offered));
        QCOMPARE(answer.url, QUrl(m_server.url(from)));
        QVERIFY(answer.body.startsWith("#EXTM3U\n#EXT-X-STREAM-INF"));
        QVERIFY(answer.body.endsWith("v0/index.m3u8\n"));
    }

private:
    StreamServer m_server;
};

QTEST_GUILESS_MAIN(TestResolver)
#include "test_resolver.moc"
