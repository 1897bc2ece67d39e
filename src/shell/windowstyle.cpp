#include "shell/windowstyle.h"

#include <QEvent>
#include <cstdlib>
#include <cstring>
#include <QGuiApplication>
#include <QWidget>

#if defined(VIREON_HAVE_XCB)
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

#include "shell/resources.h"

namespace vireon {

namespace {

constexpr const char* kSkipTaskbarProperty = "vireonSkipTaskbar";

#if defined(VIREON_HAVE_XCB)
xcb_atom_t internAtom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// On X11 a window asks to stay out of the taskbar with _NET_WM_STATE_SKIP_TASKBAR,
// set before the window is mapped. Qt merges its own states into the property
// when it maps the window, keeping this one. The window manager clears the
// property when a window is withdrawn, so it is set again before every showing.
void markSkipTaskbar(QWidget* window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) return;
    xcb_connection_t* c = x11->connection();
    const xcb_atom_t state = internAtom(c, "_NET_WM_STATE");
    const xcb_atom_t skip = internAtom(c, "_NET_WM_STATE_SKIP_TASKBAR");
    if (state == XCB_ATOM_NONE || skip == XCB_ATOM_NONE) return;
    const auto id = xcb_window_t(window->winId());
    xcb_change_property(c, XCB_PROP_MODE_APPEND, id, state, XCB_ATOM_ATOM, 32, 1, &skip);
    xcb_flush(c);
}
#else
void markSkipTaskbar(QWidget*) {}
#endif

class SkipTaskbarHint : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The show event comes just before the window is mapped.
        if (event->type() == QEvent::Show) markSkipTaskbar(static_cast<QWidget*>(watched));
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
