/*
 * Drives the main window with synthetic pointer and key events, then compares what the fake engine
 * was asked to play, which secondary windows were created, and the state and places of the
 * controls. The tests share one fixture, set up afresh around each test and each data row, so no
 * typed text, page or play count carries over. Expected addresses, captions and pages come from
 * the standard channel catalogue, so those checks follow its entries. Where the pointer travels
 * matters: crossing the bare window hides the search box and restores its resting text, so the
 * order of the steps is part of each case.
 */
#include <QApplication>
#include <QLabel>
#include <QtTest>

#include "mainwindowfixture.h"
#include "support/programwindows.h"

using namespace vireon;
using namespace vireon::test;

// The search tests are written as lists of words that step() turns into events and searchState()
// reads back as one line, so a failing row shows the whole search area at once.
class TestMainWindow : public QObject {
    Q_OBJECT

    MainWindowFixture f;

    // The search area as a short text: box shown or hidden, the top-most browse
    // picture, and the box's text.
    QString searchState() const
    {
        // The browse pictures share a corner and lie on each other, 3 above 2 above 1, so the
        // first visible one in this order is the one the pointer meets. "1" is the remaining case;
        // imgbrowse1 itself is not asked.
        const QString top = f.get("imgbrowse3")->isVisible() ? "3" : f.get("imgbrowse2")->isVisible() ? "2" : "1";
        const QString text = f.box()->text() == Form1::SearchPlaceholder() ? "<placeholder>" : f.box()->text();
        // An emptied box leaves nothing after the second space, so its state reads "shown 1 " with
        // a trailing space, distinct from the resting text's "<placeholder>".
        return QString("%1 %2 %3").arg(f.box()->isVisible() ? "shown" : "hidden", top, text);
    }

    // Performs one word of a row. "browse" and "click" use the same point inside all three browse
    // pictures, so the picture that reacts depends on which are visible at that moment.
    void step(const QString& s)
    {
        // QFAIL at the end of this chain records the failure but returns from step() alone; the
        // calling test runs on to its next line.
        if (s == "bare")
            f.moveTo(kBareWindow);
        else if (s == "sbar")
            f.moveTo(kSearchBarRim);
        else if (s == "browse")
            f.moveTo(kBrowse);
        else if (s == "click")
            f.clickAt(kBrowse);
        else if (s == "strip")
            f.clickAt(kBrowse2Strip);
        else if (s == "dbl")
            f.doubleClickAt(kSearchBox);
        else if (s.startsWith("type:"))
            f.type(s.mid(5));
        else if (s == "backspace")
            f.key(Qt::Key_Backspace);
        else
            QFAIL(qPrintable("unknown step " + s));
    }

private slots:
    // QtTest calls init() and cleanup() around each data row as well as each plain test, so a row
    // starts with a new window on page 0 and an empty play list.
    void init() { f.setUp(); }
    void cleanup() { f.tearDown(); }

    // QtTest pairs slots by name: one ending in _data supplies the rows for the slot without that
    // ending, so the two must be renamed together.
    void startState();
    void searchAreaTransitions_data();
    void searchAreaTransitions();
    void typingPlaysOnTheThirdDigit();
    void sharedAddressTypedTwice();
    void browseClicksReplayTheBox_data();
    void browseClicksReplayTheBox();
    void everyChannelButtonPlaysItsChannel();
    void channelButtonsAndBoxDoNotTouch();
    void categoryPicturesTurnPages();
    void hiddenPagesAreOutOfReach();
    void pointerOverControlsIsNotTheBareWindow_data();
    void pointerOverControlsIsNotTheBareWindow();
    void windowButtonsShowTheirWindowsOnce();
    void enterPressesExitFromTheBox();
    void enterAndSpaceOnAFocusedButton();
    void escapeDoesNothing();
    void tabOrderOnPageZero();
    void layoutMatchesTheDesign_data();
    void layoutMatchesTheDesign();
    void channelRowsFollowThePageFormula();
};

