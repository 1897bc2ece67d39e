// The demo broadcast as players meet it: the real program, started on a free
// loopback port, asked for every catalogue address the way libVLC asks.
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QtEndian>
#include <QtTest>
#include <csignal>
#include <map>

#include "catalogue/channelcatalogue.h"

using namespace vireon;

namespace {

// This is passed to the program as --loop-seconds, and the timing tests reckon with it. It must
// stay shorter than the listening time of the pacing test, or no seam would be seen there.
constexpr int kLoopSeconds = 4;
constexpr int kTsPacket = 188;
// Both GUIDs are written in the byte order they have in the stream, so raw bytes can be compared
// with startsWith() and indexOf().
const QByteArray kAsfHeaderGuid = QByteArray::fromHex("3026b2758e66cf11a6d900aa0062ce6c");
const QByteArray kAsfFilePropertiesGuid = QByteArray::fromHex("a1dcab8c47a9cf118ee400c00c205365");
// These channels answer over HTTP with an ASX playlist; the other HTTP channels send the transport
// stream itself. everyChannelServesItsAddress() picks its checks by this set.
const QSet<QString> kPlaylistChannels = {"208", "401", "402", "501", "502"};

// A running vireon-demo-broadcast.
class DemoProcess {
public:
    // A failed check returns from a test at once, so the child process is ended here and not by
    // each test.
    ~DemoProcess() { stop(); }

    bool start(const QStringList& extra = {})
    {
        m_process.setProgram(QStringLiteral(DEMO_BROADCAST_EXE));
        // Error output joins standard output, so m_output holds both and "cannot listen" is found
        // there whichever of the two it was written to.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // The configuration goes to a temporary directory, which keeps the endpoints file of
        // whoever runs the tests out of play. The clip cache has a fixed place outside it, so it
        // outlasts the run.
        m_process.setArguments(QStringList{"--config-home", m_config.path(), "--cache", DEMO_TEST_CACHE,
                                           "--loop-seconds", QString::number(kLoopSeconds)} +
                               extra);
        m_process.start();
        if (!m_process.waitForStarted(5000)) return false;
        QElapsedTimer clock;
        clock.start();
        // The first run renders every clip; later runs find them in the cache.
        while (clock.elapsed() < 300'000 && m_process.state() == QProcess::Running) {
            // The result does not matter: after 200 ms without output the loop goes round and
            // looks at the process and the clock again. Output is collected, not searched piece by
            // piece, so "ready:" is found even when two reads split it.
            m_process.waitForReadyRead(200);
            m_output += m_process.readAllStandardOutput();
            if (m_output.contains("ready:")) return true;
        }
        // Here the process has ended or the time is up. What it still wrote is gathered so that
        // the caller can show it or search it for the reason.
        m_process.waitForFinished(2000);
        m_output += m_process.readAllStandardOutput();
        return false;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning) return;
        // This does not ask the program to close down, so nothing about an orderly end can be
        // learned from it; stopsCleanlyOnSignal() sends real signals for that.
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    QProcess& process() { return m_process; }
    QString configHome() const { return m_config.path(); }
    QByteArray output() const { return m_output; }
    // The answer comes from what start() has collected, as nothing else adds to m_output; before
    // start() it is false.
    bool servesPort100() const { return m_output.contains("and port 100"); }

    // The catalogue as Vireon builds it with the demo's endpoints file as the user's file.
    ChannelCatalogue catalogue(QStringList* problems) const
    {
        // A file that cannot be opened is noted and the work goes on: readAll() then gives
        // nothing, and the table keeps its built-in entries. initTestCase() fails on any problem
        // noted here.
        QFile file(m_config.filePath("vireon/endpoints.ini"));
        if (!file.open(QIODevice::ReadOnly)) problems->append(QStringLiteral("no endpoints file"));
        EndpointTable table = EndpointTable::builtin();
        table.overlay(EndpointTable::parse(QString::fromUtf8(file.readAll()), file.fileName(), problems));
        return ChannelCatalogue(table);
    }

private:
    // Declared before the process, so the directory is removed after the process object is gone.
    QTemporaryDir m_config;
    QProcess m_process;
    QByteArray m_output;
};

struct Reply {
    // The code stays 0 when no connection was made or no complete head came, so a comparison with
    // a real status fails without a check of its own.
    int code = 0;
    QByteArray head;
    QByteArray body;
    // True only if the server ended the connection while exchange() was still reading. Stopping at
    // the time or body limit leaves it false, whatever the server does later.
    bool closedByServer = false;
    QList<QPair<qint64, qint64>> arrivals;  // ms since the request, body bytes by then

