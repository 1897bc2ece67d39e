#include "dialogs/sysinfo.h"

#include "shell/appinfo.h"
#include "shell/messagebox.h"

namespace vireon {

// Placeholder until the registry reader and launcher land: always reports the
// program as unavailable.
void StartSysInfo()
{
    MessageBox::information(App::Title(), QStringLiteral("System Information Is Unavailable At This Time"));
}

}  // namespace vireon
