// Channel lists in M3U: how entries are matched to the thirty channels, the
// limits on an untrusted list, the loader that reads a list off the asking
// thread, and the fetch of a remote list from loopback servers that answer
// well and badly.
#include <QElapsedTimer>
#include <QPromise>
#include <QTemporaryDir>
#include <QtTest>

#include "app/channellistfetch.h"
#include "catalogue/catalogueloader.h"
#include "catalogue/channelcatalogue.h"
#include "catalogue/channellist.h"
#include "player/source/failure.h"
#include "streamserver.h"
#include "support/failurewords.h"

using namespace vireon;

namespace {

// An empty path stands for a failed open or a short write, so callers test the result before they
// use it. QFile's destructor flushes and closes the file on return, so the bytes have left its
// buffer by the time a reader opens the path.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
    return path;
}

// "key=value|key=value" into pairs; '|' never occurs in the addresses used here.
QList<std::pair<QString, QString>> pairs(const QString& text)
{
    // Empty text gives an empty list, because the split skips empty parts; rows that expect no
    // address rely on this.
    QList<std::pair<QString, QString>> out;
    for (const QString& item : text.split(u'|', Qt::SkipEmptyParts)) {
        const qsizetype eq = item.indexOf(u'=');
        out.append({item.left(eq), item.mid(eq + 1)});
    }
    return out;
}

// A list whose one good entry sits in its very last line, padded to `size` bytes.
QByteArray paddedList(qsizetype size)
{
    const QByteArray tail = "#EXTINF:-1,Sky News\nhttp://tail.example.net/sky.ts\n";
    QByteArray list = "#EXTM3U\n";
    // Each padding line is 100 bytes: '#', a blank, 97 'x' and the newline. It stays far below the
    // 8192-byte line limit and, being a comment, adds no entry and no problem.
    const QByteArray comment = "# " + QByteArray(97, 'x') + '\n';
    while (list.size() + comment.size() + tail.size() <= size) list += comment;
    // This line takes up what the 100-byte steps left over. The '#' and the newline are the 2
    // taken off: with 43 bytes to fill, 41 'y' go between them.
    list += '#' + QByteArray(size - list.size() - tail.size() - 2, 'y') + '\n';
    list += tail;
    return list;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared; one named with _data fills the
// table for which its namesake then runs once per row. The class has no members, so the tests
// share no state: each builds its own lists, files, loader or server.
class TestChannelList : public QObject {
    Q_OBJECT

private slots:
    void nameKeys_data();
    void nameKeys();
    void matching_data();
    void matching();
    void sizeLimit();
    void entryLimit();
    void channelKeyWinsOverList();
    void loaderReadsLocalList();
    void loaderNeverWaitsLongForAList();
    void remoteList_data();
    void remoteList();
};

// The rows fix the rules of the key: lower case, letters and digits only, then one quality tag
// taken off the end. Names that differ just in these points must meet in one key, and other names
// must stay apart.
void TestChannelList::nameKeys_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");
    QTest::newRow("caption") << "BBC News"
                             << "bbcnews";
    QTest::newRow("quality tag") << "BBC News HD"
                                 << "bbcnews";
    QTest::newRow("punctuation") << "bbc-news"
                                 << "bbcnews";
    // The tag has no blank before it, so it has to be found at the end of the folded text
    // "bbcnewshd" and not as a word of its own.
    QTest::newRow("tag glued on") << "BBCNewsHD"
                                  << "bbcnews";
    // Longer tags have to be tried before the ones they end in. Taking "hd" off "skynewsfhd" first
    // would leave "skynewsf", which matches nothing.
    QTest::newRow("fhd whole, not hd") << "Sky News FHD"
                                       << "skynews";
    QTest::newRow("uhd") << "Omega UHD"
                         << "omega";
    QTest::newRow("sd") << "Skai SD"
                        << "skai";
    QTest::newRow("4k") << "e-Music 4K"
                        << "emusic";
    // The brackets go with the other punctuation, which leaves "alfa720p" with the tag at its end.
    QTest::newRow("720p in brackets") << "Alfa (720p)"
                                      << "alfa";
    QTest::newRow("1080p") << "Euronews 1080p"
                           << "euronews";
    // The tag is taken off once, not in a loop: "bbcnewshdhd" loses its last two letters and no
    // more.
    QTest::newRow("one tag only") << "BBC News HD HD"
                                  << "bbcnewshd";
    // Taking the tag off here would leave an empty key, so a name that is nothing but a tag keeps
    // it.
    QTest::newRow("a tag alone stays") << "HD"
                                       << "hd";
    QTest::newRow("digits kept") << "France24 en"
                                 << "france24en";
    // Lower-casing and the test for letters must work on Unicode; a filter for a to z would throw
    // the Greek letters away and leave just "tv".
    QTest::newRow("letters of other scripts") << QString::fromUtf8("ΕΡΤ TV") << QString::fromUtf8("ερτtv");
}