// Pins the state that the other tests take for granted: box shown, browse3 on top, page 0, nothing
// played and the focus on the player.
void TestMainWindow::startState()
{
    QCOMPARE(searchState(), QString("shown 3 <placeholder>"));
    QCOMPARE(f.tab()->Tab(), 0);
    QCOMPARE(f.tab()->count(), 5);
    QVERIFY(f.played().isEmpty());
    QCOMPARE(QApplication::focusWidget(), f.get("WindowsMediaPlayer1"));
    QCOMPARE(f.form->windowTitle(), QString("Vireon"));
    QCOMPARE(f.form->size(), QSize(1080, 578));
    // Every control of the window and of the shown page is shown.
    for (QWidget* w : f.form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        QVERIFY2(w->isVisible(), qPrintable(w->objectName()));
    // findChildren without an option searches the whole tree, so both totals include controls on
    // pages not shown, unlike the visibility loop above.
    QCOMPARE(f.form->findChildren<QPushButton*>().size(), 33);
    QCOMPARE(f.form->findChildren<PictureBox*>().size(), 20);
}

void TestMainWindow::searchAreaTransitions_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("expected");
    auto row = [](const char* name, QStringList steps, const char* expected) {
        QTest::newRow(name) << steps << QString(expected);
    };
    // Rows starting with "bare" begin from the reset state "hidden 1 <placeholder>"; the others
    // begin from the start state "shown 3 <placeholder>".
    row("bare window resets", {"bare"}, "hidden 1 <placeholder>");
    row("bare window again changes nothing", {"bare", "bare"}, "hidden 1 <placeholder>");
    row("search bar shows the box", {"bare", "sbar"}, "shown 1 <placeholder>");
    row("search bar again changes nothing", {"bare", "sbar", "sbar"}, "shown 1 <placeholder>");
    row("browse1 move shows browse2", {"bare", "browse"}, "hidden 2 <placeholder>");
    row("browse2 click shows browse3", {"bare", "browse", "click"}, "hidden 3 <placeholder>");
    row("browse3 click keeps browse3", {"bare", "browse", "click", "click"}, "hidden 3 <placeholder>");
    row("move over browse3 at start does nothing", {"browse"}, "shown 3 <placeholder>");
    row("click on browse3 at start", {"click"}, "shown 3 <placeholder>");
    // The strip point 303,545 is the last column and row of imgbrowse2 (240 + 64 - 1, 528 + 18 -
    // 1). imgbrowse3 is 62 by 16 and ends at 301,543, so it leaves this point free.
    row("click on browse2's strip at start", {"strip"}, "shown 3 <placeholder>");
    row("box and browse are independent", {"bare", "browse", "sbar"}, "shown 2 <placeholder>");
    row("double-click empties the box", {"bare", "sbar", "dbl"}, "shown 1 ");
    row("bare window discards the typing", {"bare", "sbar", "dbl", "type:12", "bare"}, "hidden 1 <placeholder>");
    // Moving by way of the bar keeps the pointer off the bare window, so "10" survives. The move
    // then shows browse2 and the click shows browse3, while "10" names no channel and plays
    // nothing.
    row("box to browse across the bar keeps the text", {"bare", "sbar", "dbl", "type:10", "sbar", "browse", "click"},
        "shown 3 10");
}

void TestMainWindow::searchAreaTransitions()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, expected);
    // Each step depends on the state the one before it left, so the order within a row must be
    // kept.
    for (const QString& s : steps) step(s);
    QCOMPARE(searchState(), expected);
    QVERIFY(f.played().isEmpty());  // no step here names a channel
    QCOMPARE(f.tab()->Tab(), 0);
}

// The lookup runs on the whole text after each key: "1" and "10" match nothing, "101" plays, and
// "1011" matches nothing without stopping or replaying the channel.
void TestMainWindow::typingPlaysOnTheThirdDigit()
{
    f.doubleClickAt(kSearchBox);
    QCOMPARE(f.box()->text(), QString());
    f.type("1");
    f.type("0");
    QVERIFY(f.played().isEmpty());
    f.type("1");
    QCOMPARE(f.played(), QStringList{f.address("101")});
    f.type("1");  // a fourth digit matches nothing; the channel plays on
    QCOMPARE(f.played().size(), 1);
    // Digits typed into the resting text match nothing.
    step("bare");
    // The box must be shown again before the click, since the same point belongs to the search bar
    // while the box is hidden. A single click leaves the resting text, so the digits are added
    // behind it and the whole text names no channel.
    step("sbar");
    f.clickAt(kSearchBox);
    f.key(Qt::Key_End);
    f.type("101");
    QCOMPARE(f.played().size(), 1);
}

