// The three small windows with the real shell: their design (caption, size,
// frame, every control's place, texts and fonts), their lifecycle (one
// instance, Cancel keeps the window, the close box unloads it), their keyboard
// rules and what their buttons do.

#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>

#include "dialogfixture.h"
#include "shell/appinfo.h"
#include "shell/messagebox.h"
#include "shell/picturebox.h"
#include "shell/windowstyle.h"
#include "support/fakeplayerengine.h"
#include "support/programwindows.h"

using namespace vireon;
using namespace vireon::test;

namespace {

// A bare window of the tests' own that stays on the screen, so that hiding or
// unloading the window under test does not end the program.
const WindowId kAnchor = WindowId::other("testAnchor");

// Both keyboard tables draw on this one list. The shutdown rows use Ended, Hidden and StillShown,
// the About rows Unloaded and SysInfo; a value that a test doesn't handle falls to its default
// branch and fails.
enum class Outcome { Ended, Hidden, Unloaded, StillShown, SysInfo };

// What a window shows at the moment it first becomes visible.
struct FirstSight {
    // A label that isn't found leaves its string empty, so the comparison with the expected
    // wording fails instead of a null pointer being read.
    QString caption;
    QString version;
    QString title;
};

// An event filter that records windows as they appear. It also serves as the context object of a
// connection, so destroying it at the end of the test cuts that connection.
class ShowWatcher : public QObject {
public:
    QList<FirstSight> seen;

protected:
    // A filter runs before the widget handles the event itself, so the texts are read before the
    // window's own show handling could change them. Returning false lets the event go on, and the
    // window shows as usual.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            // The cast is unchecked. It holds as long as the filter is installed on widgets only,
            // as the one connect in this document does.
            auto* w = static_cast<QWidget*>(watched);
            auto* version = w->findChild<QLabel*>(QStringLiteral("lblVersion"));
            auto* title = w->findChild<QLabel*>(QStringLiteral("lblTitle"));
            seen.append({w->windowTitle(), version ? version->text() : QString(), title ? title->text() : QString()});
        }
        return false;
    }
};

}  // namespace

// Lets Outcome be a test data column and be read back with QFETCH. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Outcome)

class TestDialogs : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls private slots by name: initTestCase once before the tests, init and cleanup
    // around each data row, and a slot ending in _data to fill the table of the test it is named
    // after. A renamed slot silently loses that role or its table.
    void initTestCase();
    void init();
    void cleanup();

    // Design
    void windowSettings_data();
    void windowSettings();
    void controlPlaces_data();
    void controlPlaces();
    void controlTexts_data();
    void controlTexts();
    void aboutFixedTextsKeepOneItemPerLine_data();
    void aboutFixedTextsKeepOneItemPerLine();
    void eachControlIsTopmostAtItsCentre_data();
    void eachControlIsTopmostAtItsCentre();

    // Lifecycle
    void showingTwiceGivesOneWindow_data();
    void showingTwiceGivesOneWindow();
    void closeBoxUnloadsAndNextShowIsFreshAndCentred_data();
    void closeBoxUnloadsAndNextShowIsFreshAndCentred();
    void shutdownCancelKeepsTheWindowWhereItWas();
    void shutdownEndsEverything();
    void aboutTextsAreSetBeforeItIsFirstShownEachTime();
    void boardIgnoresClicks();

    // Keyboard
    void shutdownKeyboard_data();
    void shutdownKeyboard();
    void aboutKeyboard_data();
    void aboutKeyboard();

private:
    // Gives the window once it is really on the screen, or null when it doesn't get there, so
    // callers check the result before they use it.
    QWidget* open(WindowId window);
    QWidget* open(const QString& name) { return open(test::programWindow(name)); }

    // A member rather than a local, because the directory is deleted with this object and PATH has
    // to name an existing empty directory for the whole run.
    QTemporaryDir m_emptyPath;
    // Filled by the hook set in init and emptied before each row, so a count here covers the
    // current row alone.
    QList<MessageBox::Shown> m_boxes;
};

void TestDialogs::initTestCase()
{
    // No system-information program on the search path: System Info always
    // ends in the launcher's message box, which the hook catches.
    QVERIFY(m_emptyPath.isValid());
    // The change applies to the whole process and isn't undone, so every later test runs with the
    // empty search path too.
    qputenv("PATH", QFile::encodeName(m_emptyPath.path()));

    setUpProgram();
    // The shell calls this factory when the window is needed. The tests then open kAnchor with the
    // same open() as the program's windows.
    shell().registerWindow(kAnchor, [] {
        auto* w = new QWidget;
        w->resize(160, 90);
        return w;
    });
}

void TestDialogs::init()
{
    m_boxes.clear();
    // Answering at once with OK keeps a message box from waiting for a user who isn't there. The
    // lambda holds this object, which is why cleanup takes the hook away again.
    MessageBox::setHook([this](const MessageBox::Shown& shown) {
        m_boxes.append(shown);
        return QMessageBox::Ok;
    });
}

