// HLS read by the player itself: HlsReader against loopback playlists (what
// it passes on, in which order, and how each bad playlist or segment ends
// it), then live HLS written by ffmpeg played through the real engine over
// http and https.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <limits>

#include "app/program.h"
#include "player/mediaplayerwidget.h"
#include "player/source/hlsreader.h"
#include "player/vlcplayerengine.h"
#include "streamserver.h"
#include "support/jitterproxy.h"
#include "support/testmedia.h"

using namespace vireon;
using vireon::streamserver::StreamServer;

Q_DECLARE_METATYPE(HlsReader::Limits)
Q_DECLARE_METATYPE(HlsReader::Variant)
Q_DECLARE_METATYPE(HlsReader::Download)

namespace {

constexpr int kOpenTimeoutMs = 8000;
constexpr int kAbrSegments = 14;  // of each variant of /abr/master.m3u8
// The engine's stall timeout in these tests. playsLiveHls waits this long plus three seconds more,
// so a stream that stopped would have been failed by then.
constexpr int kWatchdogMs = 3000;

// A stand-in segment: `packets` transport packets whose payload is `tag`,
// so the order of what comes out shows which segments were read.
QByteArray segment(char tag, int packets = 8)
{
    // 188 bytes is the size of an MPEG-TS packet and 0x47 its sync byte. The tag fills the other
    // 187 bytes, so the default segment is 8 * 188 = 1,504 bytes that pass for transport stream
    // yet still name their origin.
    QByteArray packet(188, tag);
    packet[0] = 0x47;
    return packet.repeated(packets);
}

// A stand-in picture: a video PES start (no time stamps) and packets of
// `tag` after it, `packets` in all.
QByteArray picture(char tag, int packets)
{
    QByteArray first(188, tag);
    first.replace(0, 13, QByteArray("\x47\x41\x00\x10\x00\x00\x01\xe0\x00\x00\x80\x00\x00", 13));
    QByteArray more(188, tag);
    more.replace(0, 4, QByteArray("\x47\x01\x00\x10", 4));
    return first + more.repeated(packets - 1);
}

// Builds a playlist as text. `sequence` numbers the first address and the others count on from it;
// `ended` false leaves out EXT-X-ENDLIST, which makes the playlist a live one. `extraTags` goes in
// ahead of the first entry, so a key or map tag there applies to the whole list and must bring its
// own line break.
QByteArray mediaPlaylist(const QStringList& uris, qint64 sequence = 0, bool ended = true, int target = 1,
                         const QByteArray& extraTags = {})
{
    QByteArray out = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + QByteArray::number(target) +
                     "\n#EXT-X-MEDIA-SEQUENCE:" + QByteArray::number(sequence) + "\n" + extraTags;
    // An entry lasts one second whatever `target` says. The live test counts on this when it turns
    // three target durations into three segments.
    for (const QString& u : uris) out += "#EXTINF:1.000,\n" + u.toUtf8() + "\n";
    if (ended) out += "#EXT-X-ENDLIST\n";
    return out;
}

// Starts from the defaults and lets the caller alter what it needs, so a test row names just the
// limit it is about. Without a change the defaults come back as they are.
HlsReader::Limits limits(const std::function<void(HlsReader::Limits&)>& change = {})
{
    HlsReader::Limits l;
    if (change) change(l);
    return l;
}

using test::Outcome;
using test::readToEnd;

// `plain` in AES-128-CBC with PKCS#7 padding, by the openssl program.
QByteArray encrypt(const QByteArray& plain, const QByteArray& key, const QByteArray& iv)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {"enc", "-aes-128-cbc", "-K", QString::fromLatin1(key.toHex()), "-iv",
                                              QString::fromLatin1(iv.toHex())});
    openssl.write(plain);
    // openssl reads its input to the end, so without this it would wait for more and the call
    // below would time out.
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(10000) || openssl.exitCode() != 0) return {};
    return openssl.readAllStandardOutput();
}

}  // namespace

class TestHls : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void readsPlaylists_data();
    void readsPlaylists();
    void marksDiscontinuities();
    void choosesTheSoundsLanguage_data();
    void choosesTheSoundsLanguage();
    void handsOver_data();
    void handsOver();
    void asksForAKeyBesideItsSegment();
    void startsOnAnotherVariant_data();
    void startsOnAnotherVariant();
    void choosesVariant_data();
    void choosesVariant();
    void weighsEachDownload_data();
    void weighsEachDownload();
    void followsThePathsRate_data();
    void followsThePathsRate();
    void leavesASlowFirstSegmentAtAPicture();
    void followsSlidingWindow();
    void liveEnds_data();
    void liveEnds();
    void readerThatStopsHoldsFetching();

    void playsLiveHls_data();
    void playsLiveHls();
    void untrustedCertificateFails();
    void playsOnAcrossAVariantChange();
    void playsOnAcrossADiscontinuity_data();
    void playsOnAcrossADiscontinuity();
    void readsDashApart_data();
    void readsDashApart();

private:
    bool startFfmpeg();
    std::unique_ptr<MediaPlayerWidget> makePlayer(bool withCa);

    // Holds the certificate files and what ffmpeg writes. Being declared first it is destroyed
    // last, after the servers and the process that use it.
    QTemporaryDir m_dir;
    StreamServer m_server;
    StreamServer m_tls;  // listening only when a certificate could be made
    // While false, the https rows are not added and the tests that need https skip themselves.
    bool m_hasTls = false;
    QString m_caFile;
    QProcess m_ffmpeg;
    // Set by startFfmpeg(), so it may be served only after that call has succeeded.
    QString m_liveDir;
};

