/*
 * Drives the one Shell instance through the program's four windows, with a fake player engine
 * behind them, and compares it with a simple model, a table of window settings and the expected
 * handling of an error. The shell's ended and windowCreated signals feed counters in the test
 * object, which the tests read back. Since the shell is shared by the whole process, it is reset
 * before and after each test and again before each random sequence.
 */
#include <QRandomGenerator>
#include <QScreen>
#include <QtTest>

#include "app/program.h"
#include "shell/appinfo.h"
#include "shell/application.h"
#include "shell/messagebox.h"
#include "shell/shell.h"
#include "shell/windowstyle.h"
#include "support/fakeplayerengine.h"
#include "support/programwindows.h"

using vireon::test::programWindow;

using namespace vireon;

namespace {

// These names serve as keys in the model and the counters, and programWindow() turns them into
// window ids.
const QStringList kWindows = {"Form1", "frmAbout", "frmcinfo", "frmshutdown"};

// What the shell should be doing, kept by hand alongside it.
struct Model {
    // A window's entry in creations goes up only when a show finds it not loaded.
    QHash<QString, WindowState> state;
    QHash<QString, int> creations;
    bool ended = false;

    bool anyShown() const
    {
        for (const auto& s : state)
            if (s == WindowState::Shown) return true;
        return false;
    }
    // Hidden windows do not keep the program alive: with Form1 shown and frmAbout hidden, hiding
    // Form1 ends it. Called only after a step that took a window away, so a hide or Unload that
    // changes nothing cannot end the model.
    void endIfNothingShown()
    {
        if (!anyShown()) end();
    }
    // The end unloads hidden windows too, so no state survives it.
    void end()
    {
        ended = true;
        for (auto& s : state) s = WindowState::NotLoaded;
    }
};

}  // namespace

class TestShell : public QObject {
    Q_OBJECT

    int m_endedCount = 0;
    // -1 is neither of the statuses the tests expect (0 and 1), so a missing ended signal cannot
    // pass for a result.
    int m_endStatus = -1;
    QHash<QString, int> m_created;

private slots:
    // Runs once for all tests, so registrations and connections must outlast resetForTests().
    // Connecting in init() instead would add a connection per test and count each signal several
    // times.
    void initTestCase()
    {
        applyProcessSettings();
        registerProgramWindows(Shell::instance(), &test::makeFakeEngine);
        connect(&Shell::instance(), &Shell::ended, this, [this](int status) {
            ++m_endedCount;
            m_endStatus = status;
        });
        connect(&Shell::instance(), &Shell::windowCreated, this, [this](const QString& name) { ++m_created[name]; });
    }
    void init()
    {
        Shell::instance().resetForTests();
        m_endedCount = 0;
        m_endStatus = -1;
        m_created.clear();
    }
    void cleanup() { Shell::instance().resetForTests(); }

    void metadata();
    void randomSequencesAgreeWithTheModel();
    void windowSettings_data();
    void windowSettings();
    void untrappedErrorIsReportedAndEndsTheProgram();
};

void TestShell::metadata()
{
    QCOMPARE(App::Title(), QString("Vireon 1.00"));
    QCOMPARE(App::Major(), 1);
    QCOMPARE(App::Minor(), 0);
    QCOMPARE(App::Revision(), 0);
}

