#include <QElapsedTimer>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "player/source/httpfeed.h"
#include "player/source/httpfetch.h"
#include "player/source/mmsh.h"
#include "player/source/reservemeter.h"
#include "player/source/tsjoin.h"
#include "player/source/tstimeline.h"
#include "support/clips.h"

using vireon::HttpFeed;
using vireon::ReserveMeter;
using vireon::TsJoin;
using vireon::TsTimeline;

namespace {

constexpr int kVideoPid = 0x100;
constexpr int kAudioPid = 0x101;
constexpr int kPmtPid = 0x1000;
constexpr qint64 kWrap = qint64(1) << 33;

// One 188-byte packet: header, optional adaptation field (with a PCR and the
// random-access flag when asked), payload, stuffing.
QByteArray packet(int pid, bool unitStart, const QByteArray& payload, qint64 pcr = -1, bool randomAccess = false,
                  int counter = 0)
{
    QByteArray p(188, '\xff');
    p[0] = 0x47;
    p[1] = char((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1f));
    p[2] = char(pid & 0xff);
    const bool adaptation = pcr >= 0 || randomAccess;
    int at = 4;
    if (adaptation) {
        const int fieldLength = pcr >= 0 ? 7 : 1;
        p[4] = char(fieldLength);
        p[5] = char((randomAccess ? 0x40 : 0) | (pcr >= 0 ? 0x10 : 0));
        if (pcr >= 0) {
            p[6] = char(pcr >> 25);
            p[7] = char(pcr >> 17);
            p[8] = char(pcr >> 9);
            p[9] = char(pcr >> 1);
            p[10] = char(((pcr & 1) << 7) | 0x7e);
            p[11] = 0;
        }
        at = 5 + fieldLength;
    }
    p[3] = char((adaptation ? 0x30 : 0x10) | (counter & 0x0f));
    p.replace(at, payload.size(), payload.left(188 - at));
    return p;
}

QByteArray section(const QByteArray& body)
{
    // pointer field, then the section; the CRC is not checked by TsJoin.
    return QByteArray(1, '\0') + body + QByteArray(4, '\0');
}

QByteArray pat()
{
    QByteArray s("\x00\xb0\x0d\x00\x01\xc1\x00\x00", 8);  // table 0, length 13, ts id 1
    s += QByteArray("\x00\x00\xe0\x10", 4);               // program 0: network table, skipped
    s += char(0x00);
    s += char(0x01);
    s += char(0xe0 | (kPmtPid >> 8));
    s += char(kPmtPid & 0xff);
    s[2] = char(5 + 8 + 4);
    return packet(0, true, section(s));
}

// `withAudio`: an AAC sound track on kAudioPid is listed.
QByteArray pmt(int videoType, bool withAudio = true)
{
    QByteArray s;
    s += char(0x02);
    s += char(0xb0);
    s += char(0);  // length, below
    s += QByteArray("\x00\x01\xc1\x00\x00", 5);
    s += char(0xe0 | (kVideoPid >> 8));  // PCR PID
    s += char(kVideoPid & 0xff);
    s += QByteArray("\xf0\x00", 2);                             // no programme descriptors
    if (withAudio) s += QByteArray("\x0f\xe1\x01\xf0\x00", 5);  // AAC on 0x101, listed first
    if (videoType) {
        s += char(videoType);
        s += char(0xe0 | (kVideoPid >> 8));
        s += char(kVideoPid & 0xff);
        s += QByteArray("\xf0\x00", 2);
    }
    s[2] = char(s.size() - 3 + 4);
    return packet(kPmtPid, true, section(s));
}

QByteArray timeStamp(int marker, qint64 t)
{
    QByteArray b(5, '\0');
    b[0] = char((marker << 4) | ((t >> 29) & 0x0e) | 1);
    b[1] = char(t >> 22);
    b[2] = char(((t >> 14) & 0xfe) | 1);
    b[3] = char(t >> 7);
    b[4] = char(((t << 1) & 0xfe) | 1);
    return b;
}

// A picture is shown this long after it is decoded (one B-frame).
constexpr qint64 kReorder = 3600;

// A PES header with PTS and DTS, then `es`.
QByteArray pes(qint64 dts, const QByteArray& es)
{
    QByteArray h("\x00\x00\x01\xe0\x00\x00\x80\xc0\x0a", 9);
    return h + timeStamp(3, dts + kReorder) + timeStamp(1, dts) + es;
}

// The PES time stamp at `at`.
qint64 timeStampAt(const QByteArray& bytes, qsizetype at)
{
    const auto* t = reinterpret_cast<const uchar*>(bytes.constData() + at);
    return (qint64((t[0] >> 1) & 0x07) << 30) | (qint64(t[1]) << 22) | (qint64(t[2] >> 1) << 15) | (qint64(t[3]) << 7) |
           (t[4] >> 1);
}

QByteArray h264(int nal) { return QByteArray("\x00\x00\x00\x01\x09\xf0\x00\x00\x01", 9) + char(nal) + "body"; }

QByteArray videoStart(qint64 dts, int nal, qint64 pcr = -1, bool randomAccess = false)
{
    return packet(kVideoPid, true, pes(dts, h264(nal)), pcr, randomAccess);
}

QByteArray videoMore() { return packet(kVideoPid, false, "slice data"); }
QByteArray audio() { return packet(kAudioPid, true, QByteArray("\x00\x00\x01\xc0\x00\x00\x80\x00\x00", 9)); }
// A unit of sound that starts at `pts`.
QByteArray sound(qint64 pts)
{
    return packet(kAudioPid, true, QByteArray("\x00\x00\x01\xc0\x00\x00\x80\x80\x05", 9) + timeStamp(2, pts));
}

// A loopback HTTP server of one transport stream: `first` at once, then
// `second` after `pauseMs`, then the end unless `close` is false.
class OneStreamServer {
public:
    bool listen(const QByteArray& first, const QByteArray& second = {}, int pauseMs = 0, bool close = true)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [=, this] {
            QPointer<QTcpSocket> client = m_server.nextPendingConnection();
            QObject::connect(client, &QTcpSocket::readyRead, client, [=] {
                if (!client->readAll().contains("\r\n\r\n")) return;
                client->write("HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n");
                client->write(first);
                QTimer::singleShot(pauseMs, client, [=] {
                    client->write(second);
                    if (close) client->disconnectFromHost();  // after the last byte
                });
            });
        });
        return m_server.listen(QHostAddress::LocalHost);
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/ch.ts").arg(m_server.serverPort())); }

private:
    QTcpServer m_server;
};

// A feed of `server`'s stream, made as the engine makes one: once the answer
// has begun, with its first packets read (null when it did not begin).
std::unique_ptr<HttpFeed> feedOf(const OneStreamServer& server,
                                 HttpFeed::Carriage carriage = HttpFeed::Carriage::TransportStream)
{
    auto* reply = new vireon::HttpFetch;
    reply->start(server.url());
    if (!QTest::qWaitFor([reply] { return reply->bytesAvailable() >= 4 * 188; }, 5000)) {
        delete reply;
        return nullptr;
    }
    auto feed = std::make_unique<HttpFeed>(reply, reply->read(4 * 188), carriage);
    return feed->playerEnd() ? std::move(feed) : nullptr;
}

// A stream of `units` pictures at 300 kbit/s, each picture's unit in eight
// packets with a unit of sound 0.4 s before it: picture i decoded at
// dtsOf(i), the clock at pcrOf(i) in its first packet, a key frame where
// keyOf(i).
QByteArray pictureStream(int units, const std::function<qint64(int)>& pcrOf, const std::function<qint64(int)>& dtsOf,
                         const std::function<bool(int)>& keyOf)
{
    QByteArray stream = pat() + pmt(0x1b);
    for (int i = 0; i < units; ++i) {
        stream += videoStart(dtsOf(i), keyOf(i) ? 5 : 1, pcrOf(i)) + sound(dtsOf(i) - 36000);
        for (int k = 0; k < 6; ++k) stream += videoMore();
    }
    return stream;
}
constexpr qint64 kPictureStreamUnit = 8 * 188;

// What libVLC reads from a feed's socket (`playerEnd`, duplicated as libVLC
// does) until its end or `limitMs`; `eachRead` sees the bytes so far.
struct PlayerRead {
    QByteArray bytes;
    bool ended = false;
};
PlayerRead readAsPlayer(int playerEnd, int limitMs, const std::function<void(const QByteArray&)>& eachRead = {})
{
    const int fd = ::dup(playerEnd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    PlayerRead read;
    QElapsedTimer timer;
    timer.start();
    while (!read.ended && timer.elapsed() < limitMs) {
        char chunk[65536];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) read.bytes.append(chunk, n);
        read.ended = n == 0;
        if (n < 0) QTest::qWait(2);
        if (eachRead) eachRead(read.bytes);
    }
    ::close(fd);
    return read;
}

bool isNullPacket(const QByteArray& bytes, qsizetype at)
{
    return at + 188 <= bytes.size() && bytes.at(at) == 0x47 && (bytes.at(at + 1) & 0x1f) == 0x1f &&
           uchar(bytes.at(at + 2)) == 0xff;
}

// `bytes` without the null packets that begin at packet boundaries, and how many there were.
std::pair<QByteArray, int> withoutNullPackets(const QByteArray& bytes)
{
    QByteArray kept;
    int nulls = 0;
    qsizetype at = 0;
    for (; at + 188 <= bytes.size(); at += 188) {
        if (isNullPacket(bytes, at))
            ++nulls;
        else
            kept += bytes.mid(at, 188);
    }
    kept += bytes.mid(at);
    return {kept, nulls};
}

qint64 pcrAt(const QByteArray& stream, qsizetype offset)
{
    const auto* p = reinterpret_cast<const uchar*>(stream.constData() + offset);
    if (!(p[3] & 0x20) || !(p[5] & 0x10)) return -1;
    return (qint64(p[6]) << 25) | (qint64(p[7]) << 17) | (qint64(p[8]) << 9) | (qint64(p[9]) << 1) | (p[10] >> 7);
}

// `stream` with the PCR of every packet that has one blanked out.
QByteArray withoutPcr(QByteArray stream)
{
    for (qsizetype o = 0; o + 188 <= stream.size(); o += 188)
        if (pcrAt(stream, o) >= 0) stream.replace(o + 6, 6, QByteArray(6, '\0'));
    return stream;
}

// Pushes `stream` in pieces of `piece` bytes; returns everything passed on.
QByteArray pushAll(TsJoin& join, const QByteArray& stream, int piece)
{
    QByteArray out;
    for (qsizetype at = 0; at < stream.size(); at += piece) out += join.push(stream.mid(at, piece));
    return out;
}

// One segment of an HLS channel, for TsTimeline: its clock from `start` on
// (PCR and decoding time of its first picture; the PCRs on the pictures' packets).
struct Segment {
    bool marked = false;  // EXT-X-DISCONTINUITY before it
    qint64 start = 0;
    bool withPcr = true;
    bool empty = false;       // it failed before any byte came
    qint64 lead = 0;          // of the pictures' decoding times over the PCR
    bool soundFirst = false;  // a unit of sound, timed with the first picture, before it
    bool garbled = false;     // a data track's unit, its time stamp 10 hours out
};
constexpr int kSegmentUnits = 25;

QByteArray segmentBytes(const Segment& s)
{
    if (s.empty) return {};
    QByteArray out = pat() + pmt(0x1b);
    if (s.soundFirst) out += sound((s.start + kReorder) % kWrap);
    if (s.garbled)
        out += packet(0x102, true,
                      QByteArray("\x00\x00\x01\xbd\x00\x00\x80\x80\x05", 9) +
                          timeStamp(2, (s.start + 36000 * qint64(90000)) % kWrap));
    for (int i = 0; i < kSegmentUnits; ++i) {
        const qint64 t = (s.start + i * 3600) % kWrap;
        out += packet(kVideoPid, true, pes(t, h264(i ? 1 : 5)), s.withPcr ? (t - s.lead + kWrap) % kWrap : -1) +
               videoMore();
    }
    return out;
}

