// The test stream server's ASF and MMS-over-HTTP side, without a player: the
// request classification, the chunk framing, AsfStream on both of ffmpeg's
// ASF forms, and the bytes an MMSH client receives over loopback.
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "asfstream.h"
#include "mmsh.h"
#include "streamserver.h"

using namespace vireon::streamserver;

namespace {

// Renders a test picture and tone through ffmpeg and returns the file's bytes, or nothing if
// ffmpeg failed or took over a minute. The format name is also the file's extension, so the two
// renderings do not overwrite each other.
QByteArray renderAsf(const QString& dir, const QString& format, double seconds)
{
    const QString out = dir + QStringLiteral("/clip.") + format;
    QProcess ffmpeg;
    // A key frame every 10 pictures at 25 a second puts several into a one-second clip, at
    // pictures 0, 10 and 20; readsBothAsfForms() relies on there being at least two.
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-loglevel",
                                            "error",
                                            "-y",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "testsrc=size=160x120:rate=25",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "sine=frequency=440:sample_rate=44100",
                                            "-t",
                                            QString::number(seconds),
                                            "-g",
                                            "10",
                                            "-c:v",
                                            "wmv2",
                                            "-b:v",
                                            "200k",
                                            "-c:a",
                                            "wmav2",
                                            "-b:a",
                                            "64k",
                                            "-f",
                                            format,
                                            out});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) return {};
    QFile f(out);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads at any offset, aligned or not, without checking the size: the caller has to know that the
// bytes are there.
quint32 le32(const QByteArray& b, qsizetype at) { return qFromLittleEndian<quint32>(b.constData() + at); }
quint64 le64(const QByteArray& b, qsizetype at) { return qFromLittleEndian<quint64>(b.constData() + at); }

// The send time of a data packet as a player reads it (no error correction
// data assumed beyond what the first byte says).
quint32 sendTime(const QByteArray& packet)
{
    int pos = 0;
    // The top bit says that error correction data comes first, and the low four bits give its
    // length. A first byte of 0x82 skips 1 + 2 = 3 bytes.
    if (quint8(packet[0]) & 0x80) pos += 1 + (quint8(packet[0]) & 0x0f);
    const quint8 lengthFlags = quint8(packet[pos]);
    // Steps over the length flags and the property flags, one byte each.
    pos += 2;
    static constexpr int width[] = {0, 1, 2, 4};
    // Three optional fields stand before the send time, each with a two-bit code for its width.
    // Flags of 0x10 give codes 0, 0 and 2, so 2 bytes are skipped; after 3 bytes of error
    // correction data the send time is then at 3 + 2 + 2 = 7.
    pos += width[(lengthFlags >> 5) & 3] + width[(lengthFlags >> 1) & 3] + width[(lengthFlags >> 3) & 3];
    return le32(packet, pos);
}

// One framed piece of an MMSH body without its 12-byte header. The type '?' marks a place where
// the framing was wrong.
struct Chunk {
    char type = 0;
    quint32 sequence = 0;
    QByteArray data;
};

// Splits an MMSH body into chunks; stops at a chunk not yet complete.
QList<Chunk> chunks(const QByteArray& body)
{
    QList<Chunk> out;
    for (qsizetype at = 0; at + 12 <= body.size();) {
        // The length counts from the sequence number on, so it is the payload plus 8, and the
        // whole chunk takes 4 more. A payload of 10 bytes has length 18 and the next chunk starts
        // 22 bytes on.
        const int length = qFromLittleEndian<quint16>(body.constData() + at + 2);
        // The length is sent twice and both must agree. Below 8 the payload size would be
        // negative. The '?' chunk added here fails the type checks in servesMmsh(), so broken
        // framing is not mistaken for the end of the data.
        if (body[at] != '$' || length < 8 || qFromLittleEndian<quint16>(body.constData() + at + 10) != length) {
            out.append({'?', 0, {}});
            return out;
        }
        // The test stops reading at an arbitrary moment, so an unfinished last chunk is normal and
        // is left out.
        if (at + 4 + length > body.size()) break;
        out.append({body[at + 1], le32(body, at + 4), body.mid(at + 12, length - 8)});
        at += 4 + length;
    }
    return out;
}

}  // namespace

