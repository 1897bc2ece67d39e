#include "app/program.h"

#include <QWidget>

#include "mainwindow/form1.h"
#include "shell/application.h"
#include "shell/shell.h"

namespace vireon {

void registerProgramWindows(Shell& shell)
{
    shell.registerWindow(QStringLiteral("Form1"), [] { return new Form1; });
}

int runProgram(int argc, char** argv)
{
    Application app(argc, argv);
    Shell& shell = Shell::instance();
    registerProgramWindows(shell);
    shell.show(QStringLiteral("Form1"));
    return app.exec();
}

}  // namespace vireon