void TestChannelList::nameKeys()
{
    QFETCH(QString, name);
    QFETCH(QString, key);
    QCOMPARE(channelNameKey(name), key);
}

// Each row: a list, the addresses some channels must get ("number=address|..."),
// channels that must stay unmatched, and what the problems must mention.
void TestChannelList::matching_data()
{
    QTest::addColumn<QByteArray>("m3u");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("unmatched");
    // An empty list in this column is a demand too: matching() then requires that the list
    // reported no problem at all.
    QTest::addColumn<QStringList>("problems");

    // The number alone decides here, since neither the tvg-name nor the title is the caption of
    // channel 101.
    QTest::newRow("number") << QByteArray(
                                   "#EXTM3U\n#EXTINF:-1 tvg-chno=\"101\" tvg-name=\"Anything\",Something else\n"
                                   "https://a.example.net/1.m3u8\n")
                            << "101=https://a.example.net/1.m3u8" << QStringList{"105"} << QStringList{};
    QTest::newRow("title with quality tag")
        << QByteArray("#EXTM3U\n#EXTINF:-1 group-title=\"News\",BBC News HD\nhttps://b.example.net/bbc.m3u8\n")
        << "105=https://b.example.net/bbc.m3u8" << QStringList{"101"} << QStringList{};
    // The list has no #EXTM3U line and is read all the same. The title's key, worldservice,
    // belongs to no channel, so the match must come from tvg-name, whose key is bbcnews.
    QTest::newRow("tvg-name while the title differs")
        << QByteArray("#EXTINF:-1 tvg-name=\"bbc-news\",World Service\nhttp://c.example.net/w.ts\n")
        << "105=http://c.example.net/w.ts" << QStringList{} << QStringList{};
    QTest::newRow("every quality tag")
        << QByteArray(
               "#EXTINF:-1,Sky News FHD\nhttp://e.example.net/1\n#EXTINF:-1,Euronews 1080p\nhttp://e.example.net/2\n"
               "#EXTINF:-1,Alfa (720p)\nhttp://e.example.net/3\n#EXTINF:-1,Omega UHD\nhttp://e.example.net/4\n"
               "#EXTINF:-1,Skai SD\nhttp://e.example.net/5\n#EXTINF:-1,e-Music 4K\nhttp://e.example.net/6\n")
        << "101=http://e.example.net/1|104=http://e.example.net/2|210=http://e.example.net/3|"
           "212=http://e.example.net/4|213=http://e.example.net/5|502=http://e.example.net/6"
        << QStringList{} << QStringList{};
    // Both titles have the key skynews. The later entry is dropped without a problem being
    // reported, as repeats are no fault in a list.
    QTest::newRow("duplicates: the first wins")
        << QByteArray(
               "#EXTINF:-1,Sky News\nhttp://first.example.net/s\n#EXTINF:-1,SKY NEWS HD\nhttp://second.example.net/s\n")
        << "101=http://first.example.net/s" << QStringList{} << QStringList{};
    // The number 7 finds no channel, so the first entry falls back on its title and takes 101 for
    // a while. The later entry names 101 by number and replaces it, which means that "first wins"
    // holds only between matches of the same kind.
    QTest::newRow("a number match wins over an earlier name")
        << QByteArray(
               "#EXTINF:-1 tvg-chno=\"7\",Sky News\nhttp://byname.example.net/s\n"
               "#EXTINF:-1 tvg-chno=101,Channel Seven\nhttp://bynumber.example.net/s\n")
        << "101=http://bynumber.example.net/s" << QStringList{} << QStringList{};
    // The keys are bbcnewshd and skynews2, and neither is a caption's key. The third entry shows
    // that numbers are compared as text: "0101" is not 101, although both have the same value.
    QTest::newRow("one tag only, and no near misses")
        << QByteArray(
               "#EXTINF:-1,BBC News HD HD\nhttp://x.example.net/1\n#EXTINF:-1,Sky News 2\nhttp://x.example.net/2\n"
               "#EXTINF:-1 tvg-chno=\"0101\",Nothing\nhttp://x.example.net/3\n")
        << "" << QStringList{"101", "105"} << QStringList{};
    QTest::newRow("204 and 206 share the match")
        << QByteArray("#EXTINF:-1,Greek Voice TV\nhttp://gv.example.net/live\n")
        << "204=http://gv.example.net/live|206=http://gv.example.net/live" << QStringList{} << QStringList{};
    // In the row before, the Greek Voice TV entry filled both channels. Once 204 has a match of
    // its own, 206 follows 204, even though the other entry comes earlier in the list.
    QTest::newRow("204's own match serves 206")
        << QByteArray(
               "#EXTINF:-1,Greek Voice TV\nhttp://gv.example.net/live\n#EXTINF:-1,ERT "
               "TV\nhttp://ert.example.net/live\n")
        << "204=http://ert.example.net/live|206=http://ert.example.net/live" << QStringList{} << QStringList{};
    // Lines that begin with '#' between #EXTINF and the address do not break the pair. Nothing
    // from them reaches the address, and they are not reported as problems either.
    QTest::newRow("EXTVLCOPT lines are data only")
        << QByteArray(
               "#EXTM3U\n#EXTINF:-1 tvg-name=\"Sky News\",Sky\n#EXTVLCOPT:http-user-agent=Evil/1.0\n"
               "#EXTVLCOPT:input-slave=file:///etc/passwd\n#KODIPROP:inputstream=x\nhttp://opt.example.net/s.ts\n")
        << "101=http://opt.example.net/s.ts" << QStringList{} << QStringList{};
    // A blank and a '|' are refused with different words. The line numbers count from 1 and name
    // the address line (2 and 4), not the #EXTINF line above it.
    QTest::newRow("options after the address are refused")
        << QByteArray(
               "#EXTINF:-1,Sky News\nhttp://opt.example.net/s.ts :input-slave=file:///etc/passwd\n"
               "#EXTINF:-1,BBC News\nhttp://opt.example.net/b.ts|User-Agent=x\n")
        << "" << QStringList{"101", "105"}
        << QStringList{"list.m3u:2: entry 'Sky News': blanks", "list.m3u:4: entry 'BBC News': not a valid address"};
    QTest::newRow("a refused address gives way to the next match")
        << QByteArray(
               "#EXTINF:-1,Sky News\nfile:///dev/zero\n#EXTINF:-1,Sky News\nhttps://me:pw@s.example.net/x\n"
               "#EXTINF:-1,Sky News\nrtsp://s.example.net/live\n")
        << "101=rtsp://s.example.net/live" << QStringList{}
        << QStringList{"list.m3u:2: entry 'Sky News': scheme 'file' is not allowed",
                       "list.m3u:4: entry 'Sky News': an address must not carry a user name or password"};
    QTest::newRow("bad lines")
        << QByteArray(
               "#EXTM3U\n"
               "#EXTINF:-1 tvg-name=\"Sky News\" no comma here\nhttp://bad.example.net/1\n"  // 2
               "#EXTINF:-1 tvg-name=\"BBC News,Euronews\nhttp://bad.example.net/2\n"         // 4
               "#EXTINF:-1,Alfa\n"                                                           // 6
               "#EXTINF:-1,Omega\nhttp://good.example.net/omega\n"                           // 7
               "http://bare.example.net/no-extinf\n"                                         // 9
               "#EXTINF:-1,Skai\nhttp://good.example.net/" +
               QByteArray(9000, 'a') +
               "\n"  // 10
               "#EXTINF:-1," +
               QByteArray(9000, 'b') +
               "\nhttp://bad.example.net/3\n"  // 12
               "#EXTINF:-1,Sportal\n")         // 14
        << "212=http://good.example.net/omega" << QStringList{"101", "105", "104", "210", "213", "306"}
        << QStringList{"list.m3u:2: #EXTINF has no ','",         "list.m3u:4: unclosed '\"'",
                       "list.m3u:6: #EXTINF without an address", "list.m3u:11: line longer than 8192",
                       "list.m3u:12: line longer than 8192",     "list.m3u:14: #EXTINF without an address"};
    // A comma inside quotes does not begin the title; the first one outside them does, and it also
    // ends the unquoted 102. The title keeps its own comma. Channel 101 stays free because the
    // keys are newssky and skynewslive, not skynews.
    QTest::newRow("commas and unquoted attributes")
        << QByteArray(
               "#EXTINF:-1 tvg-name=\"News, Sky\" group-title=\"A,B\" tvg-chno=102,Sky News, live\n"
               "http://q.example.net/e\n")
        << "102=http://q.example.net/e" << QStringList{"101"} << QStringList{};
    // The three bytes of the mark must go before the first line is read, and each CR before the
    // line is used, or the address would end in a stray '\r'.
    QTest::newRow("byte-order mark and CRLF")
        << QByteArray("\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:-1,Sky News\r\nhttp://crlf.example.net/s\r\n")
        << "101=http://crlf.example.net/s" << QStringList{} << QStringList{};
}

