#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalogue/catalogueloader.h"
#include "catalogue/channelcatalogue.h"
#include "player/streamplayer.h"

using namespace vireon;

namespace {

struct RecordingPlayer : StreamPlayer {
    QStringList played;
    void PlayStream(const QString& address) override { played.append(address); }
};

EndpointTable table(const QString& ini, QStringList* problems = nullptr)
{
    QStringList local;
    return EndpointTable::parse(ini, QStringLiteral("test.ini"), problems ? problems : &local);
}

}  // namespace

class TestCatalogue : public QObject {
    Q_OBJECT

private slots:
    void rowsMatchTheTable_data();
    void rowsMatchTheTable();
    void catalogueInvariants();
    void buttonAndNumberGiveTheSameAddress();
    void nonMatchesPlayNothing_data();
    void nonMatchesPlayNothing();
    void typingOneKeyAtATimePlaysOnTheThirdKey();
    void repeatedLookupPlaysAgain();
    void sharedAndHostDependentAddresses();
    void endpointFile_data();
    void endpointFile();
    void userFileOverridesBuiltin();
    void hostileEndpointFiles_data();
    void hostileEndpointFiles();
    void addressOriginAndNoAddressMessage();
    void builtinEndpointsReachNoRealHost();
};

// Every address with the endpoints "default=h.example:8090", "204=e.example".
void TestCatalogue::rowsMatchTheTable_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("category");
    QTest::addColumn<QString>("address");
    const char* H = "h.example:8090";
    struct R {
        const char* n;
        const char* c;
        const char* b;
        int cat;
        QString a;
    };
    const QList<R> rows = {
        {"101", "Sky News", "cmdskynews", 0, QString("mms://%1/skynews_wmlz_live300k").arg(H)},
        {"102", "Eurosport News", "cmdeurosportnews", 0, QString("http://%1/playlist.aspx?mode=live&id=3").arg(H)},
        {"103", "France24 en", "cmdfr24en", 0, QString("mms://%1/f24_liveen").arg(H)},
        {"104", "Euronews", "cmdeuronews", 0, QString("mms://%1/skinkers_livestation_client_f3c2_euronews_en").arg(H)},
        {"105", "BBC News", "cmdbbcnews", 0, QString("mms://%1/skinkers_livestation_client_69bc_bbcworld_en").arg(H)},
        {"201", "Bible Live", "cmdbiblelive", 1, QString("mms://%1/nikaia-gr").arg(H)},
        {"202", "Fashion TV USA", "cmdfashiontvusa", 1, QString("mms://%1/Encoder2?WMContentBitrate=275000").arg(H)},
        {"203", "Fashion TV", "cmdfashiontv", 1,
         QString("http://%1/extend/v2/channel.php?C_NAME=1_Fashion_Lingerie").arg(H)},
        {"204", "ERT TV", "cmderttv", 1, "mms://e.example:100/wzra"},
        {"205", "Al Jazeera", "cmdaljazeerajcctv", 1, QString("mms://%1/JCTV-h.example").arg(H)},
        {"206", "Greek Voice TV", "cmdgreekvoicetv", 1, "mms://e.example:100/wzra"},
        {"207", "Bloomberg TV", "cmdbloombergtv", 1, QString("mms://%1/Weblive_Bloomberg_600").arg(H)},
        {"208", "Nasa TV", "cmdnasatv", 1, QString("http://%1/makeplaylist.dll?id=1369080&segment=149773").arg(H)},
        {"209", "Star TV", "cmdstartv", 1, QString("http://%1/stargh3/").arg(H)},
        {"210", "Alfa", "cmdalfa", 1, QString("mms://%1/kanali10").arg(H)},
        {"211", "4E TV", "cmd4etv", 1, QString("mms://%1/938657?MSWMExt=.asf").arg(H)},
        {"212", "Omega", "cmdomega", 1, QString("mms://%1/Live").arg(H)},
        {"213", "Skai", "cmdskai", 1, QString("mms://%1/D/1970/32777/v0001/reflector:49969").arg(H)},
        {"301", "Online Racing", "cmdonlineracing", 2, QString("http://%1/Miami").arg(H)},
        {"302", "Orange Sport TV", "cmdorangesporttv", 2, QString("mms://%1/live-multicanaux").arg(H)},
        {"303", "Arena TV", "cmdarenatv", 2, QString("mms://%1/ArenaTVstream3a").arg(H)},
        {"304", "WPTV Games", "cmdwptvgames", 2, QString("mms://%1/wptv-gry").arg(H)},
        {"305", "Game TV", "cmdgametv", 2, QString("mms://%1/gametv1").arg(H)},
        {"306", "Sportal", "cmdsportal", 2, QString("http://%1/365m-sportal-tv").arg(H)},
        {"307", "Sport TV", "cmdsporttv", 2, QString("mms://%1/tvmagic").arg(H)},
        {"401", "BME TV Classic Cartoons", "cmdbmetvclassiccartoons", 3,
         QString("http://%1/play.asp?ident=cartoon").arg(H)},
        {"402", "Smiley of a Child", "cmdsmileyofachild", 3,
         QString("http://%1/wmedia-live/tbn/10200/300_tbn-the_smile_of_a_child_051222.asx?endtime=02:00:00").arg(H)},
        {"403", "ChereDo TV", "cmdcheredotv", 3, QString("mms://%1/ChereDoTV/DIRECT.wsx").arg(H)},
        {"501", "MAD TV", "cmdmadtv", 4, QString("http://%1/45346/live/reflector:52791.asx?bkup=53060&prop=e").arg(H)},
        {"502", "e-Music", "cmdemusic", 4, QString("http://%1/?m=e-music&.wvx=").arg(H)},
    };
    for (const R& r : rows) QTest::newRow(r.n) << QString(r.n) << QString(r.c) << QString(r.b) << r.cat << r.a;
}

