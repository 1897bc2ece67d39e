#include <QScreen>
#include <QtTest>

#include "mainwindowfixture.h"
#include "shell/controls.h"

using namespace vireon;
using namespace vireon::test;

namespace {

bool near(QColor a, QColor b)
{
    return qAbs(a.red() - b.red()) <= 8 && qAbs(a.green() - b.green()) <= 8 && qAbs(a.blue() - b.blue()) <= 8;
}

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

    QImage grab(const QString& keepAs = QStringLiteral("Form1"))
    {
        QTest::qWait(200);
        const QImage shot =
            f.form->screen()->grabWindow(f.form->winId()).toImage().convertToFormat(QImage::Format_RGB32);
        // VIREON_SAVE_GRABS=<folder> keeps the grabs for a look by eye.
        const QString keep = qEnvironmentVariable("VIREON_SAVE_GRABS");
        if (!keep.isEmpty()) shot.save(keep + QLatin1Char('/') + keepAs + QLatin1String(".png"));
        return shot;
    }

    // Pixels of the two upright sides of the button's focus cue that differ
    // from its face (EXIT's tall caption reaches the top and bottom sides' rows).
    int cuePixels(const QImage& shot, const CommandButton* button) const
    {
        const QRect cue = button->focusCueRect().translated(button->mapTo(f.form, QPoint()));
        const QColor face = button->palette().color(QPalette::Button);
        int n = 0;
        for (int y = cue.top(); y <= cue.bottom(); ++y)
            n += !near(shot.pixelColor(cue.left(), y), face) + !near(shot.pixelColor(cue.right(), y), face);
        return n;
    }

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
        // The search box (88, 510, 209 x 15) is framed by the platform's sunken
        // edge: grey over dark at the top and left, white over light at the
        // bottom and right.
        QTest::newRow("search box edge, top outside") << QPoint(150, 510) << QColor(0x80, 0x80, 0x80);
        QTest::newRow("search box edge, top inside") << QPoint(150, 511) << QColor(0x40, 0x40, 0x40);
        QTest::newRow("search box edge, left outside") << QPoint(88, 517) << QColor(0x80, 0x80, 0x80);
        QTest::newRow("search box edge, left inside") << QPoint(89, 517) << QColor(0x40, 0x40, 0x40);
        QTest::newRow("search box edge, bottom outside") << QPoint(150, 524) << QColor(0xFF, 0xFF, 0xFF);
        QTest::newRow("search box edge, bottom inside") << QPoint(150, 523) << QColor(0xD4, 0xD0, 0xC8);
        QTest::newRow("search box edge, right outside") << QPoint(296, 517) << QColor(0xFF, 0xFF, 0xFF);
        QTest::newRow("search box edge, right inside") << QPoint(295, 517) << QColor(0xD4, 0xD0, 0xC8);
        QTest::newRow("search box inside the edge") << QPoint(90, 522) << QColor(0xC0, 0xFF, 0xC0);
    }

    void sampledPixels()
    {
        QFETCH(QPoint, place);
        QFETCH(QColor, colour);
        const QImage shot = grab();
        QCOMPARE(shot.size(), QSize(1080, 578));
        const QColor seen = shot.pixelColor(place);
        QVERIFY2(
            near(seen, colour),
            qPrintable(
                QString("at %1,%2: %3, expected %4").arg(place.x()).arg(place.y()).arg(seen.name(), colour.name())));
    }

    // A button shows the focus cue only when the keyboard brought the focus to
    // it. A click gives a channel button the focus without a cue, and turning
    // the page takes the focus off the page that goes without handing it to a
    // button of the new page.
    void focusCue_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("cue");  // the button that shows it, or empty
        const QStringList none;
        QTest::newRow("at start") << none << "WindowsMediaPlayer1"
                                  << "";
        QTest::newRow("channel button clicked") << QStringList{"click cmdskynews"} << "cmdskynews"
                                                << "";
        QTest::newRow("clicked, then a page turned")
            << QStringList{"click cmdskynews", "click imgentertainment"} << "SSTab1"
            << "";
        QTest::newRow("turned to sport") << QStringList{"click cmdfashiontv@1", "click imgsport"} << "SSTab1"
                                         << "";
        QTest::newRow("turned to kids") << QStringList{"click cmdorangesporttv@2", "click imgkids"} << "SSTab1"
                                        << "";
        QTest::newRow("turned to music") << QStringList{"click cmdcheredotv@3", "click imgmusic"} << "SSTab1"
                                         << "";
        QTest::newRow("turned back to news")
            << QStringList{"click cmdskynews", "click cmdemusic@4", "click imgnews"} << "SSTab1"
            << "";
        QTest::newRow("focus elsewhere stays at a page turn")
            << QStringList{"focus txtsbar", "click imgsport"} << "txtsbar"
            << "";
        QTest::newRow("Tab from the tab control")
            << QStringList{"click cmdskynews", "click imgentertainment", "tab"} << "cmdfashiontv"
            << "cmdfashiontv";
        QTest::newRow("keyboard, then a click elsewhere")
            << QStringList{"focus SSTab1", "tab", "click cmdeuronews"} << "cmdeuronews"
            << "cmdeuronews";
        QTest::newRow("Tab to EXIT") << QStringList{"focus txtsbar", "tab", "tab", "tab"} << "cmdexit"
                                     << "cmdexit";
    }

    void focusCue()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, focus);
        QFETCH(QString, cue);
        const char* pictures[] = {"imgnews", "imgentertainment", "imgsport", "imgkids", "imgmusic"};
        for (const QString& step : steps) {
            const QString what = step.section(' ', 1);
            if (step.startsWith("click ")) {
                // "name@page": a channel button on that page, turned to first.
                if (what.contains('@')) f.clickAt(f.centreOf(pictures[what.section('@', 1).toInt()]));
                f.clickAt(f.centreOf(what.section('@', 0, 0).toLatin1().constData()));
            } else if (step.startsWith("focus ")) {
                f.get(what.toLatin1().constData())->setFocus();
            } else if (step == "tab") {
                f.key(Qt::Key_Tab);
            } else {
                QFAIL(qPrintable("unknown step " + step));
            }
        }
        QCOMPARE(QApplication::focusWidget()->objectName(), focus);

        const QImage shot = grab(QStringLiteral("Form1-") + QString(QTest::currentDataTag()).replace(' ', '-'));
        // Every button of the window and of the page shown, against the face it should show.
        for (CommandButton* button : f.form->findChildren<CommandButton*>()) {
            if (!button->isVisible()) continue;
            const int seen = cuePixels(shot, button);
            if (button->objectName() == cue) {
                // A dotted line: every other pixel.
                QVERIFY2(seen >= button->focusCueRect().height() - 1,
                         qPrintable(QString("%1: %2 cue pixels").arg(cue).arg(seen)));
            } else {
                QVERIFY2(seen == 0,
                         qPrintable(QString("%1 shows %2 pixels of a focus cue").arg(button->objectName()).arg(seen)));
            }
        }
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
        const QPoint inside(at.x() > 0   ? at.x()
                            : at.x() < 0 ? w->width() + at.x()
                                         : w->width() / 2,
                            at.y() > 0   ? at.y()
                            : at.y() < 0 ? w->height() + at.y()
                                         : w->height() / 2);
        QTest::qWait(200);
        const QImage shot = f.form->screen()->grabWindow(f.form->winId()).toImage();
        const QPoint place = w->mapTo(f.form, inside);
        QCOMPARE(looksLike(shot.pixelColor(place)), shows);
    }
};

QTEST_MAIN(TestMainWindowScreen)
#include "test_mainwindow_screen.moc"