// Channels 204 and 206 have the same address. The text goes "204", "20", "206", and the second
// match must reach the engine even though that address was the last one played.
void TestMainWindow::sharedAddressTypedTwice()
{
    f.doubleClickAt(kSearchBox);
    f.type("204");
    f.key(Qt::Key_Backspace);
    f.type("6");
    QCOMPARE(f.played().size(), 2);
    QCOMPARE(f.played()[0], f.address("204"));
    QCOMPARE(f.played()[1], f.played()[0]);
}

// Only the first row names a channel. The other three make sure that a click with unusable text
// still turns the pictures, plays nothing and leaves the text alone.
void TestMainWindow::browseClicksReplayTheBox_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("plays");
    QTest::newRow("a number") << "101" << true;
    QTest::newRow("the resting text") << Form1::SearchPlaceholder() << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("not a number") << "abc" << false;
}

void TestMainWindow::browseClicksReplayTheBox()
{
    QFETCH(QString, text);
    QFETCH(bool, plays);
    f.box()->setText(text);
    // Counted after setText(), so anything played by setting the text stays out of the comparison,
    // which covers the two clicks alone.
    const int before = f.played().size();
    // From the reset: browse1 shows browse2, whose click runs the lookup and shows browse3.
    step("sbar");  // stays on the bar: the text survives
    // The pictures are hidden by hand because a trip over the bare window would also replace the
    // text under test.
    f.get("imgbrowse2")->hide();
    f.get("imgbrowse3")->hide();
    step("browse");
    QVERIFY(f.get("imgbrowse2")->isVisible());
    step("click");
    QVERIFY(f.get("imgbrowse3")->isVisible());
    // The second click lands on browse3 and looks the text up again, which is why a number is
    // expected twice in the play list.
    step("click");
    const QStringList expected = plays ? QStringList{f.address("101"), f.address("101")} : QStringList{};
    QCOMPARE(f.played().mid(before), expected);
    QCOMPARE(f.box()->text(), text);
}

void TestMainWindow::everyChannelButtonPlaysItsChannel()
{
    const auto& channels = ChannelCatalogue::standard().channels();
    for (const Channel& c : channels) {
        // Clicks go to the window and reach only what is visible, so the channel's page has to be
        // shown first. The category's value serves as the page index.
        f.tab()->setTab(int(c.Category));
        const QByteArray name = c.Button.toLatin1();
        QPushButton* button = f.get<QPushButton>(name.constData());
        QVERIFY2(button->isVisible(), name.constData());
        QCOMPARE(button->text(), c.Caption);
        f.clickAt(f.centreOf(name.constData()));
        QCOMPARE(f.played().last(), c.Address);
        QCOMPARE(f.get<QLabel>(("lbl" + c.Number).toLatin1().constData())->text(), c.Number);
    }
    // One play for each click: a button that played twice would pass the check of the last address
    // but fail here.
    QCOMPARE(f.played().size(), int(channels.size()));
}

// "30" is one digit short of a number. The channel button must neither complete it nor clear it,
// and typing must not have affected what the button plays.
void TestMainWindow::channelButtonsAndBoxDoNotTouch()
{
    f.doubleClickAt(kSearchBox);
    f.type("30");
    f.clickAt(f.centreOf("cmdbbcnews"));
    QCOMPARE(f.played(), QStringList{f.address("105")});
    QCOMPARE(f.box()->text(), QString("30"));
    QCOMPARE(f.tab()->Tab(), 0);
    QCOMPARE(searchState(), QString("shown 3 30"));
}

void TestMainWindow::categoryPicturesTurnPages()
{
    f.clickAt(f.centreOf("cmdskynews"));
    const char* pictures[] = {"imgnews", "imgentertainment", "imgsport", "imgkids", "imgmusic"};
    // The numbers index the pictures and are also the pages expected. The repeated 4 covers
    // choosing the page already shown, and the run ends back on page 0.
    for (int page : {4, 4, 2, 3, 1, 0}) {
        f.clickAt(f.centreOf(pictures[page]));
        QCOMPARE(f.tab()->Tab(), page);
        QVERIFY(f.tab()->currentWidget()->isVisible());
    }
    QCOMPARE(f.played(), QStringList{f.address("101")});  // turning pages plays nothing new
    QCOMPARE(f.box()->text(), Form1::SearchPlaceholder());
}