void TestChannelList::matching()
{
    QFETCH(QByteArray, m3u);
    QFETCH(QString, expected);
    QFETCH(QStringList, unmatched);
    QFETCH(QStringList, problems);

    const ChannelList list = ChannelList::match(m3u, QStringLiteral("list.m3u"));
    // A failure speaks for the whole list. Single bad entries go into the problems and leave it
    // empty, even in the "bad lines" row.
    QVERIFY2(list.failure.isEmpty(), qPrintable(list.failure));
    const QString allProblems = list.problems.join(u'\n');
    for (const auto& [number, address] : pairs(expected)) {
        // The count comes first because at() throws for a missing number, which would end the run
        // instead of failing this row.
        QVERIFY2(list.addresses.count(number), qPrintable(number));
        QCOMPARE(list.addresses.at(number), address);
    }
    const QString summary = list.summary();
    for (const QString& number : unmatched) {
        QVERIFY2(!list.addresses.count(number), qPrintable(number));
        // The caption is copied into its own string, so it does not depend on the temporary
        // catalogue, which is gone after this statement.
        const QString caption = ChannelCatalogue(EndpointTable::builtin()).byNumber(number)->Caption;
        QVERIFY2(summary.contains(number + u' ' + caption), qPrintable(summary));
    }
    // The count is of channels, not entries: the single Greek Voice TV entry gives "2 of 30",
    // since 204 and 206 each get an address.
    QVERIFY2(summary.startsWith(QStringLiteral("list.m3u: %1 of 30 channels matched").arg(list.addresses.size())),
             qPrintable(summary));
    for (const QString& problem : problems) QVERIFY2(allProblems.contains(problem), qPrintable(allProblems));
    // Without this line a row with an empty problems column would pass whatever the list reported,
    // as the loop above has nothing to check.
    if (problems.isEmpty()) QVERIFY2(list.problems.isEmpty(), qPrintable(allProblems));
    QCOMPARE(list.messages().last(), summary);
}