// initTestCase() renders the clip in both forms once. The tests and some data functions take their
// input from these two members and must leave them unchanged.
class TestStreamServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void classifiesRequests_data();
    void classifiesRequests();
    void framesChunks();
    void readsBothAsfForms_data();
    void readsBothAsfForms();
    void refusesWhatIsNotAsf_data();
    void refusesWhatIsNotAsf();
    void servesMmsh_data();
    void servesMmsh();

private:
    QTemporaryDir m_dir;
    QByteArray m_file;    // ffmpeg -f asf
    QByteArray m_stream;  // ffmpeg -f asf_stream
};

void TestStreamServer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Checked on its own so that a missing ffmpeg is named as such, rather than appearing as an
    // empty clip.
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty(), "ffmpeg is needed");
    m_file = renderAsf(m_dir.path(), QStringLiteral("asf"), 1);
    m_stream = renderAsf(m_dir.path(), QStringLiteral("asf_stream"), 1);
    QVERIFY(!m_file.isEmpty() && !m_stream.isEmpty());
}

void TestStreamServer::classifiesRequests_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("expected");
    // The enum values travel as int, a type the data table can hold and print without any
    // registration.
    const int plain = int(mmsh::Request::PlainHttp), describe = int(mmsh::Request::Describe),
              play = int(mmsh::Request::Play);
    QTest::newRow("libVLC describe") << QByteArray(
                                            "GET /x HTTP/1.0\r\nUser-Agent: NSPlayer/7.10.0.3059\r\n"
                                            "Pragma: no-cache,rate=1.000000,stream-time=0\r\n"
                                            "Pragma: xClientGUID={0xbabac001}\r\n")
                                     << describe;
    QTest::newRow("libVLC play") << QByteArray(
                                        "GET /x HTTP/1.0\r\nUser-Agent: NSPlayer/7.10.0.3059\r\n"
                                        "Pragma: xPlayStrm=1\r\nPragma: xClientGUID={0xbabac001}\r\n")
                                 << play;
    // Either mark of an MMSH client is enough, the client GUID or the NSPlayer agent. This row has
    // only the GUID, and its odd spelling shows that names are matched without regard to case.
    QTest::newRow("client GUID only, play")
        << QByteArray("GET /x HTTP/1.0\r\npragma: XPLAYSTRM=1, xclientguid={1}\r\n") << play;
    QTest::newRow("NSPlayer agent only") << QByteArray("GET /x HTTP/1.1\r\nuser-agent: nsplayer/12.0\r\n") << describe;
    QTest::newRow("browser") << QByteArray("GET /x HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n") << plain;
    // Asking to play counts only together with one of those marks; alone it leaves the request
    // plain HTTP.
    QTest::newRow("play pragma from a plain client")
        << QByteArray("GET /x HTTP/1.0\r\nPragma: xPlayStrm=1\r\n") << plain;
    // The agent's name counts only in the User-Agent header, not wherever it happens to appear.
    QTest::newRow("NSPlayer in another header")
        << QByteArray("GET /x HTTP/1.0\r\nReferer: http://a/NSPlayer\r\n") << plain;
}

void TestStreamServer::classifiesRequests()
{
    QFETCH(QByteArray, headers);
    QFETCH(int, expected);
    // Splitting at '\n' leaves a '\r' on every line and an empty last element, so classify() has
    // to cope with both.
    QCOMPARE(int(mmsh::classify(headers.split('\n'))), expected);
}

void TestStreamServer::framesChunks()
{
    const QByteArray payload = "abcdefghij";
    // The 10-byte payload makes 22 bytes in all, with 18 in both length fields. The sequence
    // 0x01020304 has four different bytes, so a wrong byte order cannot go unnoticed.
    for (const auto& [made, type, sequence, flags] :
         {std::tuple{mmsh::dataChunk(7, payload), 'D', 7u, 0}, std::tuple{mmsh::headerChunk(payload), 'H', 0u, 0x0c},
          std::tuple{mmsh::chunk('E', 0x01020304, 0x55, payload), 'E', 0x01020304u, 0x55}}) {
        QCOMPARE(made.size(), 12 + payload.size());
        QCOMPARE(made[0], '$');
        QCOMPARE(made[1], type);
        QCOMPARE(qFromLittleEndian<quint16>(made.constData() + 2), quint16(payload.size() + 8));
        QCOMPARE(le32(made, 4), sequence);
        QCOMPARE(int(quint8(made[9])), flags);
        QCOMPARE(qFromLittleEndian<quint16>(made.constData() + 10), quint16(payload.size() + 8));
        QCOMPARE(made.mid(12), payload);
    }
}

