#include "shell/windowstyle.h"

#include <QWidget>

#include "shell/resources.h"

namespace vireon {

namespace {
constexpr const char* kSkipTaskbarProperty = "vireonSkipTaskbar";
}

QIcon programIcon()
{
    ensureResources();
    return QIcon(QStringLiteral(":/icons/vireon.png"));
}

void applyWindowStyle(QWidget* window, BorderStyle style, bool showInTaskbar)
{
    Qt::WindowFlags flags = Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                            Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint;
    switch (style) {
    case BorderStyle::FixedSingle:
        flags |= Qt::Window;
        break;
    case BorderStyle::FixedDialog:
        flags |= Qt::Dialog;
        break;
    case BorderStyle::FixedToolWindow:
        flags |= Qt::Tool;
        break;
    }
    window->setWindowFlags(flags);
    window->setFixedSize(window->size());
    window->setWindowIcon(programIcon());
    window->setProperty(kSkipTaskbarProperty, !showInTaskbar);
    window->setWindowState(Qt::WindowNoState);
}

bool skipsTaskbar(const QWidget* window) { return window->property(kSkipTaskbarProperty).toBool(); }

}  // namespace vireon