void TestCatalogue::rowsMatchTheTable()
{
    QFETCH(QString, number);
    QFETCH(QString, caption);
    QFETCH(QString, button);
    QFETCH(int, category);
    QFETCH(QString, address);
    const ChannelCatalogue catalogue(table("[endpoints]\ndefault=h.example:8090\n204=e.example\n"));
    const Channel* channel = catalogue.byNumber(number);
    QVERIFY(channel);
    QCOMPARE(channel->Caption, caption);
    QCOMPARE(channel->Button, button);
    QCOMPARE(int(channel->Category), category);
    QCOMPARE(channel->Address, address);
}

void TestCatalogue::catalogueInvariants()
{
    const ChannelCatalogue catalogue(EndpointTable::builtin());
    const auto& channels = catalogue.channels();
    QCOMPARE(int(channels.size()), 30);
    QSet<QString> numbers, captions, buttons;
    QString previous;
    int rowOnPage = 0;
    int lastCategory = -1;
    for (const Channel& c : channels) {
        QCOMPARE(c.Number.size(), 3);
        for (QChar ch : c.Number) QVERIFY(ch >= u'0' && ch <= u'9');
        QVERIFY2(c.Number > previous, "catalogue order is ascending number order");
        previous = c.Number;
        rowOnPage = int(c.Category) == lastCategory ? rowOnPage + 1 : 1;
        lastCategory = int(c.Category);
        QCOMPARE(c.Number, QString::number(int(c.Category) + 1) + QString::number(rowOnPage).rightJustified(2, u'0'));
        numbers.insert(c.Number);
        captions.insert(c.Caption);
        buttons.insert(c.Button);
        QVERIFY(!c.Address.isEmpty());
        QVERIFY2(!c.Address.contains(u' '), qPrintable(c.Address));
        QVERIFY(c.Address.startsWith("mms://") || c.Address.startsWith("http://"));
    }
    QCOMPARE(numbers.size(), 30);
    QCOMPARE(captions.size(), 30);
    QCOMPARE(buttons.size(), 30);
}