// The PCR base of a packet, -1 when it carries none.
qint64 pcrIn(const QByteArray& packet)
{
    const auto* p = reinterpret_cast<const uchar*>(packet.constData());
    if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return -1;
    return (qint64(p[6]) << 25) | (qint64(p[7]) << 17) | (qint64(p[8]) << 9) | (qint64(p[9]) << 1) | (p[10] >> 7);
}

// A video PES carrying `es`, in as many packets as it takes.
QByteArray videoUnit(qint64 dts, const QByteArray& es)
{
    const QByteArray bytes = pes(dts, es);
    QByteArray out = packet(kVideoPid, true, bytes);
    for (qsizetype at = 184; at < bytes.size(); at += 184) out += packet(kVideoPid, false, bytes.mid(at, 184));
    return out;
}

// An SEI NAL unit (H.264, or H.265's prefix SEI) holding `messages`, each
// given as it is coded (type, size, payload), with the stop bit.
QByteArray sei(const QByteArray& messages, bool hevc = false)
{
    return QByteArray("\x00\x00\x01", 3) + (hevc ? QByteArray("\x4e\x01", 2) : QByteArray("\x06", 1)) + messages +
           char(0x80);
}

// recovery_frame_cnt 41 (ue), then exact_match, broken_link and 2 bits of slice group change.
const QByteArray kRecovery("\x06\x02\x05\x51", 4);
// The same with a count of 0 (1), its flags (1 0 00), reserved bits (111) and the closing bit.
const QByteArray kRecoveryShown("\x06\x02\xc7\x80", 4);
const QByteArray kAud("\x00\x00\x00\x01\x09\xf0", 6);
const QByteArray kSlice("\x00\x00\x01\x41\x9a\x21\x6c", 7);  // a non-IDR slice
const QByteArray kHevcAud("\x00\x00\x00\x01\x46\x01\x50", 7);
const QByteArray kHevcSlice("\x00\x00\x01\x02\x01\xd0\x2f", 7);  // TRAIL_R

// Makes a clip with ffmpeg: 160x96 test pattern at 25 frames a second, H.264
// in MPEG-TS with `x264` settings; returns its bytes.
QByteArray encode(const QString& dir, const QString& name, const QString& x264, bool globalHeader)
{
    const QString out = dir + QLatin1Char('/') + name;
    QStringList args = {"-nostdin",     "-loglevel", "error",    "-y",
                        "-f",           "lavfi",     "-i",       "testsrc2=size=160x96:rate=25",
                        "-t",           "6",         "-c:v",     "libx264",
                        "-preset",      "veryfast",  "-pix_fmt", "yuv420p",
                        "-x264-params", x264};
    if (globalHeader) args += {"-flags", "+global_header"};
    args += {"-an", "-f", "mpegts", out};
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), args);
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) {
        qWarning() << "ffmpeg failed:" << ffmpeg.readAllStandardError();
        return {};
    }
    QFile f(out);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What an encoded clip holds, read on its own here: where each video PES
// starts, which of those ffmpeg flagged as random access, and which carry an
// IDR picture. Clears the random-access flags when asked, as encoders that
// set none would send it.
struct ClipLayout {
    QList<qsizetype> starts, flagged, idr;
};
ClipLayout layout(QByteArray* stream, bool clearFlags)
{
    ClipLayout l;
    auto* d = reinterpret_cast<uchar*>(stream->data());
    qsizetype unit = -1;
    for (qsizetype o = 0; o + 188 <= stream->size(); o += 188) {
        uchar* p = d + o;
        if ((((p[1] & 0x1f) << 8) | p[2]) != kVideoPid) continue;
        const bool adaptation = p[3] & 0x20;
        const int payload = adaptation ? 5 + p[4] : 4;
        if (p[1] & 0x40) {
            unit = o;
            l.starts << o;
            if (adaptation && p[4] > 0 && (p[5] & 0x40)) {
                l.flagged << o;
                if (clearFlags) p[5] &= ~0x40;
            }
        }
        // An IDR slice header anywhere in the unit's packets.
        for (int i = payload; i + 3 < 188; ++i)
            if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1f) == 5 && !l.idr.contains(unit))
                l.idr << unit;
    }
    return l;
}

}  // namespace

Q_DECLARE_METATYPE(Segment)

class TestTsJoin : public QObject {
    Q_OBJECT
private slots:
    // Where a stream joined mid-way is passed on from.
    void joinsAtKeyFrame_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<int>("keyPacket");  // index of the first packet passed after PAT and PMT; -1: none