void TestHls::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_server.listen());
    const QString base = m_server.url({});

    for (char tag : {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'})
        m_server.addBody(QStringLiteral("/seg/%1.ts").arg(tag), segment(tag), "video/mp2t");
    m_server.addBody("/seg/big.ts", segment('z', 40), "video/mp2t");  // 7,520 bytes
    m_server.addBody("/seg/notts.ts", QByteArray(4096, 'x'), "video/mp2t");
    m_server.addBody("/seg/tiny.ts", segment('t', 3), "video/mp2t");  // shorter than the check reads
    m_server.addFault("/seg/missing.ts", StreamServer::Fault::NotFound);
    m_server.addRedirect("/seg/to-file.ts", "file:///etc/passwd");
    m_server.addRedirect("/to-file.m3u8", "file:///etc/passwd");

    // Two variants: 2 Mbit/s and 200 kbit/s for a second a segment; the tag
    // tells the variant (upper or lower case) and the segment.
    QStringList high, low;
    for (int i = 0; i < kAbrSegments; ++i) {
        m_server.addBody(QStringLiteral("/abr/high/%1.ts").arg(i), segment(char('A' + i), 1330), "video/mp2t");
        m_server.addBody(QStringLiteral("/abr/low/%1.ts").arg(i), segment(char('a' + i), 133), "video/mp2t");
        high << QStringLiteral("high/%1.ts").arg(i);
        low << QStringLiteral("low/%1.ts").arg(i);
    }
    m_server.addBody("/abr/high.m3u8", mediaPlaylist(high), "application/vnd.apple.mpegurl");
    m_server.addBody("/abr/low.m3u8", mediaPlaylist(low), "application/vnd.apple.mpegurl");
    m_server.addBody("/abr/master.m3u8",
                     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2200000\nhigh.m3u8\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=220000\nlow.m3u8\n",
                     "application/vnd.apple.mpegurl");

    // Relative, rooted and absolute addresses, resolved against the playlist.
    m_server.addBody("/vod/list.m3u8", mediaPlaylist({"../seg/a.ts", "/seg/b.ts", base + "/seg/c.ts"}),
                     "application/vnd.apple.mpegurl");
    // A master playlist: the variant of the highest bandwidth up to 8 Mbit/s.
    m_server.addBody("/master.m3u8",
                     "#EXTM3U\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\nvariants/audio.m3u8\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nvariants/low.m3u8\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
                     "variants/mid.m3u8\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=20000000,RESOLUTION=3840x2160\nvariants/high.m3u8\n",
                     "application/vnd.apple.mpegurl");
    m_server.addBody("/variants/audio.m3u8", mediaPlaylist({"/seg/a.ts"}), "application/vnd.apple.mpegurl");
    m_server.addBody("/variants/low.m3u8", mediaPlaylist({"/seg/b.ts"}), "application/vnd.apple.mpegurl");
    m_server.addBody("/variants/mid.m3u8", mediaPlaylist({"/seg/d.ts", "/seg/e.ts"}), "application/vnd.apple.mpegurl");
    m_server.addBody("/variants/high.m3u8", mediaPlaylist({"/seg/f.ts"}), "application/vnd.apple.mpegurl");
    m_server.addBody("/nested.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n/master.m3u8\n",
                     "application/vnd.apple.mpegurl");

    const auto playlist = [this](const QString& path, const QByteArray& body) {
        m_server.addBody(path, body, "application/vnd.apple.mpegurl");
    };
    playlist("/one-missing.m3u8", mediaPlaylist({"/seg/a.ts", "/seg/missing.ts", "/seg/c.ts"}));
    playlist("/all-missing.m3u8",
             mediaPlaylist({"/seg/missing.ts", "/seg/missing.ts?2", "/seg/missing.ts?3", "/seg/a.ts"}));
    playlist("/file-segment.m3u8", mediaPlaylist({"/seg/a.ts", "file:///etc/passwd"}));
    playlist("/fd-segment.m3u8", mediaPlaylist({"fd://3"}));
    playlist("/redirected-segment.m3u8", mediaPlaylist({"/seg/a.ts", "/seg/to-file.ts", "/seg/b.ts"}));
    playlist("/file-variant.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nfile:///dev/zero\n");
    // AES-128: with an IV, with the sequence number as IV, and refused forms.
    const QByteArray key = "0123456789abcdef";
    m_server.addBody("/key.bin", key, "application/octet-stream");
    m_server.addBody("/short.key", "12345", "application/octet-stream");
    const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    m_server.addBody("/enc/a.ts", encrypt(segment('a'), key, iv), "video/mp2t");
    m_server.addBody("/enc/b.ts", encrypt(segment('b'), key, iv), "video/mp2t");
    QByteArray seven(16, '\0');
    seven[15] = 7;
    m_server.addBody("/enc/c7.ts", encrypt(segment('c'), key, seven), "video/mp2t");
    const QByteArray withIv = "#EXT-X-KEY:METHOD=AES-128,URI=\"/key.bin\",IV=0x000102030405060708090a0b0c0d0e0f\n";
    playlist("/aes.m3u8", mediaPlaylist({"/enc/a.ts", "/enc/b.ts"}, 0, true, 1, withIv));
    playlist("/aes-sequence.m3u8",
             mediaPlaylist({"/enc/c7.ts"}, 7, true, 1, "#EXT-X-KEY:METHOD=AES-128,URI=\"/key.bin\"\n"));
    playlist("/aes-then-plain.m3u8", mediaPlaylist({"/enc/a.ts"}, 0, false, 1, withIv) +
                                         "#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\n/seg/b.ts\n#EXT-X-ENDLIST\n");
    playlist("/aes-short-key.m3u8",
             mediaPlaylist({"/enc/a.ts"}, 0, true, 1, "#EXT-X-KEY:METHOD=AES-128,URI=\"/short.key\"\n"));
    playlist("/aes-file-key.m3u8",
             mediaPlaylist({"/enc/a.ts"}, 0, true, 1, "#EXT-X-KEY:METHOD=AES-128,URI=\"file:///etc/passwd\"\n"));
    playlist("/sample-aes.m3u8",
             mediaPlaylist({"/seg/a.ts"}, 0, true, 1, "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"/key.bin\"\n"));
    playlist("/fmp4.m3u8", mediaPlaylist({"/seg/a.m4s"}, 0, true, 1, "#EXT-X-MAP:URI=\"init.mp4\"\n"));
    playlist("/fmp4-range.m3u8",
             mediaPlaylist({"/seg/a.m4s"}, 0, true, 1, "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"700@0\"\n"));
    playlist("/fmp4-file.m3u8", mediaPlaylist({"/seg/a.m4s"}, 0, true, 1, "#EXT-X-MAP:URI=\"file:///etc/passwd\"\n"));
    playlist("/ts-then-fmp4.m3u8",
             mediaPlaylist({"/seg/a.ts"}, 0, false) + "#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:1,\n/seg/b.m4s\n");
    // Sound as a rendition of its own, or in the variants.
    const QByteArray variants =
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401e,mp4a.40.2\",AUDIO=\"aac\"\nvariants/low.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=3000000,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"aac\"\nvariants/mid.m3u8\n";
    playlist("/rendition.m3u8",
             "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"English\",DEFAULT=YES,"
             "URI=\"variants/audio.m3u8\"\n" +
                 variants);
    playlist("/rendition-within.m3u8",
             "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Main\",DEFAULT=YES\n"
             "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Commentary\",URI=\"variants/audio.m3u8\"\n" +
                 variants);
    playlist("/rendition-file.m3u8",
             "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"x\",URI=\"file:///etc/passwd\"\n" + variants);
    playlist("/not-ts.m3u8", mediaPlaylist({"/seg/notts.ts"}));
    playlist("/big-segment.m3u8", mediaPlaylist({"/seg/big.ts", "/seg/big.ts?2", "/seg/big.ts?3"}));
    // A media sequence at the largest number it can be written as, and a
    // target duration that is not a number.
    playlist("/last-sequence.m3u8", mediaPlaylist({"/seg/a.ts", "/seg/b.ts"}, std::numeric_limits<qint64>::max()));
    playlist("/sequence-again.m3u8", mediaPlaylist({"/seg/a.ts"}, 5, false) +
                                         "#EXT-X-MEDIA-SEQUENCE:9\n#EXTINF:1,\n/seg/b.ts\n#EXT-X-ENDLIST\n");
    playlist("/odd-target.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:nan\n#EXTINF:1,\n/seg/a.ts\n#EXT-X-ENDLIST\n");
    playlist("/four.m3u8", mediaPlaylist({"/seg/a.ts", "/seg/b.ts", "/seg/c.ts", "/seg/d.ts"}));
    playlist("/empty.m3u8", mediaPlaylist({}));
    playlist("/tiny.m3u8", mediaPlaylist({"/seg/tiny.ts"}));
    playlist("/channel-list.m3u", "#EXTM3U\n#EXTINF:-1,News\n" + base.toUtf8() + "/seg/a.ts\n");
    m_server.addBody("/not-hls.m3u8", "<html>not a playlist</html>", "text/html");
    QByteArray many = "#EXTM3U\n";
    for (int i = 0; i < 4; ++i)
        many += "#EXT-X-STREAM-INF:BANDWIDTH=" + QByteArray::number(1000 + i) + "\n/four.m3u8\n";
    playlist("/many-variants.m3u8", many);
    QByteArray large = mediaPlaylist({"/seg/a.ts"}, 0, false);
    large += QByteArray("# padding\n").repeated(2000);  // 20,000 bytes
    playlist("/large.m3u8", large);

    QSslConfiguration config;
    if (test::makeCertificate(m_dir.path(), &config, &m_caFile)) {
        QVERIFY(m_tls.listenSecure(config));
        m_hasTls = true;
        for (char tag : {'a', 'b'}) m_tls.addBody(QStringLiteral("/seg/%1.ts").arg(tag), segment(tag), "video/mp2t");
        m_tls.addBody("/secure.m3u8", mediaPlaylist({"seg/a.ts", "seg/b.ts"}), "application/vnd.apple.mpegurl");
        m_tls.addBody("/downgrade.m3u8", mediaPlaylist({"seg/a.ts", base + "/seg/b.ts"}),
                      "application/vnd.apple.mpegurl");
    }
    applyProcessSettings();
}

// ffmpeg's test picture has no end, so the process would not stop by itself. The wait lets it
// finish before the directory it writes to is removed.
void TestHls::cleanupTestCase()
{
    if (m_ffmpeg.state() != QProcess::NotRunning) {
        m_ffmpeg.kill();
        m_ffmpeg.waitForFinished(5000);
    }
}

void TestHls::readsPlaylists_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<HlsReader::Limits>("limits");
    QTest::addColumn<QByteArray>("bytes");  // passed on, in order
    QTest::addColumn<QString>("words");     // errorString(); empty: completed
    QTest::addColumn<int>("skipped");

    const HlsReader::Limits plain;
    const QString s = m_server.url({});
    const QByteArray abc = segment('a') + segment('b') + segment('c');
    // clang-format off
    QTest::newRow("media playlist, relative, rooted and absolute")
        << s + "/vod/list.m3u8" << plain << abc << "" << 0;
    QTest::newRow("a buffer smaller than a segment")
        << s + "/vod/list.m3u8" << limits([](auto& l) { l.bufferBytes = 1000; }) << abc << "" << 0;
    QTest::newRow("master playlist: the chosen variant only")
        << s + "/master.m3u8" << plain << segment('d') + segment('e') << "" << 0;
    QTest::newRow("a segment that 404s is skipped")
        << s + "/one-missing.m3u8" << plain << segment('a') + segment('c') << "" << 1;
    QTest::newRow("three segments in a row that 404")
        << s + "/all-missing.m3u8" << plain << QByteArray()
        << "3 segments in a row from 127.0.0.1 failed: the server answered 404 Not Found" << 3;
    QTest::newRow("segment over the size limit")
        << s + "/big-segment.m3u8" << limits([](auto& l) { l.maxSegmentBytes = 4096; }) << QByteArray()
        << "failed: the answer from 127.0.0.1 is larger than 4 KiB" << 3;
    QTest::newRow("file: segment")
        << s + "/file-segment.m3u8" << plain << QByteArray()
        << "127.0.0.1 tried to send the player to a local resource, which is not opened" << 0;
    QTest::newRow("fd: segment") << s + "/fd-segment.m3u8" << plain << QByteArray() << "local resource" << 0;
    QTest::newRow("file: variant") << s + "/file-variant.m3u8" << plain << QByteArray() << "local resource" << 0;
    QTest::newRow("file: address") << "file:///etc/passwd" << plain << QByteArray() << "local resource" << 0;
    QTest::newRow("playlist redirected to file:")
        << s + "/to-file.m3u8" << plain << QByteArray() << "127.0.0.1 tried to send the player to a local resource" << 0;
    QTest::newRow("segment redirected to file: ends the stream")
        << s + "/redirected-segment.m3u8" << plain << segment('a') << "tried to send the player to a local resource"
        << 0;
    QTest::newRow("variant that is a master playlist")
        << s + "/nested.m3u8" << plain << QByteArray() << "a variant is itself a master playlist" << 0;
    QTest::newRow("not a playlist")
        << s + "/not-hls.m3u8" << plain << QByteArray() << "is not valid: it does not begin with #EXTM3U" << 0;
    QTest::newRow("a whole stream of three packets") << s + "/tiny.m3u8" << plain << segment('t', 3) << "" << 0;
    QTest::newRow("M3U list of streams, not HLS")
        << s + "/channel-list.m3u" << plain << QByteArray() << "is not valid: it has no EXT-X-TARGETDURATION" << 0;
    QTest::newRow("media sequence at its largest")
        << s + "/last-sequence.m3u8" << plain << segment('a') + segment('b') << "" << 0;
    QTest::newRow("media sequence said again after a segment")
        << s + "/sequence-again.m3u8" << plain << segment('a') + segment('b') << "" << 0;
    QTest::newRow("target duration not a number") << s + "/odd-target.m3u8" << plain << segment('a') << "" << 0;
    QTest::newRow("no segments") << s + "/empty.m3u8" << plain << QByteArray() << "the playlist has no entries" << 0;
    QTest::newRow("playlist over the size limit")
        << s + "/large.m3u8" << limits([](auto& l) { l.maxPlaylistBytes = 16 * 1024; }) << QByteArray()
        << "the playlist is larger than 16 KiB" << 0;
    QTest::newRow("more segments than allowed")
        << s + "/four.m3u8" << limits([](auto& l) { l.maxSegments = 3; }) << QByteArray()
        << "names more than 3 segments" << 0;
    QTest::newRow("more variants than allowed")
        << s + "/many-variants.m3u8" << limits([](auto& l) { l.maxVariants = 3; }) << QByteArray()
        << "names more than 3 variants" << 0;
    QTest::newRow("AES-128 with an IV") << s + "/aes.m3u8" << plain << segment('a') + segment('b') << "" << 0;
    QTest::newRow("AES-128, the sequence number as IV")
        << s + "/aes-sequence.m3u8" << plain << segment('c') << "" << 0;
    QTest::newRow("AES-128, then plain")
        << s + "/aes-then-plain.m3u8" << plain << segment('a') + segment('b') << "" << 0;
    QTest::newRow("AES-128 key of 5 bytes")
        << s + "/aes-short-key.m3u8" << plain << QByteArray() << "its AES-128 key is 5 bytes, not 16" << 0;
    QTest::newRow("AES-128 key at a file:")
        << s + "/aes-file-key.m3u8" << plain << QByteArray() << "local resource" << 0;
    QTest::newRow("SAMPLE-AES")
        << s + "/sample-aes.m3u8" << plain << QByteArray()
        << "127.0.0.1 sends HLS this player does not read: encrypted segments (SAMPLE-AES)" << 0;
    QTest::newRow("fragmented MP4, the map as a byte range")
        << s + "/fmp4-range.m3u8" << plain << QByteArray() << "segments as byte ranges" << 0;
    QTest::newRow("fragmented MP4, the map at a file:")
        << s + "/fmp4-file.m3u8" << plain << QByteArray() << "local resource" << 0;
    QTest::newRow("MPEG-TS, then fragmented MP4")
        << s + "/ts-then-fmp4.m3u8" << plain << QByteArray() << "MPEG-TS and fragmented MP4 segments in one" << 0;
    QTest::newRow("a sound rendition at a file:")
        << s + "/rendition-file.m3u8" << plain << QByteArray() << "local resource" << 0;
    QTest::newRow("the default sound in the variants")
        << s + "/rendition-within.m3u8" << plain << segment('d') + segment('e') << "" << 0;
    QTest::newRow("segments that are not MPEG-TS")
        << s + "/not-ts.m3u8" << plain << QByteArray() << "segments that are not MPEG-TS" << 0;
    QTest::newRow("playlist that is not there")
        << s + "/nothing.m3u8" << plain << QByteArray() << "the server answered 404 Not Found" << 0;
    // clang-format on
    if (!m_hasTls) {
        qWarning("no TLS server (openssl or Qt's TLS missing): the https rows are left out");
        return;
    }
    QTest::newRow("https playlist and segments")
        << m_tls.url("/secure.m3u8", "https") << plain << segment('a') + segment('b') << "" << 0;
    QTest::newRow("https playlist naming an http segment")
        << m_tls.url("/downgrade.m3u8", "https") << plain << QByteArray()
        << "points from a secure (https) address to an insecure one" << 0;
}

