#include "dialogs/sysinfo.h"

#include "dialogs/sysinfolauncher.h"
#include "platform/systemservices.h"
#include "shell/appinfo.h"
#include "shell/messagebox.h"

namespace vireon {

void StartSysInfo()
{
    LaunchSysInfo(platform::systemServices(), [](const std::string& text) {
        MessageBox::information(App::Title(), QString::fromLocal8Bit(text.data(), qsizetype(text.size())));
    });
}

}  // namespace vireon
