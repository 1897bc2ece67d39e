// The three small windows as the X server shows them: each window is grabbed
// from the screen and a few pixels are read back (ground colours, the etched
// separator, the buttons' faces and focus cue, texts and pictures drawn where
// the design puts them). Also the captions of all four windows measured in the
// faces the X server's fonts give them.

#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

#include "dialogfixture.h"
#include "shell/controls.h"
#include "shell/picturebox.h"
#include "support/fakeplayerengine.h"
#include "support/programwindows.h"

using namespace vireon;
using namespace vireon::test;

namespace {

int distance(QColor a, QColor b)
{
    return qMax(qAbs(a.red() - b.red()), qMax(qAbs(a.green() - b.green()), qAbs(a.blue() - b.blue())));
}

// Pixels of `area` that differ from `ground`.
int pixelsOff(const QImage& image, const QRect& area, QColor ground)
{
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (distance(image.pixelColor(x, y), ground) > 8) ++n;
    return n;
}

// Pixels of the two upright sides of the button's focus cue that differ from
// its face (a tall caption can reach the top and bottom sides' rows).
int cuePixels(const QImage& image, const CommandButton* button)
{
    const QRect cue = button->focusCueRect().translated(button->pos());
    const QColor face = button->palette().color(QPalette::Button);
    int n = 0;
    for (int y = cue.top(); y <= cue.bottom(); ++y)
        n += (distance(image.pixelColor(cue.left(), y), face) > 8) +
             (distance(image.pixelColor(cue.right(), y), face) > 8);
    return n;
}

// What a control shows as its caption or text; empty for the others.
QString captionOf(const QWidget* c)
{
    if (auto* b = qobject_cast<const QAbstractButton*>(c)) return b->text();
    if (auto* l = qobject_cast<const QLabel*>(c)) return l->text();
    if (auto* e = qobject_cast<const QLineEdit*>(c)) return e->text();
    return {};
}

// The pixel of `area` nearest to `colour`, as its distance.
int nearest(const QImage& image, const QRect& area, QColor colour)
{
    int best = 255;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) best = qMin(best, distance(image.pixelColor(x, y), colour));
    return best;
}

}  // namespace

class TestDialogsScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void samples_data();
    void samples();
    void textsAreDrawn_data();
    void textsAreDrawn();
    void picturesAreDrawn_data();
    void picturesAreDrawn();
    void shutdownFocusCueOnlyAfterTheKeyboard();
    void captionsFitTheirControls_data();
    void captionsFitTheirControls();

private:
    QImage capture(const QString& name);
    QColor ground(const QString& name) const;
};

void TestDialogsScreen::initTestCase()
{
    QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "runs on an X server (xvfb)");
    setUpProgram();
}

void TestDialogsScreen::cleanup() { shell().resetForTests(); }

