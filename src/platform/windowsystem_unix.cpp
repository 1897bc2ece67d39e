#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <cstring>

#include "platform/windowsystem.h"

#if defined(VIREON_HAVE_XCB)
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

namespace vireon::platform {

namespace {

bool isX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

#if defined(VIREON_HAVE_XCB)
xcb_atom_t internAtom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}
#endif

}  // namespace

VideoTarget videoTarget(QWindow* window)
{
    if (!window || !isX11()) return {};
    return {VideoTarget::Kind::X11, quintptr(window->winId())};
}

// _NET_WM_STATE_SKIP_TASKBAR, set before the window is mapped. Qt merges its
// own states into the property when it maps the window, keeping this one.
// The window manager clears the property when a window is withdrawn, hence
// before every showing.
void markSkipTaskbar(QWindow* window)
{
#if defined(VIREON_HAVE_XCB)
    if (!window || !isX11()) return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) return;
    xcb_connection_t* c = x11->connection();
    const xcb_atom_t state = internAtom(c, "_NET_WM_STATE");
    const xcb_atom_t skip = internAtom(c, "_NET_WM_STATE_SKIP_TASKBAR");
    if (state == XCB_ATOM_NONE || skip == XCB_ATOM_NONE) return;
    const auto id = xcb_window_t(window->winId());
    xcb_change_property(c, XCB_PROP_MODE_APPEND, id, state, XCB_ATOM_ATOM, 32, 1, &skip);
    xcb_flush(c);
#else
    Q_UNUSED(window);
#endif
}

}  // namespace vireon::platform
