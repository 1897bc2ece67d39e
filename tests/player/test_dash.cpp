// MPEG-DASH, the HLS that HlsReader hands over, and RTSP, read through
// libavformat (RemuxReader): a static manifest read whole into one
// transport stream, every refused manifest ending with words before
// anything local is opened, HLS of fragmented MP4 and with sound renditions
// (MPEG-TS, fragmented MP4, packed AAC) read whole and following the path's
// rate, then live DASH and HLS written by ffmpeg and RTSP served by a second
// libVLC played through the real engine, and an RTSP port that stays silent.
#include <vlc/vlc.h>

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
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <map>

#include "app/program.h"
#include "player/mediaplayerwidget.h"
#include "player/source/dashmanifest.h"
#include "player/source/failure.h"
#include "player/source/remuxreader.h"
#include "player/source/streamsource.h"
#include "player/source/tsjoin.h"
#include "player/vlcplayerengine.h"
#include "streamserver.h"
#include "support/jitterproxy.h"
#include "support/testmedia.h"

using namespace vireon;
using vireon::streamserver::StreamServer;

Q_DECLARE_METATYPE(RemuxReader::Limits)

namespace {

constexpr int kOpenTimeoutMs = 8000;
constexpr int kWatchdogMs = 3000;

using test::Outcome;
using test::readToEnd;

// ffmpeg's DASH of its moving test picture and a tone (H.264 and AAC in
// one-second fMP4 segments), `seconds` long (0: live, at the clock's pace),
// with `extra` arguments before the manifest's name. `ladder`: the video in
// two representations of one adaptation set, 320x240 at 1.5 Mbit/s and
// 160x120 at 150 kbit/s, a key frame at every segment's start.
QStringList dashArguments(int seconds, bool ladder, const QStringList& extra)
{
    QStringList args = {"-loglevel", "error"};
    if (seconds == 0) args << "-re";
    args << QStringList{"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"};
    if (seconds > 0) args << "-t" << QString::number(seconds);
    if (ladder) {
        // clang-format off
        args << QStringList{"-filter_complex", "[0:v]split=2[a][b];[b]scale=160:120[b2]", "-map", "[a]", "-map", "[b2]",
                            "-map", "1:a", "-keyint_min", "25", "-sc_threshold", "0", "-b:v:0", "1500k",
                            "-maxrate:v:0", "1500k", "-bufsize:v:0", "1500k", "-b:v:1", "150k", "-maxrate:v:1", "150k",
                            "-bufsize:v:1", "150k", "-x264-params", "nal-hrd=cbr", "-adaptation_sets",
                            "id=0,streams=v id=1,streams=a"};
        // clang-format on
    } else {
        args << QStringList{"-map", "0:v", "-map", "1:a"};
    }
    args << QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-g", "25",   "-pix_fmt",      "yuv420p",
                        "-c:a", "aac",     "-b:a",    "64k",       "-f", "dash", "-seg_duration", "1"};
    return args + extra;
}

// The forms of HLS RemuxReader reads, as ffmpeg writes them (the same
// test picture and tone as dashArguments(), one-second segments).
enum class HlsForm {
    Fmp4Apart,   // fragmented MP4, the sound a rendition of its own (EXT-X-MEDIA)
    Fmp4Within,  // fragmented MP4, one media playlist with picture and sound
    TsApart,     // MPEG-TS, the sound a rendition of its own
    TsPacked,    // MPEG-TS, the sound a rendition of its own in packed AAC (made by makeHls())
};

// ffmpeg's HLS in `form`, `seconds` long (0: live at the clock's pace, a
// window of five segments), in the working directory: master.m3u8 naming
// v0/index.m3u8 (and the sound's v1/ or, with `ladder`, the 160x120
// variant's v1/ and the sound's v2/), or for Fmp4Within v0/index.m3u8
// alone (with `ladder`: master.m3u8 naming v0/ and v1/, each with its
// sound). `ladder` as dashArguments() makes it.
QStringList hlsArguments(int seconds, HlsForm form, bool ladder)
{
    QStringList args = dashArguments(seconds, ladder, {});
    args.replace(args.indexOf(QStringLiteral("dash")), QStringLiteral("hls"));
    args.removeAt(args.indexOf(QStringLiteral("-seg_duration")) + 1);
    args.removeAll(QStringLiteral("-seg_duration"));
    const qsizetype sets = args.indexOf(QStringLiteral("-adaptation_sets"));
    if (sets >= 0) args.remove(sets, 2);
    args << QStringList{"-hls_time", "1"};
    if (seconds > 0)
        args << QStringList{"-hls_playlist_type", "vod"};
    else
        args << QStringList{"-hls_list_size", "5", "-hls_flags", "delete_segments"};
    if (form == HlsForm::TsPacked) form = HlsForm::TsApart;
    if (form != HlsForm::TsApart)
        args << QStringList{"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4"};
    if (form == HlsForm::Fmp4Within && ladder) {
        // Each variant with the sound of its own.
        args.insert(args.indexOf(QStringLiteral("[b2]")) + 1, QStringLiteral("1:a"));
        args.insert(args.indexOf(QStringLiteral("[b2]")) + 1, QStringLiteral("-map"));
        args << QStringList{"-master_pl_name", "master.m3u8", "-var_stream_map", "v:0,a:0 v:1,a:1"};
    } else if (form != HlsForm::Fmp4Within) {
        const QString map = ladder ? QStringLiteral("v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud")
                                   : QStringLiteral("v:0,agroup:aud a:0,agroup:aud");
        args << QStringList{"-master_pl_name", "master.m3u8", "-var_stream_map", map};
    }
    const QString ext = form == HlsForm::TsApart ? QStringLiteral("ts") : QStringLiteral("m4s");
    return args << QStringList{"-hls_segment_filename", "v%v/seg%d." + ext, "v%v/index.m3u8"};
}

// The duration of a transport stream, by ffprobe (seconds; -1 when it
// cannot tell).
double durationOf(const QString& dir, const QByteArray& ts)
{
    const QString path = dir + QStringLiteral("/probe.ts");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(ts) != ts.size()) return -1;
    f.close();
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", path});
    if (!probe.waitForFinished(20000)) return -1;
    bool ok = false;
    const double d = probe.readAllStandardOutput().trimmed().toDouble(&ok);
    return ok ? d : -1;
}

// What ffprobe says of `ts` (written into `dir`) with `args` (its
// -show_entries and the like), one row of fields per line it prints; false
// in `ok` when it could not tell.
QList<QList<QByteArray>> probeRows(const QString& dir, const QByteArray& ts, const QStringList& args, bool* ok)
{
    *ok = false;
    const QString path = dir + QStringLiteral("/probed.ts");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(ts) != ts.size()) return {};
    f.close();
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), QStringList{"-v", "error"} + args + QStringList{"-of", "csv=p=0", path});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0) return {};
    QList<QList<QByteArray>> rows;
    for (const QByteArray& line : probe.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty()) rows.append(line.trimmed().split(','));
    *ok = true;
    return rows;
}

}  // namespace

class TestDash : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void readsDurations_data();
    void readsDurations();
    void parsesManifests_data();
    void parsesManifests();
    void readsStaticManifest();
    void refusesManifests_data();
    void refusesManifests();
    void cancelDoesNotWait();
    void liveEndIsNotComplete();
    void readerThatStopsHoldsFetching();
    void reconnectMakesANewReader_data();
    void reconnectMakesANewReader();
    void playsOverHttps();
    void followsThePathsRate_data();
    void followsThePathsRate();
    void readsHls_data();
    void readsHls();
    void refusesHls_data();
    void refusesHls();
    void readsFromWhereARedirectLeads_data();
    void readsFromWhereARedirectLeads();
    void opensSideBySide();
    void hearsTheViewersLanguage();
    void asksForTheOtherTrackAhead();
    void startsOnAnotherVariant();
    void keepsUpWithAFarLiveManifest();
    void followsAChangeOfMap();

    void playsLiveDash_data();
    void playsLiveDash();
    void playsLiveHls_data();
    void playsLiveHls();
    void waitsOutFailedReloads();
    void playsOnAcrossARepresentationChange_data();
    void playsOnAcrossARepresentationChange();
    void slowerThanTheLowestSaysSo();
    void playsRtsp();
    void silentRtspFailsInTime();

private:
    bool startLiveFfmpeg(const QString& name, bool timeline, bool ladder = false);
    // ffmpeg writing a live stream with `arguments` into the folder `name`,
    // served at /name/, once it has written `fourthSegment`.
    bool startLive(const QString& name, const QStringList& arguments, const QString& fourthSegment);
    bool makeLadder();
    // ffmpeg's static HLS (hlsArguments()) written once into the folder
    // `name`, served at /name/.
    bool makeHls(const QString& name, HlsForm form, bool ladder, int seconds);
    bool packSound(const QString& dir, int seconds);
    // A ladder's manifest of ladderRows() made and served.
    bool serveLadder(const QString& manifest, int live);
    std::unique_ptr<MediaPlayerWidget> makePlayer();

    QTemporaryDir m_dir;
    StreamServer m_server;
    QString m_staticDir;
    bool m_ladderMade = false;
    std::map<QString, std::unique_ptr<QProcess>> m_live;  // by folder name
};