void TestHls::readsPlaylists()
{
    QFETCH(QString, url);
    QFETCH(HlsReader::Limits, limits);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, words);
    QFETCH(int, skipped);

    HlsReader reader;
    reader.setLimits(limits);
    reader.setExtraCaFile(m_caFile);
    // Created before start(), so that not even an early signal could be missed.
    QSignalSpy ends(&reader, &HlsReader::finished);
    reader.start(QUrl(url));
    const Outcome o = readToEnd(reader, 5000);
    QVERIFY2(o.finished, "the reader did not finish");
    if (words.isEmpty())
        QVERIFY2(reader.errorString().isEmpty(), qPrintable(reader.errorString()));
    else
        QVERIFY2(reader.errorString().contains(words), qPrintable(reader.errorString()));
    QCOMPARE(reader.completed(), words.isEmpty());
    // Sizes are compared first because a mismatch then prints two readable numbers; the contents
    // are checked after that without dumping kilobytes into the log.
    QCOMPARE(o.bytes.size(), bytes.size());
    QVERIFY(o.bytes == bytes);
    QCOMPARE(reader.segmentsSkipped(), skipped);
    // Gives a second finished() that might still be queued the time to arrive, so the count below
    // proves that it is emitted exactly once.
    QTest::qWait(20);
    QCOMPARE(ends.size(), 1);
}

// EXT-X-DISCONTINUITY marks the segment after it, and only that one;
// EXT-X-DISCONTINUITY-SEQUENCE (a count, before the segments) marks none.
void TestHls::marksDiscontinuities()
{
    const QByteArray text =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-DISCONTINUITY-SEQUENCE:4\n"
        "#EXTINF:2,\na.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\nb.ts\n#EXTINF:2,\nc.ts\n"
        "#EXTINF:2,\n#EXT-X-DISCONTINUITY\nd.ts\n";
    const hls::Playlist p = hls::parse(text, QUrl("http://127.0.0.1/live.m3u8"), false, 100, 100);
    QCOMPARE(p.kind, hls::Playlist::Kind::Media);
    QList<bool> marked;
    for (const hls::Segment& s : p.segments) marked << s.discontinuity;
    QCOMPARE(marked, QList<bool>({false, true, false, true}));
}

// An AES-128 key not had yet is asked for beside its segment, not before
// it: with every key's answer held 400 ms, as by a far key server, each
// segment is asked for while its key is on its way. The segments decrypt
// whole, the second with a key of its own (a key changed mid-playlist).
void TestHls::asksForAKeyBesideItsSegment()
{
    constexpr int kHoldMs = 400;
    const QByteArray first = "0123456789abcdef";
    const QByteArray second = "fedcba9876543210";
    const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    m_server.addBody("/far/key1.bin", first, "application/octet-stream");
    m_server.addBody("/far/key2.bin", second, "application/octet-stream");
    m_server.addBody("/far/a.ts", encrypt(segment('a'), first, iv), "video/mp2t");
    m_server.addBody("/far/b.ts", encrypt(segment('b'), second, iv), "video/mp2t");
    const QByteArray ivText = ",IV=0x" + iv.toHex() + "\n";
    m_server.addBody("/far.m3u8",
                     "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"/far/key1.bin\"" + ivText +
                         "#EXTINF:1,\n/far/a.ts\n#EXT-X-KEY:METHOD=AES-128,URI=\"/far/key2.bin\"" + ivText +
                         "#EXTINF:1,\n/far/b.ts\n#EXT-X-ENDLIST\n",
                     "application/vnd.apple.mpegurl");
    m_server.holdAnswers(QStringLiteral("/far/key"), kHoldMs);
    m_server.clearRequests();
    HlsReader reader;
    reader.start(QUrl(m_server.url(QStringLiteral("/far.m3u8"))));
    const Outcome o = readToEnd(reader, 5000);
    m_server.holdAnswers(QStringLiteral("/far/key"), 0);
    QVERIFY2(reader.completed(), qPrintable(reader.errorString()));
    QVERIFY(o.bytes == segment('a') + segment('b'));
    QHash<QString, qint64> asked;
    for (const StreamServer::Request& r : m_server.requests())
        if (!asked.contains(r.target)) asked.insert(r.target, r.atMs);
    for (const auto& [segment, key] :
         {std::pair{"/far/a.ts", "/far/key1.bin"}, std::pair{"/far/b.ts", "/far/key2.bin"}}) {
        QVERIFY(asked.contains(QLatin1String(segment)) && asked.contains(QLatin1String(key)));
        QVERIFY2(asked.value(QLatin1String(segment)) < asked.value(QLatin1String(key)) + kHoldMs,
                 qPrintable(QStringLiteral("%1 asked for %2 ms after its key")
                                .arg(QLatin1String(segment))
                                .arg(asked.value(QLatin1String(segment)) - asked.value(QLatin1String(key)))));
    }
}