    // The first line with the name counts, in any letter case, and a missing header gives an empty
    // value. The status line is passed over for want of a colon, and trimming takes off the '\r'
    // left by the split at '\n'.
    QByteArray header(const QByteArray& name) const
    {
        for (const QByteArray& line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// Sends `request` as it is and collects the answer until the server closes
// the connection, `ms` have passed or `maxBody` bytes of body have come.
Reply exchange(quint16 port, const QByteArray& request, int ms, qint64 maxBody = -1)
{
    Reply reply;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(3000)) return reply;
    socket.write(request);
    QElapsedTimer clock;
    clock.start();
    QByteArray raw;
    qsizetype headEnd = -1;
    while (clock.elapsed() < ms) {
        // The clock can pass the limit between the loop's test and this line. Without the lower
        // bound of 1 the wait could become negative, and Qt takes -1 as "wait without end".
        const bool more = socket.waitForReadyRead(int(std::max<qint64>(1, ms - clock.elapsed())));
        raw += socket.readAll();
        // The search covers all bytes so far, since the blank line that ends the head may be split
        // between two reads.
        if (headEnd < 0) headEnd = raw.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            // The 4 is the "\r\n\r\n" itself: with the head ending at 120 and 500 bytes read, 376
            // belong to the body.
            const qint64 body = raw.size() - headEnd - 4;
            reply.arrivals.append({clock.elapsed(), body});
            if (maxBody >= 0 && body >= maxBody) break;
        }
        // The state is looked at only after a wait that brought nothing, so bytes that came just
        // before the close are read first.
        if (!more && socket.state() != QAbstractSocket::ConnectedState) {
            reply.closedByServer = true;
            break;
        }
    }
    if (headEnd < 0) return reply;
    reply.head = raw.left(headEnd);
    reply.body = raw.mid(headEnd + 4);
    // "HTTP/1.1 200 OK" splits into three parts and the second is the code. For a line without
    // blanks value(1) is empty and the code becomes 0.
    const QList<QByteArray> status = reply.head.left(reply.head.indexOf('\r')).split(' ');
    reply.code = status.value(1).toInt();
    return reply;
}

// The request target of an address: everything from the first "/" after the host.
QByteArray targetOf(const QString& address)
{
    const qsizetype hostStart = address.indexOf(QStringLiteral("://")) + 3;
    return address.mid(address.indexOf(u'/', hostStart)).toUtf8();
}

quint16 portOf(const QString& address)
{
    // Without a port in the address the scheme's default counts: 1755 for mms, 80 for http.
    return quint16(QUrl(address).port(address.startsWith(QStringLiteral("mms")) ? 1755 : 80));
}

QByteArray httpGet(const QString& address)
{
    return "GET " + targetOf(address) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: VLC/3.0.18 LibVLC/3.0.18\r\n"
           "Accept: */*\r\nConnection: close\r\n\r\n";
}

// The two requests of MMS over HTTP as libVLC's mmsh access makes them.
QByteArray mmshDescribe(const QString& address)
{
    // Nothing here asks for playback, so the server is to answer with the stream header alone. The
    // context number is 1 here and 2 in the play request; each goes over its own connection, as
    // exchange() opens a new socket per call.
    return "GET " + targetOf(address) +
           " HTTP/1.0\r\nAccept: */*\r\nUser-Agent: NSPlayer/4.1.0.3856\r\n"
           "Host: 127.0.0.1\r\n"
           "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=0:0,request-context=1,max-duration=0\r\n"
           "Pragma: xClientGUID={c77e7400-738a-11d2-9add-0020af0a3278}\r\nConnection: Close\r\n\r\n";
}

QByteArray mmshPlay(const QString& address)
{
    // xPlayStrm=1 is what turns the request into a play request. The switch count must agree with
    // the number of entries after it, here two, for streams 1 and 2.
    return "GET " + targetOf(address) +
           " HTTP/1.0\r\nAccept: */*\r\nUser-Agent: NSPlayer/4.1.0.3856\r\n"
           "Host: 127.0.0.1\r\n"
           "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=4294967295:4294967295,request-context=2,"
           "max-duration=0\r\nPragma: xPlayStrm=1\r\nPragma: xClientGUID={c77e7400-738a-11d2-9add-0020af0a3278}\r\n"
           "Pragma: stream-switch-count=2\r\nPragma: stream-switch-entry=ffff:1:0 ffff:2:0\r\nConnection: "
           "Close\r\n\r\n";
}

// ---- MPEG transport stream

struct TsScan {
    QString fault;  // empty when every packet starts with the sync byte
    int packets = 0;
    QList<QPair<qint64, double>> pcrs;    // byte offset, seconds
    std::map<int, QList<qint64>> pts;     // per PID, in 90 kHz ticks
    std::map<int, int> continuityBreaks;  // per PID
    // The PID of the first clock reference, or -1 if none came. The pacing test uses it to tell
    // the picture stream from the sound.
    int pcrPid = -1;
};

TsScan scanTs(const QByteArray& data)
{
    TsScan scan;
    std::map<int, int> lastCc;
    // A capture can stop in the middle of a packet, so only whole ones are scanned: 12100 bytes
    // give 64 packets, or 12032 bytes, and the rest is left out.
    const qsizetype whole = data.size() / kTsPacket * kTsPacket;
    for (qsizetype at = 0; at < whole; at += kTsPacket) {
        const auto* p = reinterpret_cast<const uchar*>(data.constData() + at);
        if (p[0] != 0x47) {
            scan.fault = QStringLiteral("no sync byte at %1").arg(at);
            return scan;
        }
        ++scan.packets;
        // The PID has 13 bits: the low five of byte 1, then byte 2. Bytes 41 00 (hex) give 0x100,
        // as the upper three bits are flags.
        const int pid = (p[1] & 0x1f) << 8 | p[2];
        // Bit 1 says that an adaptation field follows, bit 0 that there is a payload; a packet may
        // have both.
        const int afc = (p[3] >> 4) & 3;
        int payload = 4;
        if (afc & 2) {
            // The length byte at 4 does not count itself, so the payload begins at 5 plus its
            // value.
            payload = 5 + p[4];
            // A clock reference needs 7 bytes of field: one of flags, in which 0x10 announces it,
            // and six for the value.
            if (p[4] >= 7 && (p[5] & 0x10)) {
                // The 33-bit base runs at 90 kHz and spans bytes 6 to 9 and the top bit of byte
                // 10. The finer 27 MHz part after it is left out; it is worth less than one tick
                // of the base.
                const quint64 base =
                    quint64(p[6]) << 25 | quint64(p[7]) << 17 | quint64(p[8]) << 9 | quint64(p[9]) << 1 | p[10] >> 7;
                scan.pcrs.append({at, double(base) / 90000.0});
                if (scan.pcrPid < 0) scan.pcrPid = pid;
            }
        }
        // The counter goes up only in packets with a payload, and null packets (PID 0x1fff) are
        // exempt from it, so counting either would report breaks that are none.
        if ((afc & 1) && pid != 0x1fff) {
            const int cc = p[3] & 0x0f;
            // The counter has 4 bits, so 0 follows 15. The first packet of a PID has nothing to be
            // compared with. An entry arises only at a break, so a clean PID is absent from the
            // map.
            if (lastCc.count(pid) && cc != ((lastCc[pid] + 1) & 0x0f)) ++scan.continuityBreaks[pid];
            lastCc[pid] = cc;
            // A time stamp is read only where a PES packet starts: the start flag 0x40, the bytes
            // 00 00 01 and the PTS flag 0x80. The 14 bytes are 9 of PES header and 5 of time
            // stamp, which must fit into this packet. Table packets fail the 00 00 01 test.
            if ((p[1] & 0x40) && payload + 14 <= kTsPacket && p[payload] == 0 && p[payload + 1] == 0 &&
                p[payload + 2] == 1 && (p[payload + 7] & 0x80)) {
                const uchar* t = p + payload + 9;
                // The 33 bits come in groups of 3, 15 and 15, each followed by a marker bit. The
                // right shifts by one drop the markers before the groups are joined.
                scan.pts[pid].append(qint64(t[0] >> 1 & 7) << 30 | qint64(t[1]) << 22 | qint64(t[2] >> 1) << 15 |
                                     qint64(t[3]) << 7 | t[4] >> 1);
            }
        }
    }
    return scan;
}

// The clock reference in force at byte `offset` of the stream.
double pcrAt(const TsScan& scan, qint64 offset)
{
    // Bytes before the first reference get its value, and a stream without any gets 0. Between two
    // references the earlier one holds; nothing is interpolated.
    double value = scan.pcrs.isEmpty() ? 0 : scan.pcrs.first().second;
    for (const auto& [at, seconds] : scan.pcrs) {
        // The references are stored in stream order, so the first one beyond the offset ends the
        // search.
        if (at > offset) break;
        value = seconds;
    }
    return value;
}

// A failed check leaves only this helper: the failure is recorded, but the calling test goes on
// with its next line.
void verifyTransportStream(const QByteArray& body, int minPackets)
{
    QVERIFY2(body.size() >= qsizetype(minPackets) * kTsPacket,
             qPrintable(QStringLiteral("only %1 bytes").arg(body.size())));
    const TsScan scan = scanTs(body);
    QVERIFY2(scan.fault.isEmpty(), qPrintable(scan.fault));
    QVERIFY2(!scan.pcrs.isEmpty(), "no clock reference");
    // The map has one entry per PID with a time stamp, so both streams must have begun within the
    // bytes captured.
    QVERIFY2(scan.pts.size() >= 2, "expected a picture and a sound stream");
}

// ---- MMS over HTTP

struct Chunk {
    char type;
    QByteArray data;
};

// A chunk has a 12-byte header: '$', the type, a length, six bytes not looked at here, and the
// length again. The fault is written only when something is wrong, so the caller passes in an
// empty string.
QList<Chunk> mmshChunks(const QByteArray& body, QString* fault)
{
    QList<Chunk> chunks;
    qsizetype at = 0;
    while (at + 12 <= body.size()) {
        if (body[at] != '$') {
            *fault = QStringLiteral("no chunk at byte %1").arg(at);
            return chunks;
        }
        // The stored length also counts the last 8 bytes of the header. A value of 1408 means 1400
        // bytes of data, and the next chunk starts 1412 bytes on.
        const int length = qFromLittleEndian<quint16>(body.constData() + at + 10) - 8;
        if (qFromLittleEndian<quint16>(body.constData() + at + 2) != length + 8) {
            *fault = QStringLiteral("the two lengths of the chunk at %1 differ").arg(at);
            return chunks;
        }
        // exchange() stops at a byte or time limit, often inside a chunk. That last piece is
        // dropped and is not a fault.
        if (at + 12 + length > body.size()) break;  // the rest is still on its way
        chunks.append({body[at + 1], body.mid(at + 12, length)});
        at += 12 + length;
    }
    return chunks;
}

quint32 asfPacketSize(const QByteArray& header)
{
    // The packet size lies 96 bytes after the start of the GUID, in the object's field for the
    // largest packet. A header without the object, or one cut short, gives 0, which the caller
    // rejects.
    const qsizetype at = header.indexOf(kAsfFilePropertiesGuid);
    return at < 0 || at + 100 > header.size() ? 0 : qFromLittleEndian<quint32>(header.constData() + at + 96);
}

// The send time (ms) of an ASF data packet.
qint64 asfSendTime(const QByteArray& packet)
{
    const auto* p = reinterpret_cast<const uchar*>(packet.constData());
    // If the top bit is set, the packet opens with error correction data whose length is in the
    // low four bits: 0x82 means 1 + 2 bytes to pass over.
    int pos = (p[0] & 0x80) ? 1 + (p[0] & 0x0f) : 0;
    const uchar lengthFlags = p[pos];
    pos += 2;
    // Each two-bit type tells how wide an optional field is: 0, 1 or 2 bytes, while 3 stands for
    // 4. The fields lie in the order packet length, sequence, padding, which is not the order of
    // their bits. With 0x82 in front and flags 0x08 the send time is at 3 + 2 + 1 = 6.
    const auto skip = [&](int type) { pos += type == 3 ? 4 : type; };
    skip((lengthFlags >> 5) & 3);
    skip((lengthFlags >> 1) & 3);
    skip((lengthFlags >> 3) & 3);
    return qFromLittleEndian<quint32>(p + pos);
}

}  // namespace

// One demo process serves the tests of this class, and initTestCase() must bring it up first; if
// that fails, Qt Test runs none of them. The two tests about a busy port and about signals start a
// second process, so the shared one stays up.
class TestDemoBroadcast : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void endpointsFilePointsEveryChannelAtTheDemo();
    void everyChannelServesItsAddress_data();
    void everyChannelServesItsAddress();
    void joiningClientGetsTheCurrentPosition_data();
    void joiningClientGetsTheCurrentPosition();
    void streamIsPacedInRealTimeAndRunsOnAcrossPasses();
    void badRequestsGetHttpErrors_data();
    void badRequestsGetHttpErrors();
    void busyPortIsReported();
    void stopsCleanlyOnSignal_data();
    void stopsCleanlyOnSignal();

private:
    QString address(const QString& number) const { return m_catalogue->byNumber(number)->Address; }