void TestDash::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_server.listen());
    m_staticDir = m_dir.filePath(QStringLiteral("static"));
    QDir().mkpath(m_staticDir);
    QProcess ffmpeg;
    ffmpeg.setWorkingDirectory(m_staticDir);
    ffmpeg.start(QStringLiteral("ffmpeg"), dashArguments(3, false, {"stream.mpd"}));
    QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
    m_server.addDirectory(QStringLiteral("/dash"), m_staticDir);

    QFile file(m_staticDir + QStringLiteral("/stream.mpd"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray mpd = file.readAll();
    QVERIFY(mpd.contains("<Period") && mpd.contains("media=\"chunk-stream$RepresentationID$"));
    const auto manifest = [this](const QString& path, QByteArray body) {
        m_server.addBody(path, body, "application/dash+xml");
    };
    const QByteArray local = "file://" + QFile::encodeName(m_staticDir) + "/";
    // The manifests below lie beside the segments (/dash/), so that their
    // relative names would be found.
    QByteArray baseUrl = mpd;
    manifest("/dash/local-base.mpd", baseUrl.replace("<Period", "<BaseURL>" + local + "</BaseURL><Period"));
    QByteArray media = mpd;
    manifest("/dash/local-media.mpd", media.replace("media=\"chunk-stream", "media=\"" + local + "chunk-stream"));
    // The initialization segments redirect to the same files on disk.
    QByteArray redirected = mpd;
    manifest("/dash/redirected.mpd", redirected.replace("initialization=\"", "initialization=\"to-file/"));
    for (const char* init : {"init-stream0.m4s", "init-stream1.m4s"})
        m_server.addRedirect(QStringLiteral("/dash/to-file/") + QLatin1String(init), local + init);
    QByteArray large = mpd;
    manifest("/dash/large.mpd", large.replace("<Period", "<!--" + QByteArray(8192, 'x') + "--><Period"));
    manifest("/dash/not-dash.mpd", "<?xml version=\"1.0\"?><html><MPD/></html>");
    // A live manifest that never moves on: its segments, then an end.
    QByteArray still = mpd;
    still.replace("type=\"static\"",
                  "type=\"dynamic\" availabilityStartTime=\"2020-01-01T00:00:00Z\" "
                  "minimumUpdatePeriod=\"PT1S\"");
    manifest("/dash/live-still.mpd", still);
    QByteArray list = mpd;
    manifest("/dash/segment-list.mpd", list.replace("SegmentTemplate", "SegmentList"));
    applyProcessSettings();
}

void TestDash::cleanupTestCase()
{
    for (auto& [name, p] : m_live)
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(5000);
        }
}

// ISO 8601 durations as manifests write them; -1 for what is not one, or
// is too long to be held.
void TestDash::readsDurations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("ms");
    QTest::newRow("minutes and seconds") << "PT1M2.5S" << qint64(62500);
    QTest::newRow("days and hours") << "P1DT2H" << qint64(93600000);
    QTest::newRow("zero") << "PT0S" << qint64(0);
    QTest::newRow("not a duration") << "1 minute" << qint64(-1);
    QTest::newRow("seconds past any broadcast") << "PT99999999999999999999S" << qint64(-1);
    QTest::newRow("days past any broadcast") << "P99999999999999999999D" << qint64(-1);
}

void TestDash::readsDurations()
{
    QFETCH(QString, text);
    QFETCH(qint64, ms);
    QCOMPARE(dash::parseDurationMs(text), ms);
}

void TestDash::parsesManifests_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("video");     // the chosen video's id: its first three segments
    QTest::addColumn<QStringList>("urls");  // of the video, or of the sound when there is no video
    QTest::addColumn<QString>("audio");     // the chosen sound's id
    QTest::addColumn<QStringList>("ladder");  // the video's representations to change to, lowest first

    const auto mpd = [](const QByteArray& inside) {
        return "<?xml version=\"1.0\"?><MPD type=\"static\" mediaPresentationDuration=\"PT3S\">"
               "<BaseURL>http://127.0.0.1:9/root/</BaseURL><Period><BaseURL>p/</BaseURL>" +
               inside + "</Period></MPD>";
    };
    const QByteArray audio =
        "<AdaptationSet contentType=\"audio\">"
        "<SegmentTemplate media=\"a-$RepresentationID$-$Number$.m4s\" duration=\"1\" timescale=\"1\"/>"
        "<Representation id=\"a64\" bandwidth=\"64000\"/><Representation id=\"a128\" bandwidth=\"128000\"/>"
        "</AdaptationSet>";
    const auto videos = [](QList<std::pair<const char*, int>> reps) {
        QByteArray out =
            "<AdaptationSet mimeType=\"video/mp4\"><BaseURL>v/</BaseURL>"
            "<SegmentTemplate media=\"$RepresentationID$/$Bandwidth$-$Number%03d$.m4s\" "
            "initialization=\"$RepresentationID$/init.mp4\" duration=\"2\" timescale=\"2\"/>";
        for (const auto& [id, bandwidth] : reps)
            out +=
                "<Representation id=\"" + QByteArray(id) + "\" bandwidth=\"" + QByteArray::number(bandwidth) + "\"/>";
        return out + "</AdaptationSet>";
    };
    const QString v = QStringLiteral("http://127.0.0.1:9/root/p/v/");
    QTest::newRow("the highest bandwidth up to 8 Mbit/s, BaseURLs nested")
        << mpd(videos({{"sd", 3000000}, {"hd", 5000000}, {"uhd", 12000000}}) + audio) << "hd"
        << QStringList{v + "hd/5000000-001.m4s", v + "hd/5000000-002.m4s", v + "hd/5000000-003.m4s"} << "a128"
        << QStringList{"sd", "hd"};
    QTest::newRow("else the lowest above it")
        << mpd(videos({{"uhd", 20000000}, {"qhd", 12000000}})) << "qhd"
        << QStringList{v + "qhd/12000000-001.m4s", v + "qhd/12000000-002.m4s", v + "qhd/12000000-003.m4s"} << ""
        << QStringList{"qhd"};
    QTest::newRow("a SegmentTimeline: $Time$, repeats, $$")
        << mpd("<AdaptationSet contentType=\"video\"><Representation id=\"x\" bandwidth=\"1\">"
               "<SegmentTemplate media=\"$$$Time$-$Number%02d$.m4s\" startNumber=\"5\" timescale=\"10\">"
               "<SegmentTimeline><S t=\"100\" d=\"10\" r=\"1\"/><S d=\"20\"/></SegmentTimeline>"
               "</SegmentTemplate></Representation></AdaptationSet>")
        << "x"
        << QStringList{"http://127.0.0.1:9/root/p/$100-05.m4s", "http://127.0.0.1:9/root/p/$110-06.m4s",
                       "http://127.0.0.1:9/root/p/$120-07.m4s"}
        << "" << QStringList{"x"};
    // Numbers no real manifest has (each past what 64 bits hold once
    // reckoned with): read within bounds, nothing overflows.
    QTest::newRow("numbers past any real manifest")
        << QByteArray(
               "<MPD type=\"static\" mediaPresentationDuration=\"P99999D\"><Period><AdaptationSet "
               "contentType=\"video\"><Representation id=\"x\" bandwidth=\"1\"><SegmentTemplate "
               "media=\"http://127.0.0.1:9/$Number$.m4s\" startNumber=\"9223372036854775807\" "
               "timescale=\"9223372036854775807\" duration=\"1\"/></Representation></AdaptationSet>"
               "</Period></MPD>")
        << "x"
        << QStringList{"http://127.0.0.1:9/4294967296.m4s", "http://127.0.0.1:9/4294967297.m4s",
                       "http://127.0.0.1:9/4294967298.m4s"}
        << "" << QStringList{"x"};
    QTest::newRow("a timeline past any real one")
        << mpd("<AdaptationSet contentType=\"video\"><Representation id=\"x\" bandwidth=\"1\">"
               "<SegmentTemplate media=\"$Time$.m4s\"><SegmentTimeline>"
               "<S t=\"9223372036854775807\" d=\"9223372036854775807\" r=\"2\"/></SegmentTimeline>"
               "</SegmentTemplate></Representation></AdaptationSet>")
        << "x"
        << QStringList{"http://127.0.0.1:9/root/p/9007199254740992.m4s",
                       "http://127.0.0.1:9/root/p/9008298766368768.m4s",
                       "http://127.0.0.1:9/root/p/9009398277996544.m4s"}
        << "" << QStringList{"x"};
    QTest::newRow("sound only") << mpd(audio) << ""
                                << QStringList{"http://127.0.0.1:9/root/p/a-a128-1.m4s",
                                               "http://127.0.0.1:9/root/p/a-a128-2.m4s",
                                               "http://127.0.0.1:9/root/p/a-a128-3.m4s"}
                                << "a128" << QStringList{};
    // Ten H.264 representations, one H.265 among them and another video
    // adaptation set: the ladder keeps to the chosen one's set and coding,
    // its lowest and its highest seven.
    QByteArray rungs =
        "<AdaptationSet contentType=\"video\" codecs=\"avc1.64001f\">"
        "<SegmentTemplate media=\"$RepresentationID$-$Number$.m4s\" duration=\"1\"/>";
    for (int i = 1; i <= 10; ++i)
        rungs += "<Representation id=\"r" + QByteArray::number(i) + "\" bandwidth=\"" + QByteArray::number(i * 100000) +
                 "\"/>";
    rungs +=
        "<Representation id=\"hevc\" codecs=\"hvc1.1.6.L93.B0\" bandwidth=\"550000\"/></AdaptationSet>"
        "<AdaptationSet contentType=\"video\"><SegmentTemplate media=\"o-$Number$.m4s\" duration=\"1\"/>"
        "<Representation id=\"other\" bandwidth=\"50000\"/></AdaptationSet>";
    QTest::newRow("a ladder of one set and coding, at most eight rungs")
        << mpd(rungs) << "r10"
        << QStringList{"http://127.0.0.1:9/root/p/r10-1.m4s", "http://127.0.0.1:9/root/p/r10-2.m4s",
                       "http://127.0.0.1:9/root/p/r10-3.m4s"}
        << "" << QStringList{"r1", "r4", "r5", "r6", "r7", "r8", "r9", "r10"};
}