void TestHls::choosesTheSoundsLanguage_data()
{
    QTest::addColumn<QStringList>("languages");  // the viewer's, in order
    QTest::addColumn<QString>("chosen");         // the rendition's name; empty: the sound in the variant
    QTest::newRow("none known: the default") << QStringList{} << "English";
    QTest::newRow("the locale C: the default") << QStringList{"C"} << "English";
    QTest::newRow("German, as a region's tag") << QStringList{"de-DE", "de"} << "Deutsch";
    QTest::newRow("the first language not offered, the second") << QStringList{"ja-JP", "es"} << "Español";
    QTest::newRow("offered, but not to be chosen by itself") << QStringList{"fr"} << "English";
    QTest::newRow("offered in the variant's own segments") << QStringList{"it-IT"} << "";
    QTest::newRow("offered only in another group") << QStringList{"nl"} << "English";
}

// The sound a viewer hears first on a channel offered in several
// languages: the first of the viewer's languages among the renditions a
// player may choose by itself (DEFAULT or AUTOSELECT), the language told by
// its two- or three-letter code; else the default.
void TestHls::choosesTheSoundsLanguage()
{
    QFETCH(QStringList, languages);
    QFETCH(QString, chosen);
    const QByteArray text =
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,AUTOSELECT=YES,URI=\"en."
        "m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Deutsch\",LANGUAGE=\"deu\",AUTOSELECT=YES,URI=\"de.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Español\",LANGUAGE=\"es-419\",AUTOSELECT=YES,URI=\"es.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Français\",LANGUAGE=\"fr\",URI=\"fr.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Italiano\",LANGUAGE=\"it\",AUTOSELECT=YES\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\",NAME=\"Nederlands\",LANGUAGE=\"nl\",AUTOSELECT=YES,URI=\"nl.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a\"\nvideo.m3u8\n";
    const hls::Playlist master = hls::parse(text, QUrl("http://127.0.0.1/master.m3u8"), false, 100, 100);
    QCOMPARE(master.kind, hls::Playlist::Kind::Master);
    QCOMPARE(master.variants.size(), 1);
    const hls::Rendition* sound = hls::audioRendition(master, master.variants[0], languages);
    QCOMPARE(sound ? sound->name : QString(), chosen);
}

void TestHls::startsOnAnotherVariant_data()
{
    QTest::addColumn<QByteArray>("variants");  // of the master playlist
    QTest::addColumn<QByteArray>("bytes");     // read
    QTest::addColumn<QString>("words");        // the failure's; empty: none
    const auto variant = [](int bandwidth, const char* url) {
        return "#EXT-X-STREAM-INF:BANDWIDTH=" + QByteArray::number(bandwidth) + "\n" + QByteArray(url) + "\n";
    };
    QTest::newRow("the same at another server")
        << variant(3000000, "/down/mid.m3u8") + variant(800000, "/variants/low.m3u8") +
               variant(3000000, "/variants/mid.m3u8")
        << segment('d') + segment('e') << "";
    QTest::newRow("the next lower") << variant(800000, "/variants/low.m3u8") + variant(3000000, "/down/mid.m3u8") +
                                           variant(8000000, "/variants/high.m3u8?too-high")
                                    << segment('b') << "";
    QTest::newRow("none answers: the last one's failure")
        << variant(800000, "/down/low.m3u8") + variant(3000000, "/down/mid.m3u8") << QByteArray()
        << "the server answered 404 Not Found";
    QTest::newRow("a redirect to a file: refused, not fallen back from")
        << variant(800000, "/variants/low.m3u8") + variant(3000000, "/seg/to-file.ts") << QByteArray()
        << "local resource";
}

// A master playlist whose first choice cannot be had (its server down)
// starts on the next variant fallbacks() names; a channel whose variants
// all fail says the last failure.
void TestHls::startsOnAnotherVariant()
{
    QFETCH(QByteArray, variants);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, words);
    m_server.addBody(QStringLiteral("/fallback.m3u8"), "#EXTM3U\n" + variants, "application/vnd.apple.mpegurl");
    HlsReader reader;
    reader.setLimits(limits([](HlsReader::Limits& l) { l.maxBandwidth = 4000000; }));
    reader.start(QUrl(m_server.url(QStringLiteral("/fallback.m3u8"))));
    const Outcome o = readToEnd(reader, 5000);
    QVERIFY(o.finished);
    if (words.isEmpty())
        QVERIFY2(reader.completed(), qPrintable(reader.errorString()));
    else
        QVERIFY2(reader.errorString().contains(words), qPrintable(reader.errorString()));
    QVERIFY(o.bytes == bytes);
    m_server.remove(QStringLiteral("/fallback.m3u8"));
}

void TestHls::handsOver_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("fragmented MP4 segments") << "/fmp4.m3u8";
    QTest::newRow("the default sound a rendition of its own") << "/rendition.m3u8";
}

// What RemuxReader reads is handed over before any segment is asked for:
// finished with no bytes, no failure, and not complete (so the source
// does not take it for a channel that ended).
void TestHls::handsOver()
{
    QFETCH(QString, path);
    const int segments = m_server.hits(QStringLiteral("/seg")) + m_server.hits(QStringLiteral("/variants/mid"));
    HlsReader reader;
    reader.start(QUrl(m_server.url(path)));
    const Outcome o = readToEnd(reader, 5000);
    QVERIFY(o.finished);
    QVERIFY(reader.handsOver());
    QVERIFY2(reader.errorString().isEmpty(), qPrintable(reader.errorString()));
    QVERIFY(!reader.completed());
    QVERIFY(o.bytes.isEmpty());
    QCOMPARE(m_server.hits(QStringLiteral("/seg")) + m_server.hits(QStringLiteral("/variants/mid")), segments);
}

void TestHls::choosesVariant_data()
{
    using V = HlsReader::Variant;
    QTest::addColumn<QList<HlsReader::Variant>>("variants");
    QTest::addColumn<int>("chosen");
    const V audio{{}, 64000, 0, QStringLiteral("mp4a.40.2"), {}};
    const V sd{{}, 1500000, 480, {}, {}};
    const V hd{{}, 5000000, 1080, QStringLiteral("avc1.640028,mp4a.40.2"), {}};
    const V uhd{{}, 25000000, 2160, {}, {}};
    const V uhd2{{}, 16000000, 2160, {}, {}};
    QTest::newRow("highest within the cap") << QList<V>{sd, hd, uhd} << 1;
    QTest::newRow("order does not matter") << QList<V>{uhd, hd, sd} << 1;
    QTest::newRow("all above the cap: the lowest") << QList<V>{uhd, uhd2} << 1;
    QTest::newRow("audio only skipped while video is offered") << QList<V>{audio, sd} << 1;
    QTest::newRow("audio only when nothing else") << QList<V>{audio} << 0;
    QTest::newRow("first of a tie") << QList<V>{sd, sd} << 0;
    QTest::newRow("none") << QList<V>{} << -1;
}

void TestHls::choosesVariant()
{
    QFETCH(QList<HlsReader::Variant>, variants);
    QFETCH(int, chosen);
    QCOMPARE(HlsReader::chooseVariant(variants, HlsReader::Limits{}.maxBandwidth), chosen);
}