void TestStreamServer::readsBothAsfForms_data()
{
    QTest::addColumn<bool>("chunked");
    QTest::newRow("ASF file") << false;
    QTest::newRow("asf_stream chunks") << true;
}

void TestStreamServer::readsBothAsfForms()
{
    QFETCH(bool, chunked);
    AsfStream s;
    QString error;
    QVERIFY2(AsfStream::load(chunked ? m_stream : m_file, &s, &error), qPrintable(error));

    // A broadcast header: no size, no packet count, broadcast flag only,
    // and a data object of unknown size right after the header object.
    const QByteArray& h = s.header();
    const qsizetype fp = h.indexOf(QByteArray::fromHex("a1dcab8c47a9cf118ee400c00c205365"));
    // The offsets below count from this object's start: file size at 40, packet count at 56, flags
    // at 88 and packet size at 92. A missing object gives -1, which fails here before anything is
    // read at a wrong place.
    QVERIFY(fp > 0);
    QCOMPARE(le64(h, fp + 40), quint64(0));
    QCOMPARE(le64(h, fp + 56), quint64(0));
    QCOMPARE(le32(h, fp + 88), 1u);
    QCOMPARE(int(le32(h, fp + 92)), s.packetSize());
    // The header object's own size, at offset 16, is also where the data object begins. That
    // object's fixed part is 50 bytes, and its size field holds just those 50, so no packets are
    // announced.
    const qsizetype dataAt = qsizetype(le64(h, 16));
    QCOMPARE(h.size(), dataAt + 50);
    QCOMPARE(le64(h, dataAt + 16), quint64(50));

    // One second of clip: packets whose send times rise from 0 within it.
    QVERIFY(s.packetCount() > 3);
    QCOMPARE(s.sendTimeMs(0), 0);
    for (int i = 1; i < s.packetCount(); ++i) QVERIFY(s.sendTimeMs(i) >= s.sendTimeMs(i - 1));
    QVERIFY2(s.durationMs() >= 900 && s.durationMs() <= 1500, qPrintable(QString::number(s.durationMs())));
    // The clip has to last longer than its last send time; otherwise a second round, moved on by
    // the duration, would begin no later than the first one ended.
    QVERIFY(s.durationMs() > s.sendTimeMs(s.packetCount() - 1));
    // A key frame every 10 pictures: the first packet and a few more.
    QVERIFY(!s.keyFramePackets().empty());
    QCOMPARE(s.keyFramePackets().front(), 0);
    QVERIFY(s.keyFramePackets().size() >= 2);

    // Moving a packet on in time changes its send time by exactly that and
    // touches nothing but 32-bit times.
    for (int i = 0; i < s.packetCount(); ++i) {
        const QByteArray plain = s.packet(i);
        const QByteArray moved = s.packet(i, 5000);
        QCOMPARE(plain.size(), s.packetSize());
        QCOMPARE(sendTime(moved), sendTime(plain) + 5000);
        int changed = 0;
        for (qsizetype at = 0; at < plain.size(); ++at) {
            if (plain[at] == moved[at]) continue;
            // Times are little-endian and 5000 is 0x1388, so adding it always changes the lowest
            // byte. The first difference is therefore the start of a field; the loop then goes on
            // behind its four bytes.
            const qsizetype field = at;  // the first byte that differs starts a moved time
            QCOMPARE(le32(moved, field), le32(plain, field) + 5000);
            at = field + 3;
            ++changed;
        }
        // The send time is one of them, so at least one further time in the packet must have moved
        // along with it.
        QVERIFY2(changed >= 2, qPrintable(QStringLiteral("packet %1: %2 times moved").arg(i).arg(changed)));
    }
}

