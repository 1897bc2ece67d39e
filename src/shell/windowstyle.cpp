#include "shell/windowstyle.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#include "platform/windowsystem.h"
#include "shell/resources.h"

namespace vireon {

namespace {

constexpr const char* kSkipTaskbarProperty = "vireonSkipTaskbar";

class SkipTaskbarHint : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The show event comes just before the window is mapped.
        if (event->type() == QEvent::Show) {
            auto* window = static_cast<QWidget*>(watched);
            window->winId();  // the native window exists from here on
            platform::markSkipTaskbar(window->windowHandle());
        }
        return false;
    }
};

}  // namespace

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
    // Windows leaves tool windows out of the taskbar by itself; other windows
    // and other systems need asking.
    if (!showInTaskbar && QGuiApplication::platformName() == QLatin1String("xcb"))
        window->installEventFilter(new SkipTaskbarHint(window));
}

bool skipsTaskbar(const QWidget* window) { return window->property(kSkipTaskbarProperty).toBool(); }

}  // namespace vireon
