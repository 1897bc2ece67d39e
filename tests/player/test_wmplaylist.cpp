/*
 * Checks the three functions that recognise and read playlists: classify() judges the first bytes
 * of some data, parse() turns a whole list into addresses, and namesPlaylist() goes by the address
 * alone. Qt Test calls a _data() function first, then runs the test of the same name once per row,
 * which fetches its columns by name. The tests share no state and need neither an application
 * object nor an event loop.
 */
#include <QTest>

#include "player/source/wmplaylist.h"

using namespace vireon::wmplaylist;

// Qt Test keeps table cells as QVariant, which needs Kind to be a known metatype; the macro has to
// stand at global scope, hence the full name.
Q_DECLARE_METATYPE(vireon::wmplaylist::Kind)

class TestWmPlaylist : public QObject {
    Q_OBJECT
private slots:
    void classifies_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<Kind>("kind");
        QTest::newRow("asx") << QByteArray("<ASX version=\"3.0\"><Entry>") << false << Kind::Playlist;
        QTest::newRow("asx lower, leading blank") << QByteArray("\r\n  <asx version=3>") << false << Kind::Playlist;
        QTest::newRow("asx after xml declaration")
            << QByteArray("<?xml version=\"1.0\"?>\n<asx>") << false << Kind::Playlist;
        QTest::newRow("asx with utf-8 bom") << QByteArray("\xEF\xBB\xBF<asx>") << false << Kind::Playlist;
        // The length is given because the text holds zero bytes: 2 for the byte order mark and 2
        // for each of 5 characters make 12. Without it the array would end right after "<".
        QTest::newRow("asx in utf-16") << QByteArray("\xFF\xFE<\0a\0s\0x\0>\0", 12) << false << Kind::Playlist;
        QTest::newRow("reference") << QByteArray("[Reference]\r\nRef1=http://h/a\r\n") << false << Kind::Playlist;
        QTest::newRow("asf line") << QByteArray("ASF http://h/a.asf\r\n") << false << Kind::Playlist;
        // Here too the length keeps a zero byte, the last of the four, which would otherwise be
        // taken as the terminator.
        QTest::newRow("mmsh framed") << QByteArray("$H\x10\x00", 4) << false << Kind::MmshFramed;
        QTest::newRow("mpeg-ts") << QByteArray("\x47\x40\x00\x10", 4) << false << Kind::Media;
        QTest::newRow("asf file") << QByteArray("\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8) << false << Kind::Media;
        // Media is also the answer for data that opens like no list, so a web page lands here.
        QTest::newRow("html page") << QByteArray("<html><body>hello</body></html>") << true << Kind::Media;
        // Input that could still grow into a list's opening has to wait: "<as" may become "<asx".
        // The last row holds the same three bytes with complete set; nothing more can come, so the
        // answer is Media.
        QTest::newRow("prefix of <asx") << QByteArray("<as") << false << Kind::NeedMore;
        QTest::newRow("prefix of [reference]") << QByteArray("[Refe") << false << Kind::NeedMore;
        QTest::newRow("only blanks so far") << QByteArray("  \n") << false << Kind::NeedMore;
        QTest::newRow("short and complete") << QByteArray("<as") << true << Kind::Media;
    }
    void classifies()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, complete);
        QFETCH(Kind, kind);
        QCOMPARE(classify(head, complete), kind);
    }

    void parses_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<int>("refused");
        const QString b = QStringLiteral("http://list.example/dir/");
        QTest::newRow("entries and refs in order")
            << QByteArray(
                   "<asx version=\"3.0\"><entry><ref href=\"mms://a.example/one\"/>"
                   "<ref href=\"http://b.example/two\"/></entry>"
                   "<entry><ref href=\"mmsh://c.example/three\"/></entry></asx>")
            << QStringList{"mms://a.example/one", "http://b.example/two", "mmsh://c.example/three"} << 0;
        QTest::newRow("tags and attributes in any case, bare ampersands")
            << QByteArray(
                   "<ASX VERSION=\"3.0\"><Entry><REF HREF=\"http://a.example/s?x=1&y=2\" /></Entry>"
                   "<ENTRYREF Href=\"http://a.example/more.asx\"/></ASX>")
            << QStringList{"http://a.example/s?x=1&y=2", "http://a.example/more.asx"} << 0;
        // An unquoted value ends at a blank or at ">": "u?x=1 />" gives u?x=1 and "v>" gives v.
        QTest::newRow("unquoted attribute values")
            << QByteArray(
                   "<asx version=3.0><entry><ref href=http://a.example/u?x=1 /><REF HREF=mms://a.example/v>"
                   "</entry></asx>")
            << QStringList{"http://a.example/u?x=1", "mms://a.example/v"} << 0;
        QTest::newRow("relative references against the playlist")
            << QByteArray("<asx><entry><ref href=\"live.asf\"/><ref href=\"/root.asf\"/></entry></asx>")
            << QStringList{b + "live.asf", "http://list.example/root.asf"} << 0;
        // The first ref has its closing ">" and counts although no end tag follows. The second is
        // cut off before its ">" and gives neither an entry nor a refusal.
        QTest::newRow("never closed: what was read counts")
            << QByteArray(
                   "<asx version=3><entry><ref href=\"http://a.example/1\"><entry><ref href=\"http://a.example/2\"")
            << QStringList{"http://a.example/1"} << 0;
        QTest::newRow("comments, CDATA and declarations hide only themselves")
            << QByteArray(
                   "<?xml version=\"1.0\"?><!DOCTYPE asx><asx><!-- <ref href=\"http://a.example/old\"/> -->"
                   "<![CDATA[<ref href=\"http://a.example/cdata\"/>]]><entry><ref href=\"http://a.example/new\"/>"
                   "</entry></asx>")
            << QStringList{"http://a.example/new"} << 0;
        // The wrong end tags must not swallow the ref after them. HREF is the same attribute as
        // href, so only the address ending in 1 is taken.
        QTest::newRow("stray '<' and end tags are text; the first of two attributes counts")
            << QByteArray(
                   "<asx><entry><title>1 < 2 </p></titel></title><ref href=\"http://a.example/1\" "
                   "HREF=\"http://a.example/2\"/></entry></asx>")
            << QStringList{"http://a.example/1"} << 0;
        // &#0; and &#x110000;, one past the last code point 0x10FFFF, turn into U+FFFD. The
        // unknown name and the &amp without a semicolon are kept letter for letter.
        QTest::newRow("references that name no character stay as written")
            << QByteArray(
                   "<asx><entry><ref href=\"http://a.example/s?a=&#0;&b=&#x110000;&c=&unknown;&d=&amp\"/>"
                   "</entry></asx>")
            << QStringList{QStringLiteral("http://a.example/s?a=\uFFFD&b=\uFFFD&c=&unknown;&d=&amp")} << 0;
        // The six are file:, a server share, two drive letters, smb: and rtsp:. The https address
        // comes last to show that a refusal does not stop the reading.
        QTest::newRow("local files, shares and odd schemes refused")
            << QByteArray(
                   "<asx><entry><ref href=\"file:///etc/passwd\"/><ref href=\"\\\\server\\share\\v.asf\"/>"
                   "<ref href=\"C:\\videos\\v.asf\"/><ref href=\"c:/videos/v.asf\"/>"
                   "<ref href=\"smb://server/share/v.asf\"/><ref href=\"rtsp://a.example/x\"/>"
                   "<ref href=\"https://ok.example/x\"/></entry></asx>")
            << QStringList{"https://ok.example/x"} << 6;
        // Keys match in any case, and blanks around "=" belong to neither side.
        QTest::newRow("reference form")
            << QByteArray("[Reference]\r\nRef1=http://a.example/s?MSWMExt=.asf\r\nref2 = mms://a.example/s\r\n")
            << QStringList{"http://a.example/s?MSWMExt=.asf", "mms://a.example/s"} << 0;
        QTest::newRow("asf lines") << QByteArray("ASF http://a.example/x.asf\r\nASF file:///x.asf\r\n")
                                   << QStringList{"http://a.example/x.asf"} << 1;
        QTest::newRow("not a playlist") << QByteArray("<html><a href=\"http://a.example/\">x</a></html>")
                                        << QStringList{} << 0;
    }
    void parses()
    {
        QFETCH(QByteArray, data);
        QFETCH(QStringList, urls);
        QFETCH(int, refused);
        const Parsed p = parse(data, QUrl(QStringLiteral("http://list.example/dir/list.asx")));
        QStringList got;
        // Comparing ordered lists of text makes a swapped, missing or extra entry fail, not just a
        // wrong address.
        for (const Entry& e : p.entries) got << e.url.toString();
        QCOMPARE(got, urls);
        QCOMPARE(p.refused, refused);
    }

    void marksNestedPlaylists()
    {
        const Parsed p = parse(
            "<asx><entryref href=\"http://a.example/n.asx\"/><entry><ref href=\"http://a.example/s\"/>"
            "</entry></asx>",
            QUrl(QStringLiteral("http://a.example/")));
        QCOMPARE(p.entries.size(), 2);
        // An entryref points to another list and a ref to a stream; only the first sets nested,
        // and entries keep the order of the document.
        QVERIFY(p.entries[0].nested);
        QVERIFY(!p.entries[1].nested);
    }

    void namesPlaylists_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("playlist");
        QTest::newRow("wsx on mms") << "mms://h/ChereDoTV/DIRECT.wsx" << true;
        QTest::newRow("asx with query") << "http://h/a/reflector:52791.asx?bkup=1" << true;
        // The query counts as well as the path: ".wvx=" makes this a playlist, while ".asf" in a
        // query further down does not.
        QTest::newRow("wvx= query") << "http://h/?m=e-music&.wvx=" << true;
        QTest::newRow("upper case") << "http://h/LIST.ASX" << true;
        QTest::newRow("asf stream") << "mms://h/938657?MSWMExt=.asf" << false;
        QTest::newRow("plain stream") << "mms://h/skynews_wmlz_live300k" << false;
    }
    void namesPlaylists()
    {
        QFETCH(QString, url);
        QFETCH(bool, playlist);
        QCOMPARE(namesPlaylist(QUrl(url)), playlist);
    }
};

QTEST_APPLESS_MAIN(TestWmPlaylist)
#include "test_wmplaylist.moc"