// A list of exactly the limit is read to its last line; one byte more and
// the whole list is refused, with the built-in endpoints left in force.
void TestChannelList::sizeLimit()
{
    // The directory and the large files in it are removed when the object goes, also after a
    // failed check, since QVERIFY and QCOMPARE return from the function.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString atLimit = writeFile(dir, "at-limit.m3u", paddedList(ChannelList::kMaxBytes));
    const QString overLimit = writeFile(dir, "over-limit.m3u", paddedList(ChannelList::kMaxBytes + 1));
    QVERIFY(!atLimit.isEmpty() && !overLimit.isEmpty());
    // This checks the helper before the limit: with a file of another size the two reads below
    // would not test the boundary.
    QCOMPARE(QFileInfo(atLimit).size(), ChannelList::kMaxBytes);

    const ChannelList read = readChannelListFile(atLimit);
    QVERIFY2(read.failure.isEmpty(), qPrintable(read.failure));
    // The one entry stands at the very end, so finding its address shows that nothing was cut off
    // on the way.
    QCOMPARE(read.addresses.at("101"), QStringLiteral("http://tail.example.net/sky.ts"));

    const ChannelList refused = readChannelListFile(overLimit);
    QCOMPARE(refused.failure, QStringLiteral("is larger than 10 MB"));
    // No part of a refused list may be used, not even entries that stand before the limit.
    QVERIFY(refused.addresses.empty());
    QCOMPARE(refused.summary(), overLimit + QStringLiteral(": is larger than 10 MB; channel list ignored"));
    // Bytes that came another way (a fetch) meet the same limit.
    QCOMPARE(ChannelList::match(paddedList(ChannelList::kMaxBytes + 1), "remote").failure,
             QStringLiteral("is larger than 10 MB"));

    EndpointTable endpoints = EndpointTable::builtin();
    const ChannelCatalogue catalogue(endpoints, &refused);
    // The refused list is handed to the catalogue on purpose. Having no addresses, it must leave
    // channel 101 with its built-in origin, the same as no list would.
    QCOMPARE(catalogue.origin(*catalogue.byNumber("101")), AddressOrigin::BuiltinPlaceholder);

    // Not text at all.
    const ChannelList binary = ChannelList::match(QByteArray("\xFF\xFE#\0E\0X\0", 8), "list.m3u");
    // The bytes FF FE are the UTF-16 little-endian byte-order mark. The length 8 is given by hand
    // above because the text holds zero bytes, at which a plain literal would end.
    QCOMPARE(binary.failure, QStringLiteral("is UTF-16 text; save it as UTF-8"));
}

