// The player control's own behaviour over a fake engine: what its bar and
// status line show for each state of the engine, its keys, and the address
// notice that stands in for playing.
#include <QAction>
#include <QLabel>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include "app/program.h"
#include "player/mediaplayerwidget.h"
#include "player/playerbar.h"
#include "player/statusline.h"
#include "support/fakeplayerengine.h"

using namespace vireon;
using vireon::test::FakePlayerEngine;
using State = vireon::PlayerEngine::State;

namespace {

// The tests use this address only as text: it goes to PlayStream() and is compared with what the
// fake engine lists in played.
const QString kAddress = QStringLiteral("http://127.0.0.1:9/live");
const QString kPlaceholder = QStringLiteral("http://streams.vireon.invalid/live");
const QString kNotice = QStringLiteral("No stream address is set for Sky News (101)");

}  // namespace

// QTest calls init() before and cleanup() after each test function and each data row, so every row
// starts with a new window, player and engine. The expected texts in keys_data() count on that,
// since they start from an idle engine at 50% volume.
class TestPlayerWidget : public QObject {
    Q_OBJECT
private slots:
    // QTEST_MAIN has created the application object by the time this runs, and no widget of the
    // test exists yet.
    void initTestCase() { applyProcessSettings(); }
    void init();
    // The window takes its child widgets with it, so m_player and m_engine must not be used again
    // until init() sets them anew.
    void cleanup() { m_window.reset(); }

    void showsTheEngineState_data();
    void showsTheEngineState();
    void keys_data();
    void keys();
    void keysWithModifiersAreLeftToTheWindow();
    void longStatusEndsInAnEllipsis();
    void noticeStandsInForPlaying();

private:
    // Looks a control up by object name and type among all descendants of the player. A control of
    // the right name but another type counts as missing, and qFatal() then ends the whole run, so
    // callers use the result without a null check.
    template <typename T = QWidget>
    T* get(const char* name) const
    {
        T* w = m_player->findChild<T*>(QLatin1String(name));
        if (!w) qFatal("no control %s", name);
        return w;
    }
    QWidget* picture() const { return get("videoSurface"); }
    StatusLine* status() const { return get<StatusLine>("statusLine"); }
    // The place counts as "in the window" only with the original parent and the exact rectangle
    // set in init(), so leaving full screen has to restore both. Anything else reads "misplaced".
    QString summary() const;

    std::unique_ptr<QWidget> m_window;  // the player's place, as in the main window
    // Owned by m_window as its child, not by this pointer.
    MediaPlayerWidget* m_player = nullptr;
    // Owned by the player once setEngine() has it; kept here to drive the fake and read what it
    // was asked.
    FakePlayerEngine* m_engine = nullptr;
};

void TestPlayerWidget::init()
{
    m_window = std::make_unique<QWidget>();
    m_window->resize(500, 400);
    m_player = new MediaPlayerWidget(m_window.get());
    auto engine = std::make_unique<FakePlayerEngine>();
    // Taken before the move below, which leaves the unique_ptr empty.
    m_engine = engine.get();
    m_player->setEngine(std::move(engine));
    // summary() compares with these same numbers; change both together.
    m_player->setGeometry(8, 8, 393, 345);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    m_player->setFocus();
}

// The picture is shown only while a stream runs; the badge only while a live
// one does; the buffering line only while it buffers.
void TestPlayerWidget::showsTheEngineState_data()
{
    QTest::addColumn<State>("state");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("live");
    // -1 stands for no progress shown. The 40 of the buffering row is given to the engine only
    // within the detail text, "Buffering 40%".
    QTest::addColumn<int>("buffer");
    QTest::addColumn<bool>("failure");
    // The button names what a press would do, so a paused stream, though its picture stays up,
    // offers "Play".
    QTest::addColumn<QString>("playButton");
    QTest::newRow("opening") << State::Opening << "Opening 127.0.0.1" << false << false << -1 << false << "Play";
    QTest::newRow("buffering") << State::Buffering << "Buffering 40%" << true << true << 40 << false << "Pause";
    QTest::newRow("buffering, no percent") << State::Buffering << "Buffering" << true << true << -1 << false << "Pause";
    QTest::newRow("playing") << State::Playing << "Playing" << true << true << -1 << false << "Pause";
    QTest::newRow("paused") << State::Paused << "Paused" << true << true << -1 << false << "Play";
    QTest::newRow("failed") << State::Error << "Failed: connection refused" << false << false << -1 << true << "Play";
    QTest::newRow("stopped") << State::Stopped << "Stopped" << false << false << -1 << false << "Play";
    QTest::newRow("ended") << State::Ended << "Finished" << false << false << -1 << false << "Play";
}