void TestDialogs::cleanup()
{
    // The order matters: the hook is still set during the reset, so a box raised by it would be
    // caught as well. Only after that are the pending deletions carried out, including those the
    // reset itself may have queued.
    shell().resetForTests();
    MessageBox::clearHook();
    // Widgets released with deleteLater normally wait for an event loop. Sending these events by
    // hand destroys them now, so no window of one row is still found among the top-level widgets
    // of the next.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QWidget* TestDialogs::open(WindowId window)
{
    // The show comes first because a window that isn't loaded is created by it; only then is there
    // a widget to ask for.
    shell().show(window);
    QWidget* w = shell().window(window);
    if (w && !QTest::qWaitForWindowExposed(w)) return nullptr;
    return w;
}

// ---------------------------------------------------------------- design

void TestDialogs::windowSettings_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("widthTwips");
    QTest::addColumn<int>("heightTwips");
    QTest::addColumn<bool>("taskbar");
    QTest::addColumn<int>("windowType");
    QTest::addColumn<QColor>("ground");  // invalid: the system highlight colour

    // Sizes are those of the client area, without the frame. Here 6465 by 2070 twips become 431 by
    // 138 pixels.
    QTest::newRow("frmshutdown") << "frmshutdown"
                                 << "Shutting Down...." << 6465 << 2070 << true << int(Qt::Window)
                                 << QColor(0x80, 0x80, 0xFF);
    QTest::newRow("frmAbout") << "frmAbout"
                              << "About Vireon 1.00" << 5730 << 3555 << false << int(Qt::Dialog) << QColor();
    QTest::newRow("frmcinfo") << "frmcinfo"
                              << "Channels Information Board" << 10440 << 5265 << false << int(Qt::Tool)
                              << QColor(0, 0, 0x40);
}

// Checks the window as a whole; the controls inside it have tests of their own. The taskbar column
// says whether the window has an entry there, the opposite of what skipsTaskbar reports.
void TestDialogs::windowSettings()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(int, widthTwips);
    QFETCH(int, heightTwips);
    QFETCH(bool, taskbar);
    QFETCH(int, windowType);
    QFETCH(QColor, ground);

    QWidget* w = open(name);
    QVERIFY(w);
    QCOMPARE(w->windowTitle(), caption);
    const QSize client(px(widthTwips), px(heightTwips));
    QCOMPARE(w->size(), client);
    // Minimum and maximum both equal to the size mean that the user can't resize the window.
    QCOMPARE(w->minimumSize(), client);
    QCOMPARE(w->maximumSize(), client);
    QCOMPARE(skipsTaskbar(w), !taskbar);
    QCOMPARE(int(w->windowType()), windowType);
    const Qt::WindowFlags flags = w->windowFlags();
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!w->isModal());
    const QPalette palette = w->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        // With no colour in the row, the expected value comes from the window's own palette,
        // separately for the active and the inactive group. The check thus follows whatever
        // highlight colour the system has.
        const QColor expected = ground.isValid() ? ground : palette.color(group, QPalette::Highlight);
        QCOMPARE(palette.color(group, QPalette::Window), expected);
    }
}

