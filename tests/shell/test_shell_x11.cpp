/*
 * Asks the X server, through the xprop tool, whether each of the four windows carries the hint
 * that keeps it out of the taskbar. Each row shows its window twice with a hide between, and
 * xprop() reads the property from outside the process.
 */
#include <QProcess>
#include <QtTest>

#include "app/program.h"
#include "shell/application.h"
#include "shell/shell.h"
#include "support/fakeplayerengine.h"
#include "support/programwindows.h"

using vireon::test::programWindow;

using namespace vireon;

// What the window manager is told about each window on a real X server.
class TestShellX11 : public QObject {
    Q_OBJECT

    static QString xprop(QWidget* w, const char* property)
    {
        // Waits up to ten seconds and returns whatever the tool printed, which is empty if it
        // could not run.
        QProcess p;
        p.start("xprop", {"-id", QString::number(w->winId()), QString::fromLatin1(property)});
        p.waitForFinished(10000);
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }

private slots:
    void initTestCase()
    {
        applyProcessSettings();
        registerProgramWindows(Shell::instance(), &test::makeFakeEngine);
    }

    void taskbarEntries_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("taskbar");
        QTest::newRow("Form1") << "Form1" << true;
        QTest::newRow("frmAbout") << "frmAbout" << false;
        QTest::newRow("frmcinfo") << "frmcinfo" << false;
        QTest::newRow("frmshutdown") << "frmshutdown" << true;
    }

    void taskbarEntries()
    {
        QFETCH(QString, name);
        QFETCH(bool, taskbar);
        Shell& shell = Shell::instance();
        // Form1 stays up so that hiding another window does not leave nothing shown, which ends
        // the program.
        shell.show(WindowId::Form1);
        // Shown, hidden and shown again: the hint must survive the second mapping.
        for (int round = 0; round < 2; ++round) {
            shell.show(programWindow(name));
            QWidget* w = shell.window(programWindow(name));
            QVERIFY(QTest::qWaitForWindowExposed(w));
            const QString state = xprop(w, "_NET_WM_STATE");
            // The hint must be present exactly when no taskbar entry is expected, so the two
            // values have to differ.
            QVERIFY2(state.contains("_NET_WM_STATE_SKIP_TASKBAR") != taskbar, qPrintable(state));
            // Form1 is the only other window up, so it is not hidden in its own row.
            if (name != "Form1") shell.hide(programWindow(name));
        }
        shell.resetForTests();
    }
};

int main(int argc, char** argv)
{
    Application app(argc, argv);
    TestShellX11 test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_shell_x11.moc"