        const QByteArray head = videoMore() + audio() + pat() + pmt(0x1b);
        QTest::newRow("IDR after the tables")
            << head + videoStart(1000, 1) + videoMore() + videoStart(5000, 5) + audio() << 6;
        QTest::newRow("sequence parameters start a key frame") << head + videoStart(1000, 7) + videoMore() << 4;
        QTest::newRow("random-access flag alone") << head + videoStart(1000, 1, -1, true) << 4;
        QTest::newRow("key frame before the tables is skipped")
            << videoStart(1000, 5) + pat() + pmt(0x1b) + videoStart(5000, 1) + videoStart(9000, 5) << 4;
        QTest::newRow("only pictures that need others") << head + videoStart(1000, 1) + videoStart(5000, 1) << -1;
        QTest::newRow("radio: no video stream") << audio() + pat() + pmt(0, true) + audio() << 2;
    }
    void joinsAtKeyFrame()
    {
        QFETCH(QByteArray, stream);
        QFETCH(int, keyPacket);
        for (int piece : {188 * 40, 100, 7}) {
            TsJoin j;
            QByteArray out = pushAll(j, stream, piece);
            if (keyPacket < 0) {
                QCOMPARE(j.state(), TsJoin::State::Searching);
                QVERIFY(out.isEmpty());
                continue;
            }
            out += j.giveUp();  // the stream's end: the last key frame, held until whole, goes too
            QCOMPARE(j.state(), TsJoin::State::Joined);
            QCOMPARE(j.skipped(), qsizetype(keyPacket) * 188);
            const QByteArray expected =
                pat() + pmt(stream.contains(pmt(0, true)) ? 0 : 0x1b, true) + stream.mid(keyPacket * 188);
            QCOMPARE(out.size(), expected.size());
            // Only PCRs may differ (none in these streams).
            QCOMPARE(out, expected);
        }
    }

    // The start codes that mark a key frame, per kind of video.
    void recognisesKeyFramesByCodec_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("key");
        QTest::newRow("h264 idr") << 0x1b << 0x65 << true;
        QTest::newRow("h264 sps") << 0x1b << 0x67 << true;
        QTest::newRow("h264 non-idr slice") << 0x1b << 0x41 << false;
        QTest::newRow("hevc idr_w_radl") << 0x24 << (19 << 1) << true;
        QTest::newRow("hevc cra") << 0x24 << (21 << 1) << true;
        QTest::newRow("hevc vps") << 0x24 << (32 << 1) << true;
        QTest::newRow("hevc trail_r") << 0x24 << (1 << 1) << false;
        QTest::newRow("mpeg-2 sequence header") << 0x02 << 0xb3 << true;
        QTest::newRow("mpeg-2 group of pictures") << 0x02 << 0xb8 << true;
        QTest::newRow("mpeg-2 picture") << 0x02 << 0x00 << false;
        QTest::newRow("vc-1 without the flag") << 0xea << 0x0f << false;
    }
    void recognisesKeyFramesByCodec()
    {
        QFETCH(int, type);
        QFETCH(int, code);
        QFETCH(bool, key);
        const QByteArray es = QByteArray("\x00\x00\x01", 3) + char(code) + "xyz";
        TsJoin join;
        const QByteArray out = join.push(pat() + pmt(type) + packet(kVideoPid, true, pes(1000, es)) + audio());
        QCOMPARE(join.state() == TsJoin::State::Joined, key);
        QCOMPARE(out.isEmpty(), !key);
    }

    // Streams refreshed by a moving band of intra blocks carry no key frame
    // after the first; a recovery-point SEI before a picture's first slice
    // marks where to join. The SEI bytes come from the network: sizes,
    // 0xFF runs and emulation prevention are all read with their bounds.
    void joinsAtRecoveryPoint_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("es");
        QTest::addColumn<bool>("join");
        // The unit as passed on: an H.264 recovery count set to 0 where it
        // can be rewritten in place.
        QTest::addColumn<QByteArray>("shown");

        const QByteArray userData300 = QByteArray("\x05\xff\x2d", 3) + QByteArray(300, '\x11');  // size 255 + 45
        QTest::newRow("h264 recovery point")
            << 0x1b << kAud + sei(kRecovery) + kSlice << true << kAud + sei(kRecoveryShown) + kSlice;
        QTest::newRow("h264 recovery point after a message sized with a 0xFF run, in the next packet")
            << 0x1b << kAud + sei(userData300 + kRecovery) + kSlice << true
            << kAud + sei(userData300 + kRecoveryShown) + kSlice;
        QTest::newRow("h264 recovery point in a second SEI unit")
            << 0x1b << kAud + sei(QByteArray("\x01\x01\x84", 3)) + sei(kRecovery) + kSlice << true
            << kAud + sei(QByteArray("\x01\x01\x84", 3)) + sei(kRecoveryShown) + kSlice;
        QTest::newRow("h264 recovery point with a count of 0, one byte")
            << 0x1b << sei("\x06\x01\x88") + kSlice << true << sei("\x06\x01\x8c") + kSlice;
        QTest::newRow("h264 recovery point of three bytes")
            << 0x1b << sei("\x06\x03\x01\x80\x78") + kSlice << true << sei("\x06\x03\x9f\xff\x80") + kSlice;
        // A payload of 17 bytes sent as 18: 00 00 01 goes as 00 00 03 01. Read
        // without removing the 03, the payload's last byte (06) would be taken
        // for a recovery point's type.
        const QByteArray escaped = QByteArray("\x05\x11\x00\x00\x03\x01", 6) + QByteArray(13, '\x11') + "\x06";
        QTest::newRow("h264 emulation prevention inside a payload, then a real recovery point")
            << 0x1b << sei(escaped + kRecovery) + kSlice << true << sei(escaped + kRecovery) + kSlice;
        QTest::newRow("h264 emulation prevention: a payload byte 06 is not a message")
            << 0x1b << sei(escaped + "\x02\x88") + kSlice << false << QByteArray();
        QTest::newRow("h264 type 255 + 6 is not a recovery point")
            << 0x1b << sei(QByteArray("\xff\x06\x02\x05\x51", 5)) + kSlice << false << QByteArray();
        QTest::newRow("h264 other messages only")
            << 0x1b << kAud + sei(QByteArray("\x01\x01\x84", 3)) + kSlice << false << QByteArray();
        QTest::newRow("h264 message size past the unit, recovery point after it")
            << 0x1b << sei(QByteArray("\x05\x40\x11\x11", 4) + kRecovery) + kSlice << false << QByteArray();
        QTest::newRow("h264 0xFF run to the end of the unit")
            << 0x1b << sei(QByteArray(500, '\xff')) + kSlice << false << QByteArray();
        QTest::newRow("h264 recovery count longer than its payload")
            << 0x1b << sei(QByteArray("\x06\x02\x00\x00", 4)) + kSlice << false << QByteArray();
        QTest::newRow("h264 recovery point missing its flags")
            << 0x1b << sei(QByteArray("\x06\x01\x20", 3)) + kSlice << false << QByteArray();
        QTest::newRow("h264 recovery point after the first slice")
            << 0x1b << kAud + kSlice + sei(kRecovery) << false << QByteArray();
        QTest::newRow("h264 SEI without end, then the next unit's start")
            << 0x1b << kAud + QByteArray("\x00\x00\x01\x06\x06", 5) << false << QByteArray();
        QTest::newRow("hevc prefix SEI recovery point")
            << 0x24 << kHevcAud + sei(QByteArray("\x06\x01\xa0", 3), true) + kHevcSlice << true
            << kHevcAud + sei(QByteArray("\x06\x01\xa0", 3), true) + kHevcSlice;
        QTest::newRow("hevc suffix SEI is not")
            << 0x24 << kHevcAud + QByteArray("\x00\x00\x01\x50\x01\x06\x01\xa0\x80", 9) + kHevcSlice << false
            << QByteArray();
        QTest::newRow("hevc SEI of another layer is not")
            << 0x24 << QByteArray("\x00\x00\x01\x4e\x09\x06\x01\xa0\x80", 9) + kHevcSlice << false << QByteArray();
        QTest::newRow("mpeg-2 bytes shaped like an SEI")
            << 0x02 << sei(kRecovery) + QByteArray("\x00\x00\x01\x00", 4) << false << QByteArray();
    }
    void joinsAtRecoveryPoint()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, es);
        QFETCH(bool, join);
        QFETCH(QByteArray, shown);
        const QByteArray head = videoMore() + audio() + pat() + pmt(type);
        const QByteArray unit = videoUnit(90000, es);
        const QByteArray tail = audio() + videoMore() + videoUnit(93600, type == 0x24 ? kHevcSlice : kSlice);
        const QByteArray stream = head + unit + tail;
        for (int piece : {int(stream.size()), 100, 7}) {
            TsJoin j;
            const QByteArray out = pushAll(j, stream, piece);
            if (!join) {
                QCOMPARE(j.state(), TsJoin::State::Searching);
                QVERIFY(out.isEmpty());
                continue;
            }
            QCOMPARE(j.state(), TsJoin::State::Joined);
            QVERIFY(j.joinedAtRecoveryPoint());
            QCOMPARE(j.skipped(), head.size());
            QCOMPARE(out, pat() + pmt(type) + videoUnit(90000, shown) + tail);
            QCOMPARE(j.recoveryCountCleared(), shown != es);
        }
    }

    // The clock is moved up to the recovery point's presentation time, as
    // for a key frame, also when the SEI comes in the unit's second packet.
    void movesClockToRecoveryPoint()
    {
        const qint64 dts = 900000, firstPcr = dts - 63000;
        const QByteArray longSei = sei(QByteArray("\x05\xff\x2d", 3) + QByteArray(300, '\x11') + kRecovery);
        QByteArray stream = pat() + pmt(0x1b, false) + videoStart(dts - 3600, 1, firstPcr - 3600);
        const qsizetype unitAt = stream.size();
        stream += packet(kVideoPid, true, pes(dts, kAud + longSei + kSlice).left(184), firstPcr);
        stream += packet(kVideoPid, false, pes(dts, kAud + longSei + kSlice).mid(176));  // after 176 with the PCR
        for (int k = 1; k <= 3; ++k) stream += audio() + videoStart(dts + k * 3600, 1, firstPcr + k * 3600);
        TsJoin join;
        const QByteArray out = pushAll(join, stream, 61);
        QCOMPARE(join.state(), TsJoin::State::Joined);
        QCOMPARE(join.skipped(), unitAt);
        QCOMPARE(join.pcrShift(), 63000 + kReorder - TsJoin::kMarginTicks);
        QCOMPARE(pcrAt(out, 2 * 188), firstPcr + join.pcrShift());
    }

    // Clips from a real encoder, joined mid-way with no random-access flags
    // (as encoders that set none send them): an intra-refresh stream, which
    // has an IDR picture only at its very start, is joined at its next
    // recovery point instead of being given up on; an ordinary one still at
    // its next key frame.
    void joinsEncodedStreams_data()
    {
        QTest::addColumn<QString>("x264");
        QTest::addColumn<bool>("globalHeader");
        QTest::addColumn<bool>("intraRefresh");
        // Parameter sets only in the clip's first unit: a recovery point has
        // nothing but its SEI to tell it from any other picture.
        QTest::newRow("intra refresh, parameter sets once") << "intra-refresh=1:keyint=25" << true << true;
        QTest::newRow("intra refresh, parameter sets at each refresh") << "intra-refresh=1:keyint=25" << false << true;
        QTest::newRow("key frame every second") << "keyint=25:min-keyint=25:scenecut=0" << false << false;
    }
    void joinsEncodedStreams()
    {
        QFETCH(QString, x264);
        QFETCH(bool, globalHeader);
        QFETCH(bool, intraRefresh);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QByteArray stream = encode(dir.path(), QStringLiteral("clip.ts"), x264, globalHeader);
        QVERIFY2(!stream.isEmpty(), "ffmpeg with libx264 is needed");
        const ClipLayout clip = layout(&stream, true);
        // ffmpeg flags each key frame, and each refresh's first picture, as random access.
        QVERIFY(clip.flagged.size() >= 5);
        QCOMPARE(clip.idr.first(), clip.starts.first());
        if (intraRefresh)
            QCOMPARE(clip.idr.size(), 1);  // truly no IDR picture after the first
        else
            QCOMPARE(clip.idr, clip.flagged);

        // Joined at several places between the second and the last flagged units.
        for (int cut = 1; cut + 1 < clip.flagged.size(); ++cut) {
            const qsizetype from = (clip.flagged[cut - 1] + clip.flagged[cut]) / 2 / 188 * 188 + 188 * 3;
            const QByteArray part = stream.mid(from);
            const qsizetype expected = *std::lower_bound(clip.flagged.begin(), clip.flagged.end(), from) - from;
            TsJoin join;
            const QByteArray out = pushAll(join, part, 1316);
            QCOMPARE(join.state(), TsJoin::State::Joined);
            QCOMPARE(join.skipped(), expected);
            QCOMPARE(join.joinedAtRecoveryPoint(), intraRefresh && globalHeader);
            QVERIFY(join.pcrShift() > 0);
            QCOMPARE(join.recoveryCountCleared(), intraRefresh);
            // The tables, then the stream from there with only its PCRs moved,
            // the first picture's decoding time moved on to the clock where
            // it was behind it (x264 sends B-frames), and, at a recovery
            // point, its count set to 0.
            const QByteArray joined = withoutPcr(out.mid(2 * 188));
            QByteArray original = withoutPcr(part.mid(expected));
            const int payload = (uchar(joined[3]) & 0x20) ? 5 + uchar(joined[4]) : 4;
            QCOMPARE(uchar(original[payload + 7]) >> 6, 3);  // a PTS and a DTS
            const qint64 dts = timeStampAt(original, payload + 14), pts = timeStampAt(original, payload + 9);
            const qint64 moved = timeStampAt(joined, payload + 14);
            qint64 clock = -1;
            for (qsizetype o = 2 * 188; clock < 0 && o + 188 <= out.size(); o += 188) clock = pcrAt(out, o);
            QVERIFY2(moved > dts && moved == clock + 1 && moved <= pts,
                     qPrintable(QStringLiteral("%1 %2 %3 %4").arg(dts).arg(moved).arg(clock).arg(pts)));
            original.replace(payload + 14, 5, joined.mid(payload + 14, 5));
            if (intraRefresh) {
                // x264 sends its recovery point as the first message of an SEI unit.
                const qsizetype sei = original.indexOf(QByteArray("\x00\x00\x01\x06\x06", 5));
                QVERIFY(sei > 0 && sei + 8 < 188);
                const int size = original[sei + 5];
                QVERIFY2(uchar(joined[sei + 6]) & 0x80, "recovery_frame_cnt is 0");
                QVERIFY(!(uchar(original[sei + 6]) & 0x80));
                original.replace(sei + 6, size, joined.mid(sei + 6, size));
            }
            QCOMPARE(joined, original);
        }
    }

    // What a decoder makes of a stream joined at a recovery point: FFmpeg's,
    // like libVLC's packetizer, shows nothing until the recovery count has
    // passed, which x264 counts in pictures where they count reference
    // pictures. Joined, the stream decodes from its first picture on.
    void recoveryPointDecodesFromJoin()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QByteArray stream = encode(dir.path(), QStringLiteral("clip.ts"), "intra-refresh=1:keyint=50", false);
        QVERIFY2(!stream.isEmpty(), "ffmpeg with libx264 is needed");
        const ClipLayout clip = layout(&stream, false);
        QVERIFY(clip.flagged.size() >= 3);
        const QByteArray part = stream.mid(clip.flagged[1] - 188 * 2);
        TsJoin join;
        const QByteArray out = pushAll(join, part, 1316);
        QVERIFY(join.recoveryCountCleared());
        const auto decoded = [&](const QByteArray& bytes) {
            const QString path = dir.filePath(QStringLiteral("joined.ts"));
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return -1;
            f.close();
            QProcess probe;
            probe.start(QStringLiteral("ffprobe"), {"-v", "error", "-count_frames", "-select_streams", "v",
                                                    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
            if (!probe.waitForFinished(60000) || probe.exitCode() != 0) return -1;
            // The stream's count, also listed under its programme first.
            return probe.readAllStandardOutput().trimmed().split('\n').last().toInt();
        };
        const int pictures = int(
            std::count_if(clip.starts.begin(), clip.starts.end(), [&](qsizetype at) { return at >= clip.flagged[1]; }));
        const int asSent = decoded(stream.left(clip.starts.first()) + stream.mid(clip.flagged[1]));
        const int asJoined = decoded(out);
        // x264 counts 11 for this clip (10 macroblocks wide, 3 B-frames).
        QVERIFY2(asSent > 0 && asSent < pictures - 10,
                 qPrintable(QStringLiteral("%1 of %2").arg(asSent).arg(pictures)));
        // All but the few B-frames that reference pictures before the join.
        QVERIFY2(asJoined >= pictures - 3 && asJoined > asSent + 10,
                 qPrintable(QStringLiteral("%1 of %2").arg(asJoined).arg(pictures)));
    }

    // The clock reference is moved up to the key frame's presentation time,
    // by the same amount for the rest of the stream, whatever the pieces.
    // The key frame, decoded a picture before it is shown, has its decoding
    // time moved on to the clock: libVLC would take it for a broken stream
    // and move its clock back by that and 80 ms more.
    void movesClockToKeyFrame_data()
    {
        QTest::addColumn<qint64>("keyDts");
        QTest::addColumn<qint64>("firstPcr");
        QTest::addColumn<qint64>("shift");
        const qint64 m = TsJoin::kMarginTicks;
        QTest::newRow("0.7 s lead") << qint64(900000) << qint64(900000 - 63000) << 63000 + kReorder - m;
        QTest::newRow("across the 33-bit wrap") << qint64(20000) << kWrap - 43000 << 63000 + kReorder - m;
        QTest::newRow("clock at the key frame's decoding time") << qint64(900000) << qint64(900000) << kReorder - m;
        QTest::newRow("no lead") << qint64(900000) << qint64(900000 + kReorder) << qint64(0);
        QTest::newRow("clock after the pictures") << qint64(900000) << qint64(950000) << qint64(0);
        QTest::newRow("implausible lead of a minute") << qint64(90000 * 70) << qint64(90000) << qint64(0);
    }
    void movesClockToKeyFrame()
    {
        QFETCH(qint64, keyDts);
        QFETCH(qint64, firstPcr);
        QFETCH(qint64, shift);
        QByteArray stream = pat() + pmt(0x1b, false) + videoStart(keyDts, 5, firstPcr);
        for (int k = 1; k <= 5; ++k)
            stream += videoMore() + audio() + videoStart(keyDts + k * 3600, 1, (firstPcr + k * 3600) % kWrap);
        for (int piece : {int(stream.size()), 188, 61}) {
            TsJoin join;
            const QByteArray out = pushAll(join, stream, piece);
            QCOMPARE(join.pcrShift(), shift);
            QCOMPARE(out.size(), stream.size());
            int seen = 0;
            // The key frame's decoding time, in its PES header after the PCR.
            const qsizetype key = 2 * 188, keyDtsAt = key + 12 + 14;
            const qint64 decoded = shift > 0 ? (keyDts + kReorder - TsJoin::kMarginTicks + 1) % kWrap : keyDts;
            QCOMPARE(timeStampAt(out, keyDtsAt), std::max(keyDts, decoded));
            QCOMPARE(timeStampAt(out, keyDtsAt - 5), (keyDts + kReorder) % kWrap);  // shown as before
            QByteArray expected = stream;
            expected.replace(keyDtsAt, 5, out.mid(keyDtsAt, 5));
            for (qsizetype o = 0; o < out.size(); o += 188) {
                const qint64 before = pcrAt(stream, o);
                QCOMPARE(pcrAt(out, o) < 0, before < 0);
                if (before < 0) {
                    QCOMPARE(out.mid(o, 188), stream.mid(o, 188));
                    continue;
                }
                QCOMPARE(pcrAt(out, o), (before + shift) % kWrap);
                // Everything but the PCR base is kept, its extension too.
                QCOMPARE(out.mid(o, 6), stream.mid(o, 6));
                QCOMPARE(out.at(o + 10) & 0x7f, stream.at(o + 10) & 0x7f);
                QCOMPARE(out.mid(o + 11, 188 - 11), expected.mid(o + 11, 188 - 11));
                ++seen;
            }
            QCOMPARE(seen, 6);
        }
    }

    // The clock starts no later than the pictures decoded after the key
    // frame allow: none of those shown after it comes later on the moved
    // clock than kPictureSlackTicks, less the margin. A recovery point of an
    // intra-refresh stream with B-frames is a P-picture shown five pictures
    // after it is decoded, its B-frames as soon as they are; timed from its
    // presentation time, every such B-frame would come 0.19 s late, more
    // than libVLC's buffering covers. An IDR picture shown two pictures
    // after it is decoded still starts the clock at its presentation time.
    void startsClockInTimeForEveryPicture_data()
    {
        QTest::addColumn<QList<int>>("reorders");  // pictures from decoding to showing, in decoding order (-1: no DTS)
        QTest::addColumn<int>("key");              // which one is the key frame
        QTest::addColumn<qint64>("start");         // where the moved clock starts, from the key frame's DTS
        const QList<int> pyramid{5, 2, 0, 1, 5, 2, 0, 1, 5, 2, 0, 1, 5, 2, 0, 1};
        QTest::newRow("recovery point, P-picture shown five after") << pyramid << 8 << TsJoin::kPictureSlackTicks;
        QList<int> idr = pyramid;
        idr[8] = 2;
        QTest::newRow("IDR picture shown two after") << idr << 8 << qint64(2 * 3600);
        QTest::newRow("every picture shown five after") << QList<int>(16, 5) << 8 << qint64(5 * 3600);
        QTest::newRow("presentation times only") << QList<int>(16, -1) << 8 << qint64(0);
    }
    void startsClockInTimeForEveryPicture()
    {
        QFETCH(QList<int>, reorders);
        QFETCH(int, key);
        QFETCH(qint64, start);
        const qint64 firstDts = 900000, lead = 63000;
        QByteArray stream = pat() + pmt(0x1b, false);
        QList<qint64> shown;  // each picture's presentation time
        for (int i = 0; i < reorders.size(); ++i) {
            const qint64 dts = firstDts + i * 3600;
            shown << dts + std::max(reorders[i], 0) * 3600;
            QByteArray header = reorders[i] < 0 ? QByteArray("\x00\x00\x01\xe0\x00\x00\x80\x80\x05", 9) +
                                                      timeStamp(2, dts)
                                                : QByteArray("\x00\x00\x01\xe0\x00\x00\x80\xc0\x0a", 9) +
                                                      timeStamp(3, shown.last()) + timeStamp(1, dts);
            stream += packet(kVideoPid, true, header + h264(i == key ? 5 : 1), dts - lead);
            for (int k = 0; k < 3; ++k) stream += videoMore();
        }
        for (int piece : {int(stream.size()), 188, 61}) {
            TsJoin join;
            const QByteArray out = pushAll(join, stream, piece);
            QCOMPARE(join.state(), TsJoin::State::Joined);
            QCOMPARE(join.pcrShift(), lead + start - TsJoin::kMarginTicks);
            // Each picture from the key frame on, against the moved clock
            // where it comes.
            qint64 clock = -1, latest = -1;
            int picture = key;
            for (qsizetype o = 0; o + 188 <= out.size(); o += 188) {
                if (pcrAt(out, o) >= 0) clock = pcrAt(out, o);
                if (!(out.at(o + 1) & 0x40) || ((uchar(out.at(o + 1)) & 0x1f) << 8 | uchar(out.at(o + 2))) != kVideoPid)
                    continue;
                // Those shown before the key frame refer to pictures before it.
                if (shown[picture] >= shown[key]) latest = std::max(latest, clock - shown[picture]);
                ++picture;
            }
            QCOMPARE(picture, int(reorders.size()));
            QVERIFY2(latest <= TsJoin::kPictureSlackTicks - TsJoin::kMarginTicks, qPrintable(QString::number(latest)));
        }
    }

    // The key frame goes on only once it is whole, where the next picture
    // starts, timed from its end: a broadcaster's constant-rate multiplex
    // takes a few tenths of a second to send one, and timed from its start
    // every picture after it would be late. Every PCR in it says where it
    // ends, so libVLC, which reads ahead by PCR, takes it at once. The
    // tables go at once.
    //
    // A key frame sent over 60 ms or more comes from a multiplex paced by the
    // coder's buffer model, where the pictures after later key frames come
    // later still: they are given kPacedStartTicks more from the start, and
    // up to kPacedHeadroomTicks in all as the clock moves on, a twentieth
    // of the time at a time.
    void holdsKeyFrameUntilWhole_data()
    {
        QTest::addColumn<qint64>("sent");  // ticks from the key frame's first PCR to its last
        QTest::addColumn<bool>("paced");
        QTest::newRow("sent at once (a PCR every 40 ms)") << qint64(3600) << false;
        QTest::newRow("paced over 0.1 s") << qint64(9000) << true;
    }
    void holdsKeyFrameUntilWhole()
    {
        QFETCH(qint64, sent);
        QFETCH(bool, paced);
        const qint64 headroom = paced ? TsJoin::kPacedStartTicks : 0;
        const qint64 keyDts = 900000, firstPcr = keyDts - 63000;
        const QByteArray tables = pat() + pmt(0x1b, false);
        QByteArray keyFrame = videoStart(keyDts, 5, firstPcr);
        for (int k = 1; k <= 4; ++k) keyFrame += videoMore() + audio() + videoMore();
        keyFrame += packet(kVideoPid, false, "slice data", firstPcr + sent);  // a PCR inside the picture
        const QByteArray next = videoStart(keyDts + 3600, 1, firstPcr + 18000) + audio();
        for (int piece : {188, 61, int(tables.size() + keyFrame.size())}) {
            TsJoin join;
            QCOMPARE(pushAll(join, videoMore() + tables + keyFrame, piece), tables);
            QVERIFY(join.holdingKeyFrame());
            const QByteArray rest = join.push(next);
            QVERIFY(!join.holdingKeyFrame());
            QCOMPARE(rest.size(), keyFrame.size() + next.size());
            // Timed from the key frame's last PCR.
            QCOMPARE(join.pcrShift(), 63000 + kReorder - sent - TsJoin::kMarginTicks - headroom);
            QCOMPARE(pcrAt(rest, 0), keyDts + kReorder - TsJoin::kMarginTicks - headroom);
            QCOMPARE(pcrAt(rest, keyFrame.size() - 188), keyDts + kReorder - TsJoin::kMarginTicks - headroom);
            const qint64 ramp = paced ? (18000 - sent) / 20 : 0;
            QCOMPARE(pcrAt(rest, keyFrame.size()), firstPcr + 18000 + join.pcrShift() - ramp);
            QCOMPARE(join.push(audio()), audio());  // and on from there as it comes
            // Eight seconds on, a PCR every 40 ms: the clock never goes back,
            // and ends moved back by the whole headroom.
            qint64 before = pcrAt(rest, keyFrame.size());
            for (int k = 1; k <= 200; ++k) {
                const qint64 pcr = firstPcr + 18000 + k * 3600;
                const qint64 now = pcrAt(join.push(videoStart(keyDts + 3600 * (k + 1), 1, pcr)), 0);
                QVERIFY2(now > before, qPrintable(QStringLiteral("at %1: %2 after %3").arg(k).arg(now).arg(before)));
                before = now;
            }
            const qint64 moved = firstPcr + 18000 + 200 * 3600 + join.pcrShift() - before;
            QCOMPARE(moved, paced ? TsJoin::kPacedHeadroomTicks - TsJoin::kPacedStartTicks : 0);
        }
    }

    // Sound sent closer to its time than the pictures bounds the shift:
    // libVLC drops sound that comes later on its clock than its start-up
    // buffering covers (kSoundSlackTicks). The least lead of the sound's
    // last units counts; a key frame whole before any sound is seen waits
    // for it, up to kSoundWaitTicks.
    void soundBoundsTheShift_data()
    {
        QTest::addColumn<QList<qint64>>("leads");  // of the sound's units, ticks
        QTest::addColumn<bool>("before");          // they come before the key frame, else after it
        QTest::addColumn<qint64>("lead");          // what the shift is timed from
        QTest::addColumn<bool>("paced");           // the key frame sent over 0.1 s
        QTest::newRow("sound leads more than the pictures")
            << QList<qint64>{81000} << true << qint64(63000 + kReorder) << false;
        // The next picture has come with the key frame's end: the sound goes
        // ahead of it, 40 ms.
        QTest::newRow("sound leads 0.3 s: the least of its last units")
            << QList<qint64>{40000, 27000, 36000} << true << qint64(27000 + TsJoin::kSoundSlackTicks + 3600) << false;
        // Five pictures held while waiting: 0.2 s.
        QTest::newRow("sound seen only after the key frame")
            << QList<qint64>{27000} << false << qint64(27000 + TsJoin::kSoundSlackTicks + 18000) << false;
        QTest::newRow("no sound within the wait") << QList<qint64>{} << false << qint64(63000 + kReorder) << false;
        // A paced multiplex's sound has the pictures' headroom, no slack.
        QTest::newRow("sound leads 0.3 s on a paced multiplex")
            << QList<qint64>{27000} << true << qint64(27000 + 3600) << true;
    }
    void soundBoundsTheShift()
    {
        QFETCH(QList<qint64>, leads);
        QFETCH(bool, before);
        QFETCH(qint64, lead);
        QFETCH(bool, paced);
        const qint64 keyDts = 900000, keyPcr = keyDts - 63000;
        // A paced key frame's first packet comes 0.1 s before its last.
        const qint64 firstPcr = paced ? keyPcr - 9000 : keyPcr;
        QByteArray head = pat() + pmt(0x1b);
        if (before)
            for (int k = 0; k < leads.size(); ++k) {
                const qint64 pcr = firstPcr - (leads.size() - k) * 3600;
                head += packet(kVideoPid, false, "slice data", pcr) + sound(pcr + leads[k]);
            }
        const QByteArray keyFrame = videoStart(keyDts, 5, firstPcr) + packet(kVideoPid, false, "slice data", keyPcr);
        for (int piece : {188, 61}) {
            TsJoin join;
            pushAll(join, head + keyFrame, piece);
            QVERIFY(join.holdingKeyFrame());
            // The pictures after it, 40 ms apart, for up to 1.2 s; the sound
            // comes 0.2 s on, when it comes after the key frame.
            int released = -1;
            for (int k = 1; k <= 30 && released < 0; ++k) {
                const qint64 pcr = keyPcr + k * 3600;
                QByteArray next = videoStart(keyDts + k * 3600, 1, pcr);
                if (!before && k == 5 && !leads.isEmpty()) next += sound(pcr + leads[0]);
                pushAll(join, next, piece);
                if (!join.holdingKeyFrame()) released = k;
            }
            const int expected = before ? 1 : leads.isEmpty() ? int(TsJoin::kSoundWaitTicks / 3600) : 5;
            QCOMPARE(released, expected);
            QCOMPARE(join.pcrShift(), lead - TsJoin::kMarginTicks - (paced ? TsJoin::kPacedStartTicks : 0));
        }
    }

    // Sound that comes later on the moved clock than libVLC still plays has
    // the clock taken back as it plays, a twentieth of its time at a time,
    // by as much and kRampExtraTicks more; never back the other way.
    void takesClockBackForLateSound()
    {
        const qint64 keyDts = 900000, keyPcr = keyDts - 63000;
        TsJoin join;
        join.push(pat() + pmt(0x1b) + packet(kVideoPid, false, "slice data", keyPcr - 3600) +
                  sound(keyPcr - 3600 + 27000) + videoStart(keyDts, 5, keyPcr));
        // Nothing on the clock beyond the key frame has come yet.
        QByteArray out =
            join.push(videoStart(keyDts + 3600, 1)) + join.push(packet(kVideoPid, false, "", keyPcr + 3600));
        QVERIFY(!join.holdingKeyFrame());
        const qint64 shift = join.pcrShift();
        QCOMPARE(shift, 27000 + TsJoin::kSoundSlackTicks - TsJoin::kMarginTicks);
        // Sound that leads 0.2 s less than before.
        const qint64 late = shift - TsJoin::kSoundSlackTicks - 9000;
        qint64 previous = pcrAt(out, out.size() - 188);
        for (int k = 2; k <= 400; ++k) {
            const qint64 pcr = keyPcr + k * 3600;
            QByteArray next = videoStart(keyDts + k * 3600, 1, pcr);
            if (k == 10) next += sound(pcr + 9000);
            out = join.push(next);
            const qint64 now = pcrAt(out, 0);
            QVERIFY2(now > previous, qPrintable(QStringLiteral("at %1: %2 after %3").arg(k).arg(now).arg(previous)));
            previous = now;
            if (k <= 10) QCOMPARE(now, pcr + shift);
        }
        QCOMPARE(keyPcr + 400 * 3600 + shift - previous, late + TsJoin::kRampExtraTicks);
    }

    // What has come at once beyond the key frame (a server's burst) lets
    // the sound go ahead of the pictures instead: the pictures are held
    // back by what the sound needs, as far as the burst reaches, and every
    // unit of sound from the first picture's time on comes in time on the
    // moved clock, then and after. The stream is the same packets, each
    // stream's in its order.
    void movesSoundAheadOfPictures_data()
    {
        QTest::addColumn<int>("burst");  // pictures at once after the key frame, 40 ms each
        QTest::addColumn<qint64>("ahead");
        const qint64 lag = 63000 - 27000;
        QTest::newRow("burst of 1.2 s, more than the sound needs") << 30 << lag + kReorder - TsJoin::kSoundSlackTicks;
        QTest::newRow("burst of 0.16 s") << 4 << qint64(4 * 3600);
    }
    void movesSoundAheadOfPictures()
    {
        QFETCH(int, burst);
        QFETCH(qint64, ahead);
        const qint64 keyDts = 900000, keyPcr = keyDts - 63000;
        // A picture every 40 ms, each with a PCR; a unit of sound every
        // fourth, 0.3 s ahead of its time.
        const auto picture = [&](int k) {
            QByteArray b = videoStart(keyDts + k * 3600, k == 0 ? 5 : 1, keyPcr + k * 3600) + videoMore();
            if (k % 4 == 2) b += sound(keyPcr + k * 3600 + 27000);
            return b;
        };
        const QByteArray tables = pat() + pmt(0x1b);
        QByteArray in = tables + packet(kVideoPid, false, "", keyPcr - 3600) + sound(keyPcr + 23400);
        const qsizetype joinAt = in.size();
        for (int k = 0; k <= burst; ++k) in += picture(k);
        TsJoin join;
        QByteArray out = join.push(in);
        QCOMPARE(join.pcrShift(), 27000 + TsJoin::kSoundSlackTicks + ahead - TsJoin::kMarginTicks);
        for (int k = burst + 1; k <= burst + 75; ++k) {
            const QByteArray next = picture(k);
            in += next;
            out += join.push(next);
        }
        out += join.giveUp();
        in.remove(0, joinAt);  // from the key frame on, after the tables
        QCOMPARE(out.left(tables.size()), tables);
        out.remove(0, tables.size());
        // Each stream's packets in their order, and every unit of sound in
        // time on the moved clock, with the slack libVLC's buffering gives;
        // the first ones, timed before that where the key frame is out (the
        // next picture's PCR), too late for libVLC to play, are left out.
        // A unit of sound's presentation time, after its packet's header and PES start.
        const auto ptsAt = [](const QByteArray& b, qsizetype o) { return timeStampAt(b, o + 13); };
        QByteArray inVideo, outVideo, inSound, outSound;
        qint64 clock = -1;
        int late = 0;
        for (qsizetype o = 0; o < out.size(); o += 188) {
            const int pid = ((uchar(out[o + 1]) & 0x1f) << 8) | uchar(out[o + 2]);
            if (pcrAt(out, o) >= 0) clock = pcrAt(out, o);
            if (pid == kVideoPid) outVideo += out.mid(o + 12, 176);  // past the PCR
            if (pid != kAudioPid) continue;
            outSound += out.mid(o, 188);
            QVERIFY(clock >= 0);
            if (ptsAt(out, o) < clock - TsJoin::kSoundSlackTicks) ++late;
        }
        int early = 0;
        for (qsizetype o = 0; o < in.size(); o += 188) {
            const int pid = ((uchar(in[o + 1]) & 0x1f) << 8) | uchar(in[o + 2]);
            if (pid == kVideoPid) inVideo += in.mid(o + 12, 176);
            if (pid != kAudioPid) continue;
            if (inSound.isEmpty() && !outSound.startsWith(in.mid(o, 188))) {
                QVERIFY(ptsAt(in, o) < keyPcr + 3600 + join.pcrShift() - TsJoin::kSoundSlackTicks);
                ++early;
                continue;
            }
            inSound += in.mid(o, 188);
        }
        // The key frame's decoding time (after the PES header's first 14
        // bytes) is on the moved clock where it was behind it.
        QCOMPARE(timeStampAt(outVideo, 14), std::max(keyDts, keyPcr + join.pcrShift() + 1));
        inVideo.replace(14, 5, outVideo.mid(14, 5));
        QCOMPARE(outVideo, inVideo);
        QVERIFY(early > 0);
        QCOMPARE(outSound, inSound);
        QCOMPARE(late, 0);
    }

    // Pushed with a wall clock, a whole key frame whose sound has not come
    // far enough for the clock to start at it waits while the bytes come at
    // least twice as fast as their time (a server's burst, read in pieces),
    // for up to kBurstWaitMs: what the rest of the burst brings lets the
    // sound go ahead instead of the clock starting before the key frame's
    // time. Bytes that come as their time comes, or a burst that stops, go
    // on at once.
    void waitsForTheRestOfABurst_data()
    {
        QTest::addColumn<qint64>("soundLead");
        QTest::addColumn<QList<QPoint>>("pushes");  // (wall ms, pictures; 0: bytes without a clock) after the key frame
        QTest::addColumn<int>("released");          // at that push
        QTest::addColumn<qint64>("shift");
        const qint64 m = TsJoin::kMarginTicks, slack = TsJoin::kSoundSlackTicks;
        QTest::newRow("a burst, in pieces")
            << qint64(27000) << QList<QPoint>{{0, 4}, {1, 8}} << 1 << 63000 + kReorder - m;
        QTest::newRow("bytes as their time comes")
            << qint64(27000) << QList<QPoint>{{40, 1}, {80, 1}} << 0 << 27000 + slack + 3600 - m;
        // Read more often than the stream carries a clock: the clock's pace
        // is judged from the read that brought the last one.
        QTest::newRow("bytes as their time comes, read every 5 ms")
            << qint64(27000) << QList<QPoint>{{5, 0}, {35, 0}, {40, 1}, {45, 0}} << 2 << 27000 + slack + 3600 - m;
        QTest::newRow("a burst that stops")
            << qint64(27000) << QList<QPoint>{{0, 4}, {20, 0}} << 1 << 27000 + slack + 4 * 3600 - m;
        QTest::newRow("a burst at twice its time, for too long")
            << qint64(18000) << QList<QPoint>{{0, 4}, {20, 1}, {40, 1}, {60, 1}, {80, 1}, {100, 1}, {120, 1}} << 5
            << 18000 + slack + 9 * 3600 - m;
    }
    void waitsForTheRestOfABurst()
    {
        QFETCH(qint64, soundLead);
        QFETCH(QList<QPoint>, pushes);
        QFETCH(int, released);
        QFETCH(qint64, shift);
        const qint64 keyDts = 900000, keyPcr = keyDts - 63000;
        TsJoin join;
        join.push(pat() + pmt(0x1b) + packet(kVideoPid, false, "", keyPcr - 3600) + sound(keyPcr - 3600 + soundLead) +
                      videoStart(keyDts, 5, keyPcr) + videoMore(),
                  0);
        QVERIFY(join.holdingKeyFrame());
        int k = 0, at = -1;
        for (int i = 0; i < pushes.size() && at < 0; ++i) {
            QByteArray next = pushes[i].y() == 0 ? videoMore() : QByteArray();
            for (int n = 0; n < pushes[i].y(); ++n, ++k)
                next += videoStart(keyDts + (k + 1) * 3600, 1, keyPcr + (k + 1) * 3600);
            join.push(next, pushes[i].x());
            if (!join.holdingKeyFrame()) at = i;
        }
        QCOMPARE(at, released);
        QCOMPARE(join.pcrShift(), shift);
    }

    void releasesKeyFrameThatNeverEnds()
    {
        const qint64 keyDts = 900000;
        const QByteArray tables = pat() + pmt(0x1b);
        // A picture that never ends is not held for ever.
        TsJoin big(64 * 1024);
        QCOMPARE(big.push(tables + videoStart(keyDts, 5)), tables);
        QByteArray endless;
        while (endless.size() < 2 * 1024 * 1024) endless += videoMore();
        const QByteArray out = pushAll(big, endless + videoMore(), 64 * 1024);
        QVERIFY(!big.holdingKeyFrame());
        QCOMPARE(out, videoStart(keyDts, 5) + endless + videoMore());
    }

    // A key-frame interval of more bytes than the join holds (a high-rate
    // stream) in pictures it reads: the oldest bytes are let go, so what is
    // held stays within the bound, and the next key frame is joined at.
    // Given up on, the tables and the latest bytes go on.
    void keepsLookingPastItsBound()
    {
        QByteArray before = videoMore() + pat() + pmt(0x1b);
        while (before.size() < 100 * 1024) before += videoStart(1000, 1) + videoMore() + audio();
        const QByteArray key = pat() + pmt(0x1b) + videoStart(90000, 5) + videoMore() + videoStart(93600, 1) + audio();

        TsJoin a(32 * 1024);
        QByteArray out = pushAll(a, before + key, 1000);
        out += a.giveUp();
        QCOMPARE(a.state(), TsJoin::State::Joined);
        QCOMPARE(out, pat() + pmt(0x1b) + key.mid(2 * 188));
        QCOMPARE(a.skipped(), before.size() + 2 * 188);

        TsJoin b(32 * 1024);
        QVERIFY(pushAll(b, before, 1000).isEmpty());
        QCOMPARE(b.state(), TsJoin::State::Searching);
        const QByteArray rest = b.giveUp();
        QVERIFY2(rest.size() <= 2 * 188 + 32 * 1024 + 1000, qPrintable(QString::number(rest.size())));
        QCOMPARE(rest.left(2 * 188), pat() + pmt(0x1b));
        QVERIFY(before.endsWith(rest.mid(2 * 188)));
        QCOMPARE(rest.size() % 188, 0);

        // A unit whose first bytes might still turn out a recovery point (an
        // SEI message that runs on), then only sound: still within the bound.
        QByteArray unfinished =
            pat() + pmt(0x1b) + packet(kVideoPid, true, pes(1000, kAud + QByteArray("\x00\x00\x01\x06\x05\xff", 6)));
        while (unfinished.size() < 100 * 1024) unfinished += audio();
        TsJoin c(32 * 1024);
        QVERIFY(pushAll(c, unfinished, 1000).isEmpty());
        QCOMPARE(c.state(), TsJoin::State::Searching);
        const QByteArray held = c.giveUp();
        QVERIFY2(held.size() <= 2 * 188 + 32 * 1024 + 1000, qPrintable(QString::number(held.size())));
    }

    // What is not a 188-byte transport stream, or has no key frame in time,
    // goes on untouched from its first byte.
    void givesUp()
    {
        // Not a transport stream at all.
        QByteArray noise(4096, '\0');
        for (int i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919) & 0xff);
        noise[0] = 0x47;
        TsJoin a;
        QCOMPARE(pushAll(a, noise, 300), noise);
        QCOMPARE(a.state(), TsJoin::State::GaveUp);

        // Too much without a key frame, in pictures the join does not read
        // (VC-1): everything held comes out, in order.
        QByteArray stream = pat() + pmt(0xea);
        while (stream.size() < 64 * 1024) stream += videoStart(1000, 1) + videoMore() + audio();
        TsJoin b(32 * 1024);
        const QByteArray out = pushAll(b, stream, 1000);
        QCOMPARE(b.state(), TsJoin::State::GaveUp);
        QCOMPARE(out, stream);

        // The owner gives up on time: the same, then pass-through.
        TsJoin c;
        QVERIFY(c.push(stream.left(5000)).isEmpty());
        QCOMPARE(c.giveUp(), stream.left(5000));
        QCOMPARE(c.push(stream.mid(5000, 10)), stream.mid(5000, 10));
        QVERIFY(c.giveUp().isEmpty());

        // Packet boundaries lost after joining: the rest passes untouched.
        TsJoin d;
        const QByteArray joined = d.push(pat() + pmt(0x1b) + videoStart(1000, 5));
        QCOMPARE(d.state(), TsJoin::State::Joined);
        QVERIFY(!joined.isEmpty());
        const QByteArray broken = QByteArray(188, 'x') + videoMore();
        QCOMPARE(d.push(broken), videoStart(1000, 5) + broken);  // the key frame held, then the rest
        QCOMPARE(d.state(), TsJoin::State::GaveUp);
    }

    void findsPacketsAfterLeadingBytes()
    {
        const QByteArray stream = QByteArray(100, '\x47') + pat() + pmt(0x1b) + videoStart(1000, 5) + audio();
        TsJoin join;
        QByteArray out = pushAll(join, stream, 50);
        out += join.giveUp();
        QCOMPARE(join.state(), TsJoin::State::Joined);
        QCOMPARE(out, pat() + pmt(0x1b) + videoStart(1000, 5) + audio());
        QVERIFY(TsJoin::looksLikeTransportStream(stream));
        QVERIFY(!TsJoin::looksLikeTransportStream(stream.left(100 + 2 * 188)));
        QByteArray m2ts;  // 192-byte packets (a time code before each) are not taken for 188-byte ones
        for (int i = 0; i < 6; ++i) m2ts += QByteArray(4, '\0') + QByteArray(1, '\x47') + QByteArray(187, '\x11');
        QVERIFY(!TsJoin::looksLikeTransportStream(m2ts));
    }

    // Damaged streams from the network: every length field read is checked
    // (run under AddressSanitizer in CI), and at most the two tables are added.
    void survivesDamagedStreams()
    {
        QByteArray keyFrames = pat() + pmt(0x1b) + videoStart(1000, 1, 500);
        for (int k = 0; k < 20; ++k)
            keyFrames += videoMore() + audio() + videoStart(1000 + k * 3600, k % 7 ? 1 : 5, 500 + k * 3600);
        // Recovery points only, their SEI spread over two packets.
        const QByteArray messages = QByteArray("\x05\xff\x2d", 3) + QByteArray(300, '\x11') + kRecovery;
        QByteArray recoveryPoints = pat() + pmt(0x1b);
        QByteArray hevcRecoveryPoints = pat() + pmt(0x24);
        for (int k = 0; k < 10; ++k) {
            const bool point = k % 4 == 0;
            recoveryPoints += audio() + videoUnit(1000 + k * 3600, kAud + (point ? sei(messages) : "") + kSlice);
            hevcRecoveryPoints +=
                audio() + videoUnit(1000 + k * 3600, kHevcAud + (point ? sei(messages, true) : "") + kHevcSlice);
        }
        quint32 seed = 12345;
        auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
        for (int round = 0; round < 9000; ++round) {
            const QByteArray& clean = round < 3000 ? keyFrames : round < 6000 ? recoveryPoints : hevcRecoveryPoints;
            QByteArray damaged = clean;
            const int flips = 1 + int(next() % 40);
            for (int f = 0; f < flips; ++f) damaged[int(next() % damaged.size())] = char(next() >> 24);
            TsJoin join(8 * 1024);
            QByteArray out;
            for (qsizetype at = 0; at < damaged.size();) {
                const int piece = 1 + int(next() % 700);
                out += join.push(damaged.mid(at, piece));
                at += piece;
            }
            out += join.giveUp();
            QVERIFY(out.size() <= damaged.size() + 2 * 188);
            // A join needs both tables first, so nothing skipped means never joined:
            // then the stream passes exactly as it came, or, where the oldest
            // bytes were let go to stay within the bound, the tables and the
            // latest bytes as they came.
            if (join.skipped() == 0 && out != damaged) {
                QVERIFY2(out.size() <= 2 * 188 + 8 * 1024 + 700, qPrintable(QString::number(out.size())));
                QVERIFY(damaged.endsWith(out.mid(2 * 188)));
            }
        }
    }

    // While the server is quiet, the feed hands the reader null packets
    // (libVLC then keeps taking its orders), only between whole packets: a
    // stream that stopped inside a packet has its start held back.
    void feedFillsQuietWithNullPackets_data()
    {
        QTest::addColumn<int>("cut");  // bytes of a packet sent before the pause
        QTest::newRow("between packets") << 0;
        QTest::newRow("inside a packet") << 100;
    }

    void feedFillsQuietWithNullPackets()
    {
        QFETCH(int, cut);
        QByteArray before = videoMore() + pat() + pmt(0x1b);
        const qsizetype key = before.size();
        before += videoStart(5000, 5) + videoMore() + videoStart(8600, 1);
        for (int i = 0; i < 40; ++i) before += videoMore() + audio();
        QByteArray after;
        for (int i = 0; i < 40; ++i) after += videoMore() + audio();
        before += after.left(cut);
        after.remove(0, cut);

        OneStreamServer server;
        QVERIFY(server.listen(before, after, 400));
        const auto feed = feedOf(server);
        QVERIFY(feed);
        const auto [got, ended] = readAsPlayer(feed->playerEnd()->fd(), 10000);
        QVERIFY(ended);
        const auto [stream, nulls] = withoutNullPackets(got);
        QCOMPARE(stream, pat() + pmt(0x1b) + before.mid(key) + after);
        QVERIFY2(nulls >= 8, qPrintable(QString::number(nulls)));
        // All of them in the pause, after the whole packets that came before it.
        const QByteArray whole = pat() + pmt(0x1b) + before.mid(key, before.size() - key - cut);
        QCOMPARE(got.left(whole.size()), whole);
        QVERIFY(isNullPacket(got, whole.size()));
    }

    // A key frame 2.5 s after the start (a long key-frame interval or
    // refresh period, joined just after one) is still waited for where the
    // join reads the pictures; where it cannot (here VC-1, whose key frames
    // only a random-access flag would mark), or where no picture has come
    // (only sound), the stream goes on as it came after 2 s.
    void feedWaitsLongerForPicturesItReads_data()
    {
        QTest::addColumn<int>("videoType");
        QTest::addColumn<bool>("pictures");  // pictures come before the key frame
        QTest::addColumn<bool>("joined");
        QTest::newRow("H.264") << 0x1b << true << true;
        QTest::newRow("H.265") << 0x24 << true << true;
        QTest::newRow("VC-1") << 0xea << true << false;
        QTest::newRow("H.264 listed, only sound") << 0x1b << false << false;
    }

    void feedWaitsLongerForPicturesItReads()
    {
        QFETCH(int, videoType);
        QFETCH(bool, pictures);
        QFETCH(bool, joined);
        QByteArray first = pat() + pmt(videoType);
        for (int i = 0; i < 20; ++i) first += (pictures ? videoStart(1000 + i * 3600, 1) + videoMore() : "") + audio();
        // An IDR picture: H.264's NAL type 5, H.265's IDR_W_RADL (19, its header byte 0x26).
        const QByteArray second = pat() + pmt(videoType) + videoStart(90000, videoType == 0x24 ? 0x26 : 5) +
                                  videoMore() + videoStart(93600, 1) + videoMore() + audio();
        OneStreamServer server;
        QVERIFY(server.listen(first, second, 2500));
        const auto feed = feedOf(server);
        QVERIFY(feed);
        const PlayerRead read = readAsPlayer(feed->playerEnd()->fd(), 10000);
        QVERIFY(read.ended);
        const QByteArray got = withoutNullPackets(read.bytes).first;
        if (joined)
            QCOMPARE(got, pat() + pmt(videoType) + second.mid(2 * 188));
        else
            QCOMPARE(got, first + second);
    }

    // The stream time passed on, from the first clock reference to the
    // newest: what the engine counts as libVLC's reserve. Unknown (-1)
    // where it cannot be placed on libVLC's clock.
    void meterPlacesTheClock_data()
    {
        QTest::addColumn<QList<qint64>>("pcrs");  // 90 kHz
        QTest::addColumn<qint64>("passedOnMs");
        QTest::newRow("steady") << QList<qint64>{90000, 93600, 97200, 180000} << qint64(1000);
        QTest::newRow("none") << QList<qint64>{} << qint64(-1);
        QTest::newRow("across the wrap") << QList<qint64>{kWrap - 45000, kWrap - 9000, 36000} << qint64(900);
        QTest::newRow("back a little, still ahead of the first") << QList<qint64>{90000, 180000, 171000} << qint64(900);
        QTest::newRow("back behind the first") << QList<qint64>{90000, 93600, 81000} << qint64(-1);
        QTest::newRow("jumped") << QList<qint64>{90000, 93600, 93600 + 90 * 20000} << qint64(-1);
    }

    void meterPlacesTheClock()
    {
        QFETCH(QList<qint64>, pcrs);
        QFETCH(qint64, passedOnMs);
        ReserveMeter meter(ReserveMeter::Format::TransportStream);
        for (const qint64 pcr : pcrs) meter.passedOn(packet(kVideoPid, false, {}, pcr));
        QCOMPARE(meter.passedOnMs(), passedOnMs);
    }

    // The stream time of other formats, as ffmpeg writes them: a clip's
    // length (and, in a program stream, the lead its clock has over its
    // pictures, 0.5 s), and five times that for the clip sent five times over
    // (its times starting again each time, for ASF its header coming again
    // too, and an index object between), taken in pieces that end anywhere.
    // MMS over HTTP is counted on the ASF stream in its chunks.
    void meterCountsEachFormatsTime_data()
    {
        QTest::addColumn<QStringList>("codecs");
        QTest::addColumn<QString>("muxer");
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("leastMs");  // for one clip
        QTest::addColumn<int>("mostMs");
        const auto ps = int(ReserveMeter::Format::ProgramStream);
        const auto asf = int(ReserveMeter::Format::Asf);
        const QStringList mpeg1 = {"-c:v", "mpeg1video", "-b:v", "400k", "-c:a", "mp2"};
        const QStringList mpeg2 = {"-c:v", "mpeg2video", "-b:v", "400k", "-c:a", "mp2"};
        const QStringList wm = {"-c:v", "wmv2", "-b:v", "400k", "-c:a", "wmav2"};
        QTest::newRow("MPEG-1 program stream") << mpeg1 << "mpeg" << ps << 4300 << 4600;
        QTest::newRow("MPEG-2 program stream") << mpeg2 << "vob" << ps << 4300 << 4600;
        QTest::newRow("ASF") << wm << "asf" << asf << 3800 << 4100;
        QTest::newRow("MMS over HTTP") << wm << "asf_stream" << asf << 3800 << 4100;
    }

    void meterCountsEachFormatsTime()
    {
        QFETCH(QStringList, codecs);
        QFETCH(QString, muxer);
        QFETCH(int, format);
        QFETCH(int, leastMs);
        QFETCH(int, mostMs);
        QTemporaryDir dir;
        QByteArray clip = vireon::test::makeClip(dir.path(), "clip", "160x96", codecs, muxer, 4);
        QVERIFY(!clip.isEmpty());
        if (vireon::mmsh::looksFramed(clip)) {
            vireon::mmsh::Deframer deframer;
            clip = deframer.push(clip);
            QVERIFY(deframer.state() != vireon::mmsh::Deframer::State::Failed);
        }
        QCOMPARE(int(ReserveMeter::formatOf(clip.left(4 * 188))), format);
        for (const int times : {1, 5}) {
            ReserveMeter meter{ReserveMeter::Format(format)};
            const QByteArray stream = clip.repeated(times);
            for (qsizetype at = 0; at < stream.size(); at += 1000) meter.passedOn(stream.mid(at, 1000));
            QVERIFY2(
                meter.clockRunMs() >= times * leastMs && meter.clockRunMs() <= times * mostMs,
                qPrintable(QStringLiteral("%1 ms counted in %2 times the clip").arg(meter.clockRunMs()).arg(times)));
        }
        // Damaged on the way (a byte in every 211 changed, the second half
        // of every 7th kilobyte lost), it is read within its bounds, and
        // counts no more.
        QByteArray damaged = clip.repeated(5);
        for (qsizetype at = 100; at < damaged.size(); at += 211) damaged[at] = char(damaged[at] ^ 0x5a);
        ReserveMeter meter{ReserveMeter::Format(format)};
        for (qsizetype at = 0, n = 0; at < damaged.size(); at += 1000, ++n)
            meter.passedOn(damaged.mid(at, n % 7 == 6 ? 500 : 1000));
        QVERIFY2(meter.clockRunMs() <= 5 * mostMs, qPrintable(QString::number(meter.clockRunMs())));
    }

    // A program stream or an ASF stream sent far faster than its time (a
    // 4 s clip looped, a minute of it at once) is read as far as the feed
    // may run ahead of the wall clock: its time is read as well.
    void feedKeepsOtherFormatsToTheirTime_data()
    {
        QTest::addColumn<QStringList>("codecs");
        QTest::addColumn<QString>("muxer");
        QTest::addColumn<int>("carriage");
        const QStringList wm = {"-c:v", "wmv2", "-b:v", "400k", "-c:a", "wmav2"};
        QTest::newRow("program stream") << QStringList{"-c:v", "mpeg2video", "-b:v", "400k", "-c:a", "mp2"} << "mpeg"
                                        << int(HttpFeed::Carriage::AsIs);
        QTest::newRow("ASF") << wm << "asf" << int(HttpFeed::Carriage::AsIs);
        // One header, then the clip's data packets again and again.
        QTest::newRow("MMS over HTTP") << wm << "asf_stream" << int(HttpFeed::Carriage::MmsFramed);
    }

    void feedKeepsOtherFormatsToTheirTime()
    {
        QFETCH(QStringList, codecs);
        QFETCH(QString, muxer);
        QFETCH(int, carriage);
        QTemporaryDir dir;
        const QByteArray clip = vireon::test::makeClip(dir.path(), "clip", "160x96", codecs, muxer, 4);
        QVERIFY(!clip.isEmpty());
        QByteArray stream = clip.repeated(15);
        if (HttpFeed::Carriage(carriage) == HttpFeed::Carriage::MmsFramed) {
            QByteArray header, packets;
            for (qsizetype at = 0; at + 4 <= clip.size();) {
                const qsizetype length = 4 + (uchar(clip[at + 2]) | uchar(clip[at + 3]) << 8);
                if (clip[at + 1] == 'H') header += clip.mid(at, length);
                if (clip[at + 1] == 'D') packets += clip.mid(at, length);
                at += length;
            }
            QVERIFY(!header.isEmpty() && !packets.isEmpty());
            stream = header + packets.repeated(15);
        }
        OneStreamServer server;
        QVERIFY(server.listen(stream, {}, 0, false));
        const auto feed = feedOf(server, HttpFeed::Carriage(carriage));
        QVERIFY(feed);
        const qint64 got = readAsPlayer(feed->playerEnd()->fd(), 2000).bytes.size();
        // 10 s and the 2 s read, give or take a second (a program stream's
        // clock leads its pictures), and one read of the feed past the limit.
        const qint64 perSecond = clip.size() / 4;
        QVERIFY2(got >= 9 * perSecond && got <= 13 * perSecond + HttpFeed::kReadPiece,
                 qPrintable(QStringLiteral("%1 s of the stream read in 2 s").arg(double(got) / perSecond)));
    }

    // HLS segments one after the other, each with its own clock, and a
    // stream whose clock breaks (as parts of it one after the other, not told
    // apart): where one does not go on from the last (marked or not), its
    // time stamps are moved to go on from there; where it does, nothing
    // changes.
    void keepsOneClockAcrossSegments_data()
    {
        QTest::addColumn<QList<Segment>>("segments");
        QTest::addColumn<int>("breaks");
        QTest::addColumn<bool>("segmented");
        const qint64 s = 90000;
        const qint64 nearWrap = kWrap - s * 3 / 2;
        const auto after = [](qint64 start) { return start + kSegmentUnits * 3600; };  // the next segment's clock
        QTest::newRow("one clock") << QList<Segment>{{false, s}, {false, after(s)}, {false, after(after(s))}} << 0
                                   << true;
        QTest::newRow("one clock, round the wrap")
            << QList<Segment>{{false, nearWrap}, {false, after(nearWrap)}} << 0 << true;
        QTest::newRow("0.3 s back, unmarked")
            << QList<Segment>{{false, 10 * s}, {false, after(10 * s) - s * 3 / 10}} << 0 << true;
        QTest::newRow("marked, starting over") << QList<Segment>{{false, 100 * s}, {true, s}} << 1 << true;
        QTest::newRow("marked, 4 s ahead") << QList<Segment>{{false, s}, {true, after(s) + 4 * s}} << 1 << true;
        QTest::newRow("marked, on a clock that goes on") << QList<Segment>{{false, s}, {true, after(s)}} << 1 << true;
        QTest::newRow("30 s ahead, unmarked") << QList<Segment>{{false, s}, {false, after(s) + 30 * s}} << 1 << true;
        QTest::newRow("5 s back, unmarked")
            << QList<Segment>{{false, 10 * s}, {false, after(10 * s) - 5 * s}} << 1 << true;
        QTest::newRow("marked, onto the wrap") << QList<Segment>{{false, s}, {true, nearWrap}} << 1 << true;
        QTest::newRow("marked, pictures closer to the clock")
            << QList<Segment>{{false, 100 * s, true, false, s / 2}, {true, s, true, false, s / 10}} << 1 << true;
        QTest::newRow("the next without PCR keeps the move")
            << QList<Segment>{{false, 100 * s}, {true, s}, {false, after(s), false}} << 1 << true;
        QTest::newRow("a marked segment that failed leaves its mark")
            << QList<Segment>{{false, s}, {true, 50 * s, true, true}, {false, after(s) + s / 2}} << 1 << true;
        // One stream, the parts not told apart.
        QTest::newRow("stream: one clock") << QList<Segment>{{false, s}, {false, after(s)}} << 0 << false;
        QTest::newRow("stream: a recording looped")  // as if 5 s long
            << QList<Segment>{{false, 10 * s}, {false, 6 * s}, {false, 2 * s}} << 2 << false;
        QTest::newRow("stream: 30 s ahead") << QList<Segment>{{false, s}, {false, after(s) + 30 * s}} << 1 << false;
        QTest::newRow("stream: sound of the new clock before its PCR")
            << QList<Segment>{{false, s, true, false, 0, true}, {false, after(s) + 30 * s, true, false, 0, true}} << 1
            << false;
        QTest::newRow("stream: a garbled time stamp, then 30 s ahead")
            << QList<Segment>{{false, s, true, false, 0, false, true}, {false, after(s) + 30 * s}} << 1 << false;
        QTest::newRow("stream: a PCR every 2 s")
            << QList<Segment>{{false, s}, {false, after(s), false}, {false, after(after(s))}} << 0 << false;
    }

    void keepsOneClockAcrossSegments()
    {
        QFETCH(QList<Segment>, segments);
        QFETCH(int, breaks);
        QFETCH(bool, segmented);
        QByteArray in;
        for (const Segment& seg : segments) in += segmentBytes(seg);
        for (int piece : {188 * 100, 100, 7}) {
            TsTimeline timeline;
            QByteArray out;
            for (const Segment& seg : segments) {
                if (segmented) timeline.beginSegment(seg.marked);
                const QByteArray bytes = segmentBytes(seg);
                for (qsizetype at = 0; at < bytes.size(); at += piece) out += timeline.push(bytes.mid(at, piece));
                if (segmented) out += timeline.endSegment();
            }
            out += timeline.release();
            QCOMPARE(timeline.breaks(), breaks);
            QCOMPARE(out.size(), in.size());
            if (breaks == 0) {
                QCOMPARE(out, in);
                continue;
            }
            // Every picture's decoding time a picture's time after the one
            // before, on the 33-bit clock, and the PCRs and the sound going on.
            qint64 lastPcr = -1, lastDts = -1, lastSound = -1;
            for (qsizetype at = 0; at < out.size(); at += 188) {
                const QByteArray p = out.mid(at, 188);
                const qint64 pcr = pcrIn(p);
                if (pcr >= 0 && lastPcr >= 0) {
                    const qint64 step = (pcr - lastPcr + kWrap) % kWrap;
                    QVERIFY2(step > 0 && step < 90000,
                             qPrintable(QStringLiteral("PCR step %1 at %2").arg(step).arg(at)));
                }
                if (pcr >= 0) lastPcr = pcr;
                if ((p[1] & 0x40) && (p[1] & 0x1f) == (kAudioPid >> 8) && uchar(p[2]) == (kAudioPid & 0xff)) {
                    const qint64 pts = timeStampAt(p, 4 + 9);
                    if (lastSound >= 0) QCOMPARE((pts - lastSound + kWrap) % kWrap, qint64(kSegmentUnits * 3600));
                    lastSound = pts;
                }
                if ((p[1] & 0x40) && (p[1] & 0x1f) == (kVideoPid >> 8) && uchar(p[2]) == (kVideoPid & 0xff)) {
                    const int payload = (p[3] & 0x20) ? 5 + uchar(p[4]) : 4;
                    const qint64 dts = timeStampAt(p, payload + 14);
                    QCOMPARE((timeStampAt(p, payload + 9) - dts + kWrap) % kWrap, kReorder);
                    if (lastDts >= 0) QCOMPARE((dts - lastDts + kWrap) % kWrap, qint64(3600));
                    lastDts = dts;
                }
            }
        }
    }

    // What is not a whole packet is dropped: bytes before a segment's first
    // sync byte, and a packet cut off at its end.
    void dropsWhatIsNotAPacket()
    {
        const QByteArray first = segmentBytes({false, 90000});
        const QByteArray second = segmentBytes({false, 90000 + kSegmentUnits * 3600});
        TsTimeline timeline;
        QByteArray out;
        timeline.beginSegment(false);
        QByteArray junk(50, 'x');
        junk[10] = 0x47;  // not followed by another a packet on
        out += timeline.push(junk + first.left(first.size() - 100));
        out += timeline.endSegment();
        timeline.beginSegment(false);
        out += timeline.push(second);
        out += timeline.endSegment();
        QCOMPARE(out, first.left(first.size() - 188) + second);
    }

    // A server that sends a stream far faster than its clock runs (here a
    // minute of it at once) is read only as far as the feed may run ahead of
    // the wall clock, then at the stream's pace; also where the clock starts
    // again at every loop of a short clip, or jumps on at every loop (a
    // jump is not time that ran).
    void feedKeepsToTheStreamsTime_data()
    {
        QTest::addColumn<int>("loopUnits");  // pictures before the clock starts again
        QTest::addColumn<qint64>("jump");    // what each loop's clock is on from the last's end (ticks)
        QTest::newRow("one clock") << 1500 << qint64(0);
        QTest::newRow("a 2 s clip looped") << 50 << qint64(-50 * 3600);
        QTest::newRow("jumping 5 s on at each loop") << 50 << qint64(5 * 90000);
    }

    void feedKeepsToTheStreamsTime()
    {
        QFETCH(int, loopUnits);
        QFETCH(qint64, jump);
        const auto pcrOf = [=](int i) { return 900000 + i * 3600 + (i / loopUnits) * jump; };
        const QByteArray stream = pictureStream(
            1500, pcrOf, [=](int i) { return pcrOf(i) + 63000; }, [=](int i) { return i % loopUnits == 0; });
        OneStreamServer server;
        QVERIFY(server.listen(stream, {}, 0, false));
        QElapsedTimer since;
        since.start();
        const auto feed = feedOf(server);
        QVERIFY(feed);
        // The stream time read, by the steps its clock made forward.
        const auto clockRunMs = [](const QByteArray& bytes) {
            qint64 run = 0, last = -1;
            for (qsizetype o = 0; o + 188 <= bytes.size(); o += 188) {
                if ((((bytes[o + 1] & 0x1f) << 8) | uchar(bytes[o + 2])) != kVideoPid) continue;
                const qint64 pcr = pcrAt(bytes, o);
                if (pcr < 0) continue;
                if (last >= 0 && pcr > last && pcr - last < 90 * 1000) run += pcr - last;
                last = pcr;
            }
            return run / 90;
        };
        // What one read of the feed may take in past the limit.
        const qint64 pieceMs = HttpFeed::kReadPiece * 40 / kPictureStreamUnit;
        QByteArray got = readAsPlayer(feed->playerEnd()->fd(), 2000).bytes;
        const qint64 firstMs = clockRunMs(got), firstAt = since.elapsed();
        QVERIFY2(firstMs >= HttpFeed::kMaxAheadMs && firstMs <= HttpFeed::kMaxAheadMs + firstAt * 101 / 100 + pieceMs,
                 qPrintable(QStringLiteral("%1 ms of the stream after %2 ms").arg(firstMs).arg(firstAt)));
        got += readAsPlayer(feed->playerEnd()->fd(), 3000).bytes;
        const qint64 moreMs = clockRunMs(got) - firstMs, moreAt = since.elapsed() - firstAt;
        QVERIFY2(moreMs >= moreAt - pieceMs && moreMs <= moreAt * 101 / 100 + pieceMs,
                 qPrintable(QStringLiteral("%1 ms more of the stream in %2 ms").arg(moreMs).arg(moreAt)));
    }

    // Nor while the join looks for a key frame, holding the stream back or
    // letting its oldest bytes go: the stream is taken at its own pace
    // there too.
    void feedLooksForAKeyFrameAtTheStreamsPace()
    {
        const QByteArray stream = pictureStream(
            2000, [](int i) { return 900000 + i * 3600; }, [](int i) { return 963000 + i * 3600; },
            [](int) { return false; });
        const qint64 unit = kPictureStreamUnit;
        OneStreamServer server;
        QVERIFY(server.listen(stream, {}, 0, false));
        const auto feed = feedOf(server);
        QVERIFY(feed);
        QTest::qWait(2000);
        QCOMPARE(readAsPlayer(feed->playerEnd()->fd(), 10).bytes.size(), 0);  // still looking
        const qint64 most = (HttpFeed::kMaxAheadMs + 2100) / 40 * unit + HttpFeed::kReadPiece + 2 * 188;
        QVERIFY2(feed->received() >= HttpFeed::kMaxAheadMs / 40 * unit && feed->received() <= most,
                 qPrintable(QStringLiteral("%1 bytes of %2 taken").arg(feed->received()).arg(stream.size())));
    }

    // A stream sent at once whose clock stands still, or crawls (a tick a
    // reference) while its pictures and sound are timed as they should be,
    // is not taken in whole either.
    void feedHoldsBackAStreamAheadOfItsClock_data()
    {
        QTest::addColumn<qint64>("pcrStep");  // from one picture to the next (ticks)
        QTest::addColumn<int>("least");       // pictures read in 2 s
        QTest::addColumn<int>("most");
        QTest::addColumn<int>("decoys");  // other streams, each with one unit, that come first
        const int piece = int(HttpFeed::kReadPiece / kPictureStreamUnit);  // one read of the feed past the limit
        const int limit = int(HttpFeed::kMaxAheadMs) + 2100;               // 10 s worth, and the 2 s read
        // After 50 references that did not move, each counts as 0.1 s.
        QTest::newRow("standing still") << qint64(0) << 50 << 50 + limit / 100 + piece << 0;
        // The pictures count as the time they take to show, 40 ms each.
        QTest::newRow("crawling") << qint64(1) << int(HttpFeed::kMaxAheadMs) / 40 << limit / 40 + piece << 0;
        // However many streams there are, and whichever come first.
        QTest::newRow("crawling, behind 40 other streams")
            << qint64(1) << int(HttpFeed::kMaxAheadMs) / 40 << limit / 40 + piece << 40;
    }

    void feedHoldsBackAStreamAheadOfItsClock()
    {
        QFETCH(qint64, pcrStep);
        QFETCH(int, least);
        QFETCH(int, most);
        QFETCH(int, decoys);
        QByteArray stream = pictureStream(
            2000, [=](int i) { return 900000 + i * pcrStep; }, [](int i) { return 963000 + i * 3600; },
            [](int i) { return i % 25 == 0; });
        for (int k = 0; k < decoys; ++k) stream.insert(2 * 188, packet(0x200 + k, true, pes(900000, "")));
        OneStreamServer server;
        QVERIFY(server.listen(stream, {}, 0, false));
        const auto feed = feedOf(server);
        QVERIFY(feed);
        const QByteArray got = readAsPlayer(feed->playerEnd()->fd(), 2000).bytes;
        int pictures = 0;
        for (qsizetype o = 0; o + 188 <= got.size(); o += 188)
            pictures += (((got[o + 1] & 0x1f) << 8) | uchar(got[o + 2])) == kVideoPid && (got[o + 1] & 0x40);
        QVERIFY2(pictures >= least && pictures <= most,
                 qPrintable(QStringLiteral("%1 pictures of 2000 read").arg(pictures)));
    }

    // What libVLC reads from the feed's socket: the stream from its key
    // frame on, then the end when the connection ends, or when the feed goes.
    // A key frame held for the rest of a burst goes on when nothing more
    // comes, without waiting for the next bytes (here 1.5 s later).
    void feedReleasesKeyFrameWhenBurstStops()
    {
        const qint64 keyDts = 900000, keyPcr = keyDts - 63000;
        QByteArray first = pat() + pmt(0x1b) + packet(kVideoPid, false, "", keyPcr - 3600) +
                           sound(keyPcr - 3600 + 27000) + videoStart(keyDts, 5, keyPcr) + videoMore();
        for (int k = 1; k <= 4; ++k) first += videoStart(keyDts + k * 3600, 1, keyPcr + k * 3600);
        const QByteArray second = videoStart(keyDts + 5 * 3600, 1, keyPcr + 5 * 3600);
        OneStreamServer server;
        QVERIFY(server.listen(first, second, 1500, false));
        QElapsedTimer since;
        since.start();
        const auto feed = feedOf(server);
        QVERIFY(feed);
        qint64 keyAt = -1;
        readAsPlayer(feed->playerEnd()->fd(), 3000, [&](const QByteArray& bytes) {
            if (keyAt < 0 && bytes.size() >= 3 * 188)
                keyAt = since.elapsed();  // the tables and the key frame's first packet
        });
        QVERIFY2(keyAt >= 0 && keyAt < 1000, qPrintable(QString::number(keyAt)));
    }

    void feedSocketCarriesJoinedStream()
    {
        QByteArray stream = videoMore() + audio() + pat() + pmt(0x1b) + videoStart(1000, 1);
        const qsizetype key = stream.size();
        stream += videoStart(5000, 5);
        while (stream.size() < 3 * 1024 * 1024) stream += videoMore() + audio();  // more than a socket holds

        for (const bool closeEarly : {false, true}) {
            OneStreamServer server;
            QVERIFY(server.listen(stream, {}, 0, !closeEarly));
            auto* reply = new vireon::HttpFetch;
            reply->start(server.url());
            QTRY_VERIFY(reply->bytesAvailable() >= 4 * 188);
            const QByteArray head = reply->read(4 * 188);
            auto feed = std::make_unique<HttpFeed>(reply, head);
            QVERIFY(feed->playerEnd());
            const PlayerRead read = readAsPlayer(feed->playerEnd()->fd(), 20000, [&](const QByteArray& bytes) {
                if (closeEarly && feed && bytes.size() > 100000) feed.reset();  // a channel change
            });
            const bool ended = read.ended;
            // Without the null packets, should the server have been slow for a moment.
            const QByteArray got = withoutNullPackets(read.bytes).first;
            QVERIFY2(ended,
                     qPrintable(QStringLiteral("the reader saw no end after %1 of %2 bytes; %3 pending, reply %4")
                                    .arg(got.size())
                                    .arg(pat().size() + pmt(0x1b).size() + stream.size() - key)
                                    .arg(feed ? feed->pending() : -1)
                                    .arg(reply && feed ? reply->isFinished() : -1)));
            const QByteArray expected = pat() + pmt(0x1b) + stream.mid(key);
            if (closeEarly) {
                QVERIFY(got.size() < expected.size());
                QCOMPARE(got, expected.left(got.size()));
            } else {
                QCOMPARE(got.size(), expected.size());
                QCOMPARE(got, expected);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestTsJoin)
#include "test_tsjoin.moc"
