#include "app/program.h"

#include <QApplication>
#include <mutex>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/channellistfetch.h"
#include "catalogue/channelcatalogue.h"
#include "dialogs/frmabout.h"
#include "dialogs/frmcinfo.h"
#include "dialogs/frmshutdown.h"
#include "mainwindow/form1.h"
#include "player/mediaplayerwidget.h"
#include "player/vlcplayerengine.h"
#include "shell/application.h"
#include "shell/shell.h"

namespace vireon {

QWidget* makeMainWindow(const EngineMaker& makeEngine)
{
    auto* form = new Form1;
    if (makeEngine) form->player()->setEngine(makeEngine());
    // A channel still on its built-in placeholder is not tried: the player
    // says where its address goes instead.
    form->player()->setAddressNotice([](const QString& address) {
        const ChannelCatalogue& catalogue = ChannelCatalogue::standard();
        const Channel* channel = catalogue.byAddress(address);
        return channel ? catalogue.noAddressMessage(*channel) : QString();
    });
    return form;
}

void registerProgramWindows(Shell& shell, EngineMaker makeEngine)
{
    shell.registerWindow(WindowId::Form1, [makeEngine] { return makeMainWindow(makeEngine); });
    shell.registerWindow(WindowId::frmAbout, [] { return new FrmAbout; });
    shell.registerWindow(WindowId::frmcinfo, [] { return new FrmCinfo; });
    shell.registerWindow(WindowId::frmshutdown, [] { return new FrmShutdown; });
}

std::unique_ptr<PlayerEngine> makeProgramEngine() { return std::make_unique<VlcPlayerEngine>(); }

void applyProcessSettings()
{
    static std::once_flag once;
    std::call_once(once, [] {
#if defined(__GLIBC__)
        // libVLC starts a dozen threads for every channel (input, decoders,
        // outputs), and glibc gives threads arenas of their own, up to eight
        // per processor; each keeps the freed buffers of the channels before,
        // so the resident set grew about 10 MB over 200 channel changes. Two
        // arenas are plenty for one standard-definition stream (2-5 MB).
        mallopt(M_ARENA_MAX, 2);
#endif
    });
    // The player's picture is a native window (libVLC draws into it). By
    // default Qt then makes every sibling control native too, which breaks
    // the main window's stacking, transparency and pointer routing; only the
    // picture and its ancestors need native windows.
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
}

int runProgram(int argc, char** argv)
{
    applyProcessSettings();
    Application app(argc, argv);
    startChannelCatalogue();
    Shell& shell = Shell::instance();
    registerProgramWindows(shell, &makeProgramEngine);
    shell.show(WindowId::Form1);
    return app.exec();
}

}  // namespace vireon