void TestPlayerWidget::showsTheEngineState()
{
    QFETCH(State, state);
    QFETCH(QString, detail);
    QFETCH(bool, shown);
    QFETCH(bool, live);
    QFETCH(int, buffer);
    QFETCH(bool, failure);
    QFETCH(QString, playButton);
    // Set for every row, so where the badge is expected to be hidden it is the state that hides
    // it, not a stream that isn't live.
    m_engine->live = true;
    // This leaves the fake engine playing with the picture visible, so rows that expect no picture
    // check that it is taken away again.
    m_player->PlayStream(kAddress);
    m_engine->report(state, detail);
    auto* bar = get<PlayerBar>("controlBar");
    QCOMPARE(picture()->isVisible(), shown);
    QCOMPARE(get("liveBadge")->isVisible(), live);
    QCOMPARE(bar->bufferProgress(), buffer);
    QCOMPARE(status()->text(), detail);
    QCOMPARE(status()->isFailure(), failure);
    QCOMPARE(get<QToolButton>("playButton")->defaultAction()->text(), playButton);
}

// What the player is doing, for comparing after keys: state, volume, screen,
// how many streams it was asked for.
QString TestPlayerWidget::summary() const
{
    // The first arg() fills %1 to %3 in one pass and the second fills the marker left over, %4.
    // The percent sign in "Volume: 50%" is followed by a comma or a space, never a digit, so it is
    // not taken for a marker.
    return QStringLiteral("%1, %2, %3, %4 played")
        .arg(QVariant::fromValue(m_engine->state()).toString(), get<QSlider>("volumeSlider")->toolTip(),
             m_player->isWindow() && m_player->isFullScreen() ? QStringLiteral("full screen")
             : m_player->parentWidget() == m_window.get() && m_player->geometry() == QRect(8, 8, 393, 345)
                 ? QStringLiteral("in the window")
                 : QStringLiteral("misplaced"))
        .arg(m_engine->played.size());
}

void TestPlayerWidget::keys_data()
{
    QTest::addColumn<bool>("playing");
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QString>("then");
    const QString idle = QStringLiteral("Idle, Volume: 50%, in the window, 0 played");
    QTest::newRow("space pauses") << true << QList<int>{Qt::Key_Space}
                                  << "Paused, Volume: 50%, in the window, 1 played";
    QTest::newRow("space again plays on")
        << true << QList<int>{Qt::Key_Space, Qt::Key_Space} << "Playing, Volume: 50%, in the window, 1 played";
    // With no address asked for there is nothing to start: the engine stays idle and played stays
    // empty.
    QTest::newRow("space with nothing asked for") << false << QList<int>{Qt::Key_Space} << idle;
    QTest::newRow("m mutes") << true << QList<int>{Qt::Key_M}
                             << "Playing, Volume: 50% (muted), in the window, 1 played";
    QTest::newRow("m twice") << true << QList<int>{Qt::Key_M, Qt::Key_M}
                             << "Playing, Volume: 50%, in the window, 1 played";
    QTest::newRow("f goes full screen") << true << QList<int>{Qt::Key_F}
                                        << "Playing, Volume: 50%, full screen, 1 played";
    QTest::newRow("f comes back") << true << QList<int>{Qt::Key_F, Qt::Key_F}
                                  << "Playing, Volume: 50%, in the window, 1 played";
    QTest::newRow("esc leaves full screen")
        << true << QList<int>{Qt::Key_F, Qt::Key_Escape} << "Playing, Volume: 50%, in the window, 1 played";
    // One press moves the volume by 5: two up give 50 + 10 = 60, and one down in the next row
    // gives 45.
    QTest::newRow("up") << false << QList<int>{Qt::Key_Up, Qt::Key_Up} << "Idle, Volume: 60%, in the window, 0 played";
    QTest::newRow("down") << false << QList<int>{Qt::Key_Down} << "Idle, Volume: 45%, in the window, 0 played";
    // Thirty presses would move the volume by 150, though ten already reach either end from 50, so
    // the other twenty press against the limit.
    QList<int> many(30, Qt::Key_Up);
    QTest::newRow("up stops at 100") << false << many << "Idle, Volume: 100%, in the window, 0 played";
    // fill() keeps the length of 30, and the row above holds its own copy of the list.
    many.fill(Qt::Key_Down);
    QTest::newRow("down stops at 0") << false << many << "Idle, Volume: 0%, in the window, 0 played";
}

void TestPlayerWidget::keys()
{
    QFETCH(bool, playing);
    QFETCH(QList<int>, keys);
    QFETCH(QString, then);
    if (playing) m_player->PlayStream(kAddress);
    for (int key : keys) QTest::keyClick(m_player, Qt::Key(key));
    QCOMPARE(summary(), then);
    // The engine hears what the bar shows.
    QCOMPARE(m_engine->volume(), get<QSlider>("volumeSlider")->value());
    // The bar and the engine are checked apart because summary() takes the volume and mute text
    // from the slider's tooltip alone.
    QCOMPARE(m_engine->muted(), get<QToolButton>("muteButton")->isChecked());
}

void TestPlayerWidget::keysWithModifiersAreLeftToTheWindow()
{
    m_player->PlayStream(kAddress);
    // Taken once the stream plays. If Up were handled despite its modifier, Ctrl and Alt together
    // would raise the volume from 50% to 60% and the summaries would differ.
    const QString before = summary();
    for (int key : {Qt::Key_Space, Qt::Key_M, Qt::Key_F, Qt::Key_Up})
        for (Qt::KeyboardModifier mod : {Qt::ControlModifier, Qt::AltModifier})
            QTest::keyClick(m_player, Qt::Key(key), mod);
    QCOMPARE(summary(), before);
    QVERIFY(!m_engine->muted());
}