// The representations chosen and the addresses of their segments.
void TestDash::parsesManifests()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, video);
    QFETCH(QStringList, urls);
    QFETCH(QString, audio);
    QFETCH(QStringList, ladder);
    const dash::Manifest m = dash::parse(body, QUrl(QStringLiteral("http://127.0.0.1:9/live.mpd")), 8000000, 100);
    QVERIFY2(m.invalid.isEmpty() && m.unsupported.isEmpty(), qPrintable(m.invalid + m.unsupported));
    QCOMPARE(m.video.present ? m.video.id : QString(), video);
    QCOMPARE(m.audio.present ? m.audio.id : QString(), audio);
    QStringList rungs;
    for (const dash::Track& r : m.videoLadder) rungs << r.id;
    QCOMPARE(rungs, ladder);
    const dash::Track& t = m.video.present ? m.video : m.audio;
    QStringList first;
    for (const dash::Segment& s : t.segments.mid(0, 3)) first << s.url.toString();
    QCOMPARE(first, urls);
    if (video == QLatin1String("hd"))
        QCOMPARE(m.video.init.toString(), QStringLiteral("http://127.0.0.1:9/root/p/v/hd/init.mp4"));
}

// ffmpeg's static DASH: the video and sound of its three seconds, in one
// transport stream with timestamps libVLC can play, then a whole end.
void TestDash::readsStaticManifest()
{
    const int before = m_server.hits(QStringLiteral("/dash"));
    RemuxReader reader;
    reader.start(QUrl(m_server.url(QStringLiteral("/dash/stream.mpd"))));
    const Outcome o = readToEnd(reader, 20000);
    QVERIFY(o.finished);
    QVERIFY2(reader.completed(), qPrintable(reader.errorString()));
    QVERIFY(TsJoin::looksLikeTransportStream(o.bytes));
    QCOMPARE(o.bytes.size() % 188, 0);
    const double seconds = durationOf(m_dir.path(), o.bytes);
    QVERIFY2(seconds > 2.5 && seconds < 3.5, qPrintable(QString::number(seconds)));
    // The manifest and every segment once (none skipped, none asked twice).
    const int files = QDir(m_staticDir).entryList({QStringLiteral("*.m4s")}, QDir::Files).size() + 1;
    QCOMPARE(m_server.hits(QStringLiteral("/dash")) - before, files);
}

void TestDash::refusesManifests_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<RemuxReader::Limits>("limits");
    QTest::addColumn<QString>("words");
    const RemuxReader::Limits usual;
    RemuxReader::Limits small;
    small.maxManifestBytes = 4096;
    const QString local = QStringLiteral("127.0.0.1 tried to send the player to a local resource, which is not opened");
    QTest::newRow("BaseURL file:///") << "/dash/local-base.mpd" << usual << local;
    QTest::newRow("SegmentTemplate media file:///") << "/dash/local-media.mpd" << usual << local;
    QTest::newRow("a segment redirected to a file") << "/dash/redirected.mpd" << usual << local;
    QTest::newRow("larger than its limit")
        << "/dash/large.mpd" << small << QStringLiteral("the playlist is larger than 4 KiB");
    QTest::newRow("not a manifest")
        << "/dash/not-dash.mpd" << usual
        << QStringLiteral("the MPEG-DASH manifest from 127.0.0.1 is not valid: its root element is not MPD");
    QTest::newRow("a SegmentList") << "/dash/segment-list.mpd" << usual
                                   << QStringLiteral(
                                          "127.0.0.1 sends MPEG-DASH this player does not read: segments "
                                          "addressed by a SegmentList, not a SegmentTemplate");
}

// Each ends with its words and no bytes, and no segment is read: neither
// from the server nor (the manifests name the segments' own folder) from
// the disk.
void TestDash::refusesManifests()
{
    QFETCH(QString, path);
    QFETCH(RemuxReader::Limits, limits);
    QFETCH(QString, words);
    const auto redirects = [this] {
        return m_server.hits(QStringLiteral("/dash/to-file/init-stream0.m4s")) +
               m_server.hits(QStringLiteral("/dash/to-file/init-stream1.m4s"));
    };
    const int before = m_server.hits(QStringLiteral("/dash"));
    const int redirectsBefore = redirects();
    RemuxReader reader;
    reader.setLimits(limits);
    reader.start(QUrl(m_server.url(path)));
    const Outcome o = readToEnd(reader, 10000);
    QVERIFY(o.finished);
    QVERIFY(!reader.completed());
    QCOMPARE(reader.errorString(), words);
    QCOMPARE(o.bytes.size(), 0);
    QVERIFY2(o.tookMs < 3000, qPrintable(QString::number(o.tookMs)));
    // Nothing of the manifest was asked for but, beside the initialization
    // section that was redirected, the tracks' first media segments; and
    // nothing after the end.
    const bool redirected = path.contains(QLatin1String("redirected"));
    const int asked = m_server.hits(QStringLiteral("/dash")) - before;
    QVERIFY2(asked <= (redirected ? 2 : 0), qPrintable(QString::number(asked)));
    QTest::qWait(300);
    QCOMPARE(m_server.hits(QStringLiteral("/dash")) - before, asked);
    // The redirects were asked for once each at most (the sound's asked
    // ahead may not have gone out), and not followed.
    const int redirectsAsked = redirects() - redirectsBefore;
    QVERIFY2(redirected ? redirectsAsked >= 1 && redirectsAsked <= 2 : redirectsAsked == 0,
             qPrintable(QString::number(redirectsAsked)));
}

// cancel() and the destructor return at once, even while libavformat waits
// for a server that says nothing.
void TestDash::cancelDoesNotWait()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    auto* reader = new RemuxReader;
    reader->start(QUrl(QStringLiteral("rtsp://127.0.0.1:%1/live").arg(silent.serverPort())));
    QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 5000);
    QTest::qWait(300);
    QElapsedTimer clock;
    clock.start();
    reader->cancel();
    delete reader;
    QVERIFY2(clock.elapsed() < 50, qPrintable(QString::number(clock.elapsed())));
    // The worker lets go of its connection by itself, soon.
    QTcpSocket* socket = silent.nextPendingConnection();
    QVERIFY(socket);
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 2000);
}

// ffmpeg's live DASH (one-second segments, a window of five) into the
// folder `name`, served under /`name`.
// A live manifest whose timeline stops moving ends after staleMs as a
// broken-off stream (not completed(), so the engine connects again), with
// the segments it listed passed on.
void TestDash::liveEndIsNotComplete()
{
    RemuxReader reader;
    RemuxReader::Limits limits;
    limits.staleMs = 2000;
    reader.setLimits(limits);
    reader.start(QUrl(m_server.url(QStringLiteral("/dash/live-still.mpd"))));
    const Outcome o = readToEnd(reader, 15000);
    QVERIFY(o.finished);
    QVERIFY(!reader.completed());
    QCOMPARE(reader.errorString(), QStringLiteral("the broadcast broke off (the connection was closed)"));
    QVERIFY(TsJoin::looksLikeTransportStream(o.bytes));
    QVERIFY2(o.tookMs >= 2000 && o.tookMs < 8000, qPrintable(QString::number(o.tookMs)));
}

// While nothing is read, the thread waits with at most bufferBytes (and one
// write of the muxer) held, and asks for no further segment.
void TestDash::readerThatStopsHoldsFetching()
{
    const int before = m_server.hits(QStringLiteral("/dash"));
    RemuxReader reader;
    RemuxReader::Limits limits;
    limits.bufferBytes = 16 * 1024;
    reader.setLimits(limits);
    reader.start(QUrl(m_server.url(QStringLiteral("/dash/stream.mpd"))));
    QTRY_VERIFY_WITH_TIMEOUT(reader.bytesAvailable() >= limits.bufferBytes, 10000);
    QTest::qWait(1000);
    QVERIFY2(reader.bytesAvailable() <= limits.bufferBytes + 64 * 1024,
             qPrintable(QString::number(reader.bytesAvailable())));
    const int held = m_server.hits(QStringLiteral("/dash")) - before;
    const int files = QDir(m_staticDir).entryList({QStringLiteral("*.m4s")}, QDir::Files).size() + 1;
    QVERIFY2(held < files, qPrintable(QStringLiteral("%1 of %2").arg(held).arg(files)));
    QVERIFY(!reader.isFinished());
    // Read on, it goes to the end.
    const Outcome o = readToEnd(reader, 20000);
    QVERIFY2(reader.completed(), qPrintable(reader.errorString()));
    QCOMPARE(m_server.hits(QStringLiteral("/dash")) - before, files);
}

// A channel read by a RemuxReader that broke off is asked for again by a
// new reader: a new input for libVLC, the manifest read again.
void TestDash::reconnectMakesANewReader_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("path");
    QTest::newRow("DASH") << "/dash"
                          << "/dash/stream.mpd";
    // HlsReader first, which hands the channel over, at the start and again.
    QTest::newRow("HLS of fragmented MP4, the sound apart") << "/hls0"
                                                            << "/hls0/master.m3u8";
}

void TestDash::reconnectMakesANewReader()
{
    QFETCH(QString, root);
    QFETCH(QString, path);
    QVERIFY(makeHls(QStringLiteral("hls0"), HlsForm::Fmp4Apart, false, 3));
    StreamSource source(StreamSource::Limits{});
    QList<PlayerInput> inputs;
    connect(&source, &StreamSource::ready, this, [&](const PlayerInput& input) { inputs.append(input); });
    QSignalSpy failed(&source, &StreamSource::reconnectFailed);
    const int before = m_server.hits(root);
    source.start(m_server.url(path));
    QTRY_COMPARE_WITH_TIMEOUT(inputs.size(), 1, 10000);
    const int first = m_server.hits(root) - before;
    source.reconnect();
    QTRY_COMPARE_WITH_TIMEOUT(inputs.size(), 2, 10000);
    QCOMPARE(failed.size(), 0);
    QVERIFY(inputs[0].fd && inputs[1].fd && inputs[0].fd != inputs[1].fd);
    QVERIFY(m_server.hits(root) - before > first);
    source.cancel();
}

