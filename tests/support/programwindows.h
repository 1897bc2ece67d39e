#pragma once

#include <QString>
#include <QtGlobal>

#include "shell/windowid.h"

namespace vireon::test {

// The program's window of that name: tests name windows in their data tables.
inline WindowId programWindow(const QString& name)
{
    for (WindowId w : {WindowId::Form1, WindowId::frmAbout, WindowId::frmcinfo, WindowId::frmshutdown})
        if (w.name() == name) return w;
    qFatal("no window of the program is named %s", qPrintable(name));
}

}  // namespace vireon::test