void TestHls::weighsEachDownload_data()
{
    using V = HlsReader::Variant;
    using D = HlsReader::Download;
    QTest::addColumn<QList<HlsReader::Download>>("recent");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("next");
    // By index: 0 audio only, 1 low, 2 mid, 3 high (the first choice), 4 above it.
    const QList<V> variants{{{}, 64000, 0, QStringLiteral("mp4a.40.2"), {}},
                            {{}, 300000, 240, {}, {}},
                            {{}, 1000000, 480, {}, {}},
                            {{}, 3000000, 720, {}, {}},
                            {{}, 10000000, 1080, {}, {}}};
    QTest::addColumn<QList<HlsReader::Variant>>("variants");
    // A second of stream whose bytes came at `kbit` kbit/s and took `share` of its time.
    const auto took = [](double share, qint64 kbit) {
        const qint64 ms = qint64(share * 1000);
        return D{kbit * ms / 8, ms, 1000};
    };
    QTest::newRow("kept up") << QList<D>{took(0.3, 10000)} << 3 << 3 << variants;
    QTest::newRow("one slower than its time") << QList<D>{took(1.2, 2000)} << 3 << 2 << variants;
    QTest::newRow("one far slower") << QList<D>{took(1.5, 500)} << 3 << 1 << variants;
    QTest::newRow("slower than any: the lowest with video") << QList<D>{took(3.0, 100)} << 3 << 1 << variants;
    QTest::newRow("two at three quarters of their time")
        << QList<D>{took(0.8, 4000), took(0.8, 4000)} << 3 << 2 << variants;
    QTest::newRow("one at three quarters, one quick") << QList<D>{took(0.2, 4000), took(0.8, 4000)} << 3 << 3
                                                      << variants;
    QTest::newRow("the lowest already") << QList<D>{took(2.0, 100)} << 1 << 1 << variants;
    QTest::newRow("up after three quick ones")
        << QList<D>{took(0.2, 5000), took(0.2, 5000), took(0.2, 5000)} << 2 << 3 << variants;
    QTest::newRow("up only after three") << QList<D>{took(0.2, 5000), took(0.2, 5000)} << 2 << 2 << variants;
    QTest::newRow("up, too slow for the one above")
        << QList<D>{took(0.2, 1200), took(0.2, 1200), took(0.2, 1200)} << 1 << 1 << variants;
    QTest::newRow("never above the first choice")
        << QList<D>{took(0.1, 90000), took(0.1, 90000), took(0.1, 90000)} << 3 << 3 << variants;
    QTest::newRow("nothing weighed yet") << QList<D>{} << 3 << 3 << variants;
    QTest::newRow("one variant") << QList<D>{took(3.0, 100)} << 0 << 0 << QList<V>{variants[1]};
    // H.264 and H.265 side by side: down and up within the coding read now.
    const QList<V> codings{{{}, 64000, 0, QStringLiteral("mp4a.40.2"), {}},
                           {{}, 300000, 240, QStringLiteral("avc1.42c00c,mp4a.40.2"), {}},
                           {{}, 1000000, 480, QStringLiteral("hvc1.1.6.L93.B0,mp4a.40.2"), {}},
                           {{}, 3000000, 720, QStringLiteral("avc1.64001f,mp4a.40.2"), {}}};
    QTest::newRow("not to another coding") << QList<D>{took(1.5, 2000)} << 3 << 1 << codings;
    QTest::newRow("nor up to it") << QList<D>{took(0.1, 90000), took(0.1, 90000), took(0.1, 90000)} << 1 << 3
                                  << codings;
}

void TestHls::weighsEachDownload()
{
    QFETCH(QList<HlsReader::Download>, recent);
    QFETCH(int, current);
    QFETCH(int, next);
    QFETCH(QList<HlsReader::Variant>, variants);
    const int top = variants.size() > 3 ? 3 : 0;
    QCOMPARE(HlsReader::nextVariant(variants, current, top, recent), next);
}

// A path slower than the variant chosen first: the reader goes down to one
// it carries (the first segment read again from it, later ones on from the
// next); once the path is free again it steps back up. No segment is read
// twice or left out.
void TestHls::followsThePathsRate_data()
{
    QTest::addColumn<qint64>("startRate");
    QTest::addColumn<qint64>("pathBytesPerSecond");  // until the first change of variant; then free
    QTest::addColumn<QString>("shape");
    // 800 kbit/s: a high segment takes 2.5 s, a low one a quarter of a
    // second. The first high one is left after 0.3 s for the same low one
    // (none of it passed on: these stand-in segments hold no picture's
    // start), then low until the path is free and three quick downloads
    // show it, then high again.
    QTest::newRow("a path slower than the first variant") << qint64(0) << qint64(100 * 1000) << "^[a-z]{3,}[A-Z]+$";
    // The path held the last channel at 800 kbit/s: low from the first
    // segment; up once three quick ones show room.
    QTest::newRow("started where the path held the last channel") << qint64(800 * 1000) << qint64(0)
                                                                   << "^[a-z]{3}[A-Z]+$";
}

void TestHls::followsThePathsRate()
{
    QFETCH(qint64, startRate);
    QFETCH(qint64, pathBytesPerSecond);
    QFETCH(QString, shape);
    test::JitterProxy::Schedule path;
    path.maxStallMs = 0;
    path.rateBytesPerSec = pathBytesPerSecond;
    test::JitterProxy proxy(m_server.port(), path);
    QVERIFY(proxy.start());

    HlsReader reader;
    reader.setStartRate(startRate);
    QSignalSpy limited(&reader, &HlsReader::pathLimited);
    reader.start(QUrl(QStringLiteral("http://127.0.0.1:%1/abr/master.m3u8").arg(proxy.port())));
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    qint64 limitedAt = -1;  // what the reader said while the path held it low
    while (!reader.isFinished() && clock.elapsed() < 30000) {
        got += reader.readAll();
        if (reader.variantSwitches() == 1 && path.rateBytesPerSec > 0) {
            path.rateBytesPerSec = 0;
            proxy.setRate(0);  // the path is free again
            QTRY_VERIFY(!limited.isEmpty());
            limitedAt = limited.last().at(0).toLongLong();
        }
        QTest::qWait(5);
    }
    got += reader.readAll();
    QVERIFY2(reader.completed(), qPrintable(reader.errorString()));

    // One letter per segment, in the order they came.
    QString order;
    for (qsizetype at = 0; at + 188 <= got.size(); at += 188)
        if (order.isEmpty() || order.back() != QLatin1Char(got[at + 1])) order += QLatin1Char(got[at + 1]);
    qInfo() << "segments read:" << order;
    QCOMPARE(order.size(), kAbrSegments);
    for (int i = 0; i < kAbrSegments; ++i) QCOMPARE(order[i].toLower(), QChar('a' + i));
    QVERIFY2(QRegularExpression(shape).match(order).hasMatch(), qPrintable(order));
    QCOMPARE(reader.variant(), 0);
    // The path's rate, for the next channel, while it held the reader low;
    // nothing to say once the reader is back at its first choice.
    if (pathBytesPerSecond > 0)
        QVERIFY2(limitedAt > 600 * 1000 && limitedAt < 900 * 1000, qPrintable(QString::number(limitedAt)));
    QVERIFY(!limited.isEmpty());
    QCOMPARE(limited.last().at(0).toLongLong(), 0);
}

// The first segment, coming at a pace that would make it take twice as long
// as it plays, is left for the lower variant's: what was passed on of it
// ends where a picture starts, so every picture passed on is whole; the
// lower variant's is read whole from its start.
void TestHls::leavesASlowFirstSegmentAtAPicture()
{
    constexpr int kPackets = 100;  // a picture's
    QByteArray high;
    for (int i = 0; i < 10; ++i) high += picture('H', kPackets);  // 188 KB for 1 s: 1.5 Mbit/s
    m_server.addBody("/probe/high/0.ts", high, "video/mp2t");
    m_server.addBody("/probe/high/1.ts", high, "video/mp2t");
    m_server.addBody("/probe/low/0.ts", picture('a', 10), "video/mp2t");
    m_server.addBody("/probe/low/1.ts", picture('b', 10), "video/mp2t");
    m_server.addBody("/probe/high.m3u8", mediaPlaylist({"high/0.ts", "high/1.ts"}), "application/vnd.apple.mpegurl");
    m_server.addBody("/probe/low.m3u8", mediaPlaylist({"low/0.ts", "low/1.ts"}), "application/vnd.apple.mpegurl");
    m_server.addBody("/probe/master.m3u8",
                     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1600000\nhigh.m3u8\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=160000\nlow.m3u8\n",
                     "application/vnd.apple.mpegurl");
    test::JitterProxy::Schedule path;
    path.maxStallMs = 0;
    path.rateBytesPerSec = 100 * 1000;  // the high segment would take 1.9 s
    test::JitterProxy proxy(m_server.port(), path);
    QVERIFY(proxy.start());

    HlsReader reader;
    reader.start(QUrl(QStringLiteral("http://127.0.0.1:%1/probe/master.m3u8").arg(proxy.port())));
    const Outcome o = readToEnd(reader, 10000);
    QVERIFY2(reader.completed(), qPrintable(reader.errorString()));
    QCOMPARE(reader.variant(), 1);
    const QByteArray low = picture('a', 10) + picture('b', 10);
    QVERIFY(o.bytes.endsWith(low));
    const QByteArray passed = o.bytes.left(o.bytes.size() - low.size());
    qInfo() << "of the first segment:" << passed.size() / 188 << "packets passed on in" << o.tookMs << "ms";
    QCOMPARE(passed.size() % (188 * kPackets), 0);
    QVERIFY(passed == high.left(passed.size()));
    QVERIFY(passed.size() < high.size());
    QVERIFY2(o.tookMs < 1500, qPrintable(QString::number(o.tookMs)));
}