// Thousands of random steps of show, hide, Unload, the close box and End over
// the four real windows. After every step the shell must agree with the model:
// which windows exist and are shown, one creation (and Load) per showing from
// not loaded, centred at creation, a hidden window back at its own place, and
// the end exactly when the model ends.
void TestShell::randomSequencesAgreeWithTheModel()
{
    Shell& shell = Shell::instance();
    const QRect screenArea = QGuiApplication::primaryScreen()->availableGeometry();
    // The fixed seed gives the same steps in every run, so a failure reported by sequence and step
    // can be repeated.
    QRandomGenerator rng(20261216);
    int steps = 0;
    int ends = 0;
    for (int sequence = 0; sequence < 1000; ++sequence) {
        shell.resetForTests();
        m_endedCount = 0;
        m_created.clear();
        Model model;
        for (const QString& n : kWindows) model.state[n] = WindowState::NotLoaded;
        // placeWhenHidden holds the position a window must come back to; identity holds the widget
        // last seen under a name, which tells a reused window from a new one.
        QHash<QString, QPoint> placeWhenHidden;
        QHash<QString, QWidget*> identity;

        shell.show(WindowId::Form1);
        model.state["Form1"] = WindowState::Shown;
        model.creations["Form1"] = 1;
        // Form1 is entered here, so its first creation is not checked for centring; a later one,
        // after an unload, is.
        identity["Form1"] = shell.window(WindowId::Form1);

        for (int i = 0; i < 30 && !model.ended; ++i, ++steps) {
            const QString name = kWindows[rng.bounded(kWindows.size())];
            const int action = rng.bounded(100);
            QString what;
            // Out of 100: 0 to 39 show, 40 to 59 hide, 60 to 74 unload, 75 to 96 close, 97 to 99
            // End. End is kept rare so that most sequences get far enough to mix the other steps.
            if (action < 40) {
                what = "show";
                // Must look at the state before it is set to Shown below. Showing a hidden or
                // already shown window creates nothing.
                if (model.state[name] == WindowState::NotLoaded) ++model.creations[name];
                const bool wasHidden = model.state[name] == WindowState::Hidden;
                shell.show(programWindow(name));
                model.state[name] = WindowState::Shown;
                QWidget* w = shell.window(programWindow(name));
                QVERIFY(w);
                if (wasHidden) {
                    QCOMPARE(w, identity[name]);
                    QCOMPARE(w->pos(), placeWhenHidden[name]);
                } else if (identity.value(name) != w) {
                    // Freshly created: centred on the screen.
                    const QPoint centre = w->geometry().center();
                    // Two pixels of slack allow for rounding when sizes are halved.
                    QVERIFY2(qAbs(centre.x() - screenArea.center().x()) <= 2 &&
                                 qAbs(centre.y() - screenArea.center().y()) <= 2,
                             qPrintable(QString("%1 not centred: %2,%3").arg(name).arg(centre.x()).arg(centre.y())));
                    identity[name] = w;
                    // The user moves it somewhere; a later hide and show must keep that.
                    w->move(screenArea.topLeft() + QPoint(rng.bounded(200), rng.bounded(200)));
                }
            } else if (action < 60) {
                what = "hide";
                // Read before the hide, which may end the program and take the widget with it.
                if (QWidget* w = shell.window(programWindow(name))) placeWhenHidden[name] = w->pos();
                shell.hide(programWindow(name));
                if (model.state[name] == WindowState::Shown) {
                    model.state[name] = WindowState::Hidden;
                    model.endIfNothingShown();
                }
            } else if (action < 75) {
                what = "unload";
                shell.Unload(programWindow(name));
                if (model.state[name] != WindowState::NotLoaded) {
                    model.state[name] = WindowState::NotLoaded;
                    // Forgetting the pointer matters: a new widget may be given the old one's
                    // address and would then pass for the same window, skipping the centring
                    // check.
                    identity.remove(name);
                    model.endIfNothingShown();
                }
            } else if (action < 97) {
                what = "close box";
                // Only a shown window has a close box to click, and window() may have nothing to
                // return for one that is not loaded.
                if (model.state[name] == WindowState::Shown) {
                    QVERIFY(shell.window(programWindow(name))->close());
                    model.state[name] = WindowState::NotLoaded;
                    identity.remove(name);
                    model.endIfNothingShown();
                }
            } else {
                what = "End";
                shell.End();
                model.end();
            }
            // No event loop turns between steps, so widgets handed to deleteLater() would pile up
            // unless their deletion is run here.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

            const QString where = QString("sequence %1 step %2: %3 %4").arg(sequence).arg(i).arg(what, name);
            QCOMPARE(shell.hasEnded(), model.ended);
            // The signal must come exactly once, even though an end can take several windows down.
            QCOMPARE(m_endedCount, model.ended ? 1 : 0);
            for (const QString& n : kWindows) {
                QVERIFY2(shell.state(programWindow(n)) == model.state[n], qPrintable(where + ": state of " + n));
                QVERIFY2(m_created.value(n) == model.creations.value(n), qPrintable(where + ": creations of " + n));
            }
            if (QWidget* about = shell.window(WindowId::frmAbout))
                QCOMPARE(about->windowTitle(), QString("About Vireon 1.00"));
        }
        if (model.ended) {
            ++ends;
            QCOMPARE(m_endStatus, 0);
            QVERIFY(QApplication::topLevelWidgets().isEmpty() ||
                    std::none_of(kWindows.begin(), kWindows.end(),
                                 [&](const QString& n) { return shell.window(programWindow(n)); }));
        }
    }
    // At most 30,000 steps are possible (1000 sequences of 30), fewer because a sequence stops at
    // its end. The floor catches a change that makes sequences end almost at once.
    QVERIFY(steps > 5000);
    QVERIFY(ends > 300);  // the end rule was exercised, not only the lifecycle
}