void TestCatalogue::buttonAndNumberGiveTheSameAddress()
{
    const ChannelCatalogue catalogue(EndpointTable::builtin());
    for (const Channel& c : catalogue.channels()) {
        RecordingPlayer player;
        LookupChannelNumber(c.Number, catalogue, player);
        QCOMPARE(player.played, QStringList{catalogue.byButton(c.Button)->Address});
    }
}

void TestCatalogue::nonMatchesPlayNothing_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("placeholder") << QStringLiteral("Search here.-.Write the number of a channel");
    QTest::newRow("1") << "1";
    QTest::newRow("10") << "10";
    QTest::newRow("1011") << "1011";
    QTest::newRow("0101") << "0101";
    QTest::newRow("leading blank") << " 101";
    QTest::newRow("trailing blank") << "101 ";
    QTest::newRow("full-width digits") << QString::fromUtf8("\xEF\xBC\x91\xEF\xBC\x90\xEF\xBC\x91");
    QTest::newRow("arabic-indic digits") << QString::fromUtf8("\xD9\xA1\xD9\xA0\xD9\xA1");
    QTest::newRow("number with sign") << "+101";
    QTest::newRow("000") << "000";
}

void TestCatalogue::nonMatchesPlayNothing()
{
    QFETCH(QString, text);
    RecordingPlayer player;
    LookupChannelNumber(text, ChannelCatalogue(EndpointTable::builtin()), player);
    QVERIFY(player.played.isEmpty());
}

void TestCatalogue::typingOneKeyAtATimePlaysOnTheThirdKey()
{
    const ChannelCatalogue catalogue(EndpointTable::builtin());
    RecordingPlayer player;
    for (const QString& text : {QStringLiteral("1"), QStringLiteral("10")})
        LookupChannelNumber(text, catalogue, player);
    QVERIFY(player.played.isEmpty());
    LookupChannelNumber(QStringLiteral("101"), catalogue, player);
    QCOMPARE(player.played, QStringList{catalogue.byNumber("101")->Address});
    QVERIFY(player.played.first().endsWith("/skynews_wmlz_live300k"));
    LookupChannelNumber(QStringLiteral("1011"), catalogue, player);
    QCOMPARE(player.played.size(), 1);
}

void TestCatalogue::repeatedLookupPlaysAgain()
{
    const ChannelCatalogue catalogue(EndpointTable::builtin());
    RecordingPlayer player;
    LookupChannelNumber(QStringLiteral("306"), catalogue, player);
    LookupChannelNumber(QStringLiteral("306"), catalogue, player);
    QCOMPARE(player.played.size(), 2);
    QCOMPARE(player.played[0], player.played[1]);
    QCOMPARE(catalogue.byNumber("306")->Caption, QStringLiteral("Sportal"));
    QCOMPARE(catalogue.byNumber("502")->Caption, QStringLiteral("e-Music"));
}

void TestCatalogue::sharedAndHostDependentAddresses()
{
    // 204 and 206 share one address whatever the endpoints; 205's path carries
    // its own endpoint's host name; a port for the rest stays off 204.
    const ChannelCatalogue a(table("[endpoints]\ndefault=[::1]:9000\n205=jc.example\n"));
    QCOMPARE(a.byNumber("204")->Address, a.byNumber("206")->Address);
    QCOMPARE(a.byNumber("204")->Address, QStringLiteral("mms://[::1]:100/wzra"));
    QCOMPARE(a.byNumber("205")->Address, QStringLiteral("mms://jc.example/JCTV-jc.example"));
    QCOMPARE(a.byNumber("101")->Address, QStringLiteral("mms://[::1]:9000/skynews_wmlz_live300k"));
    const ChannelCatalogue b(EndpointTable::builtin());
    QCOMPARE(b.byNumber("204")->Address, b.byNumber("206")->Address);
}