    DemoProcess m_demo;
    // Held by pointer because it can be built only after the demo has written its endpoints file.
    std::unique_ptr<ChannelCatalogue> m_catalogue;
    quint16 m_port = 0;
};

void TestDemoBroadcast::initTestCase()
{
    QVERIFY2(m_demo.start(), m_demo.output().constData());
    QStringList problems;
    m_catalogue = std::make_unique<ChannelCatalogue>(m_demo.catalogue(&problems));
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    // The port is free-chosen by the program, so it is read back from an address in the endpoints
    // file.
    m_port = portOf(address("101"));
    // 1755 would be the default for an mms address without a port, so this also shows that the
    // file names one.
    QVERIFY(m_port != 0 && m_port != 1755);
}

void TestDemoBroadcast::endpointsFilePointsEveryChannelAtTheDemo()
{
    // Vireon overlays the user's file on its built-in table; no channel may
    // keep a built-in host.
    for (const Channel& c : m_catalogue->channels()) {
        const QUrl url(c.Address);
        QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
        // These two channels keep port 100, even if the demo could not take it on this machine;
        // the catalogue says the same in both cases.
        QCOMPARE(url.port(), (c.Number == u"204" || c.Number == u"206") ? 100 : int(m_port));
    }
    QCOMPARE(address("205"), QStringLiteral("mms://127.0.0.1:%1/JCTV-127.0.0.1").arg(m_port));
}