QImage TestDialogsScreen::capture(const QString& name)
{
    shell().show(programWindow(name));
    QWidget* w = shell().window(programWindow(name));
    if (!w || !QTest::qWaitForWindowExposed(w)) return {};
    // Let the first paint reach the server.
    QTest::qWait(200);
    QCoreApplication::processEvents();
    const QImage image = w->screen()->grabWindow(w->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    // VIREON_SAVE_GRABS=<folder> keeps the grabs for a look by eye.
    const QString keep = qEnvironmentVariable("VIREON_SAVE_GRABS");
    if (!keep.isEmpty()) image.save(keep + QLatin1Char('/') + name + QLatin1String(".png"));
    return image;
}

QColor TestDialogsScreen::ground(const QString& name) const
{
    QWidget* w = shell().window(programWindow(name));
    if (name == QLatin1String("frmAbout")) return w->palette().color(QPalette::Active, QPalette::Highlight);
    return w->palette().color(QPalette::Active, QPalette::Window);
}

void TestDialogsScreen::samples_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QList<QPoint>>("points");
    QTest::addColumn<QColor>("colour");  // invalid: the window's ground

    const QColor groundColour;
    QTest::newRow("frmshutdown ground") << "frmshutdown" << QList<QPoint>{{3, 3}, {427, 70}, {215, 134}, {20, 110}}
                                        << QColor(0x80, 0x80, 0xFF);
    QTest::newRow("frmcinfo ground") << "frmcinfo" << QList<QPoint>{{3, 3}, {690, 10}, {400, 300}, {5, 345}, {100, 5}}
                                     << QColor(0, 0, 0x40);
    QTest::newRow("frmAbout ground") << "frmAbout" << QList<QPoint>{{3, 100}, {378, 60}, {200, 234}, {380, 140}}
                                     << groundColour;
    // The etched separator: a grey groove over a white highlight one pixel
    // further right and lower.
    QTest::newRow("frmAbout groove") << "frmAbout" << QList<QPoint>{{6, 163}, {100, 163}, {376, 163}}
                                     << QColor(0x80, 0x80, 0x80);
    QTest::newRow("frmAbout highlight") << "frmAbout" << QList<QPoint>{{7, 164}, {7, 165}, {200, 164}, {376, 165}}
                                        << QColor(0xFF, 0xFF, 0xFF);
    // The graphical buttons: a flat light grey face (no gradient from top to
    // bottom), also where the focus cue would run on Shut Down, which has the
    // focus but was not reached by the keyboard; a raised edge around it.
    QTest::newRow("frmshutdown button faces")
        << "frmshutdown" << QList<QPoint>{{60, 99},  {200, 99},  {60, 117}, {200, 117}, {51, 99},
                                          {51, 110}, {205, 117}, {228, 99}, {365, 117}}
        << QColor(0xE0, 0xE0, 0xE0);
    QTest::newRow("frmshutdown button highlight")
        << "frmshutdown" << QList<QPoint>{{49, 97}, {49, 118}, {217, 97}} << QColor(0xFF, 0xFF, 0xFF);
    QTest::newRow("frmshutdown button dark shadow")
        << "frmshutdown" << QList<QPoint>{{208, 96}, {100, 120}, {376, 110}} << QColor(0x40, 0x40, 0x40);
    QTest::newRow("frmAbout around the separator")
        << "frmAbout" << QList<QPoint>{{5, 163}, {6, 164}, {100, 162}, {100, 166}} << groundColour;
}

void TestDialogsScreen::samples()
{
    QFETCH(QString, window);
    QFETCH(QList<QPoint>, points);
    QFETCH(QColor, colour);

    const QImage image = capture(window);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), shell().window(programWindow(window))->size());
    if (!colour.isValid()) colour = ground(window);
    for (const QPoint& p : points) {
        const QColor seen = image.pixelColor(p);
        QVERIFY2(
            distance(seen, colour) <= 2,
            qPrintable(QStringLiteral("(%1, %2) is %3, not %4").arg(p.x()).arg(p.y()).arg(seen.name(), colour.name())));
    }
}

void TestDialogsScreen::textsAreDrawn_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QColor>("ink");  // invalid: not checked

    QTest::newRow("lblsing") << "frmshutdown"
                             << "lblsing" << QColor();
    QTest::newRow("lblTitle") << "frmAbout"
                              << "lblTitle" << QColor(0x80, 0, 0);
    QTest::newRow("lblVersion") << "frmAbout"
                                << "lblVersion" << QColor(0, 0, 0x40);
    QTest::newRow("lblDescription") << "frmAbout"
                                    << "lblDescription" << QColor(0, 0x40, 0);
    QTest::newRow("lblDisclaimer") << "frmAbout"
                                   << "lblDisclaimer" << QColor(0x40, 0x40, 0);
}

void TestDialogsScreen::textsAreDrawn()
{
    QFETCH(QString, window);
    QFETCH(QString, control);
    QFETCH(QColor, ink);

    const QImage image = capture(window);
    QVERIFY(!image.isNull());
    auto* label = shell().window(programWindow(window))->findChild<QLabel*>(control);
    QVERIFY(label);
    const QRect area = label->geometry();
    // Some text is on the ground (a transparent label shows the window's ground
    // between its letters).
    QVERIFY(pixelsOff(image, area, ground(window)) > 20);
    QVERIFY(distance(image.pixelColor(area.bottomRight()), ground(window)) <= 2);
    if (ink.isValid()) QVERIFY2(nearest(image, area, ink) <= 24, "no letter drawn in the label's colour");
}

void TestDialogsScreen::picturesAreDrawn_data()
{
    QTest::addColumn<QString>("window");
    QTest::newRow("frmshutdown") << "frmshutdown";
    QTest::newRow("frmAbout") << "frmAbout";
    QTest::newRow("frmcinfo") << "frmcinfo";
}

