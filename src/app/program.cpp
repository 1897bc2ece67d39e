#include "app/program.h"

#include <QWidget>

#include "app/channellistfetch.h"
#include "dialogs/frmabout.h"
#include "dialogs/frmcinfo.h"
#include "dialogs/frmshutdown.h"
#include "mainwindow/form1.h"
#include "player/vlcplayerengine.h"
#include "shell/application.h"
#include "shell/shell.h"

namespace vireon {

void registerProgramWindows(Shell& shell)
{
    shell.registerWindow(QStringLiteral("Form1"), [] { return new Form1; });
    shell.registerWindow(QStringLiteral("frmAbout"), [] { return new FrmAbout; });
    shell.registerWindow(QStringLiteral("frmcinfo"), [] { return new FrmCinfo; });
    shell.registerWindow(QStringLiteral("frmshutdown"), [] { return new FrmShutdown; });
}

int runProgram(int argc, char** argv)
{
    VlcPlayerEngine::limitAllocatorArenas();
    Application app(argc, argv);
    startChannelCatalogue();
    Shell& shell = Shell::instance();
    registerProgramWindows(shell);
    shell.show(QStringLiteral("Form1"));
    return app.exec();
}

}  // namespace vireon