void TestDemoBroadcast::everyChannelServesItsAddress_data()
{
    QTest::addColumn<QString>("number");
    // The rows come from the demo's own catalogue, which works because initTestCase() runs before
    // this function. A new channel gets its row without a change here.
    for (const Channel& c : m_catalogue->channels())
        QTest::addRow("%s %s", qPrintable(c.Number), qPrintable(c.Caption)) << c.Number;
}

void TestDemoBroadcast::everyChannelServesItsAddress()
{
    QFETCH(QString, number);
    const QString addr = address(number);
    const quint16 port = portOf(addr);
    // On Unix, ports below 1024 are often reserved for privileged users, so a missing port 100
    // skips the row and does not fail it.
    if (port == 100 && !m_demo.servesPort100()) QSKIP("port 100 could not be taken on this machine");

    if (addr.startsWith(QStringLiteral("http://"))) {
        // A stream has no end, so the request stops after 64 packets (12032 bytes) or 3 s.
        const Reply reply = exchange(port, httpGet(addr), 3000, 64 * kTsPacket);
        QCOMPARE(reply.code, 200);
        if (!kPlaylistChannels.contains(number)) {
            QCOMPARE(reply.header("Content-Type"), QByteArray("video/mp2t"));
            verifyTransportStream(reply.body, 64);
            return;
        }
        // A playlist: every entry leads back into the demo and plays there.
        QVERIFY2(reply.closedByServer, "a playlist is a whole document");
        QVERIFY2(reply.body.trimmed().toLower().startsWith("<asx"), reply.body.left(200).constData());
        static const QRegularExpression ref(QStringLiteral("<ref\\s+href\\s*=\\s*\"([^\"]+)\""),
                                            QRegularExpression::CaseInsensitiveOption);
        auto it = ref.globalMatch(QString::fromUtf8(reply.body));
        int entries = 0;
        while (it.hasNext()) {
            const QString entry = it.next().captured(1);
            ++entries;
            const QUrl url(entry);
            QCOMPARE(url.scheme(), QStringLiteral("http"));
            QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
            QCOMPARE(url.port(), int(m_port));
            // Each entry is fetched and scanned like a channel of its own, since a playlist can be
            // well formed and still lead nowhere.
            const Reply stream = exchange(m_port, httpGet(entry), 3000, 64 * kTsPacket);
            QCOMPARE(stream.code, 200);
            verifyTransportStream(stream.body, 64);
        }
        // Without this a playlist with no entries would pass, as the loop would check nothing.
        QVERIFY(entries >= 1);
        return;
    }

    QVERIFY(addr.startsWith(QStringLiteral("mms://")));
    // First the header alone, then the stream.
    const Reply describe = exchange(port, mmshDescribe(addr), 3000);
    QCOMPARE(describe.code, 200);
    QCOMPARE(describe.header("Content-Type"), QByteArray("application/vnd.ms.wms-hdr.asfv1"));
    QString fault;
    const QList<Chunk> header = mmshChunks(describe.body, &fault);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(header.size(), 1);
    QCOMPARE(header[0].type, 'H');
    QVERIFY(header[0].data.startsWith(kAsfHeaderGuid));

    const Reply play = exchange(port, mmshPlay(addr), 3000, 32 * 1024);
    QCOMPARE(play.code, 200);
    QCOMPARE(play.header("Content-Type"), QByteArray("application/x-mms-framed"));
    const QList<Chunk> chunks = mmshChunks(play.body, &fault);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QVERIFY(chunks.size() >= 4);
    QCOMPARE(chunks[0].type, 'H');
    // A player sets itself up from the first answer and decodes the second, so both must carry the
    // same header, byte for byte.
    QCOMPARE(chunks[0].data, header[0].data);
    const quint32 packetSize = asfPacketSize(chunks[0].data);
    QVERIFY(packetSize > 0);
    for (const Chunk& c : chunks.mid(1)) {
        QCOMPARE(c.type, 'D');
        // ASF readers step through the data by the packet size in the header, so one chunk of
        // another length would throw them off.
        QCOMPARE(quint32(c.data.size()), packetSize);
    }
}

