#include "dialogs/sysinfo.h"

#include "dialogs/sysinfolauncher.h"
#include "platform/systemservices.h"
#include "shell/appinfo.h"
#include "shell/messagebox.h"

namespace vireon {

void StartSysInfo() { StartSysInfo(platform::systemServices()); }

void StartSysInfo(platform::SystemServices& services)
{
    LaunchSysInfo(services, [](const std::string& text) {
        // OK only, no icon, application-modal, captioned with the title.
        MessageBox::information(App::Title(), QString::fromLocal8Bit(text.data(), qsizetype(text.size())));
    });
}

}  // namespace vireon