void TestChannelList::entryLimit()
{
    QByteArray m3u = "#EXTM3U\n";
    // This is a hint to save repeated growth, not a bound. An entry takes up to 40 bytes here, so
    // the array grows past it; the whole comes to about 4 MB, which keeps the size limit out of
    // this test.
    m3u.reserve(ChannelList::kMaxEntries * 32);
    for (int i = 0; i < ChannelList::kMaxEntries; ++i)
        m3u += "#EXTINF:-1,n" + QByteArray::number(i) + "\nhttp://h.example.net/\n";
    // This is entry number 100001. Its title would match 101 in a shorter list, so the missing
    // address shows that reading stopped at the limit.
    m3u += "#EXTINF:-1,Sky News\nhttp://late.example.net/s\n";
    const ChannelList list = ChannelList::match(m3u, QStringLiteral("big.m3u"));
    // The count stops at the limit; the entry that went over it is not included.
    QCOMPARE(list.entries, ChannelList::kMaxEntries);
    QVERIFY(!list.addresses.count("101"));
    QVERIFY2(list.problems.join(u'\n').contains("more than 100000 entries; the rest of the list is ignored"),
             qPrintable(list.problems.join(u'\n')));
}

// A channel's own key in the endpoints file wins over the list (for 206,
// 204's key); the list wins over "default" and over the built-in entries.
void TestChannelList::channelKeyWinsOverList()
{
    // The list has an entry for each channel below except 102, so whatever does not come from it
    // must have been put there by a stronger rule or, for 102, by the default.
    const QByteArray m3u =
        "#EXTINF:-1,Sky News\nhttp://list.example.net/sky\n#EXTINF:-1,BBC News\nhttp://list.example.net/bbc\n"
        "#EXTINF:-1,Greek Voice TV\nhttp://list.example.net/gv\n#EXTINF:-1,Al Jazeera\nhttp://list.example.net/aj\n";
    const ChannelList list = ChannelList::match(m3u, QStringLiteral("list.m3u"));
    QStringList problems;
    EndpointTable endpoints = EndpointTable::builtin();
    // The overlay lays the user's keys over the built-in table. Channels without a key of their
    // own still get the "default" host, which ranks below the list.
    endpoints.overlay(EndpointTable::parse(
        "[endpoints]\ndefault=streams.example.net\n101=own.example.net\n204=https://own.example.net/ert.m3u8\n",
        QStringLiteral("endpoints.ini"), &problems));
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    const ChannelCatalogue catalogue(endpoints, &list);

    struct Case {
        const char* number;
        const char* address;
        AddressOrigin origin;
    };
    // A key that is a bare host swaps the host and keeps the built-in scheme and path, as 101
    // shows; a key with a scheme replaces the whole address, as for 204. 105 has no key, so the
    // list beats "default". 206 follows 204's key although Greek Voice TV is in the list. 102 is
    // in neither place and gets the default host.
    const Case cases[] = {
        {"101", "mms://own.example.net/skynews_wmlz_live300k", AddressOrigin::UserHost},
        {"105", "http://list.example.net/bbc", AddressOrigin::ChannelList},
        {"204", "https://own.example.net/ert.m3u8", AddressOrigin::UserAddress},
        {"206", "https://own.example.net/ert.m3u8", AddressOrigin::UserAddress},
        {"205", "http://list.example.net/aj", AddressOrigin::ChannelList},  // over its built-in entry
        {"102", "http://streams.example.net/playlist.aspx?mode=live&id=3", AddressOrigin::UserHost},
    };
    for (const Case& c : cases) {
        const Channel* channel = catalogue.byNumber(c.number);
        QCOMPARE(channel->Address, QString::fromLatin1(c.address));
        QCOMPARE(catalogue.origin(*channel), c.origin);
    }
}

