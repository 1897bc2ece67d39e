// The icon tool: the layout of the icon it writes, and that the committed
// icon is what it makes from the program's picture.

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

namespace {

int runTool(const QStringList& args)
{
    QProcess tool;
    tool.start(QStringLiteral(MAKE_ICO), args);
    if (!tool.waitForFinished(30000)) return -1;
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

quint16 u16(const QByteArray& b, int at) { return qFromLittleEndian<quint16>(b.constData() + at); }
quint32 u32(const QByteArray& b, int at) { return qFromLittleEndian<quint32>(b.constData() + at); }

constexpr int kImageAt = 22;            // after the directory and its one entry
constexpr int kRowsAt = kImageAt + 40;  // after the BITMAPINFOHEADER
constexpr int kStride = 452;            // 150 * 3 padded to 4
constexpr int kMaskAt = kRowsAt + 150 * kStride;

// The stored colour of pixel (x, y), rows bottom-up, as blue, green, red.
QRgb storedPixel(const QByteArray& ico, int x, int y)
{
    const int at = kRowsAt + (149 - y) * kStride + x * 3;
    return qRgb(uchar(ico[at + 2]), uchar(ico[at + 1]), uchar(ico[at]));
}

}  // namespace

class TestMakeIco : public QObject {
    Q_OBJECT

private slots:
    void writesOneOpaque24BitImage_data();
    void writesOneOpaque24BitImage();
    void committedIconIsMadeFromTheProgramPicture();
    void refusesAnUnreadablePicture();
};

void TestMakeIco::writesOneOpaque24BitImage_data()
{
    QTest::addColumn<int>("side");
    QTest::newRow("150 x 150 as it is") << 150;
    QTest::newRow("300 x 300 scaled down") << 300;
}

void TestMakeIco::writesOneOpaque24BitImage()
{
    QFETCH(int, side);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // Four quadrants of distinct colours; the bottom-right one half
    // transparent, which must come out laid on white.
    QImage picture(side, side, QImage::Format_ARGB32);
    const int h = side / 2;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            picture.setPixel(
                x, y,
                y < h ? (x < h ? qRgb(255, 0, 0) : qRgb(0, 255, 0)) : (x < h ? qRgb(0, 0, 255) : qRgba(0, 0, 0, 0)));
    const QString png = dir.filePath("picture.png");
    const QString ico = dir.filePath("out.ico");
    QVERIFY(picture.save(png));
    QCOMPARE(runTool({png, ico}), 0);

    const QByteArray b = readAll(ico);
    QCOMPARE(b.size(), 22 + 70840);
    // Directory: type icon, one image; entry: 150 x 150, 1 plane, 24 bits,
    // 70,840 bytes right after the entry.
    QCOMPARE(u16(b, 0), quint16(0));
    QCOMPARE(u16(b, 2), quint16(1));
    QCOMPARE(u16(b, 4), quint16(1));
    QCOMPARE(uchar(b[6]), uchar(150));
    QCOMPARE(uchar(b[7]), uchar(150));
    QCOMPARE(uchar(b[8]), uchar(0));
    QCOMPARE(u16(b, 10), quint16(1));
    QCOMPARE(u16(b, 12), quint16(24));
    QCOMPARE(u32(b, 14), quint32(70840));
    QCOMPARE(u32(b, 18), quint32(kImageAt));
    // BITMAPINFOHEADER: height counts colour and mask bitmaps.
    QCOMPARE(u32(b, kImageAt), quint32(40));
    QCOMPARE(u32(b, kImageAt + 4), quint32(150));
    QCOMPARE(u32(b, kImageAt + 8), quint32(300));
    QCOMPARE(u16(b, kImageAt + 12), quint16(1));
    QCOMPARE(u16(b, kImageAt + 14), quint16(24));
    QCOMPARE(u32(b, kImageAt + 16), quint32(0));

    // Away from the quadrant borders, where scaling blends.
    QCOMPARE(storedPixel(b, 10, 10), qRgb(255, 0, 0));
    QCOMPARE(storedPixel(b, 140, 10), qRgb(0, 255, 0));
    QCOMPARE(storedPixel(b, 10, 140), qRgb(0, 0, 255));
    QCOMPARE(storedPixel(b, 140, 140), qRgb(255, 255, 255));
    for (int y = 0; y < 150; ++y) {
        const int pad = kRowsAt + y * kStride + 450;
        QVERIFY2(b[pad] == 0 && b[pad + 1] == 0, "row padding is zero");
    }
    QCOMPARE(b.mid(kMaskAt), QByteArray(150 * 20, '\0'));
}

void TestMakeIco::committedIconIsMadeFromTheProgramPicture()
{
    if (!QFile::exists(QStringLiteral(PROGRAM_PICTURE))) QFAIL("the program picture " PROGRAM_PICTURE " is missing");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ico = dir.filePath("vireon.ico");
    QCOMPARE(runTool({QStringLiteral(PROGRAM_PICTURE), ico}), 0);
    // Rebuild with: make-ico assets/icons/vireon.png src/app/windows/vireon.ico
    QVERIFY2(readAll(ico) == readAll(QStringLiteral(COMMITTED_ICON)),
             "src/app/windows/vireon.ico is not what make-ico makes from assets/icons/vireon.png");
}

void TestMakeIco::refusesAnUnreadablePicture()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile notAPicture(dir.filePath("x.png"));
    QVERIFY(notAPicture.open(QIODevice::WriteOnly));
    notAPicture.write("not a picture");
    notAPicture.close();
    QVERIFY(runTool({notAPicture.fileName(), dir.filePath("out.ico")}) != 0);
    QVERIFY(!QFile::exists(dir.filePath("out.ico")));
}

QTEST_GUILESS_MAIN(TestMakeIco)
#include "test_makeico.moc"