void TestDialogs::controlPlaces_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("place");      // left, top, width, height in twips as designed
    QTest::addColumn<QString>("picture");  // empty for a control that is no picture
    QTest::addColumn<bool>("stretch");
    QTest::addColumn<bool>("border");

    // Names each row after window and control, such as "frmshutdown.cmdcancel", so a failure tells
    // which control is out of place. The defaults describe a control without a picture.
    auto row = [](const char* window, const char* control, int l, int t, int w, int h, const char* picture = "",
                  bool stretch = false, bool border = false) {
        QTest::addRow("%s.%s", window, control)
            << QString::fromLatin1(window) << QString::fromLatin1(control) << QRect(l, t, w, h)
            << QString::fromLatin1(picture) << stretch << border;
    };

    row("frmshutdown", "cmdcancel", 3240, 1440, 2415, 375);
    row("frmshutdown", "cmdshutdown", 720, 1440, 2415, 375);
    // The plate spans 600 to 5775 twips across and 1320 to 1935 down, which encloses both buttons.
    // Their visibility therefore depends on the stacking order, which
    // eachControlIsTopmostAtItsCentre checks.
    row("frmshutdown", "imgdbar", 600, 1320, 5175, 615, ":/pictures/frmshutdown/imgdbar.svg", true);
    row("frmshutdown", "lblsing", 480, 240, 5895, 735);

    row("frmAbout", "cmdOK", 4245, 2625, 1260, 345);
    row("frmAbout", "cmdSysInfo", 4260, 3075, 1245, 345);
    row("frmAbout", "Image1", 120, 0, 1005, 1845, ":/pictures/frmAbout/Image1.png", true, true);
    // The lines run from 90 and 105 to 5654; one pixel (15 twips) and two high.
    row("frmAbout", "Line1_1", 90, 2445, 5654 - 90, 15);
    row("frmAbout", "lblDescription", 1410, 1080, 3885, 1170);
    row("frmAbout", "lblTitle", 1320, 120, 4245, 480);
    // 5549 twips are 369.93 pixels and round to 370. The line starts at pixel 164, right below
    // Line1_1, which takes up row 163 alone.
    row("frmAbout", "Line1_0", 105, 2460, 5654 - 105, 30);
    row("frmAbout", "lblVersion", 1410, 720, 3885, 225);
    row("frmAbout", "lblDisclaimer", 255, 2625, 3870, 825);

    // Without stretch the designed size must be the picture's own: 1125 by 270 twips ask for a
    // picture of 75 by 18 pixels. Replacing such a picture by one of another size makes the test
    // fail.
    row("frmcinfo", "Image5", 2040, 240, 1125, 270, ":/pictures/frmcinfo/Image5.png", false);
    row("frmcinfo", "Image4", 2040, 2520, 1185, 285, ":/pictures/frmcinfo/Image4.png", false);
    row("frmcinfo", "Image12", 2040, 600, 1320, 660, ":/pictures/frmcinfo/Image12.png", true);
    row("frmcinfo", "Image11", 720, 2400, 1125, 855, ":/pictures/frmcinfo/Image11.png", true);
    row("frmcinfo", "Image10", 720, 1440, 840, 825, ":/pictures/frmcinfo/Image10.png", true);
    row("frmcinfo", "Image9", 720, 3360, 1245, 735, ":/pictures/frmcinfo/Image9.png", true);
    row("frmcinfo", "Image8", 720, 840, 735, 525, ":/pictures/frmcinfo/Image8.png", true);
    row("frmcinfo", "Image2", 720, 240, 705, 510, ":/pictures/frmcinfo/Image2.png", false);
    row("frmcinfo", "Image3", 5400, 360, 525, 390, ":/pictures/frmcinfo/Image3.png", false);
    row("frmcinfo", "Image7", 2040, 1320, 1095, 1140, ":/pictures/frmcinfo/Image7.png", true);
    row("frmcinfo", "Image13", 2040, 2880, 795, 795, ":/pictures/frmcinfo/Image13.png", false);
    row("frmcinfo", "Image14", 2040, 3720, 900, 855, ":/pictures/frmcinfo/Image14.png", true);
    row("frmcinfo", "Image15", 3600, 240, 1290, 975, ":/pictures/frmcinfo/Image15.png", true);
    row("frmcinfo", "Image16", 3720, 1320, 1140, 885, ":/pictures/frmcinfo/Image16.png", true);
    row("frmcinfo", "Image17", 3720, 2520, 1920, 555, ":/pictures/frmcinfo/Image17.png", true);
    row("frmcinfo", "Image18", 3720, 3120, 1440, 555, ":/pictures/frmcinfo/Image18.png", true);
    row("frmcinfo", "Image19", 3600, 3840, 1035, 1080, ":/pictures/frmcinfo/Image19.png", true);
}

void TestDialogs::controlPlaces()
{
    QFETCH(QString, window);
    QFETCH(QString, control);
    QFETCH(QRect, place);
    QFETCH(QString, picture);
    QFETCH(bool, stretch);
    QFETCH(bool, border);

    QWidget* w = open(window);
    QVERIFY(w);
    auto* c = w->findChild<QWidget*>(control);
    QVERIFY2(c, qPrintable(control));
    // The search goes through all levels, but geometry is relative to the parent. Only for a
    // direct child can it be compared with the design's coordinates in the window.
    QCOMPARE(c->parentWidget(), w);
    QVERIFY(c->isVisible());
    // Left, top, width and height are each rounded on their own, so the right edge is the rounded
    // left plus the rounded width and not the rounded sum of both.
    QCOMPARE(c->geometry(), twipsRect(place.x(), place.y(), place.width(), place.height()));

    auto* pictureBox = qobject_cast<PictureBox*>(c);
    // Works in both directions: a row with a picture needs a PictureBox, and a row without one
    // must not be a PictureBox. Labels, buttons and lines are finished after this.
    QCOMPARE(pictureBox != nullptr, !picture.isEmpty());
    if (!pictureBox) return;
    QCOMPARE(pictureBox->picture(), picture);
    QCOMPARE(pictureBox->stretch(), stretch);
    QCOMPARE(pictureBox->border(), border);
    // Compares with the presence of the resource, so a box whose picture isn't there has to report
    // that it has none.
    QCOMPARE(pictureBox->hasPicture(), QFile::exists(picture));
    // A picture shown at its own size makes the box exactly that size.
    if (!stretch && pictureBox->hasPicture()) QCOMPARE(pictureBox->naturalSize(), c->size());
}