// What the program does at start with playlist= naming a local file: the
// endpoints file is read at once, the list on a pool thread; the messages
// reach the report (standard error in the program).
void TestChannelList::loaderReadsLocalList()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString list = writeFile(dir, "list.m3u",
                                   "#EXTM3U\n#EXTINF:-1,Sky News HD\nhttps://s.example.net/sky.m3u8\n"
                                   "#EXTINF:-1 tvg-chno=\"301\",Racing\nhttp://r.example.net/r.ts\n");
    // Channel 301 has a key here and an entry in the list as well, so the test also sees the two
    // meet in the loader.
    const QString ini = writeFile(dir, "endpoints.ini",
                                  QStringLiteral("[endpoints]\n301=own.example.net\nplaylist=%1\n").arg(list).toUtf8());
    QVERIFY(!list.isEmpty() && !ini.isEmpty());

    // The report may be called on another thread, so the lines are guarded. Mutex and messages are
    // declared before the loader, which holds references to them through the lambda and is
    // therefore destroyed first.
    QMutex mutex;
    QStringList messages;
    CatalogueLoader loader(ini, {}, [&](const QStringList& lines) {
        QMutexLocker lock(&mutex);
        messages += lines;
    });
    loader.start();
    const ChannelCatalogue* catalogue = nullptr;
    // The comma expression runs on each try: current(50) waits a little and fetches the catalogue
    // anew, then the pending state is tested. The pointer must be taken again each time because a
    // finished list brings a new catalogue. The outer brackets keep the comma inside one macro
    // argument.
    QTRY_VERIFY_WITH_TIMEOUT((catalogue = &loader.current(50), !loader.listPending()), 10000);
    QCOMPARE(catalogue->byNumber("101")->Address, QStringLiteral("https://s.example.net/sky.m3u8"));
    QCOMPARE(catalogue->origin(*catalogue->byNumber("101")), AddressOrigin::ChannelList);
    // The host is the one from the endpoints file with the built-in path, not the address in the
    // list, although the summary below counts 301 as matched.
    QCOMPARE(catalogue->byNumber("301")->Address, QStringLiteral("http://own.example.net/Miami"));
    QCOMPARE(catalogue->origin(*catalogue->byNumber("102")), AddressOrigin::BuiltinPlaceholder);
    QMutexLocker lock(&mutex);
    // A list without problems reports one line, its summary. More lines would mean a problem or a
    // second report.
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().startsWith(list +
                                         QStringLiteral(": 2 of 30 channels matched; not matched: 102 Eurosport News")),
             qPrintable(messages.first()));
}