void TestMainWindow::hiddenPagesAreOutOfReach()
{
    // cmdskai (page 1, last row) lies where page 0 shows only its backdrop; on page 0 a click there plays nothing.
    QPushButton* skai = f.get<QPushButton>("cmdskai");
    QVERIFY(!skai->isVisible());
    // The button's geometry is relative to its page, and pages start at the tab control's top left
    // corner, so mapping from the tab control gives the place in the window even while the page is
    // hidden.
    const QPoint skaiPlace = f.tab()->mapTo(f.form, skai->geometry().center());
    QCOMPARE(f.form->childAt(skaiPlace)->objectName(), QString("Label1"));
    f.clickAt(skaiPlace);
    QVERIFY(f.played().isEmpty());
    // Tab never reaches a button of a page not shown.
    f.get("SSTab1")->setFocus();
    QSet<QString> visited;
    // The ring of focus stops on page 0 has 11 members, so 20 presses go round it at least once in
    // full.
    for (int i = 0; i < 20; ++i) {
        f.key(Qt::Key_Tab);
        visited.insert(QApplication::focusWidget()->objectName());
    }
    // Checks both directions: the News buttons must have been visited, and the buttons of other
    // categories must not.
    for (const Channel& c : ChannelCatalogue::standard().channels())
        QCOMPARE(visited.contains(c.Button), c.Category == ChannelCategory::News);
    f.clickAt(f.centreOf("imgentertainment"));
    // The same point that played nothing on page 0 now plays 213, which shows that the page made
    // the difference and not a misplaced click.
    f.clickAt(skaiPlace);
    QCOMPARE(f.played(), QStringList{f.address("213")});
}

void TestMainWindow::pointerOverControlsIsNotTheBareWindow_data()
{
    QTest::addColumn<QString>("control");
    for (const char* name : {"WindowsMediaPlayer1", "imgnet", "Image6", "Image1", "Image25", "Image26", "imgdbar",
                             "imgnews", "Label1", "lbl101", "Image20", "cmdskynews", "cmdexit", "txtsbar"})
        QTest::newRow(name) << QString(name);
}

void TestMainWindow::pointerOverControlsIsNotTheBareWindow()
{
    QFETCH(QString, control);
    // "12" names no channel and differs from the resting text, so a reset of the search area
    // cannot go unnoticed.
    f.box()->setText("12");
    QWidget* w = f.get(control.toLatin1().constData());
    // A point on the control that no control above it covers.
    QPoint p = w->mapTo(f.form, QPoint(2, 2));
    // This point is 418,386 in the window: right of the player, which ends at 400, and left of the
    // category pictures, which start at 432.
    if (control == "Image25") p = f.form->mapFromGlobal(f.get("Image25")->mapToGlobal(QPoint(10, 250)));
    if (control == "Label1") p = f.tab()->mapTo(f.form, QPoint(10, 400));  // the backdrop covers the whole tab control
    QWidget* under = f.form->childAt(p);
    // A control may have child widgets of its own, so a hit on a descendant counts. Without this
    // check the move could test some other control that covers the point.
    QVERIFY(under && (under == w || w->isAncestorOf(under)));
    f.moveTo(p);
    QCOMPARE(searchState(), QString("shown 3 12"));
    // The move to the bare window must now reset the area, which shows that the unchanged state
    // just before was not due to lost pointer events.
    f.moveTo(kBareWindow);
    QCOMPARE(searchState(), QString("hidden 1 <placeholder>"));
}

void TestMainWindow::windowButtonsShowTheirWindowsOnce()
{
    // The second round clicks while all three windows are already shown. The creators must not run
    // again, so each count stays at 1.
    for (int round = 0; round < 2; ++round) {
        f.clickAt(f.centreOf("cmdcinfo"));
        f.clickAt(f.centreOf("cmdabout"));
        f.clickAt(f.centreOf("cmdexit"));
    }
    for (const char* name : {"frmAbout", "frmcinfo", "frmshutdown"}) {
        QCOMPARE(f.created.value(name), 1);
        QCOMPARE(Shell::instance().state(programWindow(name)), WindowState::Shown);
    }
    // cmdabout lies over cmdcinfo where they overlap.
    QCOMPARE(f.form->childAt(f.get("cmdabout")->geometry().topLeft())->objectName(), QString("cmdabout"));
    // The main window stays usable.
    f.form->activateWindow();
    f.clickAt(f.centreOf("cmdeuronews"));
    QCOMPARE(f.played(), QStringList{f.address("104")});
}