void TestDialogs::controlTexts_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");  // null: the window's own wording, checked elsewhere
    QTest::addColumn<QString>("family");
    QTest::addColumn<qreal>("pointSize");
    QTest::addColumn<int>("colourRole");
    QTest::addColumn<QColor>("colour");  // invalid: the platform's default

    // A default-constructed QColor is invalid, which controlTexts takes as a request for the
    // platform's default colour.
    const QColor none;
    // Labels are judged by their text colour and buttons by the colour of their face, hence one
    // role for each kind.
    const int text = QPalette::WindowText;
    const int face = QPalette::Button;
    QTest::newRow("lblsing") << "frmshutdown"
                             << "lblsing"
                             << "Vireon is going to shut down.   Do you really want to end now?"
                             << "MV Boli" << 15.0 << text << none;
    QTest::newRow("cmdshutdown") << "frmshutdown"
                                 << "cmdshutdown"
                                 << "Shut Down"
                                 << "MS UI Gothic" << 12.0 << face << QColor(0xE0, 0xE0, 0xE0);
    QTest::newRow("cmdcancel") << "frmshutdown"
                               << "cmdcancel"
                               << "Cancel"
                               << "MS UI Gothic" << 12.0 << face << QColor(0xE0, 0xE0, 0xE0);
    // The About window's buttons have the window's font: the platform's
    // default dialog font.
    QTest::newRow("cmdOK") << "frmAbout"
                           << "cmdOK"
                           << "OK"
                           << "MS Sans Serif" << 8.25 << face << none;
    // The ampersand makes S the access key. The "Alt+S at once" row of the About keyboard test
    // depends on it.
    QTest::newRow("cmdSysInfo") << "frmAbout"
                                << "cmdSysInfo"
                                << "&System Info..."
                                << "MS Sans Serif" << 8.25 << face << none;
    QTest::newRow("lblTitle") << "frmAbout"
                              << "lblTitle"
                              << "Vireon 1.00"
                              << "MV Boli" << 15.75 << text << QColor(0x80, 0, 0);
    QTest::newRow("lblVersion") << "frmAbout"
                                << "lblVersion"
                                << "Version 1.0.0"
                                << "Myriad Web Pro" << 9.75 << text << QColor(0, 0, 0x40);
    // QString() is null and skips the text comparison; an empty literal would instead demand an
    // empty label. The wording is examined line by line in aboutFixedTextsKeepOneItemPerLine.
    QTest::newRow("lblDescription") << "frmAbout"
                                    << "lblDescription" << QString() << "MS Sans Serif" << 9.75 << text
                                    << QColor(0, 0x40, 0);
    QTest::newRow("lblDisclaimer") << "frmAbout"
                                   << "lblDisclaimer" << QString() << "MS UI Gothic" << 9.75 << text
                                   << QColor(0x40, 0x40, 0);
}

void TestDialogs::controlTexts()
{
    QFETCH(QString, window);
    QFETCH(QString, control);
    QFETCH(QString, text);
    QFETCH(QString, family);
    QFETCH(qreal, pointSize);
    QFETCH(int, colourRole);
    QFETCH(QColor, colour);

    QWidget* w = open(window);
    QVERIFY(w);
    auto* c = w->findChild<QWidget*>(control);
    QVERIFY(c);

    auto* label = qobject_cast<QLabel*>(c);
    auto* button = qobject_cast<QPushButton*>(c);
    QVERIFY(label || button);
    // One of the two pointers is set, as checked just before, so the button is reached only when
    // there is no label.
    if (!text.isNull()) QCOMPARE(label ? label->text() : button->text(), text);
    if (label) {
        QVERIFY(label->wordWrap());
        QVERIFY(!label->autoFillBackground());  // transparent
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(label->alignment() & Qt::AlignLeft);
        QCOMPARE(label->focusPolicy(), Qt::NoFocus);
    }

    const QFont font = c->font();
    // QFont::family gives the name that was asked for and not the face that was found. The
    // comparison therefore holds on a machine without the font, where a substitute is drawn.
    QCOMPARE(font.family(), family);
    QCOMPARE(font.pointSizeF(), pointSize);
    QVERIFY(!font.bold());
    QVERIFY(!font.italic());

    if (colour.isValid()) {
        QCOMPARE(c->palette().color(QPalette::Active, QPalette::ColorRole(colourRole)), colour);
    } else {
        // Compares with the application's palette for this class of widget, since the default
        // differs between platforms and can't be written into the table.
        QCOMPARE(c->palette().color(QPalette::Active, QPalette::ColorRole(colourRole)),
                 QApplication::palette(c).color(QPalette::Active, QPalette::ColorRole(colourRole)));
    }
}

void TestDialogs::aboutFixedTextsKeepOneItemPerLine_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("items");
    QTest::addColumn<int>("addresses");
    QTest::addColumn<bool>("lastItemMayWrap");

    // The credits: a rights notice, a heading and three web pages, each on one line.
    QTest::newRow("lblDescription") << "lblDescription" << 5 << 3 << false;
    // The maker, then the invitation to its web page, which may run on.
    QTest::newRow("lblDisclaimer") << "lblDisclaimer" << 2 << 1 << true;
}

