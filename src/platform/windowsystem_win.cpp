#include <QWindow>

#include "platform/windowsystem.h"

namespace vireon::platform {

VideoTarget videoTarget(QWindow* window)
{
    if (!window) return {};
    return {VideoTarget::Kind::Win32, quintptr(window->winId())};
}

// Windows leaves tool windows out of the taskbar by itself.
void markSkipTaskbar(QWindow*) {}

}  // namespace vireon::platform
