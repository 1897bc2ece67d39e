/*
 * Feeds hand-built MMS-over-HTTP answers to the Deframer and compares the ASF bytes, end state and
 * error text with what each row expects. The little-endian helpers build a minimal ASF header, and
 * `chunk` wraps it or a packet in the framing that the Deframer takes off again. The tests are
 * table-driven: a `_data` slot fills the rows and the slot of the same name runs once for each. A
 * second pair checks how mms and mmsh addresses become http ones.
 */
#include <QTest>
#include <QtEndian>

#include "player/source/mmsh.h"

using vireon::mmsh::Deframer;

namespace {

QByteArray le16(quint16 v)
{
    // The buffer has its full size first, because qToLittleEndian writes through the bare pointer
    // and cannot grow it.
    QByteArray b(2, '\0');
    qToLittleEndian(v, b.data());
    return b;
}
QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}
QByteArray le64(quint64 v)
{
    QByteArray b(8, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// An ASF header object holding one file properties object whose packets are
// `minSize`..`maxSize` bytes.
QByteArray asfHeader(quint32 minSize, quint32 maxSize)
{
    QByteArray props = QByteArray::fromHex("a1dcab8c47a9cf118ee400c00c205365");
    // The object's size counts itself: 16 for the id, 8 for this field, 68 zero bytes and three
    // 4-byte numbers make 104. Change a field below and this number must follow.
    props += le64(104);
    props += QByteArray(16 + 8 * 6 + 4, '\0');  // file id, sizes, times, preroll, flags
    props += le32(minSize) + le32(maxSize) + le32(500000);
    QByteArray header = QByteArray::fromHex("3026b2758e66cf11a6d900aa0062ce6c");
    // 30 is the header's own part: id 16, size 8, object count 4 and two more bytes. With the
    // 104-byte object the size written is 134.
    header += le64(30 + props.size()) + le32(1) + QByteArray("\x01\x02", 2) + props;
    return header;
}

// Both length fields count the body plus the 8 bytes between the first length and the body, so a
// 32-byte packet says 40 and takes 44 in all. A body over 65527 bytes would wrap the 16-bit
// length.
QByteArray chunk(char type, const QByteArray& body)
{
    // The explicit 2 keeps the leading zero byte, which would otherwise end the literal at once.
    return QByteArray("$") + type + le16(quint16(body.size() + 8)) + le32(7) + QByteArray("\0\x0c", 2) +
           le16(quint16(body.size() + 8)) + body;
}

}  // namespace

class TestMmsh : public QObject {
    Q_OBJECT
private slots:
    void deframes_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QByteArray>("asf");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("error");
        // Equal minimum and maximum fix the packet size at 32, which the padding and size rows
        // depend on.
        const QByteArray header = asfHeader(32, 32);
        const QByteArray full(32, 'a');
        const QByteArray shortPacket(20, 'b');
        const auto reading = int(Deframer::State::Reading);
        const auto ended = int(Deframer::State::Ended);
        const auto failed = int(Deframer::State::Failed);
        QTest::newRow("header and full packets")
            << chunk('H', header) + chunk('D', full) + chunk('D', full) << header + full + full << reading << "";
        // 20 bytes of data and 12 zeros fill the 32-byte packet.
        QTest::newRow("a short packet is padded") << chunk('H', header) + chunk('D', shortPacket)
                                                  << header + shortPacket + QByteArray(12, '\0') << reading << "";
        QTest::newRow("other chunks are skipped")
            << chunk('H', header) + chunk('C', "x") + chunk('D', full) << header + full << reading << "";
        QTest::newRow("$E ends the stream") << chunk('H', header) + chunk('D', full) + chunk('E', {}) + chunk('D', full)
                                            << header + full << ended << "";
        QTest::newRow("a second header ends it")
            << chunk('H', header) + chunk('D', full) + chunk('H', header) << header + full << ended << "";
        QTest::newRow("not chunks") << QByteArray("HTTP/1.0 200 OK\r\n") << QByteArray() << failed << "not in MMS";
        QTest::newRow("data before the header") << chunk('D', full) << QByteArray() << failed << "before the stream";
        // The header has already been handed out when the 40-byte packet fails, so it stays in the
        // expected output.
        QTest::newRow("a packet larger than the header says")
            << chunk('H', header) + chunk('D', QByteArray(40, 'c')) << header << failed << "larger than the header";
        // With 16 and 32 no single size can be padded to, and not even the header comes out.
        QTest::newRow("packets of varying size")
            << chunk('H', asfHeader(16, 32)) << QByteArray() << failed << "no packet size";
        // The length says 3, less than the 8 bytes it must cover.
        QTest::newRow("a chunk shorter than its header")
            << QByteArray("$D") + le16(3) + "abc" << QByteArray() << failed << "shorter than its own header";
    }

    // The same answer whole, byte by byte and in odd pieces gives the same
    // stream: chunks split anywhere are put back together.
    void deframes()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, asf);
        QFETCH(int, state);
        QFETCH(QString, error);
        for (const int piece : {int(answer.size()), 1, 7, 61}) {
            Deframer d;
            QByteArray out;
            for (qsizetype at = 0; at < answer.size(); at += piece) out += d.push(answer.mid(at, piece));
            QCOMPARE(out, asf);
            QCOMPARE(int(d.state()), state);
            QVERIFY2(d.error().contains(error), qPrintable(d.error()));
            // Failure is final: even a well-formed chunk pushed afterwards yields nothing.
            if (state == int(Deframer::State::Failed)) QVERIFY(d.push(chunk('D', "more")).isEmpty());
        }
    }

    void httpAddressOfMms_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("http");
        QTest::newRow("no port: 80") << "mms://media.example.net/live"
                                     << "http://media.example.net:80/live";
        QTest::newRow("its own port") << "mms://127.0.0.1:8080/a?b=1"
                                      << "http://127.0.0.1:8080/a?b=1";
        QTest::newRow("mmsh") << "mmsh://127.0.0.1/x"
                              << "http://127.0.0.1:80/x";
    }
    void httpAddressOfMms()
    {
        QFETCH(QString, address);
        QFETCH(QString, http);
        QCOMPARE(vireon::mmsh::httpUrl(QUrl(address)).toString(), http);
    }
};

QTEST_GUILESS_MAIN(TestMmsh)
#include "test_mmsh.moc"