// Each item of the fixed texts starts a line of its own, a web address is
// never split, and the wrapped text fits the label: nothing is cut off.
void TestDialogs::aboutFixedTextsKeepOneItemPerLine()
{
    QFETCH(QString, control);
    QFETCH(int, items);
    QFETCH(int, addresses);
    QFETCH(bool, lastItemMayWrap);

    QWidget* w = open(QStringLiteral("frmAbout"));
    QVERIFY(w);
    auto* label = w->findChild<QLabel*>(control);
    QVERIFY(label);

    const QStringList itemTexts = label->text().split(QLatin1Char('\n'));
    QCOMPARE(itemTexts.size(), items);
    // The width inside the label's frame and margins, which is what the text has for wrapping.
    const int width = label->contentsRect().width();
    QStringList shown;  // the lines as the label wraps them
    for (int i = 0; i < itemTexts.size(); ++i) {
        QVERIFY2(!itemTexts[i].trimmed().isEmpty(), "empty item");
        // Wraps each item on its own with the label's font, to learn where the lines break; QLabel
        // doesn't offer this. Line starts and lengths count from the beginning of the item.
        QTextLayout layout(itemTexts[i], label->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        int lines = 0;
        // createLine gives an invalid line once the text is used up. The width has to be set
        // before the length is read, because it decides how many characters the line takes and
        // where the next one starts.
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine(), ++lines) {
            line.setLineWidth(width);
            shown << itemTexts[i].mid(line.textStart(), line.textLength());
        }
        layout.endLayout();
        // Only the final item may be excused. In lblDisclaimer that is item 1 of 0 and 1; in
        // lblDescription the flag is off and all five items need a single line.
        const bool mayWrap = lastItemMayWrap && i == itemTexts.size() - 1;
        QVERIFY2(lines == 1 || (mayWrap && lines > 1),
                 qPrintable(itemTexts[i] + " takes " + QString::number(lines) + " lines"));
    }

    static const QRegularExpression address(QStringLiteral("https://\\S+"));
    int found = 0;
    for (auto it = address.globalMatch(label->text()); it.hasNext(); ++found) {
        const QString one = it.next().captured();
        // An address broken over two lines is contained in neither of them, so finding it whole in
        // one line proves that it wasn't split.
        QVERIFY2(std::any_of(shown.begin(), shown.end(), [&](const QString& line) { return line.contains(one); }),
                 qPrintable(one + " is split: " + shown.join(QLatin1String(" | "))));
    }
    QCOMPARE(found, addresses);

    // Height counts every wrapped line and not just the items. lblDescription is 1170 twips or 78
    // pixels high: without margins, five lines of 15 pixels need 75 and fit, while lines of 16
    // need 80 and fail.
    const int needed = shown.size() * label->fontMetrics().lineSpacing();
    QVERIFY2(needed <= label->contentsRect().height(),
             qPrintable(QStringLiteral("needs %1 px, has %2").arg(needed).arg(label->contentsRect().height())));
}

void TestDialogs::eachControlIsTopmostAtItsCentre_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("frmshutdown") << "frmshutdown";
    QTest::newRow("frmAbout") << "frmAbout";
    QTest::newRow("frmcinfo") << "frmcinfo";
}

// The buttons lie above the plate behind them, and no control hides another.
void TestDialogs::eachControlIsTopmostAtItsCentre()
{
    QFETCH(QString, name);
    QWidget* w = open(name);
    QVERIFY(w);
    const auto controls = w->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    QVERIFY(!controls.isEmpty());
    for (QWidget* c : controls) {
        // Children without a name aren't part of the design, and a child that is a window of its
        // own doesn't lie on this surface.
        if (c->objectName().isEmpty() || c->isWindow()) continue;
        // childAt gives the innermost widget, so the loop below climbs to the direct child. Only
        // the centre is tested, which lets the plate pass: imgdbar's centre is at x 212, in the
        // gap between cmdshutdown, which ends at 208, and cmdcancel, which starts at 216.
        QWidget* hit = w->childAt(c->geometry().center());
        while (hit && hit->parentWidget() != w) hit = hit->parentWidget();
        QVERIFY2(hit == c,
                 qPrintable(c->objectName() + " is covered by " + (hit ? hit->objectName() : QString("nothing"))));
    }
}

// ---------------------------------------------------------------- lifecycle

void TestDialogs::showingTwiceGivesOneWindow_data() { eachControlIsTopmostAtItsCentre_data(); }

void TestDialogs::showingTwiceGivesOneWindow()
{
    QFETCH(QString, name);
    // Starts before the first show, so the expected count of 1 covers both calls: the first
    // creates the window and the second must not.
    QSignalSpy created(&shell(), &Shell::windowCreated);
    QWidget* first = open(name);
    QVERIFY(first);
    const QPoint place = first->pos();
    shell().show(programWindow(name));
    QCOMPARE(created.count(), 1);
    QCOMPARE(shell().window(programWindow(name)), first);
    QCOMPARE(first->pos(), place);
    QCOMPARE(shell().state(programWindow(name)), WindowState::Shown);
    const auto tops = QApplication::topLevelWidgets();
    // Looks beyond the shell's own record and counts the application's top-level widgets, so a
    // second copy that the shell has lost track of would be found too.
    QCOMPARE(std::count_if(tops.begin(), tops.end(), [&](QWidget* t) { return t->objectName() == name; }), 1);
}

