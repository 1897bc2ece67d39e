#pragma once

// Shared by the dialog tests: the real shell with the program's windows, and
// the conversion of the design's twips to pixels.

#include <QRect>
#include <QString>
#include <QWidget>
#include <QtGlobal>

#include "app/program.h"
#include "shell/fonts.h"
#include "shell/shell.h"
#include "support/fakeplayerengine.h"
#include "support/programwindows.h"

namespace vireon::test {

// 15 twips to a pixel; fractions go to the nearest pixel.
inline int px(int twips) { return qRound(twips / 15.0); }
inline QRect twipsRect(int left, int top, int width, int height)
{
    return QRect(px(left), px(top), px(width), px(height));
}

inline Shell& shell() { return Shell::instance(); }

// What the program's start does before its first window: the nearest faces
// for the designs' missing fonts, and the windows registered with the shell.
// The platform's "raise() unsupported" notice of the offscreen plugin is dropped.
inline void setUpProgram()
{
    static const bool done = [] {
        installFontSubstitutes();
        applyProcessSettings();
        registerProgramWindows(Shell::instance(), &makeFakeEngine);
        static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            if (text == QLatin1String("This plugin does not support raise()")) return;
            previous(type, context, text);
        });
        return true;
    }();
    (void)done;
}

template <typename T = QWidget>
T* control(const QString& window, const char* name)
{
    QWidget* w = Shell::instance().window(programWindow(window));
    return w ? w->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

}  // namespace vireon::test