void TestStreamServer::refusesWhatIsNotAsf_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("transport stream") << QByteArray(188 * 4, '\x47');
    QTest::newRow("header cut short") << m_file.left(200);
    // The header object and the data object's 50 fixed bytes are complete, but no packet follows.
    QTest::newRow("header without packets") << m_file.left(qsizetype(le64(m_file, 16)) + 50);
    // Keeps the header chunk and only the first 100 bytes of the first data chunk.
    QTest::newRow("chunks cut mid-packet") << m_stream.left(m_stream.indexOf("$D") + 100);
    QByteArray noData = m_file;
    // Changing one byte of the copy leaves the header object intact, but what follows it is no
    // longer recognised as a data object.
    noData[qsizetype(le64(m_file, 16))] = 'X';  // the data object's GUID
    QTest::newRow("no data object") << noData;
}

void TestStreamServer::refusesWhatIsNotAsf()
{
    QFETCH(QByteArray, data);
    AsfStream s;
    QString error;
    QVERIFY(!AsfStream::load(data, &s, &error));
    // A refusal has to come with words, since callers such as servesMmsh() print them when loading
    // fails.
    QVERIFY(!error.isEmpty());
}

void TestStreamServer::servesMmsh_data()
{
    QTest::addColumn<QByteArray>("pragmas");
    QTest::addColumn<bool>("play");
    QTest::newRow("describe") << QByteArray("Pragma: xClientGUID={1}\r\n") << false;
    QTest::newRow("play") << QByteArray("Pragma: xPlayStrm=1\r\nPragma: xClientGUID={1}\r\n") << true;
}

// Sends a raw request over loopback and takes the reply apart by hand. The same clip is loaded a
// second time as the reference for header, packet size, packet count and duration.
void TestStreamServer::servesMmsh()
{
    QFETCH(QByteArray, pragmas);
    QFETCH(bool, play);
    StreamServer server;
    QVERIFY(server.listen());
    QString error;
    QVERIFY2(server.addMmshStream("/live", m_file, &error), qPrintable(error));
    AsfStream asf;
    QVERIFY(AsfStream::load(m_file, &asf, &error));

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(socket.waitForConnected(3000));
    socket.write("GET /live HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: NSPlayer/7.10.0.3059\r\n" + pragmas + "\r\n");
    // Long enough for the one-second clip to come round twice more.
    QByteArray reply;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 2500 && socket.state() == QAbstractSocket::ConnectedState) {
        // Server and client share this thread: waiting in the event loop is what lets the server
        // answer. After a describe the server closes the connection and the loop ends early.
        QTest::qWait(20);
        reply += socket.readAll();
    }
    reply += socket.readAll();
    const qsizetype bodyAt = reply.indexOf("\r\n\r\n") + 4;
    // Without an empty line indexOf() gives -1 and bodyAt becomes 3, so this also catches a reply
    // that has no complete header.
    QVERIFY(bodyAt > 4);
    QVERIFY(reply.startsWith("HTTP/1.0 200 OK\r\n"));
    QVERIFY(reply.left(bodyAt).contains(play ? "application/x-mms-framed" : "application/vnd.ms.wms-hdr.asfv1"));
    const QList<Chunk> got = chunks(reply.mid(bodyAt));
    QVERIFY(!got.isEmpty());
    QCOMPARE(got[0].type, 'H');
    QCOMPARE(got[0].data, asf.header());
    if (!play) {
        QCOMPARE(got.size(), 1);  // the header only, then the connection closes
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        return;
    }
    // Packets in sequence, every one whole, and send times that never go
    // back although the clip looped.
    QVERIFY2(got.size() > 2 * asf.packetCount() + 1, qPrintable(QString::number(got.size())));
    quint32 lastSend = 0;
    for (int i = 1; i < got.size(); ++i) {
        QCOMPARE(got[i].type, 'D');
        // Chunk 1 carries the first data sequence number and each later one adds 1, also where the
        // clip starts over.
        QCOMPARE(got[i].sequence, quint32(mmsh::kFirstDataSequence + i - 1));
        QCOMPARE(got[i].data.size(), asf.packetSize());
        const quint32 send = sendTime(got[i].data);
        QVERIFY2(send >= lastSend,
                 qPrintable(QStringLiteral("chunk %1: send time %2 after %3").arg(i).arg(send).arg(lastSend)));
        lastSend = send;
    }
    // With more than two rounds received, the last packet belongs to the third, whose times start
    // at twice the duration. A smaller value would mean that the times were not moved on by a full
    // clip each round.
    QVERIFY(lastSend >= quint32(2 * asf.durationMs()));
}

QTEST_GUILESS_MAIN(TestStreamServer)
#include "test_streamserver.moc"
