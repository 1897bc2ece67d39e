/*
 * Prepares resources, fonts and icon at construction, then guards event delivery: an exception
 * that escapes a handler becomes a message box and a request to the Shell to end with status 1.
 * The Shell's ended signal in turn becomes the event loop's exit code.
 */
#include "shell/application.h"

#include <exception>

#include "shell/appinfo.h"
#include "shell/fonts.h"
#include "shell/messagebox.h"
#include "shell/resources.h"
#include "shell/shell.h"
#include "shell/windowstyle.h"

namespace vireon {

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    ensureResources();
    installFontSubstitutes();
    setApplicationName(QStringLiteral("Vireon"));
    setApplicationDisplayName(QString());
    setWindowIcon(programIcon());
    // The shell decides when the program ends, not the last visible window.
    setQuitOnLastWindowClosed(false);
    connect(&Shell::instance(), &Shell::ended, this, [](int status) { QCoreApplication::exit(status); });
}

void Application::reportUntrappedError(const QString& what)
{
    MessageBox::information(App::Title(), QStringLiteral("Run-time error:\n\n%1").arg(what), QMessageBox::Critical);
    // Without a hook, information() blocks, so the end is requested only after the box is closed.
    Shell::instance().End(1);
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    // Qt's event loop does not support exceptions passing through it, so each delivery is wrapped;
    // after an error the event counts as unhandled.
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        reportUntrappedError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        reportUntrappedError(QStringLiteral("unknown error"));
    }
    return false;
}

}  // namespace vireon
