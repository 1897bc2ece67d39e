#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <fcntl.h>
#include <unistd.h>

#include "player/source/httpfeed.h"
#include "player/source/httpfetch.h"
#include "player/source/tsjoin.h"

using vireon::HttpFeed;
using vireon::TsJoin;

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

// A PES header with PTS and DTS, then `es`.
QByteArray pes(qint64 dts, const QByteArray& es)
{
    QByteArray h("\x00\x00\x01\xe0\x00\x00\x80\xc0\x0a", 9);
    return h + timeStamp(3, dts + 3600) + timeStamp(1, dts) + es;
}

QByteArray h264(int nal) { return QByteArray("\x00\x00\x00\x01\x09\xf0\x00\x00\x01", 9) + char(nal) + "body"; }

QByteArray videoStart(qint64 dts, int nal, qint64 pcr = -1, bool randomAccess = false)
{
    return packet(kVideoPid, true, pes(dts, h264(nal)), pcr, randomAccess);
}

QByteArray videoMore() { return packet(kVideoPid, false, "slice data"); }
QByteArray audio() { return packet(kAudioPid, true, QByteArray("\x00\x00\x01\xc0\x00\x00\x80\x00\x00", 9)); }

qint64 pcrAt(const QByteArray& stream, qsizetype offset)
{
    const auto* p = reinterpret_cast<const uchar*>(stream.constData() + offset);
    if (!(p[3] & 0x20) || !(p[5] & 0x10)) return -1;
    return (qint64(p[6]) << 25) | (qint64(p[7]) << 17) | (qint64(p[8]) << 9) | (qint64(p[9]) << 1) | (p[10] >> 7);
}

// Pushes `stream` in pieces of `piece` bytes; returns everything passed on.
QByteArray pushAll(TsJoin& join, const QByteArray& stream, int piece)
{
    QByteArray out;
    for (qsizetype at = 0; at < stream.size(); at += piece) out += join.push(stream.mid(at, piece));
    return out;
}

}  // namespace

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
            const QByteArray out = pushAll(j, stream, piece);
            if (keyPacket < 0) {
                QCOMPARE(j.state(), TsJoin::State::Searching);
                QVERIFY(out.isEmpty());
                continue;
            }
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

    // The clock reference is moved up to the key frame's decoding time, by
    // the same amount for the rest of the stream, whatever the pieces.
    void movesClockToKeyFrame_data()
    {
        QTest::addColumn<qint64>("keyDts");
        QTest::addColumn<qint64>("firstPcr");
        QTest::addColumn<qint64>("shift");
        const qint64 m = TsJoin::kMarginTicks;
        QTest::newRow("0.7 s lead") << qint64(900000) << qint64(900000 - 63000) << 63000 - m;
        QTest::newRow("across the 33-bit wrap") << qint64(20000) << kWrap - 43000 << 63000 - m;
        QTest::newRow("no lead") << qint64(900000) << qint64(900000) << qint64(0);
        QTest::newRow("clock after the pictures") << qint64(900000) << qint64(950000) << qint64(0);
        QTest::newRow("implausible lead of a minute") << qint64(90000 * 70) << qint64(90000) << qint64(0);
    }
    void movesClockToKeyFrame()
    {
        QFETCH(qint64, keyDts);
        QFETCH(qint64, firstPcr);
        QFETCH(qint64, shift);
        QByteArray stream = pat() + pmt(0x1b) + videoStart(keyDts, 5, firstPcr);
        for (int k = 1; k <= 5; ++k)
            stream += videoMore() + audio() + videoStart(keyDts + k * 3600, 1, (firstPcr + k * 3600) % kWrap);
        for (int piece : {int(stream.size()), 188, 61}) {
            TsJoin join;
            const QByteArray out = pushAll(join, stream, piece);
            QCOMPARE(join.pcrShift(), shift);
            QCOMPARE(out.size(), stream.size());
            int seen = 0;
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
                QCOMPARE(out.mid(o + 11, 188 - 11), stream.mid(o + 11, 188 - 11));
                ++seen;
            }
            QCOMPARE(seen, 6);
        }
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

        // Too much without a key frame: everything held comes out, in order.
        QByteArray stream = pat() + pmt(0x1b);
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
        QCOMPARE(d.push(broken), broken);
        QCOMPARE(d.state(), TsJoin::State::GaveUp);
    }

    void findsPacketsAfterLeadingBytes()
    {
        const QByteArray stream = QByteArray(100, '\x47') + pat() + pmt(0x1b) + videoStart(1000, 5) + audio();
        TsJoin join;
        const QByteArray out = pushAll(join, stream, 50);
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
        QByteArray clean = pat() + pmt(0x1b) + videoStart(1000, 1, 500);
        for (int k = 0; k < 20; ++k)
            clean += videoMore() + audio() + videoStart(1000 + k * 3600, k % 7 ? 1 : 5, 500 + k * 3600);
        quint32 seed = 12345;
        auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
        for (int round = 0; round < 3000; ++round) {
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
            // then the stream passes exactly as it came.
            if (join.skipped() == 0) QCOMPARE(out, damaged);
        }
    }

    // What libVLC reads from the feed's socket: the stream from its key
    // frame on, then the end when the connection ends, or when the feed goes.
    void feedSocketCarriesJoinedStream()
    {
        QByteArray stream = videoMore() + audio() + pat() + pmt(0x1b) + videoStart(1000, 1);
        const qsizetype key = stream.size();
        stream += videoStart(5000, 5);
        while (stream.size() < 3 * 1024 * 1024) stream += videoMore() + audio();  // more than a socket holds

        for (const bool closeEarly : {false, true}) {
            QTcpServer server;
            QVERIFY(server.listen(QHostAddress::LocalHost));
            QPointer<QTcpSocket> client;
            connect(&server, &QTcpServer::newConnection, this, [&] {
                client = server.nextPendingConnection();
                connect(client, &QTcpSocket::readyRead, client, [&] {
                    if (!client->readAll().contains("\r\n\r\n")) return;
                    client->write("HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n");
                    client->write(stream);
                    if (!closeEarly) client->disconnectFromHost();  // after the last byte
                });
            });
            auto* reply = new vireon::HttpFetch;
            reply->start(QUrl(QStringLiteral("http://127.0.0.1:%1/ch.ts").arg(server.serverPort())));
            QTRY_VERIFY(reply->bytesAvailable() >= 4 * 188);
            const QByteArray head = reply->read(4 * 188);
            auto feed = std::make_unique<HttpFeed>(reply, head);
            QVERIFY(feed->playerEnd());
            const int fd = ::dup(feed->playerEnd()->fd());  // as libVLC does
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

            QByteArray got;
            bool ended = false;
            QElapsedTimer timer;
            timer.start();
            while (!ended && timer.elapsed() < 20000) {
                char chunk[65536];
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n > 0) got.append(chunk, n);
                ended = n == 0;
                if (n < 0) QTest::qWait(2);
                if (closeEarly && feed && got.size() > 100000) feed.reset();  // a channel change
            }
            ::close(fd);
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
