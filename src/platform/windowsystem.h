#pragma once

#include <QtGlobal>

class QWindow;

namespace vireon::platform {

// The window system's hints and handles that Qt does not cover. Knows no
// window of the program: it works on Qt's native windows only.

// A native window a video library can draw into.
struct VideoTarget {
    enum class Kind { NotEmbedded, X11, Win32 };
    Kind kind = Kind::NotEmbedded;
    quintptr id = 0;  // the X11 window id or the HWND
};

// The target for `window` on the running window system; Kind::NotEmbedded where
// pictures cannot be embedded (the offscreen platform of the tests).
VideoTarget videoTarget(QWindow* window);

// Asks the window manager to leave `window` out of the taskbar. On X11 this
// is a window state that must be set before every mapping of the window;
// elsewhere tool windows stay out by themselves and this does nothing.
void markSkipTaskbar(QWindow* window);

}  // namespace vireon::platform