// Each picture whose resource exists covers its box with something other than
// the ground.
void TestDialogsScreen::picturesAreDrawn()
{
    QFETCH(QString, window);
    const QImage image = capture(window);
    QVERIFY(!image.isNull());
    const auto boxes = shell().window(programWindow(window))->findChildren<PictureBox*>();
    QVERIFY(!boxes.isEmpty());
    int checked = 0;
    for (PictureBox* box : boxes) {
        if (!QFile::exists(box->picture())) continue;
        QVERIFY2(box->hasPicture(), qPrintable(box->picture()));
        const QRect area = box->geometry();
        const int off = pixelsOff(image, area, ground(window));
        QVERIFY2(off >= area.width() * area.height() / 4,
                 qPrintable(QStringLiteral("%1 shows only %2 pixels").arg(box->objectName()).arg(off)));
        ++checked;
    }
    if (!checked) QSKIP("none of this window's pictures is in the resources yet");
}

// The focus starts on Shut Down, but its cue shows only once the keyboard has
// moved the focus in the window, and then on the button that has it.
void TestDialogsScreen::shutdownFocusCueOnlyAfterTheKeyboard()
{
    shell().show(WindowId::frmshutdown);
    QWidget* w = shell().window(WindowId::frmshutdown);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // The focus is drawn, and keys go, in the active window only.
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    auto grab = [w] {
        QTest::qWait(200);
        return w->screen()->grabWindow(w->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    auto* shutdown = w->findChild<CommandButton*>(QStringLiteral("cmdshutdown"));
    auto* cancel = w->findChild<CommandButton*>(QStringLiteral("cmdcancel"));
    QVERIFY(shutdown && cancel);
    QVERIFY(shutdown->hasFocus());
    QImage image = grab();
    QCOMPARE(cuePixels(image, shutdown), 0);
    QCOMPARE(cuePixels(image, cancel), 0);

    QTest::keyClick(w->windowHandle(), Qt::Key_Tab);
    QVERIFY(cancel->hasFocus());
    image = grab();
    QCOMPARE(cuePixels(image, shutdown), 0);
    // A dotted line: every other pixel.
    const int seen = cuePixels(image, cancel);
    QVERIFY2(seen >= cancel->focusCueRect().height() - 1, qPrintable(QString::number(seen)));
}

void TestDialogsScreen::captionsFitTheirControls_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("control");
    for (const char* name : {"Form1", "frmshutdown", "frmAbout", "frmcinfo"}) {
        shell().show(programWindow(QLatin1String(name)));
        QWidget* w = shell().window(programWindow(QLatin1String(name)));
        // The media player draws its own controls; they are not the design's.
        const QWidget* player = w->findChild<QWidget*>(QStringLiteral("WindowsMediaPlayer1"));
        for (const QWidget* c : w->findChildren<QWidget*>()) {
            if (captionOf(c).trimmed().isEmpty() || (player && player->isAncestorOf(c))) continue;
            QTest::addRow("%s.%s", name, qPrintable(c->objectName())) << name << c->objectName();
        }
    }
    shell().resetForTests();
}

// Every caption fits inside its control with room to spare, in the face that
// stands in for the designed one: a button's inside its focus cue, which runs a
// pixel inside its two-pixel edge; a text box's inside its sunken edge and its
// two-pixel text margin; a label's within its width, each word where it wraps.
void TestDialogsScreen::captionsFitTheirControls()
{
    QFETCH(QString, window);
    QFETCH(QString, control);
    shell().show(programWindow(window));
    QWidget* w = shell().window(programWindow(window));
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto* c = w->findChild<QWidget*>(control);
    QVERIFY(c);

    // An access key's "&" takes no room.
    static const QRegularExpression accessKey(QStringLiteral("&(.)"));
    const QString text = captionOf(c).replace(accessKey, QStringLiteral("\\1"));
    QStringList pieces{text};
    // A button or the text box: four pixels clear of either side.
    int room = c->width() - 2 * 4;
    if (auto* label = qobject_cast<QLabel*>(c)) {
        room = label->contentsRect().width();
        pieces = label->wordWrap() ? text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)
                                   : text.split(QLatin1Char('\n'));
    }
    const QFontMetrics metrics(c->font());
    for (const QString& piece : pieces) {
        const int needed = qMax(metrics.horizontalAdvance(piece), metrics.tightBoundingRect(piece).width());
        QVERIFY2(needed <= room, qPrintable(QStringLiteral("\"%1\" in %2 needs %3 px, has %4")
                                                .arg(piece, QFontInfo(c->font()).family())
                                                .arg(needed)
                                                .arg(room)));
    }
}

QTEST_MAIN(TestDialogsScreen)
#include "test_dialogs_screen.moc"