void TestDialogs::closeBoxUnloadsAndNextShowIsFreshAndCentred_data() { eachControlIsTopmostAtItsCentre_data(); }

void TestDialogs::closeBoxUnloadsAndNextShowIsFreshAndCentred()
{
    QFETCH(QString, name);
    // With the anchor open, closing the window under test doesn't close the last one, and so the
    // program must not end.
    QVERIFY(open(kAnchor));
    QSignalSpy ended(&shell(), &Shell::ended);

    // The QPointer turns null when the widget is destroyed, which makes the deletion observable
    // without touching freed memory.
    QPointer<QWidget> first = open(name);
    QVERIFY(first);
    const int pictures = first->findChildren<PictureBox*>().size();
    // Moves the window away from the centre, so that a remembered position can be told from a
    // fresh one: 60 and 40 pixels are both beyond the tolerance of 10 used below.
    first->move(first->pos() + QPoint(60, 40));
    QVERIFY(first->close());
    QCOMPARE(shell().state(programWindow(name)), WindowState::NotLoaded);
    // The shell's state changes at once, but the widget may be destroyed only later by the event
    // loop. QTRY_VERIFY keeps processing events until it is gone or the time runs out.
    QTRY_VERIFY(first.isNull());
    QCOMPARE(ended.count(), 0);

    // Starts only now, so the count is for the second window alone.
    QSignalSpy created(&shell(), &Shell::windowCreated);
    QWidget* second = open(name);
    QVERIFY(second);
    QCOMPARE(created.count(), 1);
    QCOMPARE(shell().state(programWindow(name)), WindowState::Shown);

    const QRect area = second->screen()->availableGeometry();
    const QPoint offCentre = second->frameGeometry().center() - area.center();
    QVERIFY2(qAbs(offCentre.x()) <= 10 && qAbs(offCentre.y()) <= 10,
             qPrintable(QStringLiteral("%1, %2 from the centre").arg(offCentre.x()).arg(offCentre.y())));

    // Every picture is there again, loaded anew with its window.
    const auto boxes = second->findChildren<PictureBox*>();
    QCOMPARE(boxes.size(), pictures);
    for (PictureBox* box : boxes) QCOMPARE(box->hasPicture(), QFile::exists(box->picture()));
}

// Cancel hides and doesn't unload: the same widget must come back at the place the user gave it.
// The counterpart is closeBoxUnloadsAndNextShowIsFreshAndCentred.
void TestDialogs::shutdownCancelKeepsTheWindowWhereItWas()
{
    QVERIFY(open(kAnchor));
    QWidget* w = open(QStringLiteral("frmshutdown"));
    QVERIFY(w);
    w->move(w->pos() + QPoint(60, 40));
    const QPoint place = w->pos();

    QSignalSpy ended(&shell(), &Shell::ended);
    // The window exists already, so any creation counted from here on would mean that the shell
    // replaced it instead of showing it again.
    QSignalSpy created(&shell(), &Shell::windowCreated);
    auto* cancel = w->findChild<QPushButton*>(QStringLiteral("cmdcancel"));
    QVERIFY(cancel);
    QTest::mouseClick(cancel, Qt::LeftButton);
    QCOMPARE(shell().state(WindowId::frmshutdown), WindowState::Hidden);
    QVERIFY(!w->isVisible());
    QCOMPARE(ended.count(), 0);

    shell().show(WindowId::frmshutdown);
    QCOMPARE(shell().window(WindowId::frmshutdown), w);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QCOMPARE(w->pos(), place);
    QCOMPARE(created.count(), 0);
    QCOMPARE(ended.count(), 0);
}

// Has all four windows open at once, to show that the button ends the program and doesn't merely
// close its own window.
void TestDialogs::shutdownEndsEverything()
{
    const QStringList names{QStringLiteral("Form1"), QStringLiteral("frmAbout"), QStringLiteral("frmcinfo"),
                            QStringLiteral("frmshutdown")};
    QList<QPointer<QWidget>> windows;
    for (const QString& name : names) {
        windows.append(open(name));
        QVERIFY2(windows.last(), qPrintable(name));
    }
    QSignalSpy ended(&shell(), &Shell::ended);
    auto* shutDown = control<QPushButton>(QStringLiteral("frmshutdown"), "cmdshutdown");
    QVERIFY(shutDown);
    QTest::mouseClick(shutDown, Qt::LeftButton);

    QCOMPARE(ended.count(), 1);
    // The signal's first argument must be 0.
    QCOMPARE(ended.first().first().toInt(), 0);
    // The end is checked in three steps: the states and the visibility must have changed when the
    // click returns, while the destruction of the widgets may wait for the event loop.
    for (const QString& name : names) QCOMPARE(shell().state(programWindow(name)), WindowState::NotLoaded);
    for (const auto& w : windows) QVERIFY(!w || !w->isVisible());
    QTRY_VERIFY(std::all_of(windows.begin(), windows.end(), [](const QPointer<QWidget>& w) { return w.isNull(); }));
    QVERIFY(m_boxes.isEmpty());
}