void TestCatalogue::endpointFile_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("expectedAddress");  // empty: the entry is refused
    QTest::addColumn<QString>("problemMentions");

    auto row = [](const char* name, const char* line, const char* channel, const char* address, const char* problem) {
        QTest::newRow(name) << QString("[endpoints]\n%1\n").arg(line) << QString(channel) << QString(address)
                            << QString(problem);
    };
    row("host", "101=tv.example", "101", "mms://tv.example/skynews_wmlz_live300k", "");
    row("host and port", "101=tv.example:8090", "101", "mms://tv.example:8090/skynews_wmlz_live300k", "");
    row("ipv4", "101=127.0.0.1:1", "101", "mms://127.0.0.1:1/skynews_wmlz_live300k", "");
    row("ipv6", "101=[fe80::1]:65535", "101", "mms://[fe80::1]:65535/skynews_wmlz_live300k", "");
    row("blanks around", "  101 =  tv.example  ", "101", "mms://tv.example/skynews_wmlz_live300k", "");
    row("204 host", "204=ert.example", "206", "mms://ert.example:100/wzra", "");
    row("blank", "101=", "101", "", "'101': the value is blank");
    row("over-long key", qPrintable(QString(5000, u'9') + "=tv.example"), "101", "", "unknown key");
    row("slash", "101=tv.example/x", "101", "", "'/'");
    row("query", "101=tv.example?x", "101", "", "'?'");
    row("fragment", "101=tv.example#x", "101", "", "'#'");
    row("user info", "101=me@tv.example", "101", "", "'@'");
    row("over-long host", qPrintable("101=" + QString(60000, u'a') + ".example"), "101", "",
        "longer than 253 characters");
    row("over-long label", qPrintable("101=" + QString(64, u'a') + ".example"), "101", "", "longer than 63 characters");
    row("control character", "101=tv\x1b[2J.example", "101", "", "'?' is not allowed");

    // A whole address replaces the channel's scheme, port, path and query.
    row("whole https address", "101=https://example.net/live/news/index.m3u8", "101",
        "https://example.net/live/news/index.m3u8", "");
    row("whole http address with port and query", "102=http://127.0.0.1:8080/a.ts?x=1&y=2", "102",
        "http://127.0.0.1:8080/a.ts?x=1&y=2", "");
    row("whole address, scheme in capitals", "101=HTTPS://example.net/a.m3u8", "101", "https://example.net/a.m3u8", "");
    row("whole mms", "101=mms://example.net/live", "101", "mms://example.net/live", "");
    row("whole mmsh", "101=mmsh://example.net/live", "101", "mmsh://example.net/live", "");
    row("whole rtsp", "101=rtsp://[::1]:8554/cam", "101", "rtsp://[::1]:8554/cam", "");
    row("whole rtmp", "101=rtmp://example.net/app/key", "101", "rtmp://example.net/app/key", "");
    row("whole address without a path", "101=http://tv.example", "101", "http://tv.example", "");
    row("whole address for 204 serves 206", "204=https://example.net/ert.m3u8", "206", "https://example.net/ert.m3u8",
        "");
    row("whole address for 205 keeps no JCTV path", "205=http://example.net/aj", "205", "http://example.net/aj", "");
    row("file scheme", "101=file:///etc/passwd", "101", "", "scheme 'file' is not allowed");
    row("ftp scheme", "101=ftp://example.net/x", "101", "",
        "scheme 'ftp' is not allowed (use http, https, mms, mmsh, rtsp or rtmp)");
    row("fd scheme", "101=fd://3", "101", "", "scheme 'fd'");
    row("screen scheme", "101=screen://", "101", "", "scheme 'screen'");
    row("no scheme before ://", "101=://example.net/x", "101", "", "not an address");
    row("user and password", "101=https://me:secret@example.net/a.m3u8", "101", "", "user name or password");
    row("user only", "101=rtsp://me@example.net/cam", "101", "", "user name or password");
    row("empty user info", "101=http://@example.net/a", "101", "", "user name or password");
    row("no host", "101=http:///a.m3u8", "101", "", "host");
    row("fragment", "101=http://example.net/a.m3u8#t=10", "101", "", "fragment");
    row("blank inside", "101=http://example.net/a b.m3u8", "101", "", "blanks");
    row("port zero in address", "101=http://example.net:0/a", "101", "", "bad port");
    row("port too big in address", "101=http://example.net:70000/a", "101", "", "not a valid address");
    row("bad host in address", "101=http://127.0.0.300/a", "101", "", "IPv4");
    row("over-long host in address", qPrintable("101=http://" + QString(300, u'a') + "/a"), "101", "",
        "longer than 253");
    row("over-long address", qPrintable("101=http://example.net/" + QString(5000, u'a')), "101", "",
        "longer than 4096");
    // 2000 characters written, each three when encoded, as the player is given it.
    row("over-long once encoded", qPrintable("101=http://example.net/" + QString(2000, u'\u00e9')), "101", "",
        "longer than 4096");
    row("channel list, relative path", "playlist=lists/tv.m3u", "101", "", "absolute path");
    // Qt would take it as absolute (one of its own resources); the file system, relative.
    row("channel list, resource path", "playlist=:/lists/tv.m3u", "101", "", "absolute path");
    row("whole address as default", "default=https://example.net/a.m3u8", "101", "", "'default' takes a host");
    row("port zero", "101=tv.example:0", "101", "", "bad port");
    row("port too big", "101=tv.example:65536", "101", "", "bad port");
    row("port not a number", "101=tv.example:80a", "101", "", "bad port");
    row("empty port", "101=tv.example:", "101", "", "bad port");
    row("port for 204", "204=ert.example:100", "204", "", "fixed port");
    row("206 key", "206=gv.example", "206", "", "204");
    row("unknown key", "999=tv.example", "101", "", "unknown key");
    row("bare ipv6", "101=fe80::1", "101", "", "brackets");
    row("bad ipv4", "101=127.0.0.300", "101", "", "IPv4");
    row("inner blank", "101=tv example", "101", "", "blanks");
}