// Over https with the test's CA: the static manifest is read whole; one
// naming a plain http segment is refused before anything is asked for.
void TestDash::playsOverHttps()
{
    QSslConfiguration config;
    QString caFile;
    if (!test::makeCertificate(m_dir.path(), &config, &caFile)) QSKIP("no TLS server (openssl or Qt's TLS missing)");
    StreamServer tls;
    QVERIFY(tls.listenSecure(config));
    tls.addDirectory(QStringLiteral("/dash"), m_staticDir);
    QFile file(m_staticDir + QStringLiteral("/stream.mpd"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray downgrade = file.readAll();
    downgrade.replace("media=\"chunk-stream",
                      "media=\"" + m_server.url(QStringLiteral("/dash/")).toUtf8() + "chunk-stream");
    tls.addBody(QStringLiteral("/downgrade.mpd"), downgrade, "application/dash+xml");

    RemuxReader reader;
    reader.setExtraCaFile(caFile);
    reader.start(QUrl(tls.url(QStringLiteral("/dash/stream.mpd"), "https")));
    const Outcome o = readToEnd(reader, 20000);
    QVERIFY2(reader.completed(), qPrintable(reader.errorString()));
    QVERIFY(TsJoin::looksLikeTransportStream(o.bytes));

    const int before = m_server.hits(QStringLiteral("/dash")) + tls.hits(QStringLiteral("/dash"));
    RemuxReader refused;
    refused.setExtraCaFile(caFile);
    refused.start(QUrl(tls.url(QStringLiteral("/downgrade.mpd"), "https")));
    const Outcome r = readToEnd(refused, 10000);
    QVERIFY(r.finished && !refused.completed());
    QCOMPARE(refused.errorString(), QStringLiteral("the MPEG-DASH manifest from 127.0.0.1 points from a secure (https) "
                                                   "address to an insecure one, which is not followed"));
    QCOMPARE(m_server.hits(QStringLiteral("/dash")) + tls.hits(QStringLiteral("/dash")), before);
}

namespace {

// The ladder's tests' rows: the static manifest, and live ones with a
// timeline and numbered by the clock (serveLadder()).
void ladderRows()
{
    QTest::addColumn<QString>("manifest");  // its path on the server
    QTest::addColumn<int>("live");          // 0: static; 1: live with a timeline; 2: live, numbered by the clock
    QTest::newRow("static, a timeline") << "/ladder/ladder.mpd" << 0;
    QTest::newRow("live, a timeline") << "/ladder-timeline/live.mpd" << 1;
    QTest::newRow("live, numbered by the clock") << "/ladder-clock/live.mpd" << 2;
}

// A path of 800 kbit/s that never stalls: slower than the ladder's first
// representation, faster than the other.
test::JitterProxy::Schedule slowPath()
{
    test::JitterProxy::Schedule path;
    path.maxStallMs = 0;
    path.rateBytesPerSec = 100 * 1000;
    return path;
}

}  // namespace

bool TestDash::serveLadder(const QString& manifest, int live)
{
    if (manifest.startsWith(QLatin1String("/hlsladder-within/")))
        return makeHls(QStringLiteral("hlsladder-within"), HlsForm::Fmp4Within, true, 10);
    if (manifest.startsWith(QLatin1String("/hlsladder/")))
        return makeHls(QStringLiteral("hlsladder"), HlsForm::Fmp4Apart, true, 10);
    if (live == 0) return makeLadder();
    return startLiveFfmpeg(manifest.section(QLatin1Char('/'), 1, 1), live == 1, true);
}

// ffmpeg's static DASH of 10 s with two video representations (a ladder,
// as dashArguments() makes it), served at /ladder/ladder.mpd.
bool TestDash::makeLadder()
{
    if (m_ladderMade) return true;
    const QString dir = m_dir.filePath(QStringLiteral("ladder"));
    QDir().mkpath(dir);
    QProcess ffmpeg;
    ffmpeg.setWorkingDirectory(dir);
    ffmpeg.start(QStringLiteral("ffmpeg"), dashArguments(10, true, {"ladder.mpd"}));
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) {
        qWarning() << "ffmpeg wrote no DASH ladder:" << ffmpeg.readAllStandardError();
        return false;
    }
    m_server.addDirectory(QStringLiteral("/ladder"), dir);
    // The same with the low representation's times in another timescale
    // (90 kHz against the high one's 12.8 kHz).
    QFile file(dir + QStringLiteral("/ladder.mpd"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    QByteArray mpd = file.readAll();
    const qsizetype low = mpd.indexOf("<Representation id=\"1\"");
    const QRegularExpression timeline(QStringLiteral("<S t=\"0\" d=\"12800\" r=\"(\\d+)\" />"));
    const QRegularExpressionMatch m = timeline.match(QString::fromUtf8(mpd), low);
    const qsizetype scale = mpd.indexOf("timescale=\"12800\"", low);
    if (low < 0 || !m.hasMatch() || scale < 0 || scale > m.capturedStart()) return false;
    mpd.replace(m.capturedStart(), m.capturedLength(),
                "<S t=\"0\" d=\"90000\" r=\"" + m.captured(1).toUtf8() + "\" />");
    mpd.replace(scale, int(qstrlen("timescale=\"12800\"")), "timescale=\"90000\"");
    m_server.addBody(QStringLiteral("/ladder/timescales.mpd"), mpd, "application/dash+xml");
    m_ladderMade = true;
    return true;
}

void TestDash::followsThePathsRate_data()
{
    ladderRows();
    QTest::newRow("static, representations of two timescales") << "/ladder/timescales.mpd" << 0;
    QTest::newRow("static HLS, fragmented MP4, the sound apart") << "/hlsladder/master.m3u8" << 0;
    QTest::newRow("static HLS, fragmented MP4, the sound in each variant") << "/hlsladder-within/master.m3u8" << 0;
}

// Through a path of 800 kbit/s the first 1.5 Mbit/s segment would take
// about twice its time: it is left after 0.3 s for the same 160x120
// segment, and the video goes back to 320x240 once the path is free and
// three quick downloads show it. Every picture comes once, in order, each
// size from a segment's start, in one stream that ffprobe reads through:
// all 10 s of the static manifest, the live ones until 2 s after the
// change back.
void TestDash::followsThePathsRate()
{
    QFETCH(QString, manifest);
    QFETCH(int, live);
    QVERIFY(serveLadder(manifest, live));
    test::JitterProxy proxy(m_server.port(), slowPath());
    QVERIFY(proxy.start());

    RemuxReader reader;
    QSignalSpy limited(&reader, &RemuxReader::pathLimited);
    reader.start(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(proxy.port()) + manifest));
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    qint64 limitedAt = -1;  // what the reader said while the path held it low
    qint64 upAt = -1;
    while (!reader.isFinished() && clock.elapsed() < 40000) {
        got += reader.readAll();
        if (reader.representationSwitches() == 1 && limitedAt < 0) {
            QTRY_VERIFY(!limited.isEmpty());
            limitedAt = limited.last().at(0).toLongLong();
            proxy.setRate(0);  // the path is free again
        }
        if (live && reader.representationSwitches() == 2 && upAt < 0) upAt = clock.elapsed();
        if (upAt >= 0 && clock.elapsed() - upAt > 2000) break;
        QTest::qWait(5);
    }
    got += reader.readAll();
    if (live) {
        QVERIFY2(!reader.isFinished(), qPrintable(reader.errorString()));
        reader.cancel();
    } else {
        QVERIFY2(reader.completed(), qPrintable(reader.errorString()));
    }
    QCOMPARE(reader.representationSwitches(), 2);
    QVERIFY2(limitedAt > 400 * 1000 && limitedAt < 1000 * 1000, qPrintable(QString::number(limitedAt)));
    QCOMPARE(limited.last().at(0).toLongLong(), 0);  // at the first choice again

    bool probed = false;
    const auto frames =
        probeRows(m_dir.path(), got, {"-select_streams", "v", "-show_entries", "frame=width,pts_time"}, &probed);
    QVERIFY(probed);
    QList<std::pair<int, qint64>> runs;  // (width, pictures)
    double lastPts = -1;
    double firstPts = -1;
    int pictures = 0;
    for (const QList<QByteArray>& fields : frames) {
        if (fields.size() < 2) continue;          // side data's lines
        const double pts = fields[0].toDouble();  // ffprobe's own order of fields
        const int width = fields[1].toInt();
        if (lastPts >= 0)
            QVERIFY2(pts - lastPts > 0.03 && pts - lastPts < 0.05,
                     qPrintable(QStringLiteral("picture %1: %2 s after the last").arg(pictures).arg(pts - lastPts)));
        lastPts = pts;
        if (firstPts < 0) firstPts = pts;
        ++pictures;
        if (runs.isEmpty() || runs.last().first != width) runs.append({width, 0});
        ++runs.last().second;
    }
    QString shape;
    for (const auto& [width, count] : runs) shape += QStringLiteral("%1x%2 ").arg(width).arg(count);
    qInfo() << "pictures by width:" << shape;
    if (!live) QCOMPARE(pictures, 250);
    QCOMPARE(runs.size(), 2);
    QCOMPARE(runs[0].first, 160);
    QCOMPARE(runs[0].second % 25, 0);
    QCOMPARE(runs[1].first, 320);

    // The sound goes on through both changes, frame after frame (AAC, 23 ms).
    const auto packets =
        probeRows(m_dir.path(), got, {"-select_streams", "a", "-show_entries", "packet=pts_time"}, &probed);
    QVERIFY(probed);
    QList<double> sound;
    for (const QList<QByteArray>& fields : packets) sound.append(fields.at(0).toDouble());
    std::sort(sound.begin(), sound.end());
    QVERIFY(sound.size() > 100);
    for (qsizetype i = 1; i < sound.size(); ++i)
        QVERIFY2(
            sound[i] - sound[i - 1] < 0.03,
            qPrintable(QStringLiteral("sound: %1 s after the last at %2").arg(sound[i] - sound[i - 1]).arg(sound[i])));
    QVERIFY2(sound.last() - sound.first() > lastPts - firstPts - 0.1,
             qPrintable(QStringLiteral("%1 s of sound, %2 s of pictures")
                            .arg(sound.last() - sound.first())
                            .arg(lastPts - firstPts)));
}

bool TestDash::makeHls(const QString& name, HlsForm form, bool ladder, int seconds)
{
    const QString dir = m_dir.filePath(name);
    if (QFile::exists(dir)) return true;
    QDir().mkpath(dir);
    QProcess ffmpeg;
    ffmpeg.setWorkingDirectory(dir);
    ffmpeg.start(QStringLiteral("ffmpeg"), hlsArguments(seconds, form, ladder));
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) {
        qWarning() << "ffmpeg wrote no HLS:" << ffmpeg.readAllStandardError();
        return false;
    }
    if (form == HlsForm::TsPacked && !packSound(dir, seconds)) return false;
    m_server.addDirectory(QLatin1Char('/') + name, dir);
    return true;
}

namespace {

// An ID3v2.4 tag with the PRIV frame packed audio gives its time by: `time`
// on the MPEG-TS clock (90 kHz).
QByteArray id3Time(qint64 time)
{
    QByteArray data("com.apple.streaming.transportStreamTimestamp", 45);
    for (int shift = 56; shift >= 0; shift -= 8) data.append(char((time >> shift) & 0xff));
    const auto size = [](qsizetype n, bool syncsafe) {
        QByteArray out;
        for (int i = 3; i >= 0; --i) out.append(char(syncsafe ? (n >> (7 * i)) & 0x7f : (n >> (8 * i)) & 0xff));
        return out;
    };
    const QByteArray frame = "PRIV" + size(data.size(), true) + QByteArray(2, '\0') + data;
    return QByteArray("ID3\x04\x00\x00", 6) + size(frame.size(), true) + frame;
}

}  // namespace

// The sound rendition of ffmpeg's MPEG-TS HLS in `dir` replaced by packed
// AAC (ADTS frames of the same tone in one-second segments, each after an
// ID3 tag with its time, from the picture's first on), in aac/.
bool TestDash::packSound(const QString& dir, int seconds)
{
    const QString aac = dir + QStringLiteral("/aac");
    QDir().mkpath(aac);
    QProcess ffmpeg;
    ffmpeg.setWorkingDirectory(aac);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t",
                  QString::number(seconds), "-c:a", "aac", "-b:a", "64k", "-f", "segment", "-segment_time", "1",
                  "-segment_format", "adts", "seg%d.aac"});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) return false;
    // ffmpeg's MPEG-TS starts its clock at 1.4 s.
    QByteArray list = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    const QStringList segments = QDir(aac).entryList({QStringLiteral("seg*.aac")}, QDir::Files, QDir::Name);
    for (int i = 0; i < segments.size(); ++i) {
        QFile f(aac + QStringLiteral("/seg%1.aac").arg(i));
        if (!f.open(QIODevice::ReadWrite)) return false;
        const QByteArray frames = f.readAll();
        f.seek(0);
        f.write(id3Time(126000 + qint64(i) * 90000) + frames);
        list += "#EXTINF:1,\nseg" + QByteArray::number(i) + ".aac\n";
    }
    QFile playlist(aac + QStringLiteral("/index.m3u8"));
    if (!playlist.open(QIODevice::WriteOnly) || !playlist.write(list + "#EXT-X-ENDLIST\n")) return false;
    QFile master(dir + QStringLiteral("/master.m3u8"));
    if (!master.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = master.readAll().replace("URI=\"v1/index.m3u8\"", "URI=\"aac/index.m3u8\"");
    master.close();
    if (!master.open(QIODevice::WriteOnly | QIODevice::Truncate) || !master.write(text)) return false;
    return QDir(dir + QStringLiteral("/v1")).removeRecursively();
}