void TestDemoBroadcast::joiningClientGetsTheCurrentPosition_data()
{
    QTest::addColumn<QString>("number");
    QTest::newRow("transport stream 301") << "301";
    QTest::newRow("mms 101") << "101";
}

void TestDemoBroadcast::joiningClientGetsTheCurrentPosition()
{
    QFETCH(QString, number);
    const QString addr = address(number);
    const bool mms = addr.startsWith(QStringLiteral("mms"));
    // The stream time at which a client joining now starts.
    const auto firstTime = [&](QByteArray* firstBytes) -> double {
        // Each call opens a new connection, which makes it a new client joining at that moment.
        const Reply r = exchange(m_port, mms ? mmshPlay(addr) : httpGet(addr), 2000, 64 * 1024);
        if (r.code != 200) return -1;
        if (mms) {
            QString fault;
            const QList<Chunk> chunks = mmshChunks(r.body, &fault);
            // Chunk 0 is the header, so the first data packet is chunk 1 and two chunks are the
            // least that will do.
            if (chunks.size() < 2) return -1;
            *firstBytes = chunks[1].data;
            return double(asfSendTime(chunks[1].data)) / 1000.0;
        }
        *firstBytes = r.body.left(4096);
        const TsScan scan = scanTs(r.body);
        return scan.pcrs.isEmpty() ? -1 : scan.pcrs.first().second;
    };
    QElapsedTimer clock;
    clock.start();
    QByteArray bytesA, bytesB, bytesC;
    const double a = firstTime(&bytesA);
    QVERIFY(a >= 0);
    // The wait is reckoned from the common start and not from the last answer, so the time taken
    // by the first request does not add up: the clients join at 0, 1.5 and 5.5 s.
    QTest::qWait(int(1500 - clock.elapsed()));
    const double b = firstTime(&bytesB);
    // More than one pass of the clip later: the stream time must have run on.
    QTest::qWait(int(1500 + 1000 * kLoopSeconds - clock.elapsed()));
    const double c = firstTime(&bytesC);
    QVERIFY(b >= 0 && c >= 0);
    QVERIFY(bytesA != bytesB);
    // Clients start at the last key frame (one a second) before "now".
    QVERIFY2(b - a > 0.4 && b - a < 2.6, qPrintable(QStringLiteral("a=%1 b=%2").arg(a).arg(b)));
    // With a 4 s clip the third client joins 5.5 s after the first. If the time began again with
    // each pass, the difference would be near 1.5 s and miss the range from 4.4 to 6.6 s.
    const double expected = 1.5 + kLoopSeconds;
    QVERIFY2(c - a > expected - 1.1 && c - a < expected + 1.1, qPrintable(QStringLiteral("a=%1 c=%2").arg(a).arg(c)));
}