void TestCatalogue::endpointFile()
{
    QFETCH(QString, ini);
    QFETCH(QString, channel);
    QFETCH(QString, expectedAddress);
    QFETCH(QString, problemMentions);

    QStringList problems;
    // A good default behind every case shows that a bad entry is ignored while the rest applies.
    EndpointTable t = table(ini + "default=fallback.example\n", &problems);
    const ChannelCatalogue catalogue(t);
    if (expectedAddress.isEmpty()) {
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().contains("test.ini"), qPrintable(problems.first()));
        // A value or key from the file is never echoed at length.
        QVERIFY2(problems.first().size() < 300, qPrintable(problems.first().left(300)));
        QVERIFY2(problems.first().contains(problemMentions), qPrintable(problems.first()));
        QVERIFY(catalogue.byNumber(channel)->Address.contains("fallback.example"));
    } else {
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        QCOMPARE(catalogue.byNumber(channel)->Address, expectedAddress);
    }
}

void TestCatalogue::userFileOverridesBuiltin()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    QStringList problems;
    QVERIFY(EndpointTable::fromUserFile(&problems).size() == 0);  // missing file: silent
    QVERIFY(problems.isEmpty());

    QDir().mkpath(dir.filePath("vireon"));
    QFile file(dir.filePath("vireon/endpoints.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[endpoints]\ndefault=127.0.0.1:8090\n204=127.0.0.1\n301=bad/host\n");
    file.close();
    QCOMPARE(EndpointTable::userFilePath(), dir.filePath("vireon/endpoints.ini"));

    EndpointTable merged = EndpointTable::builtin();
    merged.overlay(EndpointTable::fromUserFile(&problems));
    QCOMPARE(problems.size(), 1);
    QVERIFY(problems.first().contains("endpoints.ini") && problems.first().contains("'301'"));
    const ChannelCatalogue catalogue(merged);
    QCOMPARE(catalogue.byNumber("101")->Address, QStringLiteral("mms://127.0.0.1:8090/skynews_wmlz_live300k"));
    QCOMPARE(catalogue.byNumber("206")->Address, QStringLiteral("mms://127.0.0.1:100/wzra"));
    // The user's default replaces the built-in one; 205's own built-in entry stays.
    QCOMPARE(catalogue.byNumber("301")->Address, QStringLiteral("http://127.0.0.1:8090/Miami"));
    QVERIFY(catalogue.byNumber("205")->Address.endsWith("/JCTV-jctv.vireon.invalid"));
}

