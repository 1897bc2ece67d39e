// vireon-bench-board: how long the broadcasters' logo board takes to appear,
// from Shell::show("frmcinfo") to its first paint, on the offscreen platform.
// Median and maximum over 20 creations (each one unloaded before the next).

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QWidget>

#include "app/program.h"
#include "benchutil.h"
#include "shell/shell.h"

using namespace vireon;
using namespace vireon::bench;

namespace {

// Notes when the watched window has been painted.
class PaintSpy : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) painted = true;
        return false;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Shell& shell = Shell::instance();
    registerProgramWindows(shell, {});  // no player engine: the board is what is timed
    // A small window of the bench's own stays shown, so unloading the board
    // does not end the program.
    shell.registerWindow(WindowId::other("benchAnchor"), [] {
        auto* w = new QWidget;
        w->resize(40, 40);
        return w;
    });
    shell.show(WindowId::other("benchAnchor"));
    // The board's own pictures are what is measured; the main window stays away.
    PaintSpy spy;
    QObject::connect(&shell, &Shell::windowCreated, &app,
                     [&spy](const QString&, QWidget* window) { window->installEventFilter(&spy); });

    constexpr int kRuns = 20;
    QList<double> times;
    double firstMs = 0;
    for (int i = 0; i < kRuns + 1; ++i) {
        spy.painted = false;
        QElapsedTimer clock;
        clock.start();
        shell.show(WindowId::frmcinfo);
        while (!spy.painted && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        QWidget* board = shell.window(WindowId::frmcinfo);
        if (!spy.painted || !board || !board->isVisible()) {
            note(QStringLiteral("the board did not appear"));
            return 1;
        }
        if (i == 0)
            firstMs = ms;
        else
            times.append(ms);  // the first pays for loading libraries and fonts
        shell.Unload(WindowId::frmcinfo);
        QCoreApplication::processEvents();
    }
    figure(QStringLiteral("board_create_first"), firstMs, QStringLiteral("ms"));
    figure(QStringLiteral("board_create_median"), median(times), QStringLiteral("ms"));
    figure(QStringLiteral("board_create_max"), maximum(times), QStringLiteral("ms"));
    return 0;
}