void TestDash::readsHls_data()
{
    QTest::addColumn<int>("form");
    QTest::addColumn<QString>("playlist");
    QTest::newRow("fragmented MP4, the sound a rendition of its own") << int(HlsForm::Fmp4Apart) << "master.m3u8";
    QTest::newRow("fragmented MP4, the sound in the segments") << int(HlsForm::Fmp4Within) << "v0/index.m3u8";
    QTest::newRow("MPEG-TS, the sound a rendition of its own") << int(HlsForm::TsApart) << "master.m3u8";
    QTest::newRow("MPEG-TS, the sound packed AAC") << int(HlsForm::TsPacked) << "master.m3u8";
}

// ffmpeg's static HLS of 3 s in the forms HlsReader hands over: one
// transport stream with all 75 pictures, 40 ms apart, and 3 s of sound
// beside them, ended whole; every playlist and segment asked for once.
void TestDash::readsHls()
{
    QFETCH(int, form);
    QFETCH(QString, playlist);
    const QString name = QStringLiteral("hls%1").arg(form);
    QVERIFY(makeHls(name, HlsForm(form), false, 3));
    const QString root = QLatin1Char('/') + name;
    const int before = m_server.hits(root);
    RemuxReader reader;
    reader.start(QUrl(m_server.url(root + QLatin1Char('/') + playlist)));
    const Outcome o = readToEnd(reader, 20000);
    QVERIFY(o.finished);
    QVERIFY2(reader.completed(), qPrintable(reader.errorString()));
    QVERIFY(TsJoin::looksLikeTransportStream(o.bytes));

    bool probed = false;
    const auto packets = probeRows(m_dir.path(), o.bytes, {"-show_entries", "packet=codec_type,pts_time"}, &probed);
    QVERIFY(probed);
    QList<double> pictures;
    QList<double> sound;  // AAC frames of 1024 samples at 44.1 kHz: 23 ms
    for (const QList<QByteArray>& fields : packets) {
        if (fields.size() < 2) continue;
        (fields[0] == "video" ? pictures : sound).append(fields[1].toDouble());
    }
    std::sort(pictures.begin(), pictures.end());
    std::sort(sound.begin(), sound.end());
    const auto spacedBy = [](const QList<double>& times, double least, double most) {
        for (qsizetype i = 1; i < times.size(); ++i)
            if (times[i] - times[i - 1] < least || times[i] - times[i - 1] > most)
                return QStringLiteral("%1 s after the last at %2").arg(times[i] - times[i - 1]).arg(times[i]);
        return QString();
    };
    QCOMPARE(pictures.size(), 75);
    QCOMPARE(spacedBy(pictures, 0.03, 0.05), QString());
    QVERIFY(sound.size() > 100);
    QCOMPARE(spacedBy(sound, 0.02, 0.03), QString());  // no frame lost
    QVERIFY2(sound.last() - sound.first() > 2.9, qPrintable(QString::number(sound.last() - sound.first())));
    // The sound starts with the picture, not a segment apart.
    QVERIFY2(std::abs(sound.first() - pictures.first()) < 0.05, qPrintable(QString::number(sound.first() - pictures.first())));
    int files = 0;
    for (const QString& sub : QDir(m_dir.filePath(name)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        files += QDir(m_dir.filePath(name + QLatin1Char('/') + sub)).entryList(QDir::Files).size();
    if (HlsForm(form) != HlsForm::Fmp4Within) ++files;  // the master
    QCOMPARE(m_server.hits(root) - before, files);
}

void TestDash::refusesHls_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("words");
    const QString unread = QStringLiteral("127.0.0.1 sends HLS this player does not read: ");
    QTest::newRow("packed AAC without its time")
        << "/hlsbad/packed.m3u8" << unread + "packed audio without its time (ID3)";
    QTest::newRow("packed MP3") << "/hlsbad/packed-mp3.m3u8" << unread + "packed audio other than AAC";
    QTest::newRow("encrypted fragmented MP4")
        << "/hlsbad/encrypted.m3u8" << unread + "encrypted fragmented MP4 segments";
    QTest::newRow("encrypted MPEG-TS beside a sound rendition")
        << "/hlsbad/encrypted-ts.m3u8" << unread + "encrypted segments beside a sound rendition";
}

// What RemuxReader does not read of HLS ends with words and no bytes; the
// playlists name the segments ffmpeg wrote (readsHls()'s), so only the
// check stands between them and a stream.
void TestDash::refusesHls()
{
    QFETCH(QString, path);
    QFETCH(QString, words);
    QVERIFY(makeHls(QStringLiteral("hls0"), HlsForm::Fmp4Apart, false, 3));
    QVERIFY(makeHls(QStringLiteral("hls2"), HlsForm::TsApart, false, 3));
    const auto playlist = [this](const char* path, const QByteArray& body) {
        m_server.addBody(QLatin1String(path), body, "application/vnd.apple.mpegurl");
    };
    const QByteArray head = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    const auto withSound = [&](const QByteArray& video, const QByteArray& sound) {
        return "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",DEFAULT=YES,URI=\"" + sound +
               "\"\n#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a\"\n" + video + "\n";
    };
    // ADTS frames, as a packed audio rendition sends them.
    m_server.addBody(QStringLiteral("/hlsbad/a.aac"), QByteArray("\xff\xf1\x50\x80\x02\x1f\xfc", 7).repeated(64),
                     "audio/aac");
    playlist("/hlsbad/aac.m3u8", head + "#EXTINF:1,\na.aac\n#EXT-X-ENDLIST\n");
    playlist("/hlsbad/packed.m3u8", withSound("/hls2/v0/index.m3u8", "aac.m3u8"));
    // MPEG-1 layer III frame heads after a tag with the time.
    m_server.addBody(QStringLiteral("/hlsbad/a.mp3"),
                     id3Time(126000) + QByteArray("\xff\xfb\x90\x64\x00\x00\x00", 7).repeated(64), "audio/mpeg");
    playlist("/hlsbad/mp3.m3u8", head + "#EXTINF:1,\na.mp3\n#EXT-X-ENDLIST\n");
    playlist("/hlsbad/packed-mp3.m3u8", withSound("/hls2/v0/index.m3u8", "mp3.m3u8"));
    playlist("/hlsbad/encrypted.m3u8", head +
                                           "#EXT-X-MAP:URI=\"/hls0/v0/init_0.mp4\"\n#EXT-X-KEY:METHOD=AES-128,"
                                           "URI=\"/key\"\n#EXTINF:1,\n/hls0/v0/seg0.m4s\n#EXT-X-ENDLIST\n");
    playlist("/hlsbad/key-ts.m3u8",
             head + "#EXT-X-KEY:METHOD=AES-128,URI=\"/key\"\n#EXTINF:1,\n/hls2/v0/seg0.ts\n#EXT-X-ENDLIST\n");
    playlist("/hlsbad/encrypted-ts.m3u8", withSound("key-ts.m3u8", "/hls2/v1/index.m3u8"));

    RemuxReader reader;
    reader.start(QUrl(m_server.url(path)));
    const Outcome o = readToEnd(reader, 10000);
    QVERIFY(o.finished);
    QVERIFY(!reader.completed());
    QVERIFY2(reader.errorString().contains(words), qPrintable(reader.errorString()));
    QCOMPARE(o.bytes.size(), 0);
}

void TestDash::readsFromWhereARedirectLeads_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("DASH") << "/dash/stream.mpd";
    QTest::newRow("HLS, the sound apart") << "/hls0/master.m3u8";
}