// Enter in the box acts as a press of EXIT and not as a lookup: "10" stays as typed and nothing
// plays.
void TestMainWindow::enterPressesExitFromTheBox()
{
    f.doubleClickAt(kSearchBox);
    f.type("10");
    f.key(Qt::Key_Return);
    QCOMPARE(f.created.value("frmshutdown"), 1);
    QCOMPARE(f.box()->text(), QString("10"));
    QVERIFY(f.played().isEmpty());
    // Enter from the tab control or the player presses EXIT as well.
    Shell::instance().Unload(WindowId::frmshutdown);
    f.form->activateWindow();
    f.get("SSTab1")->setFocus();
    f.key(Qt::Key_Enter);
    QCOMPARE(f.created.value("frmshutdown"), 2);
}

void TestMainWindow::enterAndSpaceOnAFocusedButton()
{
    // A focused button takes Enter for itself, ahead of EXIT; the zero count for frmshutdown
    // proves that EXIT was not pressed too.
    f.get("cmdbbcnews")->setFocus();
    f.key(Qt::Key_Return);
    QCOMPARE(f.played(), QStringList{f.address("105")});
    f.key(Qt::Key_Space);
    QCOMPARE(f.played().size(), 2);
    QCOMPARE(f.created.value("frmshutdown"), 0);
    f.get("cmdabout")->setFocus();
    f.key(Qt::Key_Return);
    QCOMPARE(f.created.value("frmAbout"), 1);
    QCOMPARE(f.created.value("frmshutdown"), 0);
}

void TestMainWindow::escapeDoesNothing()
{
    // The focus is put in turn on a text box, a channel button, the player and EXIT, since a key
    // goes to the focused control first.
    for (const char* focus : {"txtsbar", "cmdskynews", "WindowsMediaPlayer1", "cmdexit"}) {
        f.get(focus)->setFocus();
        f.key(Qt::Key_Escape);
    }
    QVERIFY(f.created.isEmpty());
    QVERIFY(f.played().isEmpty());
    QVERIFY(f.form->isVisible());
    QCOMPARE(searchState(), QString("shown 3 <placeholder>"));
}