// A remote list that takes its time: the asking thread gets the catalogue
// without it at once (or after the wait it chose), and the list's addresses
// once it has come.
void TestChannelList::loaderNeverWaitsLongForAList()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ini = writeFile(dir, "endpoints.ini", "[endpoints]\nplaylist=https://lists.example.net/tv.m3u\n");
    // The promise stands in for the network: the list "arrives" when this test says so. It is
    // declared before the loader, as is the URL, because the fetch function refers to both.
    QPromise<FetchedChannelList> promise;
    QUrl asked;
    CatalogueLoader loader(ini,
                           [&](const QUrl& url) {
                               asked = url;
                               promise.start();
                               return promise.future();
                           },
                           {});

    QElapsedTimer clock;
    clock.start();
    const ChannelCatalogue& early = loader.current(0);
    const ChannelCatalogue& waited = loader.current(200);
    // The two calls ask for 200 ms of waiting together while the list does not come at all. The 2
    // s leave room for a slow machine and still catch a call that waits for the list.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(asked, QUrl("https://lists.example.net/tv.m3u"));
    QVERIFY(loader.listPending());
    // As long as nothing has arrived, each call returns the same catalogue object and does not
    // build another.
    QCOMPARE(&early, &waited);
    const Channel& sky = *early.byNumber("101");
    QCOMPARE(early.origin(sky), AddressOrigin::BuiltinPlaceholder);
    QCOMPARE(early.noAddressMessage(sky),
             QStringLiteral("No stream address is set for Sky News (101) yet: the channel list "
                            "https://lists.example.net/tv.m3u is still being read"));

    promise.addResult(FetchedChannelList{"#EXTINF:-1,Sky News\nhttps://s.example.net/s.m3u8\n", {}});
    promise.finish();
    // Finishing the promise is not enough by itself; the loader still has to take in the result,
    // so the test keeps asking until the list is no longer pending.
    QTRY_VERIFY_WITH_TIMEOUT((loader.current(50), !loader.listPending()), 10000);
    const ChannelCatalogue& late = loader.current();
    QCOMPARE(late.byNumber("101")->Address, QStringLiteral("https://s.example.net/s.m3u8"));
    QVERIFY(late.noAddressMessage(*late.byNumber("101")).isEmpty());
    // The catalogue handed out before stays as it was.
    QCOMPARE(early.byNumber("101")->Address, QStringLiteral("mms://streams.vireon.invalid/skynews_wmlz_live300k"));
}

void TestChannelList::remoteList_data()
{
    // What a list server did, and the failure table's words for it; an
    // argument "#" stands for a count the server's timing decides.
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("failure");  // -1: the list arrives
    QTest::addColumn<QStringList>("args");
    // A negative number cannot be confused with a Failure value that is cast to int in the rows
    // below.
    const int arrives = -1;
    QTest::newRow("list") << "/tv.m3u" << arrives << QStringList{};
    QTest::newRow("not found") << "/missing.m3u" << int(Failure::HttpStatus) << QStringList{"404", "Not Found"};
    // The message gives the limit in units of 1024 bytes, so the argument is worked out from the
    // constant and follows it when it changes.
    QTest::newRow("too large") << "/huge.m3u" << int(Failure::AnswerTooLarge)
                               << QStringList{QString::number(ChannelList::kMaxBytes / 1024)};
    // The "1" is the idle limit of 1000 ms that remoteList() sets, in seconds; the "3" of the drip
    // row is its total limit of 3000 ms. Change the limits and these arguments together.
    QTest::newRow("silent server") << "/silent.m3u" << int(Failure::NoAnswerWithin) << QStringList{"1"};
    QTest::newRow("closed without an answer") << "/close.m3u" << int(Failure::ClosedWithoutAnswer) << QStringList{};
    QTest::newRow("header lines without end")
        << "/header-flood.m3u" << int(Failure::HeaderLinesTooMany) << QStringList{"100"};
    QTest::newRow("100 Continue without end")
        << "/continue-flood.m3u" << int(Failure::InterimTooMany) << QStringList{"5"};
    QTest::newRow("a byte now and then, past the total limit")
        << "/drip.m3u" << int(Failure::TooSlow) << QStringList{"#", "3"};
}