// Sizes are in twips, 15 to the pixel: Form1's 16200 by 8670 must come out as 1080 by 578 pixels.
void TestShell::windowSettings_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QSize>("clientTwips");
    QTest::addColumn<int>("windowType");
    QTest::addColumn<bool>("taskbar");
    QTest::newRow("Form1") << "Form1"
                           << "Vireon" << QSize(16200, 8670) << int(Qt::Window) << true;
    QTest::newRow("frmAbout") << "frmAbout"
                              << "About Vireon 1.00" << QSize(5730, 3555) << int(Qt::Dialog) << false;
    QTest::newRow("frmcinfo") << "frmcinfo"
                              << "Channels Information Board" << QSize(10440, 5265) << int(Qt::Tool) << false;
    QTest::newRow("frmshutdown") << "frmshutdown"
                                 << "Shutting Down...." << QSize(6465, 2070) << int(Qt::Window) << true;
}

void TestShell::windowSettings()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QSize, clientTwips);
    QFETCH(int, windowType);
    QFETCH(bool, taskbar);
    Shell::instance().show(programWindow(name));
    QWidget* w = Shell::instance().window(programWindow(name));
    QVERIFY(w);
    QCOMPARE(w->windowTitle(), caption);
    QCOMPARE(w->size(), QSize(qRound(clientTwips.width() / 15.0), qRound(clientTwips.height() / 15.0)));
    QCOMPARE(w->minimumSize(), w->maximumSize());  // no resizing
    const Qt::WindowFlags flags = w->windowFlags();
    // Window types share bits (Tool contains those of Dialog, and Dialog that of Window), so the
    // whole masked value is compared instead of testing single flags.
    QCOMPARE(int(flags & Qt::WindowType_Mask), windowType);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QCOMPARE(!skipsTaskbar(w), taskbar);
    QCOMPARE(w->windowState(), Qt::WindowNoState);
    QVERIFY(!w->windowIcon().isNull());
    // QIcon does not enlarge a bitmap, so getting the full size back shows that a picture at least
    // this large is there.
    QCOMPARE(w->windowIcon().pixmap(150, 150).size(), QSize(150, 150));
}

namespace {
// A control whose handler fails: the failure leaves the handler untrapped.
class FailingControl : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User) Shell::instance().show(WindowId::other("frmNoSuchWindow"));
        return QObject::event(e);
    }
};
}  // namespace

void TestShell::untrappedErrorIsReportedAndEndsTheProgram()
{
    QList<MessageBox::Shown> boxes;
    // The hook answers Ok in place of a real box, which would wait for a click that never comes.
    MessageBox::setHook([&](const MessageBox::Shown& shown) {
        boxes.append(shown);
        return QMessageBox::Ok;
    });
    Shell::instance().show(WindowId::Form1);
    FailingControl control;
    QEvent event(QEvent::User);
    // sendEvent() delivers through the application object and returns when handling is over, so
    // the results can be checked right away.
    QCoreApplication::sendEvent(&control, &event);
    // Cleared before the first check: a failing check leaves the function at once and would leave
    // behind a hook that refers to the dead list.
    MessageBox::clearHook();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].caption, QString("Vireon 1.00"));
    QVERIFY2(boxes[0].text.contains("frmNoSuchWindow"), qPrintable(boxes[0].text));
    QCOMPARE(m_endedCount, 1);
    // Status 1 tells an end by error from an ordinary one, which reports 0.
    QCOMPARE(m_endStatus, 1);
    QVERIFY(!Shell::instance().window(WindowId::Form1));
}

int main(int argc, char** argv)
{
    // The program's own application object, so escaping errors take its path.
    Application app(argc, argv);
    TestShell test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_shell.moc"
