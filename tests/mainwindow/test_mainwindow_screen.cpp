#include <QScreen>
#include <QtTest>

#include "mainwindowfixture.h"

using namespace vireon;
using namespace vireon::test;

// The main window in a real X server: a few pixels of a screenshot at places
// where the design puts a colour, so a misplaced or missing control shows.
class TestMainWindowScreen : public QObject {
    Q_OBJECT
    MainWindowFixture f;

private slots:
    void init() { f.setUp(); }
    void cleanup() { f.tearDown(); }

    void sampledPixels_data()
    {
        QTest::addColumn<QPoint>("place");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("navy ground") << kBareWindow << QColor(0, 0, 0x80);
        QTest::newRow("navy ground under the tab control's tabs") << QPoint(760, 85) << QColor(0, 0, 0x80);
        QTest::newRow("red number label 101") << QPoint(752 + 112 + 1, 80 + 96 + 8) << QColor(0xFF, 0, 0);
        QTest::newRow("grey channel button") << QPoint(752 + 160 + 4, 80 + 96 + 3) << QColor(0xC0, 0xC0, 0xC0);
        QTest::newRow("pale green search box") << QPoint(90, 512) << QColor(0xC0, 0xFF, 0xC0);
        QTest::newRow("idle player is black") << QPoint(200, 250) << QColor(0, 0, 0);
        QTest::newRow("grey EXIT button") << QPoint(995, 547) << QColor(0xC0, 0xC0, 0xC0);
    }

    void sampledPixels()
    {
        QFETCH(QPoint, place);
        QFETCH(QColor, colour);
        QTest::qWait(200);
        const QImage shot = f.form->screen()->grabWindow(f.form->winId()).toImage();
        QCOMPARE(shot.size(), QSize(1080, 578));
        const QColor seen = shot.pixelColor(place);
        QVERIFY2(qAbs(seen.red() - colour.red()) <= 8 && qAbs(seen.green() - colour.green()) <= 8 &&
                     qAbs(seen.blue() - colour.blue()) <= 8,
                 qPrintable(QString("at %1,%2: %3, expected %4").arg(place.x()).arg(place.y()).arg(seen.name(), colour.name())));
    }
};

QTEST_MAIN(TestMainWindowScreen)
#include "test_mainwindow_screen.moc"