void TestDialogs::aboutTextsAreSetBeforeItIsFirstShownEachTime()
{
    QVERIFY(open(kAnchor));
    ShowWatcher watcher;
    // The filter has to be in place before the first Show event, so it is installed at the moment
    // of creation. Installing it after open() returns would miss the very moment this test is
    // about.
    connect(&shell(), &Shell::windowCreated, &watcher, [&](const QString& name, QWidget* w) {
        if (name == QLatin1String("frmAbout")) w->installEventFilter(&watcher);
    });
    QSignalSpy ended(&shell(), &Shell::ended);

    QPointer<QWidget> first = open(QStringLiteral("frmAbout"));
    QVERIFY(first);
    auto* ok = first->findChild<QPushButton*>(QStringLiteral("cmdOK"));
    QVERIFY(ok);
    QTest::mouseClick(ok, Qt::LeftButton);
    QCOMPARE(shell().state(WindowId::frmAbout), WindowState::NotLoaded);
    QTRY_VERIFY(first.isNull());

    QWidget* second = open(QStringLiteral("frmAbout"));
    QVERIFY(second);
    // One entry for each opening. A second Show event for the same window, or a window shown
    // before the filter was set, changes this number.
    QCOMPARE(watcher.seen.size(), 2);
    for (const FirstSight& sight : std::as_const(watcher.seen)) {
        QCOMPARE(sight.caption, QStringLiteral("About Vireon 1.00"));
        QCOMPARE(sight.version, QStringLiteral("Version 1.0.0"));
        QCOMPARE(sight.title, QStringLiteral("Vireon 1.00"));
    }
    QCOMPARE(ended.count(), 0);
}

// Takes the state of the board before and after a series of clicks. Nothing may differ: not the
// place, the pictures or the windows, nor a single pixel of the image.
void TestDialogs::boardIgnoresClicks()
{
    QWidget* board = open(QStringLiteral("frmcinfo"));
    QVERIFY(board);
    const QRect place = board->geometry();
    const QImage before = board->grab().toImage();
    QSignalSpy created(&shell(), &Shell::windowCreated);
    QSignalSpy ended(&shell(), &Shell::ended);

    const auto logos = board->findChildren<PictureBox*>();
    // As many as the frmcinfo rows in controlPlaces_data, so a picture added to the board needs a
    // change in both places.
    QCOMPARE(logos.size(), 17);
    for (PictureBox* logo : logos) {
        QTest::mouseClick(logo, Qt::LeftButton);
        QTest::mouseDClick(logo, Qt::LeftButton);
        QTest::mouseClick(logo, Qt::RightButton);
    }
    // A click on the bare ground: the point is at 600, 300 pixels in a board of 696 by 351, and
    // the rightmost picture ends at 5925 twips, which is pixel 395.
    QTest::mouseClick(board, Qt::LeftButton, {}, QPoint(px(9000), px(4500)));
    // Lets anything the clicks have queued take effect before the checks, or a delayed reaction
    // would go unnoticed.
    QCoreApplication::processEvents();

    QCOMPARE(shell().state(WindowId::frmcinfo), WindowState::Shown);
    QCOMPARE(board->geometry(), place);
    QCOMPARE(board->findChildren<PictureBox*>().size(), 17);
    QCOMPARE(created.count(), 0);
    QCOMPARE(ended.count(), 0);
    QVERIFY(m_boxes.isEmpty());
    QCOMPARE(board->grab().toImage(), before);
}

// ---------------------------------------------------------------- keyboard

void TestDialogs::shutdownKeyboard_data()
{
    QTest::addColumn<int>("tabs");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<Outcome>("outcome");

    const int none = Qt::NoModifier;
    QTest::newRow("Enter at once") << 0 << int(Qt::Key_Return) << none << Outcome::Ended;
    // The keypad's Enter has a key code of its own and carries a modifier, so it needs a row
    // besides the Return key.
    QTest::newRow("keypad Enter at once") << 0 << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << Outcome::Ended;
    QTest::newRow("Space at once") << 0 << int(Qt::Key_Space) << none << Outcome::Ended;
    QTest::newRow("Tab, Enter") << 1 << int(Qt::Key_Return) << none << Outcome::Hidden;
    QTest::newRow("Tab, Space") << 1 << int(Qt::Key_Space) << none << Outcome::Hidden;
    // There are two stops in the tab order, so the second Tab returns to the button that had the
    // focus at first, and Enter ends the program again.
    QTest::newRow("Tab, Tab, Enter") << 2 << int(Qt::Key_Return) << none << Outcome::Ended;
    // Esc neither cancels nor unloads this window, wherever the focus is. In the About window the
    // same key unloads it.
    QTest::newRow("Esc at once") << 0 << int(Qt::Key_Escape) << none << Outcome::StillShown;
    QTest::newRow("Tab, Esc") << 1 << int(Qt::Key_Escape) << none << Outcome::StillShown;
}