// A failure too long for the line is cut with an ellipsis inside its right
// margin; the text and tooltip keep all of it.
void TestPlayerWidget::longStatusEndsInAnEllipsis()
{
    const QString longest = QStringLiteral(
        "Failed: no answer from a-rather-long-host-name.streams.example.net within 15 s; "
        "the last entry of the playlist did not play either");
    m_engine->report(State::Error, longest);
    StatusLine* line = status();
    QCOMPARE(line->text(), longest);
    QCOMPARE(line->toolTip(), longest);
    QVERIFY(line->isElided());

    const QImage drawn = line->grab().toImage();
    // The background is sampled at the right edge, halfway down, inside the margin that must stay
    // blank. Any pixel of another colour counts as ink, faint glyph edges included.
    const QColor ground = drawn.pixelColor(drawn.width() - 1, drawn.height() / 2);
    // Tells whether columns from left up to but not including right hold any ink, so neighbouring
    // ranges never share a column.
    auto inkIn = [&](int left, int right) {
        for (int x = left; x < right; ++x)
            for (int y = 0; y < drawn.height(); ++y)
                if (drawn.pixelColor(x, y) != ground) return true;
        return false;
    };
    const int margin = line->contentsMargins().right();
    QVERIFY2(!inkIn(drawn.width() - margin, drawn.width()), "the text runs into the right margin");
    // The cut must not come too early either: some ink has to fall within the last 24 pixels
    // before the margin.
    QVERIFY2(inkIn(drawn.width() - margin - 24, drawn.width() - margin), "the line does not reach its end");
    // Its last glyph is the ellipsis: dots on the baseline, where cut-off
    // letters would stand a whole x-height tall.
    int end = drawn.width() - margin;
    while (end > 0 && !inkIn(end - 1, end)) --end;
    // Half the ellipsis's advance keeps the scan within that last glyph: an advance of 12 gives
    // the 6 columns before end.
    const int dots = line->fontMetrics().horizontalAdvance(QChar(0x2026)) / 2;
    // Starting values outside the image let the first ink pixel set both; with no ink, bottom
    // stays -1 and the check below fails.
    int top = drawn.height(), bottom = -1;
    for (int x = end - dots; x < end; ++x)
        for (int y = 0; y < drawn.height(); ++y)
            if (drawn.pixelColor(x, y) != ground) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    // Ink in rows 14 to 16 gives a difference of 2 and passes as dots; a letter over rows 9 to 16
    // gives 7 and fails.
    QVERIFY2(bottom >= 0 && bottom - top <= 2,
             qPrintable(QStringLiteral("the line ends in ink %1 pixels tall").arg(bottom - top + 1)));

    // A short text after the long one must clear both flags, so neither may outlast the report
    // that set it.
    m_engine->report(State::Playing, QStringLiteral("Playing"));
    QVERIFY(!line->isElided());
    QVERIFY(!line->isFailure());
}

// An address the program knows cannot work is not tried: what played stops,
// the picture goes black and the words show as a failure does. Play shows them
// again; the next address plays as usual.
void TestPlayerWidget::noticeStandsInForPlaying()
{
    // The callback below holds a reference to this local, so it must not be called once the
    // function has returned.
    QStringList asked;
    // An empty answer lets the address play; any other text is shown in its place.
    m_player->setAddressNotice([&](const QString& address) {
        asked << address;
        return address == kPlaceholder ? kNotice : QString();
    });
    m_player->PlayStream(kAddress);
    QCOMPARE(m_engine->state(), State::Playing);
    QVERIFY(picture()->isVisible());

    m_player->PlayStream(kPlaceholder);
    // The callback is asked once for each PlayStream(), also for addresses that go on to play.
    QCOMPARE(asked, (QStringList{kAddress, kPlaceholder}));
    QCOMPARE(m_engine->played, QStringList{kAddress});
    // No new stream takes over from the old one here, so the engine has to be stopped explicitly,
    // and just once.
    QCOMPARE(m_engine->stops, 1);
    QCOMPARE(status()->text(), kNotice);
    QVERIFY(status()->isFailure());
    QVERIFY(!picture()->isVisible());
    QVERIFY(!get("liveBadge")->isVisible());

    // Space must not fall back to the address that played before: played still holds one entry and
    // the notice stays up.
    QTest::keyClick(m_player, Qt::Key_Space);
    QCOMPARE(m_engine->played, QStringList{kAddress});
    QCOMPARE(status()->text(), kNotice);

    m_player->PlayStream(kAddress);
    // The same address a second time makes a second entry, so a request is not skipped for
    // matching the last one played.
    QCOMPARE(m_engine->played, (QStringList{kAddress, kAddress}));
    QCOMPARE(status()->text(), QStringLiteral("Playing"));
    QVERIFY(!status()->isFailure());
    QVERIFY(picture()->isVisible());
}

QTEST_MAIN(TestPlayerWidget)
#include "test_playerwidget.moc"