void TestChannelList::remoteList()
{
    QFETCH(QString, path);
    QFETCH(int, failure);
    QFETCH(QStringList, args);

    // Each row gets a new server, so the hit count further down starts from zero.
    streamserver::StreamServer server;
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    // The address in this list is only data: nothing in the test connects to it.
    const QByteArray m3u = "#EXTM3U\n#EXTINF:-1 tvg-chno=\"502\",Music\nhttp://127.0.0.1:9/music.ts\n";
    server.addBody("/tv.m3u", m3u, "audio/x-mpegurl");
    server.addBody("/huge.m3u", paddedList(ChannelList::kMaxBytes + 1), "audio/x-mpegurl");
    server.addFault("/missing.m3u", streamserver::StreamServer::Fault::NotFound);
    server.addFault("/silent.m3u", streamserver::StreamServer::Fault::Silent);
    server.addFault("/close.m3u", streamserver::StreamServer::Fault::Close);
    server.addFault("/header-flood.m3u", streamserver::StreamServer::Fault::HeaderFlood);
    server.addFault("/continue-flood.m3u", streamserver::StreamServer::Fault::ContinueFlood);
    server.addFault("/drip.m3u", streamserver::StreamServer::Fault::BodyDrip);

    ChannelListFetchLimits limits;
    // The idle limit ends the silent server's case. The dripping one keeps sending, so the total
    // limit has to end that one. Both are short to keep the rows quick.
    limits.idleTimeoutMs = 1000;
    limits.totalTimeoutMs = 3000;
    QElapsedTimer took;
    took.start();
    QFuture<FetchedChannelList> fetch = fetchChannelList(QUrl(server.url(path)), limits);
    // The server answers from this thread's event loop while the fetch runs on its own.
    QTRY_VERIFY_WITH_TIMEOUT(fetch.isFinished(), 20000);
    // The fetch must end by its own limits, at most 2 s late. The 20 s above merely keep a fetch
    // that hangs from blocking the run.
    QVERIFY2(took.elapsed() < limits.totalTimeoutMs + 2000, qPrintable(QString::number(took.elapsed())));
    const FetchedChannelList result = fetch.result();
    // One request and no more: a failed fetch is not tried again behind the caller's back.
    QCOMPARE(server.hits(path), 1);
    if (failure < 0) {  // the list arrives
        QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
        QCOMPARE(result.bytes, m3u);
        QCOMPARE(ChannelList::match(result.bytes, server.url(path)).addresses.at("502"),
                 QStringLiteral("http://127.0.0.1:9/music.ts"));
    } else {
        // The expected words are built from the failure table and not written out here, with "#"
        // matching whatever count the message holds.
        const QRegularExpression expected = test::failureWords(Failure(failure), QUrl(server.url(path)), args);
        QVERIFY2(expected.match(result.error).hasMatch(), qPrintable(result.error + " / " + expected.pattern()));
        // A failed fetch hands over no bytes, even where part of the body had come, as with the
        // dripping server; a cut list could otherwise be taken for a whole one.
        QVERIFY(result.bytes.isEmpty());
    }
}

// The main function needs no display. The moc output is included below it because a Q_OBJECT class
// defined in a .cpp file has its generated code compiled in the same unit.
QTEST_GUILESS_MAIN(TestChannelList)
#include "test_channellist.moc"