void TestMainWindow::tabOrderOnPageZero()
{
    f.get("SSTab1")->setFocus();
    QStringList order;
    // Eleven presses lead back to SSTab1, so the list is the full ring. It does not follow channel
    // numbers: cmdeuronews (104) and cmdbbcnews (105) come before cmdskynews (101).
    for (int i = 0; i < 11; ++i) {
        f.key(Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(order, (QStringList{"cmdfr24en", "cmdeuronews", "cmdbbcnews", "cmdskynews", "cmdeurosportnews", "txtsbar",
                                 "cmdcinfo", "cmdabout", "cmdexit", "WindowsMediaPlayer1", "SSTab1"}));
    // Hidden, the box drops out of the order.
    f.moveTo(kBareWindow);
    f.get("cmdeurosportnews")->setFocus();
    f.key(Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget()->objectName(), QString("cmdcinfo"));
}

// Places and sizes in twips, as designed; the window works in pixels, 15 twips each.
void TestMainWindow::layoutMatchesTheDesign_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("twips");
    // Positions are relative to the parent, as geometry() reports them: Label1 is at 0,0 on its
    // page although the tab control stands at 11280,1200 in the window.
    const QList<QPair<const char*, QRect>> rows = {
        {"cmdexit", {14880, 8160, 1215, 315}},
        {"cmdabout", {14040, 8160, 735, 315}},
        {"cmdcinfo", {12000, 8160, 2055, 315}},
        {"txtsbar", {1320, 7650, 3135, 225}},
        {"SSTab1", {11280, 1200, 4575, 6495}},
        {"imgdbar", {11880, 8040, 4335, 615}},
        {"Image26", {6840, 2040, 3660, 735}},
        {"imgmusic", {6480, 5280, 4500, 555}},
        {"imgkids", {6480, 4680, 4500, 555}},
        {"imgsport", {6480, 4080, 4500, 555}},
        {"imgentertainment", {6480, 3480, 4500, 555}},
        {"imgnews", {6480, 2880, 4500, 555}},
        {"imgnet", {4560, 7680, 285, 240}},
        {"Image6", {840, 7560, 330, 300}},
        {"imgbrowse3", {3600, 7920, 930, 240}},
        {"imgbrowse2", {3600, 7920, 960, 270}},
        {"imgbrowse1", {3600, 7920, 960, 270}},
        {"imgsbar", {1200, 7560, 3330, 375}},
        {"Image1", {120, 120, 4455, 1815}},
        {"WindowsMediaPlayer1", {120, 2040, 5895, 5175}},
        {"Image25", {6120, 2040, 4995, 3885}},
        {"Label1", {0, 0, 4575, 8655}},
        {"Label2", {0, 0, 4575, 8535}},
        {"Label5", {0, 0, 4575, 8775}},
        {"Image20", {1560, 720, 2835, 615}},
        {"Image21", {360, 720, 4035, 615}},
        {"Image24", {1680, 720, 2835, 615}},
    };
    for (const auto& [name, rect] : rows) QTest::newRow(name) << QString(name) << rect;
}

void TestMainWindow::layoutMatchesTheDesign()
{
    QFETCH(QString, control);
    QFETCH(QRect, twips);
    // For cmdexit, 14880, 8160, 1215 and 315 twips give 992, 544, 81 and 21 pixels.
    const QRect expected(qRound(twips.x() / 15.0), qRound(twips.y() / 15.0), qRound(twips.width() / 15.0),
                         qRound(twips.height() / 15.0));
    QCOMPARE(f.get(control.toLatin1().constData())->geometry(), expected);
}

// Derives each row's place from the channel's position in its category, so the catalogue must list
// a category's channels together and in the order of their rows.
void TestMainWindow::channelRowsFollowThePageFormula()
{
    // Number label's left and button's left on each page.
    const int labelLeft[] = {1680, 1680, 1920, 960, 1800};
    // Only some buttons have their width pinned; the rest are just checked to fit on the page.
    const QHash<QString, int> widths = {{"cmdskynews", 1935},      {"cmdfr24en", 1335},
                                        {"cmdonlineracing", 1815}, {"cmdbmetvclassiccartoons", 2775},
                                        {"cmdemusic", 1335},       {"cmdskai", 1335}};
    int rowOnPage = 0;
    int lastPage = -1;
    for (const Channel& c : ChannelCatalogue::standard().channels()) {
        const int page = int(c.Category);
        // A change of page starts again at row 1, and -1 makes the first channel count as such a
        // change.
        rowOnPage = page == lastPage ? rowOnPage + 1 : 1;
        lastPage = page;
        // Row 1 is at 1440 twips or 96 pixels and row 2 at 1800 or 120. On page 0 the button's
        // left edge is (1680 + 720) / 15 = 160.
        const int top = 1440 + 360 * (rowOnPage - 1);
        QWidget* label = f.get(("lbl" + c.Number).toLatin1().constData());
        QWidget* button = f.get(c.Button.toLatin1().constData());
        QCOMPARE(label->parentWidget(), f.tab()->widget(page));
        QCOMPARE(button->parentWidget(), f.tab()->widget(page));
        QCOMPARE(label->geometry(), QRect(labelLeft[page] / 15, top / 15, 41, 17));
        QCOMPARE(button->pos(), QPoint((labelLeft[page] + 720) / 15, top / 15));
        QCOMPARE(button->height(), 21);
        if (widths.contains(c.Button)) QCOMPARE(button->width(), widths[c.Button] / 15);
        // QRect::right() is the last column inside, so "less than the width" means fully on the
        // page: cmdskynews runs from 160 for 129 pixels and ends at 288, within 305.
        QVERIFY(button->geometry().right() < f.tab()->width());
        QVERIFY(button->geometry().bottom() < f.tab()->height());
    }
}

// The class with Q_OBJECT is declared in this source file, so moc's output for it must be included
// after it.
QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
