#pragma once

#include <QIcon>

class QWidget;

namespace vireon {

// The three frames the program's windows use.
enum class BorderStyle {
    FixedSingle = 1,      // thin frame, full title bar with the icon
    FixedDialog = 3,      // dialog frame, title bar without an icon
    FixedToolWindow = 4,  // narrow title bar with small caption, never in the taskbar
};

// Fixes the window at its form's size, with a close box and system menu but no
// minimise or maximise box, the program icon, and a taskbar entry or none.
void applyWindowStyle(QWidget* window, BorderStyle style, bool showInTaskbar);

// The program icon, drawn fresh from the compiled-in picture.
QIcon programIcon();

// True when the window asks the window manager to leave it out of the taskbar.
bool skipsTaskbar(const QWidget* window);

}  // namespace vireon
