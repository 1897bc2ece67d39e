#include "app/program.h"

#include <QWidget>

#include "player/mediaplayerwidget.h"
#include "shell/application.h"
#include "shell/shell.h"

namespace vireon {

void registerProgramWindows(Shell& shell)
{
    shell.registerWindow(QStringLiteral("Form1"), [] {
        auto* w = new QWidget;
        w->resize(1080, 578);
        auto* player = new MediaPlayerWidget(w);
        player->setObjectName(QStringLiteral("WindowsMediaPlayer1"));
        player->setGeometry(8, 136, 393, 345);
        return w;
    });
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