// A live playlist is joined three target durations from its end, reloaded
// as it slides on (every segment read once, in order, none missed while it
// is listed), reloaded every half target duration while it stands still, and
// read to its end once it ends.
void TestHls::followsSlidingWindow()
{
    const QString path = QStringLiteral("/live/slide.m3u8");
    // `first` serves both as the media sequence number and as the letter of the first segment, so
    // a segment keeps its number as the window moves: g is 6 in every window that lists it. The
    // reader needs that to know what it has read already. Publishing again replaces what the
    // server answers at the same path.
    auto publish = [&](qint64 first, qint64 last, bool ended) {
        QStringList uris;
        for (qint64 i = first; i <= last; ++i) uris << QStringLiteral("s/%1.ts").arg(QChar('a' + int(i)));
        m_server.addBody(path, mediaPlaylist(uris, first, ended), "application/vnd.apple.mpegurl");
    };
    // Separate copies below /live, where the relative names s/a.ts and so on lead. Their hit
    // counts are not disturbed by the tests that use /seg.
    for (char tag : {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'})
        m_server.addBody(QStringLiteral("/live/s/%1.ts").arg(tag), segment(tag), "video/mp2t");
    publish(0, 5, false);  // a..f
    HlsReader reader;
    reader.start(QUrl(m_server.url(path)));
    QByteArray got;
    // Drains the reader for a while, stopping early if it finishes. The short waits run the event
    // loop in which the reader does its loading; the last readAll() takes what arrived during the
    // final wait.
    auto readFor = [&](int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms && !reader.isFinished()) {
            got += reader.readAll();
            QTest::qWait(5);
        }
        got += reader.readAll();
    };
    readFor(600);
    QCOMPARE(got, segment('d') + segment('e') + segment('f'));  // the last three seconds
    QCOMPARE(m_server.hits("/live/s/a.ts"), 0);

    // Standing still: reloaded every half second (a whole second would be
    // two loads in 2.2 s).
    const int before = m_server.hits(path);
    readFor(2200);
    // At half a second apart, 2.2 s brings about four loads. The bounds allow for timer drift but
    // still shut out both one-second reloading and a busy loop.
    const int stillLoads = m_server.hits(path) - before;
    QVERIFY2(stillLoads >= 3 && stillLoads <= 6, qPrintable(QString::number(stillLoads)));
    QVERIFY(!reader.isFinished());

    // d, e and f are still listed, as numbers 3 to 5, and must not be read again. c, number 2, is
    // listed too, but lies before the point where the reader joined and so is not fetched.
    publish(2, 7, false);  // c..h: g and h are new
    readFor(1500);
    QCOMPARE(got, segment('d') + segment('e') + segment('f') + segment('g') + segment('h'));
    QCOMPARE(m_server.hits("/live/s/c.ts"), 0);

    // i and j are new, and the end tag tells the reader to stop reloading. It should finish as
    // completed once j has been read, not wait for the limit on a playlist that stands still.
    publish(4, 9, true);  // e..j and the end
    readFor(3000);
    QVERIFY(reader.isFinished());
    QVERIFY2(reader.completed(), qPrintable(reader.errorString()));
    QCOMPARE(got,
             segment('d') + segment('e') + segment('f') + segment('g') + segment('h') + segment('i') + segment('j'));
    for (char tag : {'d', 'e', 'f', 'g', 'h', 'i', 'j'})
        QCOMPARE(m_server.hits(QStringLiteral("/live/s/%1.ts").arg(tag)), 1);
}

void TestHls::liveEnds_data()
{
    // `withinMs` is an upper bound counted from when the first segments have been read. Three
    // loads half a second apart take about 1.5 s of the 3 s allowed; six target durations of one
    // second take 6 s of the 8 s.
    QTest::addColumn<bool>("playlistGoes");
    QTest::addColumn<QString>("words");
    QTest::addColumn<int>("withinMs");
    // Three failed loads, half a second apart.
    QTest::newRow("playlist gone") << true
                                   << "the live playlist from 127.0.0.1 could not be read 3 times in a row: the server "
                                      "answered 404 Not Found"
                                   << 3000;
    // No new segment for six target durations.
    QTest::newRow("playlist stands still")
        << false << "the live playlist from 127.0.0.1 brought no new segment for" << 8000;
}

void TestHls::liveEnds()
{
    QFETCH(bool, playlistGoes);
    QFETCH(QString, words);
    QFETCH(int, withinMs);
    // A path for each row, so that removing one playlist does not touch the other.
    const QString path = QStringLiteral("/live/ends-%1.m3u8").arg(playlistGoes);
    m_server.addBody(path, mediaPlaylist({"/seg/a.ts", "/seg/b.ts"}, 0, false), "application/vnd.apple.mpegurl");
    HlsReader reader;
    reader.start(QUrl(m_server.url(path)));
    QByteArray got;
    // The macro evaluates its expression again and again, and each time adds what has arrived,
    // until both segments are there: 2 * 8 * 188 = 3,008 bytes. Only then may the playlist go, or
    // the test would hit a failing first load instead of a failing reload.
    QTRY_COMPARE_WITH_TIMEOUT((got += reader.readAll()).size(), 2 * 8 * 188, 2000);
    if (playlistGoes) m_server.remove(path);
    QElapsedTimer clock;
    clock.start();
    // Waits three seconds longer than allowed, so a reader that ends late fails on the time check
    // below, which prints how long it took.
    const Outcome o = readToEnd(reader, withinMs + 3000);
    QVERIFY(o.finished);
    QVERIFY2(clock.elapsed() <= withinMs, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!reader.completed());
    QVERIFY2(reader.errorString().contains(words), qPrintable(reader.errorString()));
}

// While nothing is read, no more than the buffer's worth is fetched; once
// read, the rest follows.
void TestHls::readerThatStopsHoldsFetching()
{
    QStringList uris;
    // Ten addresses for one body; the counts below rely on the server adding them up under the
    // path without its query.
    for (int i = 0; i < 10; ++i) uris << QStringLiteral("/seg/large.ts?%1").arg(i);
    // 262,144 / 188 rounds down to 1,394, and one more packet makes 1,395 * 188 = 262,260 bytes,
    // just over 256 KiB. Two of them, 524,520 bytes, therefore exceed the 512 KiB buffer by a
    // little.
    const QByteArray large = segment('L', 256 * 1024 / 188 + 1);  // about 256 KiB
    m_server.addBody("/seg/large.ts", large, "video/mp2t");
    m_server.addBody("/held.m3u8", mediaPlaylist(uris), "application/vnd.apple.mpegurl");
    HlsReader reader;
    reader.setLimits(limits([](auto& l) { l.bufferBytes = 512 * 1024; }));
    reader.start(QUrl(m_server.url("/held.m3u8")));
    // Runs the event loop without reading from the reader. Over loopback this is ample time to
    // fetch the ten segments if nothing held the reader back.
    QTest::qWait(1500);
    const int fetched = m_server.hits("/seg/large.ts");
    // Two segments fill the buffer; a third may be on its way.
    QVERIFY2(fetched >= 2 && fetched <= 3, qPrintable(QString::number(fetched)));
    QVERIFY(reader.bytesAvailable() <= 512 * 1024);
    QVERIFY(!reader.isFinished());
    const Outcome o = readToEnd(reader, 5000);
    QVERIFY(reader.completed());
    QCOMPARE(o.bytes.size(), 10 * large.size());
    // Ten hits for ten entries: the pause made the reader neither drop a segment nor ask for one
    // twice.
    QCOMPARE(m_server.hits("/seg/large.ts"), 10);
}

// Starts the live encode on first use and leaves it running for the tests that follow; later calls
// return true right away. On success m_liveDir holds both playlists with enough segments to join.
// False means ffmpeg could not be started or wrote too little within 20 s, and callers must stop
// there.
bool TestHls::startFfmpeg()
{
    if (m_ffmpeg.state() == QProcess::Running) return true;
    m_liveDir = m_dir.filePath(QStringLiteral("live"));
    QDir().mkpath(m_liveDir);
    m_ffmpeg.setWorkingDirectory(m_liveDir);
    // One encode, two live playlists: plain (live.m3u8) and AES-128 (enc.m3u8,
    // its key in enc.m3u8.key).
    const QString hls = QStringLiteral("f=hls:hls_time=1:hls_list_size=5:hls_flags=delete_segments");
    // `-re` holds the endless test sources to real time; without it the window would race ahead of
    // any player. A key frame every 25 frames at 25 frames a second lets the muxer cut after each
    // second. The tee muxer needs its streams mapped explicitly, and takes its outputs separated
    // by `|`, each with its own options in brackets.
    m_ffmpeg.start(QStringLiteral("ffmpeg"),
                   {"-loglevel",
                    "error",
                    "-re",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=320x240:rate=25",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=440:sample_rate=44100",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-g",
                    "25",
                    "-pix_fmt",
                    "yuv420p",
                    "-c:a",
                    "aac",
                    "-b:a",
                    "64k",
                    "-map",
                    "0:v",
                    "-map",
                    "1:a",
                    "-f",
                    "tee",
                    QStringLiteral("[%1]live.m3u8|[%1:hls_enc=1:hls_enc_key=0123456789abcdef]enc.m3u8").arg(hls)});
    if (!m_ffmpeg.waitForStarted(10000)) return false;
    // Three segments are enough to join at the live edge.
    QElapsedTimer t;
    t.start();
    // Both lists are opened anew on each round, since ffmpeg keeps rewriting them. Both have to
    // reach three entries, as a later test may ask for either.
    while (t.elapsed() < 20000) {
        QFile list(m_liveDir + QStringLiteral("/live.m3u8"));
        QFile encrypted(m_liveDir + QStringLiteral("/enc.m3u8"));
        if (list.open(QIODevice::ReadOnly) && list.readAll().count("#EXTINF") >= 3 &&
            encrypted.open(QIODevice::ReadOnly) && encrypted.readAll().count("#EXTINF") >= 3)
            return true;
        QTest::qWait(100);
    }
    qWarning() << "ffmpeg wrote no playlist:" << m_ffmpeg.readAllStandardError();
    return false;
}

// Returns a shown widget that owns its engine. Without `withCa` the engine is not told of the
// test's CA, which is what untrustedCertificateFails relies on; plain http needs none.
std::unique_ptr<MediaPlayerWidget> TestHls::makePlayer(bool withCa)
{
    auto player = std::make_unique<MediaPlayerWidget>();
    VlcPlayerEngine::Options options;
    options.openTimeoutMs = kOpenTimeoutMs;
    options.stallTimeoutMs = kWatchdogMs;
    // libVLC's dummy audio output discards the sound, so the tests also run on a machine with no
    // sound device.
    options.extraArguments = {QStringLiteral("--aout=dummy")};
    if (withCa) options.extraCaFile = m_caFile;
    player->setEngine(std::make_unique<VlcPlayerEngine>(options));
    player->resize(393, 345);
    player->show();
    return player;
}

void TestHls::playsLiveHls_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QString>("playlist");
    QTest::newRow("http") << false << "live.m3u8";
    QTest::newRow("https with the test's CA") << true << "live.m3u8";
    QTest::newRow("AES-128 segments") << false << "enc.m3u8";
}

