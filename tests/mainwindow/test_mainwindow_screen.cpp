#include <QScreen>
#include <QtTest>

#include "mainwindowfixture.h"

using namespace vireon;
using namespace vireon::test;

namespace {

// What a pixel of the player's bar shows, by colour family: the bar's navy
// ground (and the dark tracks on it), its silver icons, a disabled icon, the
// pale green of the volume and the buffering line, the red live badge, black.
QString looksLike(const QColor& c)
{
    const int r = c.red(), g = c.green(), b = c.blue();
    if (std::max({r, g, b}) < 24) return QStringLiteral("black");
    if (r < 0x30 && g < 0x30 && b >= 0x40 && b <= 0xa0) return QStringLiteral("navy");
    if (r > 0xc8 && g > 0xc8 && b > 0xc8) return QStringLiteral("silver");
    if (r >= 0x40 && r <= 0x78 && g >= 0x40 && g <= 0x78 && b >= 0x90 && b <= 0xc0) return QStringLiteral("dimmed");
    if (g > 0xe0 && r >= 0xa8 && r <= 0xd8 && b >= 0xa8 && b <= 0xd8) return QStringLiteral("pale green");
    if (r > 0xd0 && g < 0x40 && b < 0x40) return QStringLiteral("red");
    return c.name();
}

}  // namespace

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

    // The player's bar idle and playing a live stream that buffers. A place
    // is a point in one of the player's controls: the buttons' 18-pixel icons
    // sit 4 pixels in from the button's corner.
    void playerBar_data()
    {
        QTest::addColumn<bool>("playing");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QPoint>("at");  // from the control's top left; negative: from its right or bottom
        QTest::addColumn<QString>("shows");
        QTest::newRow("idle: play, nothing to play yet") << false << "playButton" << QPoint(13, 13) << "dimmed";
        QTest::newRow("idle: stop, nothing to stop") << false << "stopButton" << QPoint(13, 13) << "dimmed";
        QTest::newRow("idle: the speaker") << false << "muteButton" << QPoint(7, 13) << "silver";
        QTest::newRow("idle: full screen's corner") << false << "fullScreenButton" << QPoint(7, 9) << "silver";
        QTest::newRow("idle: volume below half") << false << "volumeSlider" << QPoint(20, 0) << "pale green";
        QTest::newRow("idle: volume above half") << false << "volumeSlider" << QPoint(-20, 0) << "navy";
        QTest::newRow("idle: no live badge") << false << "fullScreenButton" << QPoint(-40, 13) << "navy";
        QTest::newRow("idle: no buffering line") << false << "controlBar" << QPoint(20, 1) << "navy";
        QTest::newRow("idle: status line") << false << "statusLine" << QPoint(-3, 0) << "navy";
        QTest::newRow("idle: picture") << false << "videoFrame" << QPoint(60, 60) << "black";
        QTest::newRow("playing: pause, between its bars") << true << "playButton" << QPoint(13, 13) << "navy";
        QTest::newRow("playing: pause, its left bar") << true << "playButton" << QPoint(10, 13) << "silver";
        QTest::newRow("playing: stop") << true << "stopButton" << QPoint(13, 13) << "silver";
        QTest::newRow("playing: live badge") << true << "liveBadge" << QPoint(2, 0) << "red";
        QTest::newRow("playing: buffered part of the line") << true << "controlBar" << QPoint(20, 1) << "pale green";
        QTest::newRow("playing: rest of the line") << true << "controlBar" << QPoint(-20, 1) << "navy";
        QTest::newRow("playing: picture") << true << "videoFrame" << QPoint(60, 60) << "black";
    }

    void playerBar()
    {
        QFETCH(bool, playing);
        QFETCH(QString, control);
        QFETCH(QPoint, at);
        QFETCH(QString, shows);
        MediaPlayerWidget* player = f.form->player();
        if (playing) {
            auto* engine = static_cast<FakePlayerEngine*>(player->engine());
            engine->live = true;
            player->PlayStream(f.address("101"));
            engine->report(PlayerEngine::State::Buffering, QStringLiteral("Buffering 40%"));
        }
        QWidget* w = player->findChild<QWidget*>(control);
        QVERIFY(w);
        QVERIFY(w->isVisible());
        // A coordinate of 0 is the control's middle on that axis.
        const QPoint inside(at.x() > 0 ? at.x() : at.x() < 0 ? w->width() + at.x() : w->width() / 2,
                            at.y() > 0 ? at.y() : at.y() < 0 ? w->height() + at.y() : w->height() / 2);
        QTest::qWait(200);
        const QImage shot = f.form->screen()->grabWindow(f.form->winId()).toImage();
        const QPoint place = w->mapTo(f.form, inside);
        QCOMPARE(looksLike(shot.pixelColor(place)), shows);
    }
};

QTEST_MAIN(TestMainWindowScreen)
#include "test_mainwindow_screen.moc"