// Files that are not what an endpoints file should be. Each gets one message
// naming the file and the fault, and the built-in endpoints stay in force. A
// good entry in the same file applies only when the fault is an entry's own.
void TestCatalogue::hostileEndpointFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("restApplies");
    QTest::newRow("named pipe") << "fifo"
                                << "is a named pipe, not a regular file" << false;
    QTest::newRow("link to /dev/zero") << "zero"
                                       << "is a device, not a regular file" << false;
    QTest::newRow("folder") << "folder"
                            << "is a folder, not a regular file" << false;
    QTest::newRow("too large") << "large"
                               << "is larger than 64 KiB" << false;
    QTest::newRow("UTF-16 with byte-order mark") << "utf16"
                                                 << "is UTF-16 text; save it as UTF-8" << false;
    QTest::newRow("UTF-16 without byte-order mark") << "utf16bare"
                                                    << "holds NUL bytes" << false;
    QTest::newRow("UTF-32") << "utf32"
                            << "is UTF-32 text" << false;
    QTest::newRow("not UTF-8") << "latin1"
                               << "is not valid UTF-8 text" << false;
    QTest::newRow("over-long host") << "longhost"
                                    << "'101': the host name is longer than 253 characters" << true;
    QTest::newRow("UTF-8 with byte-order mark") << "utf8bom"
                                                << "" << true;
}

void TestCatalogue::hostileEndpointFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, fault);
    QFETCH(bool, restApplies);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("endpoints.ini");
    const QByteArray good = "[endpoints]\n102=good.example.net\n";
    auto write = [&](const QByteArray& bytes) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    };
    auto utf16 = [&](bool bom) {
        QByteArray out = bom ? QByteArray("\xFF\xFE") : QByteArray();
        for (QChar c : QString::fromLatin1(good)) out.append(char(c.unicode() & 0xff)).append(char(c.unicode() >> 8));
        return out;
    };
    if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == "zero")
        QVERIFY(QFile::link("/dev/zero", path));
    else if (kind == "folder")
        QVERIFY(QDir().mkpath(path));
    else if (kind == "large")
        write(good + QByteArray(64 * 1024, ';'));
    else if (kind == "utf16")
        write(utf16(true));
    else if (kind == "utf16bare")
        write(utf16(false));
    else if (kind == "utf32")
        write(QByteArray("\xFF\xFE\x00\x00[\x00\x00\x00", 8));
    else if (kind == "latin1")
        write(good + "; caf\xE9\n");
    else if (kind == "longhost")
        write(good + "101=" + QByteArray(60000, 'a') + ".example.net\n");
    else if (kind == "utf8bom")
        write("\xEF\xBB\xBF" + good);

    // What the program does at start, on a thread of its own here so that a
    // read that blocks fails the test instead of hanging it.
    QStringList problems;
    std::unique_ptr<ChannelCatalogue> catalogue;
    std::unique_ptr<QThread> reader(QThread::create([&] {
        CatalogueLoader loader(path, {}, [&](const QStringList& lines) { problems += lines; });
        catalogue = std::make_unique<ChannelCatalogue>(loader.current());
    }));
    reader->start();
    if (!reader->wait(QDeadlineTimer(10000))) {
        // Let a reader stuck in open() or read() go before failing.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        reader->wait();
        QFAIL("reading the endpoints file blocked");
    }

    if (fault.isEmpty()) {
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    } else {
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().startsWith(path + ':'), qPrintable(problems.first()));
        QVERIFY2(problems.first().contains(fault), qPrintable(problems.first()));
        QVERIFY2(problems.first().size() < 300, qPrintable(problems.first().left(300)));
    }
    const Channel* sky = catalogue->byNumber("101");
    QCOMPARE(sky->Address, QStringLiteral("mms://streams.vireon.invalid/skynews_wmlz_live300k"));
    QCOMPARE(catalogue->origin(*sky), AddressOrigin::BuiltinPlaceholder);
    QCOMPARE(catalogue->byNumber("102")->Address.contains("good.example.net"), restApplies);
}