// A manifest or master playlist moved to another folder (a CDN's redirect):
// the addresses in it are taken from where it came, read whole.
void TestDash::readsFromWhereARedirectLeads()
{
    QFETCH(QString, target);
    QVERIFY(makeHls(QStringLiteral("hls0"), HlsForm::Fmp4Apart, false, 3));
    const QString moved = QStringLiteral("/moved/") + target.section(QLatin1Char('/'), -1);
    m_server.addRedirect(moved, m_server.url(target).toUtf8());
    RemuxReader reader;
    reader.start(QUrl(m_server.url(moved)));
    const Outcome o = readToEnd(reader, 20000);
    QVERIFY2(reader.completed(), qPrintable(reader.errorString()));
    QVERIFY(TsJoin::looksLikeTransportStream(o.bytes));
    QVERIFY2(durationOf(m_dir.path(), o.bytes) > 2.5, qPrintable(QString::number(durationOf(m_dir.path(), o.bytes))));
}

// A channel opens with its requests side by side, as far as each step
// allows: the master playlist read once in all (by the resolver, then
// handed on through HlsReader to RemuxReader), the sound's playlist asked
// for while the picture's is on its way, and each track's initialization
// section and first segment together. Every answer about the picture is
// held 400 ms, as by a far server: asked for one after the other, the
// sound's requests would come only after the picture's were answered.
void TestDash::opensSideBySide()
{
    QVERIFY(makeHls(QStringLiteral("hls0"), HlsForm::Fmp4Apart, false, 3));
    constexpr int kHoldMs = 400;
    m_server.holdAnswers(QStringLiteral("/hls0/v0/"), kHoldMs);
    m_server.clearRequests();
    StreamSource source(StreamSource::Limits{});
    QList<PlayerInput> inputs;
    connect(&source, &StreamSource::ready, this, [&](const PlayerInput& input) { inputs.append(input); });
    source.start(m_server.url(QStringLiteral("/hls0/master.m3u8")));
    QTRY_COMPARE_WITH_TIMEOUT(inputs.size(), 1, 10000);
    source.cancel();
    m_server.holdAnswers(QStringLiteral("/hls0/v0/"), 0);

    QHash<QString, QList<qint64>> asked;  // by path: when
    for (const StreamServer::Request& r : m_server.requests()) asked[r.target].append(r.atMs);
    for (const char* once : {"/hls0/master.m3u8", "/hls0/v0/index.m3u8", "/hls0/v1/index.m3u8"})
        QVERIFY2(asked.value(QLatin1String(once)).size() == 1,
                 qPrintable(QStringLiteral("%1 asked for %2 times")
                                .arg(QLatin1String(once))
                                .arg(asked.value(QLatin1String(once)).size())));
    const auto at = [&](const char* path) { return asked.value(QLatin1String(path)).value(0, -1); };
    const auto withinHold = [&](const char* path, const char* held) {
        return at(path) >= 0 && at(held) >= 0 && at(path) < at(held) + kHoldMs;
    };
    QVERIFY(withinHold("/hls0/v1/index.m3u8", "/hls0/v0/index.m3u8"));
    QVERIFY(withinHold("/hls0/v0/seg0.m4s", "/hls0/v0/init_0.mp4"));
    QVERIFY(withinHold("/hls0/v1/init_1.mp4", "/hls0/v0/init_0.mp4"));
    QVERIFY(withinHold("/hls0/v1/seg0.m4s", "/hls0/v0/init_0.mp4"));
}

// A master playlist whose first choice cannot be had (its server down):
// the picture is read from the same variant's copy at another address,
// with the sound the master names for it, whole.
void TestDash::startsOnAnotherVariant()
{
    QVERIFY(makeHls(QStringLiteral("hls0"), HlsForm::Fmp4Apart, false, 3));
    m_server.addBody(QStringLiteral("/fallback/master.m3u8"),
                     "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",DEFAULT=YES,"
                     "URI=\"/hls0/v1/index.m3u8\"\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a\"\n/down/v0/index.m3u8\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a\"\n/hls0/v0/index.m3u8\n",
                     "application/vnd.apple.mpegurl");
    m_server.clearRequests();
    RemuxReader reader;
    reader.start(QUrl(m_server.url(QStringLiteral("/fallback/master.m3u8"))));
    const Outcome o = readToEnd(reader, 20000);
    QVERIFY2(reader.completed(), qPrintable(reader.errorString()));
    QVERIFY2(durationOf(m_dir.path(), o.bytes) > 2.5, qPrintable(QString::number(durationOf(m_dir.path(), o.bytes))));
    QStringList playlists;
    for (const StreamServer::Request& r : m_server.requests())
        if (r.target.endsWith(QLatin1String("index.m3u8"))) playlists << r.target;
    playlists.sort();
    QCOMPARE(playlists, (QStringList{"/down/v0/index.m3u8", "/hls0/v0/index.m3u8", "/hls0/v1/index.m3u8"}));
}

// Once playing, while a segment of one track comes, the next one of the
// other is asked for: the picture's and the sound's segments come side by
// side. Every video segment's answer is held 300 ms: asked for one after
// the other, each sound segment would be asked for only after it.
void TestDash::asksForTheOtherTrackAhead()
{
    constexpr int kHoldMs = 300;
    m_server.holdAnswers(QStringLiteral("/dash/chunk-stream0-"), kHoldMs);
    m_server.clearRequests();
    RemuxReader reader;
    reader.start(QUrl(m_server.url(QStringLiteral("/dash/stream.mpd"))));
    const Outcome o = readToEnd(reader, 30000);
    m_server.holdAnswers(QStringLiteral("/dash/chunk-stream0-"), 0);
    QVERIFY2(reader.completed(), qPrintable(reader.errorString()));
    QList<qint64> video, sound;
    for (const StreamServer::Request& r : m_server.requests()) {
        if (r.target.startsWith(QLatin1String("/dash/chunk-stream0-"))) video.append(r.atMs);
        if (r.target.startsWith(QLatin1String("/dash/chunk-stream1-"))) sound.append(r.atMs);
    }
    QVERIFY(video.size() >= 3 && sound.size() >= 3);
    // Each sound segment is asked for while a video segment's answer is held.
    for (qint64 at : sound) {
        const bool beside =
            std::any_of(video.begin(), video.end(), [&](qint64 v) { return at >= v - 50 && at < v + kHoldMs; });
        QVERIFY2(
            beside,
            qPrintable(
                QStringLiteral("a sound segment asked for at %1 ms, apart from the video's").arg(at - video.first())));
    }
}

// A live manifest with a timeline, 250 ms away (a server across an ocean,
// or a mobile link): each load brings both tracks' new segments, and the
// segments of the two come side by side, so the stream read keeps up with
// the clock. Read one request after another, with a load for each track,
// it fell behind by 3 s in 10.
void TestDash::keepsUpWithAFarLiveManifest()
{
    QVERIFY(startLiveFfmpeg(QStringLiteral("live-far"), true, false));
    test::JitterProxy::Schedule far;
    far.maxStallMs = 0;
    far.rttMs = 250;
    test::JitterProxy proxy(m_server.port(), far);
    QVERIFY(proxy.start());
    m_server.clearRequests();
    RemuxReader reader;
    reader.start(QUrl(QStringLiteral("http://127.0.0.1:%1/live-far/live.mpd").arg(proxy.port())));
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    while (!reader.isFinished() && clock.elapsed() < 10000) {
        got += reader.readAll();
        QTest::qWait(20);
    }
    got += reader.readAll();
    QVERIFY2(!reader.isFinished(), qPrintable(reader.errorString()));
    reader.cancel();
    int loads = 0, segments = 0;
    for (const StreamServer::Request& r : m_server.requests()) {
        if (r.target == QLatin1String("/live-far/live.mpd")) ++loads;
        if (r.target.startsWith(QLatin1String("/live-far/chunk-stream0-"))) ++segments;
    }
    // Joined two segments before the live edge, it holds at least what
    // the clock has run since, less the opening's round trips.
    const double seconds = durationOf(m_dir.path(), got);
    QVERIFY2(seconds > clock.elapsed() / 1000.0 - 1.5,
             qPrintable(QStringLiteral("%1 s of stream in %2 s").arg(seconds).arg(clock.elapsed() / 1000.0)));
    // No more than a load for each new segment.
    QVERIFY2(loads <= segments + 2, qPrintable(QStringLiteral("%1 loads, %2 segments").arg(loads).arg(segments)));
}

// A channel that offers its sound in several languages plays the viewer's
// (the program's locale), through HlsReader's hand-over to RemuxReader.
void TestDash::hearsTheViewersLanguage()
{
    QVERIFY(makeHls(QStringLiteral("hls0"), HlsForm::Fmp4Apart, false, 3));
    m_server.addBody(QStringLiteral("/languages/master.m3u8"),
                     "#EXTM3U\n"
                     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,"
                     "AUTOSELECT=YES,URI=\"/hls0/v1/index.m3u8?en\"\n"
                     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Deutsch\",LANGUAGE=\"de\",AUTOSELECT=YES,"
                     "URI=\"/hls0/v1/index.m3u8?de\"\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a\"\n/hls0/v0/index.m3u8\n",
                     "application/vnd.apple.mpegurl");
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    m_server.clearRequests();
    StreamSource source(StreamSource::Limits{});
    QList<PlayerInput> inputs;
    connect(&source, &StreamSource::ready, this, [&](const PlayerInput& input) { inputs.append(input); });
    source.start(m_server.url(QStringLiteral("/languages/master.m3u8")));
    const bool ready = QTest::qWaitFor([&] { return !inputs.isEmpty(); }, 10000);
    source.cancel();
    QLocale::setDefault(before);
    QVERIFY(ready);
    QStringList sound;
    for (const StreamServer::Request& r : m_server.requests())
        if (r.target.startsWith(QLatin1String("/hls0/v1/index.m3u8"))) sound << r.target;
    QCOMPARE(sound, QStringList{QStringLiteral("/hls0/v1/index.m3u8?de")});
}