// ffmpeg's live HLS (one-second segments, a window of five, old ones
// deleted) plays to a moving picture, and keeps playing past the stall
// watchdog while the window slides on.
void TestHls::playsLiveHls()
{
    QFETCH(bool, secure);
    QFETCH(QString, playlist);
    if (secure && !m_hasTls) QSKIP("no TLS server (openssl or Qt's TLS missing)");
    QVERIFY(startFfmpeg());
    StreamServer& server = secure ? m_tls : m_server;
    server.addDirectory(QStringLiteral("/hls"), m_liveDir);
    const QString address = server.url(QStringLiteral("/hls/") + playlist, secure ? "https" : "http");

    auto player = makePlayer(secure);
    QVERIFY(QTest::qWaitForWindowExposed(player.get()));
    PlayerEngine* e = player->engine();
    QElapsedTimer clock;
    clock.start();
    player->PlayStream(address);
    QTRY_VERIFY_WITH_TIMEOUT((e->state() == PlayerEngine::State::Playing && e->videoSize() == QSize(320, 240)) ||
                                 e->state() == PlayerEngine::State::Error,
                             kOpenTimeoutMs + 2000);
    QVERIFY2(e->state() == PlayerEngine::State::Playing, qPrintable(e->statusText()));
    qInfo() << "live HLS" << address << "playing after" << clock.elapsed() << "ms";
    const int loads = server.hits(QStringLiteral("/hls"));
    // The stall watchdog fails a stream whose clock stands still for 3 s.
    // Meanwhile the player holds at least its reserve's target ahead of the
    // picture: the reader starts a few segments back from the live edge and
    // keeps the next segment coming.
    auto* vlc = static_cast<VlcPlayerEngine*>(e);
    const qint64 target = VlcPlayerEngine::Options{}.reserveTargetMs;
    QElapsedTimer watched;
    watched.start();
    qint64 least = -1;
    while (watched.elapsed() < kWatchdogMs + 3000) {
        QTest::qWait(100);
        if (watched.elapsed() < 1000) continue;  // the first segments are read
        const qint64 held = vlc->reserveMs();
        if (least < 0 || held < least) least = held;
    }
    QVERIFY2(least >= target, qPrintable(QStringLiteral("%1 ms held at least").arg(least)));
    QCOMPARE(vlc->underruns(), 0);
    QVERIFY2(e->state() == PlayerEngine::State::Playing, qPrintable(e->statusText()));
    QCOMPARE(e->videoSize(), QSize(320, 240));
    QVERIFY2(server.hits(QStringLiteral("/hls")) >= loads + 8,
             qPrintable(QStringLiteral("%1 then %2 requests").arg(loads).arg(server.hits(QStringLiteral("/hls")))));
    QCOMPARE(player->findChild<QLabel*>(QStringLiteral("statusLine"))->text(), QStringLiteral("Playing"));
}

// Two variants of one broadcast written by ffmpeg (640x360 at 1.8 Mbit/s
// and 320x180 at 0.35 Mbit/s, the same packet ids and times), over a path
// of about 1 Mbit/s: the picture goes on at the lower size, and libVLC plays
// on with it, not starving. Played again, it starts at the lower size.
void TestHls::playsOnAcrossAVariantChange()
{
    const QString dir = m_dir.filePath(QStringLiteral("abr"));
    QDir().mkpath(dir);
    QProcess ffmpeg;
    ffmpeg.setWorkingDirectory(dir);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=30", "-f",
                  "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=30", "-filter_complex",
                  "[0:v]split=2[a][b];[b]scale=320:180[b2]", "-map", "[a]", "-map", "1:a", "-map", "[b2]", "-map",
                  "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25", "-sc_threshold",
                  "0", "-pix_fmt", "yuv420p", "-b:v:0", "1600k", "-maxrate:v:0", "1600k", "-bufsize:v:0", "1600k",
                  "-b:v:1", "250k", "-maxrate:v:1", "250k", "-bufsize:v:1", "250k", "-x264-params", "nal-hrd=cbr",
                  "-c:a", "aac", "-b:a", "64k", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
                  "-master_pl_name", "master.m3u8", "-var_stream_map", "v:0,a:0 v:1,a:1", "-hls_segment_filename",
                  "v%v_%03d.ts", "v%v.m3u8"});
    QVERIFY(ffmpeg.waitForFinished(60000));
    QVERIFY2(ffmpeg.exitCode() == 0, ffmpeg.readAllStandardError().constData());
    m_server.addDirectory(QStringLiteral("/abrv"), dir);
    test::JitterProxy::Schedule path;
    path.maxStallMs = 0;
    path.rateBytesPerSec = 125 * 1000;
    test::JitterProxy proxy(m_server.port(), path);
    QVERIFY(proxy.start());

    auto player = makePlayer(false);
    QVERIFY(QTest::qWaitForWindowExposed(player.get()));
    auto* e = static_cast<VlcPlayerEngine*>(player->engine());
    player->PlayStream(QStringLiteral("http://127.0.0.1:%1/abrv/master.m3u8").arg(proxy.port()));
    QTRY_VERIFY_WITH_TIMEOUT(e->videoSize() == QSize(320, 180) || e->state() == PlayerEngine::State::Error, 15000);
    QVERIFY2(e->state() == PlayerEngine::State::Playing, qPrintable(e->statusText()));
    QVERIFY(m_server.hits(QStringLiteral("/abrv")) > 0);
    // The first segment, coming at less than half its pace, was left for the
    // lower variant's before the picture could stand: no wait from the start.
    QCOMPARE(e->underruns(), 0);
    // Playing on at the lower size: pictures shown, the reserve held.
    const int shown = e->statistics().displayedPictures;
    const int underruns = e->underruns();
    QTest::qWait(5000);
    QVERIFY2(e->state() == PlayerEngine::State::Playing, qPrintable(e->statusText()));
    QCOMPARE(e->videoSize(), QSize(320, 180));
    QVERIFY2(e->statistics().displayedPictures - shown >= 25 * 3,
             qPrintable(QString::number(e->statistics().displayedPictures - shown)));
    QCOMPARE(e->underruns(), underruns);

    // Asked for again (as after another channel): the lower size from the
    // first picture on, with no wait for a segment the path is too slow for.
    player->PlayStream(QStringLiteral("http://127.0.0.1:%1/abrv/master.m3u8").arg(proxy.port()));
    QTRY_VERIFY_WITH_TIMEOUT(!e->videoSize().isEmpty() || e->state() == PlayerEngine::State::Error, 8000);
    QCOMPARE(e->videoSize(), QSize(320, 180));
}