// The player tells a channel nobody has given an address from one whose
// address fails; the catalogue says which is which, and what to tell the user.
void TestCatalogue::addressOriginAndNoAddressMessage()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    qunsetenv("XDG_CONFIG_HOME");
    auto restore = qScopeGuard([&] {
        qputenv("HOME", oldHome);
        if (oldConfig.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", oldConfig);
    });

    EndpointTable endpoints = EndpointTable::builtin();
    endpoints.overlay(table("[endpoints]\n102=news.example.net\n103=https://example.net/f24.m3u8\n"));
    const ChannelCatalogue catalogue(endpoints);
    struct Case {
        const char* number;
        AddressOrigin origin;
        const char* message;
    };
    const Case cases[] = {
        {"101", AddressOrigin::BuiltinPlaceholder,
         "No stream address is set for Sky News (101): add one to ~/.config/vireon/endpoints.ini"},
        {"102", AddressOrigin::UserHost, ""},
        {"103", AddressOrigin::UserAddress, ""},
        // A built-in entry of its own is a placeholder too.
        {"206", AddressOrigin::BuiltinPlaceholder,
         "No stream address is set for Greek Voice TV (206): add one to ~/.config/vireon/endpoints.ini"},
    };
    for (const Case& c : cases) {
        const Channel* channel = catalogue.byNumber(c.number);
        QCOMPARE(catalogue.origin(*channel), c.origin);
        QCOMPARE(catalogue.noAddressMessage(*channel), QString::fromUtf8(c.message));
    }
    // The user's default makes every channel without an entry of its own the user's.
    endpoints.overlay(table("[endpoints]\ndefault=streams.example.net\n"));
    QCOMPARE(ChannelCatalogue(endpoints).origin(*catalogue.byNumber("101")), AddressOrigin::UserHost);

    // A configuration folder outside home is named in full.
    qputenv("XDG_CONFIG_HOME", "/srv/conf");
    QCOMPARE(catalogue.noAddressMessage(*catalogue.byNumber("101")),
             QStringLiteral("No stream address is set for Sky News (101): add one to /srv/conf/vireon/endpoints.ini"));
    // The player knows the address only.
    QCOMPARE(catalogue.byAddress(catalogue.byNumber("206")->Address)->Number, QStringLiteral("204"));
}

void TestCatalogue::builtinEndpointsReachNoRealHost()
{
    const ChannelCatalogue catalogue(EndpointTable::builtin());
    for (const Channel& c : catalogue.channels()) {
        const QString host = QUrl(c.Address).host();
        QVERIFY2(host.endsWith(".invalid"), qPrintable(c.Address));
    }
}

QTEST_GUILESS_MAIN(TestCatalogue)
#include "test_catalogue.moc"