// A new EXT-X-MAP after a discontinuity (an advertisement put in, in
// another coding): the picture goes on from 320x240 to 160x120 at the
// segment where it changes, and the sound through its own change (the same
// section at another address), each picture and sound frame once, in order.
void TestDash::followsAChangeOfMap()
{
    QVERIFY(makeHls(QStringLiteral("hlsladder"), HlsForm::Fmp4Apart, true, 10));
    const QByteArray head = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    QByteArray video = head + "#EXT-X-MAP:URI=\"/hlsladder/v0/init_0.mp4\"\n";
    QByteArray sound = head + "#EXT-X-MAP:URI=\"/hlsladder/v2/init_2.mp4\"\n";
    for (int i = 0; i < 6; ++i) {
        if (i == 3) {
            video += "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"/hlsladder/v1/init_1.mp4\"\n";
            sound += "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"/hlsladder/v2/init_2.mp4?again\"\n";
        }
        video += "#EXTINF:1,\n/hlsladder/v" + QByteArray(i < 3 ? "0" : "1") + "/seg" + QByteArray::number(i) + ".m4s\n";
        sound += "#EXTINF:1,\n/hlsladder/v2/seg" + QByteArray::number(i) + ".m4s\n";
    }
    const auto playlist = [this](const char* path, const QByteArray& body) {
        m_server.addBody(QLatin1String(path), body, "application/vnd.apple.mpegurl");
    };
    playlist("/hlsmaps/video.m3u8", video + "#EXT-X-ENDLIST\n");
    playlist("/hlsmaps/sound.m3u8", sound + "#EXT-X-ENDLIST\n");
    playlist("/hlsmaps/master.m3u8",
             "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",DEFAULT=YES,"
             "URI=\"sound.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a\"\nvideo.m3u8\n");
    RemuxReader reader;
    reader.start(QUrl(m_server.url(QStringLiteral("/hlsmaps/master.m3u8"))));
    const Outcome o = readToEnd(reader, 20000);
    QVERIFY2(reader.completed(), qPrintable(reader.errorString()));
    QCOMPARE(reader.representationSwitches(), 0);  // no other variant was taken

    bool probed = false;
    const auto rows = probeRows(m_dir.path(), o.bytes, {"-show_entries", "frame=media_type,width,pts_time"}, &probed);
    QVERIFY(probed);
    QList<double> pictures, frames;
    QString widths;
    for (const QList<QByteArray>& f : rows) {
        if (f.size() < 2) continue;
        if (f[0] == "audio") frames.append(f[1].toDouble());
        if (f[0] != "video" || f.size() < 3) continue;
        pictures.append(f[1].toDouble());
        const QString w = QString::fromLatin1(f[2]);
        if (!widths.endsWith(w)) widths += QLatin1Char(' ') + w;
    }
    QCOMPARE(widths, QStringLiteral(" 320 160"));
    QCOMPARE(pictures.size(), 150);
    std::sort(frames.begin(), frames.end());
    for (qsizetype i = 1; i < pictures.size(); ++i)
        QVERIFY2(pictures[i] - pictures[i - 1] > 0.03 && pictures[i] - pictures[i - 1] < 0.05,
                 qPrintable(QString::number(pictures[i] - pictures[i - 1])));
    for (qsizetype i = 1; i < frames.size(); ++i)
        QVERIFY2(frames[i] - frames[i - 1] > 0.02 && frames[i] - frames[i - 1] < 0.03,
                 qPrintable(
                     QStringLiteral("sound: %1 s after the last at %2").arg(frames[i] - frames[i - 1]).arg(frames[i])));
    QVERIFY2(frames.last() - frames.first() > 5.9, qPrintable(QString::number(frames.last() - frames.first())));
}

bool TestDash::startLiveFfmpeg(const QString& name, bool timeline, bool ladder)
{
    return startLive(name,
                     dashArguments(0, ladder,
                                   {"-window_size", "5", "-use_template", "1", "-use_timeline", timeline ? "1" : "0",
                                    "-streaming", "0", "live.mpd"}),
                     QStringLiteral("chunk-stream0-00003.m4s"));
}

bool TestDash::startLive(const QString& name, const QStringList& arguments, const QString& fourthSegment)
{
    std::unique_ptr<QProcess>& ffmpeg = m_live[name];
    if (ffmpeg && ffmpeg->state() == QProcess::Running) return true;
    const QString dir = m_dir.filePath(name);
    QDir().mkpath(dir);
    ffmpeg = std::make_unique<QProcess>();
    ffmpeg->setWorkingDirectory(dir);
    ffmpeg->start(QStringLiteral("ffmpeg"), arguments);
    if (!ffmpeg->waitForStarted(10000)) return false;
    m_server.addDirectory(QLatin1Char('/') + name, dir);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000) {
        if (QFile::exists(dir + QLatin1Char('/') + fourthSegment)) return true;
        QTest::qWait(100);
    }
    qWarning() << "ffmpeg wrote no live stream:" << ffmpeg->readAllStandardError();
    return false;
}

std::unique_ptr<MediaPlayerWidget> TestDash::makePlayer()
{
    auto player = std::make_unique<MediaPlayerWidget>();
    VlcPlayerEngine::Options options;
    options.openTimeoutMs = kOpenTimeoutMs;
    options.stallTimeoutMs = kWatchdogMs;
    options.extraArguments = {QStringLiteral("--aout=dummy")};
    player->setEngine(std::make_unique<VlcPlayerEngine>(options));
    player->resize(393, 345);
    player->show();
    return player;
}

void TestDash::playsLiveDash_data()
{
    QTest::addColumn<bool>("timeline");
    QTest::newRow("SegmentTimeline, the manifest loaded again") << true;
    QTest::newRow("segments numbered by the clock") << false;
}

// ffmpeg's live DASH plays to a moving picture, and keeps playing past the
// stall watchdog as new segments come: each asked for by the reader, a few
// times at most before its time, and the manifest (with a timeline) loaded
// again about once a second.
void TestDash::playsLiveDash()
{
    QFETCH(bool, timeline);
    const QString name = timeline ? QStringLiteral("timeline") : QStringLiteral("clock");
    QVERIFY(startLiveFfmpeg(name, timeline));
    auto player = makePlayer();
    QVERIFY(QTest::qWaitForWindowExposed(player.get()));
    PlayerEngine* e = player->engine();
    QElapsedTimer clock;
    clock.start();
    player->PlayStream(m_server.url(QLatin1Char('/') + name + QStringLiteral("/live.mpd")));
    QTRY_VERIFY_WITH_TIMEOUT((e->state() == PlayerEngine::State::Playing && e->videoSize() == QSize(320, 240)) ||
                                 e->state() == PlayerEngine::State::Error,
                             kOpenTimeoutMs + 4000);
    QVERIFY2(e->state() == PlayerEngine::State::Playing, qPrintable(e->statusText()));
    qInfo() << "live DASH" << name << "playing after" << clock.elapsed() << "ms";
    const int loads = m_server.hits(QLatin1Char('/') + name);
    QTest::qWait(kWatchdogMs + 3000);
    QVERIFY2(e->state() == PlayerEngine::State::Playing, qPrintable(e->statusText()));
    QCOMPARE(e->videoSize(), QSize(320, 240));
    QCOMPARE(static_cast<VlcPlayerEngine*>(e)->underruns(), 0);
    // In 6 s: two segments a second (video and sound), and with a timeline
    // a manifest a second; libavformat's own dash demuxer asks for hundreds.
    const int later = m_server.hits(QLatin1Char('/') + name) - loads;
    QVERIFY2(later >= 8 && later < 60, qPrintable(QString::number(later)));
    QCOMPARE(player->findChild<QLabel*>(QStringLiteral("statusLine"))->text(), QStringLiteral("Playing"));
}

void TestDash::playsLiveHls_data()
{
    QTest::addColumn<int>("form");
    QTest::newRow("fragmented MP4, the sound a rendition of its own") << int(HlsForm::Fmp4Apart);
    QTest::newRow("MPEG-TS, the sound a rendition of its own") << int(HlsForm::TsApart);
}

// ffmpeg's live HLS (a window of five one-second segments, the older ones
// deleted) through the real engine: HlsReader hands it over, and it plays
// on past the stall watchdog, each media playlist loaded about once a
// second.
void TestDash::playsLiveHls()
{
    QFETCH(int, form);
    const QString name = QStringLiteral("live-hls%1").arg(form);
    const QString ext = HlsForm(form) == HlsForm::TsApart ? QStringLiteral("ts") : QStringLiteral("m4s");
    QVERIFY(startLive(name, hlsArguments(0, HlsForm(form), false), QStringLiteral("v0/seg3.") + ext));
    auto player = makePlayer();
    QVERIFY(QTest::qWaitForWindowExposed(player.get()));
    auto* e = static_cast<VlcPlayerEngine*>(player->engine());
    player->PlayStream(m_server.url(QLatin1Char('/') + name + QStringLiteral("/master.m3u8")));
    QTRY_VERIFY_WITH_TIMEOUT((e->state() == PlayerEngine::State::Playing && e->videoSize() == QSize(320, 240)) ||
                                 e->state() == PlayerEngine::State::Error,
                             kOpenTimeoutMs + 4000);
    QVERIFY2(e->state() == PlayerEngine::State::Playing, qPrintable(e->statusText()));
    const int loads = m_server.hits(QLatin1Char('/') + name);
    const int shown = e->statistics().displayedPictures;
    QTest::qWait(kWatchdogMs + 3000);
    QVERIFY2(e->state() == PlayerEngine::State::Playing, qPrintable(e->statusText()));
    QCOMPARE(e->underruns(), 0);
    QVERIFY2(e->statistics().displayedPictures - shown >= 25 * 5,
             qPrintable(QString::number(e->statistics().displayedPictures - shown)));
    // In 6 s: a segment and a playlist a second for the picture and for
    // the sound.
    const int later = m_server.hits(QLatin1Char('/') + name) - loads;
    QVERIFY2(later >= 16 && later < 40, qPrintable(QString::number(later)));
}