void TestDemoBroadcast::streamIsPacedInRealTimeAndRunsOnAcrossPasses()
{
    const QString addr = address("306");
    // This has to exceed one pass by more than half a second, and the 1.5 s of opening burst by
    // more than 3 s, for the checks below to hold.
    constexpr int kListenMs = 5500;
    const Reply r = exchange(m_port, httpGet(addr), kListenMs);
    QCOMPARE(r.code, 200);
    const TsScan scan = scanTs(r.body);
    QVERIFY2(scan.fault.isEmpty(), qPrintable(scan.fault));

    // After the opening burst, stream time advances with the wall clock.
    qint64 t1 = 0, b1 = 0, t2 = 0, b2 = 0;
    for (const auto& [ms, bytes] : r.arrivals) {
        // Both marks move along with the arrivals: the first stops at the last one within 1.5 s,
        // the second ends at the very last. The burst before the first mark would make the stream
        // look faster than real time.
        if (ms <= 1500) t1 = ms, b1 = bytes;
        t2 = ms, b2 = bytes;
    }
    QVERIFY(t2 - t1 > 3000);
    const double wall = double(t2 - t1) / 1000.0;
    const double streamTime = pcrAt(scan, b2) - pcrAt(scan, b1);
    QVERIFY2(streamTime / wall > 0.8 && streamTime / wall < 1.2,
             qPrintable(QStringLiteral("%1 s of stream in %2 s").arg(streamTime).arg(wall)));
    // The byte rate matches the stream's own bitrate.
    const double bitrate =
        double(scan.pcrs.last().first - scan.pcrs.first().first) / (scan.pcrs.last().second - scan.pcrs.first().second);
    // Bytes per second on the wire are compared with bytes per second of stream time. A server
    // that kept the time right but padded or left out data would differ here.
    const double rate = double(b2 - b1) / wall;
    QVERIFY2(rate / bitrate > 0.7 && rate / bitrate < 1.3,
             qPrintable(QStringLiteral("%1 B/s sent, stream is %2 B/s").arg(rate).arg(bitrate)));

    // What came spans more than one pass of the clip, and the seams do not
    // show: continuity counters unbroken, picture times one frame apart,
    // sound times rising.
    QVERIFY(scan.pcrs.last().second - scan.pcrs.first().second > kLoopSeconds + 0.5);
    // Only PIDs with a break have an entry, so an unbroken stream has nothing to go through here.
    for (const auto& [pid, breaks] : scan.continuityBreaks)
        QVERIFY2(breaks == 0, qPrintable(QStringLiteral("PID %1: %2 continuity breaks").arg(pid).arg(breaks)));
    for (const auto& [pid, times] : scan.pts) {
        for (int i = 1; i < times.size(); ++i) {
            const qint64 step = times[i] - times[i - 1];
            // The clock reference travels with the picture, so its PID marks the picture stream.
            // At 90 kHz, 3600 ticks are 1/25 s, one frame; the step must be the same across a
            // seam. Sound may vary but has to rise by less than half a second.
            if (pid == scan.pcrPid)
                QVERIFY2(step == 3600, qPrintable(QStringLiteral("picture %1: step %2").arg(i).arg(step)));
            else
                QVERIFY2(step > 0 && step < 90000 / 2,
                         qPrintable(QStringLiteral("sound %1: step %2").arg(i).arg(step)));
        }
    }
}