void TestDialogs::shutdownKeyboard()
{
    QFETCH(int, tabs);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(Outcome, outcome);

    QVERIFY(open(kAnchor));
    QWidget* w = open(QStringLiteral("frmshutdown"));
    QVERIFY(w);
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    // The rows count their tabs from this button, so a different initial focus would make the
    // later outcomes meaningless.
    QCOMPARE(QApplication::focusWidget(), control(QStringLiteral("frmshutdown"), "cmdshutdown"));

    QSignalSpy ended(&shell(), &Shell::ended);
    // The focus is asked for anew on each pass, because the Tab before it has moved it to another
    // control.
    for (int i = 0; i < tabs; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    switch (outcome) {
    case Outcome::Ended:
        QCOMPARE(ended.count(), 1);
        QCOMPARE(ended.first().first().toInt(), 0);
        QCOMPARE(shell().state(WindowId::frmshutdown), WindowState::NotLoaded);
        break;
    case Outcome::Hidden:
        QCOMPARE(ended.count(), 0);
        QCOMPARE(shell().state(WindowId::frmshutdown), WindowState::Hidden);
        break;
    case Outcome::StillShown:
        // Gives a delayed closing the chance to happen; without it the window could still look
        // shown merely because the events were waiting.
        QCoreApplication::processEvents();
        QCOMPARE(ended.count(), 0);
        QCOMPARE(shell().state(WindowId::frmshutdown), WindowState::Shown);
        QVERIFY(w->isVisible());
        break;
    default:
        QFAIL("no such outcome here");
    }
}

void TestDialogs::aboutKeyboard_data()
{
    QTest::addColumn<int>("tabs");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<Outcome>("outcome");

    const int none = Qt::NoModifier;
    QTest::newRow("Enter at once") << 0 << int(Qt::Key_Return) << none << Outcome::Unloaded;
    QTest::newRow("keypad Enter at once") << 0 << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << Outcome::Unloaded;
    // Here Esc and OK have the same outcome. The row "Tab, Esc" shows that this doesn't depend on
    // which button has the focus.
    QTest::newRow("Esc at once") << 0 << int(Qt::Key_Escape) << none << Outcome::Unloaded;
    QTest::newRow("Space at once") << 0 << int(Qt::Key_Space) << none << Outcome::Unloaded;
    QTest::newRow("Tab, Enter") << 1 << int(Qt::Key_Return) << none << Outcome::SysInfo;
    QTest::newRow("Tab, Space") << 1 << int(Qt::Key_Space) << none << Outcome::SysInfo;
    QTest::newRow("Tab, Esc") << 1 << int(Qt::Key_Escape) << none << Outcome::Unloaded;
    QTest::newRow("Tab, Tab, Enter") << 2 << int(Qt::Key_Return) << none << Outcome::Unloaded;
    // The key is sent to cmdOK, which has the focus, and still has to reach cmdSysInfo through its
    // access key.
    QTest::newRow("Alt+S at once") << 0 << int(Qt::Key_S) << int(Qt::AltModifier) << Outcome::SysInfo;
}

void TestDialogs::aboutKeyboard()
{
    QFETCH(int, tabs);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(Outcome, outcome);

    QVERIFY(open(kAnchor));
    // Guarded, because most rows here destroy the window and the pointer is read again afterwards.
    QPointer<QWidget> w = open(QStringLiteral("frmAbout"));
    QVERIFY(w);
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    QCOMPARE(QApplication::focusWidget(), control(QStringLiteral("frmAbout"), "cmdOK"));

    QSignalSpy ended(&shell(), &Shell::ended);
    for (int i = 0; i < tabs; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    switch (outcome) {
    case Outcome::Unloaded:
        QCOMPARE(shell().state(WindowId::frmAbout), WindowState::NotLoaded);
        QTRY_VERIFY(w.isNull());
        QVERIFY(m_boxes.isEmpty());
        break;
    case Outcome::SysInfo:
        // A button's access key presses it after its short animation.
        QTRY_COMPARE(m_boxes.size(), 1);
        // The box must carry the program's title, and the About window stays open behind it as the
        // same widget.
        QCOMPARE(m_boxes.first().caption, App::Title());
        QCOMPARE(shell().state(WindowId::frmAbout), WindowState::Shown);
        QCOMPARE(shell().window(WindowId::frmAbout), w.data());
        break;
    default:
        QFAIL("no such outcome here");
    }
    // Holds for every row, including those that unload the window, since the anchor is still open.
    QCOMPARE(ended.count(), 0);
}

// Supplies main with the application object the widgets need. The class is declared in a source
// file, so the output of moc has to be included here as well.
QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