// A live media playlist that fails to load (404) for a moment is loaded
// again, and the stream reads on; one that fails three times in a row ends
// it with words.
void TestDash::waitsOutFailedReloads()
{
    const QString name = QStringLiteral("live-hls%1").arg(int(HlsForm::Fmp4Apart));
    QVERIFY(startLive(name, hlsArguments(0, HlsForm::Fmp4Apart, false), QStringLiteral("v0/seg3.m4s")));
    const QString video = QLatin1Char('/') + name + QStringLiteral("/v0/index.m3u8");
    RemuxReader reader;
    reader.start(QUrl(m_server.url(QLatin1Char('/') + name + QStringLiteral("/master.m3u8"))));
    qint64 got = 0;
    const auto readFor = [&](int ms, const std::function<bool()>& until = {}) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms && !reader.isFinished() && !(until && until())) {
            got += reader.readAll().size();
            QTest::qWait(20);
        }
    };
    readFor(3000);
    QVERIFY2(got > 0 && !reader.isFinished(), qPrintable(reader.errorString()));
    const int before = m_server.hits(video);
    m_server.addFault(video, StreamServer::Fault::NotFound);
    // One load fails, and the next (half a target duration later) too.
    readFor(3000, [&] { return m_server.hits(video) - before >= 2; });
    readFor(200);
    const int failed = m_server.hits(video) - before;
    m_server.remove(video);
    QCOMPARE(failed, 2);
    readFor(1500);
    const qint64 beforeMore = got;
    readFor(2500);
    QVERIFY2(!reader.isFinished(), qPrintable(reader.errorString()));
    QVERIFY(got > beforeMore);

    m_server.addFault(video, StreamServer::Fault::NotFound);
    readFor(10000);
    m_server.remove(video);
    QVERIFY(reader.isFinished());
    QVERIFY2(reader.errorString().endsWith(QLatin1String("could not be read 3 times in a row: the server answered "
                                                         "404 Not Found")),
             qPrintable(reader.errorString()));
}

void TestDash::playsOnAcrossARepresentationChange_data()
{
    ladderRows();
    QTest::newRow("static HLS, fragmented MP4, the sound apart") << "/hlsladder/master.m3u8" << 0;
}

// The real engine over a path of 800 kbit/s: the 1.5 Mbit/s video's first
// segment is left for the 160x120 one before the picture could stand, which
// plays on with no wait; asked for again (as after another channel), the
// channel starts at 160x120.
void TestDash::playsOnAcrossARepresentationChange()
{
    QFETCH(QString, manifest);
    QFETCH(int, live);
    QVERIFY(serveLadder(manifest, live));
    test::JitterProxy proxy(m_server.port(), slowPath());
    QVERIFY(proxy.start());
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(proxy.port()) + manifest;

    auto player = makePlayer();
    QVERIFY(QTest::qWaitForWindowExposed(player.get()));
    auto* e = static_cast<VlcPlayerEngine*>(player->engine());
    player->PlayStream(url);
    QTRY_VERIFY_WITH_TIMEOUT(e->videoSize() == QSize(160, 120) || e->state() == PlayerEngine::State::Error, 15000);
    QVERIFY2(e->state() == PlayerEngine::State::Playing, qPrintable(e->statusText()));
    const int shown = e->statistics().displayedPictures;
    QTest::qWait(5000);
    QVERIFY2(e->state() == PlayerEngine::State::Playing, qPrintable(e->statusText()));
    QCOMPARE(e->videoSize(), QSize(160, 120));
    qInfo() << "pictures in 5 s:" << e->statistics().displayedPictures - shown;
    QVERIFY2(e->statistics().displayedPictures - shown >= 25 * 3,
             qPrintable(QString::number(e->statistics().displayedPictures - shown)));
    QCOMPARE(e->underruns(), 0);

    player->PlayStream(url);
    QTRY_VERIFY_WITH_TIMEOUT(!e->videoSize().isEmpty() || e->state() == PlayerEngine::State::Error, 8000);
    QCOMPARE(e->videoSize(), QSize(160, 120));
}

// A path slower than even the lowest representation (160 kbit/s against
// about 230 with the sound): the player waits ("Buffering") and says why,
// with both rates.
void TestDash::slowerThanTheLowestSaysSo()
{
    QVERIFY(makeLadder());
    test::JitterProxy::Schedule path = slowPath();
    path.rateBytesPerSec = 20 * 1000;
    test::JitterProxy proxy(m_server.port(), path);
    QVERIFY(proxy.start());
    auto player = makePlayer();
    QVERIFY(QTest::qWaitForWindowExposed(player.get()));
    auto* e = static_cast<VlcPlayerEngine*>(player->engine());
    player->PlayStream(QStringLiteral("http://127.0.0.1:%1/ladder/ladder.mpd").arg(proxy.port()));
    const QString words = QStringLiteral("the connection is slower than the channel: ");
    QTRY_VERIFY_WITH_TIMEOUT(e->statusText().contains(words) || e->state() == PlayerEngine::State::Error, 25000);
    QVERIFY2(e->state() == PlayerEngine::State::Buffering, qPrintable(e->statusText()));
    QCOMPARE(e->videoSize(), QSize(160, 120));
    const QString status = e->statusText();
    qInfo() << status;
    const QStringList rates = status.mid(status.indexOf(words) + words.size()).remove(QLatin1Char(',')).split(' ');
    QVERIFY2(rates.size() >= 3 && rates[1] == QStringLiteral("of"), qPrintable(status));
    const double got = rates[0].toDouble(), stream = rates[2].toDouble();
    QVERIFY2(got > 100 && got < 200 && stream > got, qPrintable(status));
}

// A loopback RTSP server made of a second libVLC (its rtp stream output with
// an RTSP description) sends the test clip over and over; the player reads
// it through libavformat to a moving picture that plays past the stall
// watchdog, the clip's jumps back in time closed up. The reader asks for TCP
// first; this server refuses it ("461 Unsupported transport"), so the
// stream comes over UDP on loopback.
void TestDash::playsRtsp()
{
    const QString clip = m_dir.filePath(QStringLiteral("clip.ts"));
    QVERIFY(!test::makeTransportStream(m_dir.path(), QStringLiteral("clip.ts")).isEmpty());
    const quint16 port = test::closedPort();
    const char* args[] = {"--quiet", "--no-video-title-show"};
    libvlc_instance_t* vlc = libvlc_new(2, args);
    QVERIFY(vlc);
    libvlc_media_t* media = libvlc_media_new_path(vlc, QFile::encodeName(clip).constData());
    const QByteArray sout = QStringLiteral(":sout=#rtp{sdp=rtsp://127.0.0.1:%1/live}").arg(port).toUtf8();
    libvlc_media_add_option(media, sout.constData());
    libvlc_media_add_option(media, ":sout-keep");
    libvlc_media_add_option(media, ":input-repeat=1000");
    libvlc_media_player_t* server = libvlc_media_player_new_from_media(media);
    libvlc_media_release(media);
    QCOMPARE(libvlc_media_player_play(server), 0);
    const auto stop = qScopeGuard([&] {
        libvlc_media_player_stop(server);
        libvlc_media_player_release(server);
        libvlc_release(vlc);
    });
    QTRY_VERIFY_WITH_TIMEOUT(libvlc_media_player_is_playing(server), 5000);

    auto player = makePlayer();
    QVERIFY(QTest::qWaitForWindowExposed(player.get()));
    PlayerEngine* e = player->engine();
    player->PlayStream(QStringLiteral("rtsp://127.0.0.1:%1/live").arg(port));
    QTRY_VERIFY_WITH_TIMEOUT((e->state() == PlayerEngine::State::Playing && e->videoSize() == QSize(320, 240)) ||
                                 e->state() == PlayerEngine::State::Error,
                             kOpenTimeoutMs + 4000);
    QVERIFY2(e->state() == PlayerEngine::State::Playing, qPrintable(e->statusText()));
    QTest::qWait(kWatchdogMs + 3000);
    QVERIFY2(e->state() == PlayerEngine::State::Playing, qPrintable(e->statusText()));
    QCOMPARE(e->videoSize(), QSize(320, 240));
    // The clip starts over every 2 s, the pictures' times jumping back
    // 0.95 s and the sound's 1.0 s a few hundredths of a second later:
    // both go on as one timeline, and the picture never runs dry.
    QCOMPARE(static_cast<VlcPlayerEngine*>(e)->underruns(), 0);
}

// An RTSP port that accepts the connection and says nothing fails within
// the reader's open limit, with words.
void TestDash::silentRtspFailsInTime()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    RemuxReader reader;
    RemuxReader::Limits limits;
    limits.openTimeoutMs = 2000;
    reader.setLimits(limits);
    reader.start(QUrl(QStringLiteral("rtsp://127.0.0.1:%1/live").arg(silent.serverPort())));
    const Outcome o = readToEnd(reader, 10000);
    QVERIFY(o.finished);
    QVERIFY2(o.tookMs >= 1900 && o.tookMs < 3500, qPrintable(QString::number(o.tookMs)));
    QVERIFY(!reader.completed());
    QCOMPARE(reader.errorString(), QStringLiteral("no answer from 127.0.0.1 after 2 s"));
    QVERIFY(silent.hasPendingConnections());
}

QTEST_MAIN(TestDash)
#include "test_dash.moc"