void TestDemoBroadcast::badRequestsGetHttpErrors_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("code");
    const QByteArray tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QTest::newRow("unknown path") << ("GET /no/such/channel" + tail) << 404;
    // The query is part of what is looked up: the right path with another id, or with none, is as
    // unknown as a wrong path.
    QTest::newRow("query differs") << ("GET /playlist.aspx?mode=live&id=4" + tail) << 404;
    QTest::newRow("query missing") << ("GET /playlist.aspx" + tail) << 404;
    // The path exists, so the method is at fault: 405 and not 404. A lower-case "get" further down
    // is 400 instead, as method names are case-sensitive.
    QTest::newRow("POST") << ("POST /Miami" + tail) << 405;
    QTest::newRow("DELETE") << ("DELETE /Miami" + tail) << 405;
    QTest::newRow("no version") << QByteArray("GET /Miami\r\n\r\n") << 400;
    QTest::newRow("target without slash") << ("GET Miami" + tail) << 400;
    QTest::newRow("lower-case method") << ("get /Miami" + tail) << 400;
    // The head itself is well formed; its length of over 20000 bytes alone is the reason for the
    // refusal.
    QTest::newRow("oversized head") << ("GET /Miami HTTP/1.1\r\nX-Fill: " + QByteArray(20000, 'a') + "\r\n\r\n") << 400;
    // What a player sends first when it tries MMS over TCP: binary, no blank line.
    QTest::newRow("binary") << QByteArray::fromHex("01000000cefa0bb0980000004d4d5320") << 400;
}