void TestHls::playsOnAcrossADiscontinuity_data()
{
    QTest::addColumn<double>("firstOffset");   // s added to the first part's timestamps
    QTest::addColumn<double>("secondOffset");  // and the second's (each part 3 s long)
    QTest::addColumn<int>("secondPid");        // the second part's first packet id
    QTest::addColumn<bool>("marked");          // EXT-X-DISCONTINUITY between them
    QTest::newRow("timestamps start over") << 100.0 << 0.0 << 0x100 << true;
    QTest::newRow("timestamps go 20 s back") << 20.0 << 0.0 << 0x100 << true;
    QTest::newRow("timestamps jump 4 s ahead") << 0.0 << 7.0 << 0x100 << true;
    QTest::newRow("timestamps jump 30 s ahead") << 0.0 << 33.0 << 0x100 << true;
    QTest::newRow("timestamps jump 30 s ahead, unmarked") << 0.0 << 33.0 << 0x100 << false;
    QTest::newRow("other packet ids") << 0.0 << 3.0 << 0x200 << true;
}

void TestHls::playsOnAcrossADiscontinuity()
{
    QFETCH(double, firstOffset);
    QFETCH(double, secondOffset);
    QFETCH(int, secondPid);
    QFETCH(bool, marked);
    const QString dir = m_dir.filePath(QStringLiteral("disc-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    QDir().mkpath(dir);
    const auto part = [&](const QString& name, double offset, int pid, const QString& colour) {
        QProcess ffmpeg;
        ffmpeg.setWorkingDirectory(dir);
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {"-loglevel", "error", "-f", "lavfi", "-i",
                      QStringLiteral("testsrc=size=320x180:rate=25:duration=3,drawbox=c=%1:t=20").arg(colour), "-f",
                      "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3", "-c:v", "libx264", "-preset",
                      "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k",
                      "-output_ts_offset", QString::number(offset), "-mpegts_start_pid", QString::number(pid),
                      "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename",
                      name + "%d.ts", name + ".m3u8"});
        return ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0;
    };
    QVERIFY(part("a", firstOffset, 0x100, "red"));
    QVERIFY(part("b", secondOffset, secondPid, "blue"));
    // One playlist: the first part, a discontinuity, the second.
    QByteArray list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (const char* name : {"a", "b"}) {
        QFile f(QDir(dir).filePath(QStringLiteral("%1.m3u8").arg(name)));
        QVERIFY(f.open(QIODevice::ReadOnly));
        if (*name == 'b' && marked) list += "#EXT-X-DISCONTINUITY\n";
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("#EXTINF") || (!line.isEmpty() && !line.startsWith('#'))) list += line + "\n";
    }
    list += "#EXT-X-ENDLIST\n";
    QFile out(QDir(dir).filePath(QStringLiteral("both.m3u8")));
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(list);
    out.close();
    const QString prefix = QStringLiteral("/disc%1").arg(QTest::currentDataTag()).replace(' ', '-');
    m_server.addDirectory(prefix, dir);

    auto player = makePlayer(false);
    QVERIFY(QTest::qWaitForWindowExposed(player.get()));
    auto* e = static_cast<VlcPlayerEngine*>(player->engine());
    QElapsedTimer clock;
    clock.start();
    player->PlayStream(m_server.url(prefix + "/both.m3u8"));
    QTRY_VERIFY_WITH_TIMEOUT(e->state() == PlayerEngine::State::Playing || e->state() == PlayerEngine::State::Error,
                             kOpenTimeoutMs);
    const qint64 playing = clock.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(e->state() == PlayerEngine::State::Ended || e->state() == PlayerEngine::State::Error,
                             25000);
    const qint64 took = clock.elapsed() - playing;
    const VlcWorker::Statistics shown = e->statistics();
    const QString what = QStringLiteral("%1 after %2 ms: %3 pictures shown, %4 lost, %5 underruns")
                             .arg(e->statusText())
                             .arg(took)
                             .arg(shown.displayedPictures)
                             .arg(shown.lostPictures)
                             .arg(e->underruns());
    // Both parts played in their time, one after the other, nothing dropped.
    QVERIFY2(e->state() == PlayerEngine::State::Ended, qPrintable(what));
    QVERIFY2(took < 7500, qPrintable(what));
    QVERIFY2(shown.displayedPictures >= 100 && shown.lostPictures <= 2, qPrintable(what));
    QVERIFY2(e->underruns() == 0, qPrintable(what));
}

void TestHls::untrustedCertificateFails()
{
    if (!m_hasTls) QSKIP("no TLS server (openssl or Qt's TLS missing)");
    QVERIFY(startFfmpeg());
    m_tls.addDirectory(QStringLiteral("/hls"), m_liveDir);
    auto player = makePlayer(false);
    PlayerEngine* e = player->engine();
    player->PlayStream(m_tls.url(QStringLiteral("/hls/live.m3u8"), "https"));
    // Five seconds is less than the engine's open timeout of eight, so the error has to come from
    // the certificate check and not from giving up.
    QTRY_COMPARE_WITH_TIMEOUT(e->state(), PlayerEngine::State::Error, 5000);
    QCOMPARE(e->statusText(), QStringLiteral("Failed: certificate not trusted for host 127.0.0.1"));
    QVERIFY2(player->findChild<QLabel*>(QStringLiteral("statusLine"))
                 ->text()
                 .contains(QStringLiteral("certificate not trusted for host 127.0.0.1")),
             qPrintable(player->findChild<QLabel*>(QStringLiteral("statusLine"))->text()));
}

void TestHls::readsDashApart_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("plays");
    QTest::newRow("ffmpeg's DASH, relative segment names") << "/dash/stream.mpd" << true;
    QTest::newRow("manifest naming local files") << "/dash-local.mpd" << false;
}

// An MPEG-DASH manifest is never handed to libVLC (which would open its
// local segment names, file:///): it is read through libavformat
// (RemuxReader, see test_dash) and plays, and one naming local files fails
// at once with words, no segment asked for.
void TestHls::readsDashApart()
{
    QFETCH(QString, path);
    QFETCH(bool, plays);
    const QString dashDir = m_dir.filePath(QStringLiteral("dash"));
    // Made by whichever row runs first and reused by the other. The server entries are added in
    // the same block, so the file's existence also stands for their being in place.
    if (!QFile::exists(dashDir + QStringLiteral("/stream.mpd"))) {
        QDir().mkpath(dashDir);
        QProcess ffmpeg;
        ffmpeg.setWorkingDirectory(dashDir);
        ffmpeg.start(QStringLiteral("ffmpeg"), {"-loglevel",
                                                "error",
                                                "-f",
                                                "lavfi",
                                                "-i",
                                                "testsrc=size=320x240:rate=25",
                                                "-t",
                                                "3",
                                                "-c:v",
                                                "libx264",
                                                "-preset",
                                                "ultrafast",
                                                "-g",
                                                "25",
                                                "-pix_fmt",
                                                "yuv420p",
                                                "-f",
                                                "dash",
                                                "-seg_duration",
                                                "1",
                                                "stream.mpd"});
        QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
        QFile mpd(dashDir + QStringLiteral("/stream.mpd"));
        QVERIFY(mpd.open(QIODevice::ReadOnly));
        QByteArray local = mpd.readAll();
        // Without this tag the replacement below would change nothing, and the local row would
        // then test an ordinary manifest.
        QVERIFY(local.contains("<Period"));
        local.replace("<Period", "<BaseURL>file://" + QFile::encodeName(dashDir) + "/</BaseURL><Period");
        m_server.addBody("/dash-local.mpd", local, "application/dash+xml");
        m_server.addDirectory(QStringLiteral("/dash"), dashDir);
    }
    // The playing row may already have fetched from this directory, so the check at the end
    // compares with the count as it stands now.
    const int before = m_server.hits(QStringLiteral("/dash"));
    auto player = makePlayer(false);
    PlayerEngine* e = player->engine();
    QElapsedTimer clock;
    clock.start();
    player->PlayStream(m_server.url(path));
    if (plays) {
        QTRY_VERIFY_WITH_TIMEOUT((e->state() == PlayerEngine::State::Playing && e->videoSize() == QSize(320, 240)) ||
                                     e->state() == PlayerEngine::State::Error,
                                 kOpenTimeoutMs);
        QVERIFY2(e->state() == PlayerEngine::State::Playing, qPrintable(e->statusText()));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(e->state(), PlayerEngine::State::Error, 5000);
    // Two seconds is below both the stall timeout of three and the open timeout of eight, so
    // neither can be what ended the stream.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(e->statusText(),
             QStringLiteral("Failed: 127.0.0.1 tried to send the player to a local resource, which is not opened"));
    // Leaves time for a late retry or segment request to show itself before the state and the
    // count are checked once more.
    QTest::qWait(500);
    QCOMPARE(e->state(), PlayerEngine::State::Error);
    QCOMPARE(m_server.hits(QStringLiteral("/dash")) - before, 0);
}

// With Qt Widgets linked this creates a QApplication, which the player widget needs. The moc file
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestHls)
#include "test_hls.moc"