void TestDemoBroadcast::badRequestsGetHttpErrors()
{
    QFETCH(QByteArray, request);
    QFETCH(int, code);
    QElapsedTimer clock;
    clock.start();
    const Reply reply = exchange(m_port, request, 5000);
    QCOMPARE(reply.code, code);
    QVERIFY(reply.closedByServer);
    // The server has to decide by itself within 3 s, even for bytes that contain no blank line and
    // so leave the request unfinished.
    QVERIFY(clock.elapsed() < 3000);
    // A bad request must not harm the service: the next client still gets its answer, and the
    // process is still running.
    QCOMPARE(exchange(m_port, "GET / HTTP/1.0\r\n\r\n", 3000).code, 200);
    QCOMPARE(m_demo.process().state(), QProcess::Running);
}

void TestDemoBroadcast::busyPortIsReported()
{
    DemoProcess second;
    // The port is held by the shared demo. Port 100 is left out so that the failure comes from
    // this port alone. start() returns as soon as the process has ended and does not use up its
    // five minutes.
    QVERIFY(!second.start({"--port", QString::number(m_port), "--no-port-100"}));
    second.process().waitForFinished(5000);
    QCOMPARE(second.process().state(), QProcess::NotRunning);
    // A plain exit with code 1 is asked for; a crash would also end the process but shows up as
    // CrashExit.
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process().exitCode(), 1);
    QVERIFY2(second.output().contains("cannot listen"), second.output().constData());
}

void TestDemoBroadcast::stopsCleanlyOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestDemoBroadcast::stopsCleanlyOnSignal()
{
    QFETCH(int, signal);
    DemoProcess demo;
    // The shared demo may hold port 100, so this second one does without it.
    QVERIFY2(demo.start({"--no-port-100"}), demo.output().constData());
    QStringList problems;
    const ChannelCatalogue catalogue = demo.catalogue(&problems);
    const QString addr = catalogue.byNumber("301")->Address;
    // A client in the middle of a stream when the signal comes.
    QTcpSocket client;
    // A socket of its own is used because exchange() closes its connection on return, and this one
    // has to be open when the signal comes.
    client.connectToHost(QHostAddress::LocalHost, portOf(addr));
    QVERIFY(client.waitForConnected(3000));
    client.write(httpGet(addr));
    // The first bytes show that the server is already sending, so the signal meets it at work and
    // not before the request was read.
    QVERIFY(client.waitForReadyRead(3000));
    ::kill(pid_t(demo.process().processId()), signal);
    QVERIFY(demo.process().waitForFinished(5000));
    // A signal that nobody handles ends a process too, but Qt reports that as CrashExit;
    // NormalExit and code 0 mean the program caught it and left by itself.
    QCOMPARE(demo.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(demo.process().exitCode(), 0);
    // The result is not checked, since the call also returns false if the connection is already
    // down; the state on the next line decides.
    client.waitForDisconnected(3000);
    QCOMPARE(client.state(), QAbstractSocket::UnconnectedState);
}

QTEST_GUILESS_MAIN(TestDemoBroadcast)
#include "test_demo_broadcast.moc"
