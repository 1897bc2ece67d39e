#include "shell/shell.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <stdexcept>

namespace vireon {

Shell& Shell::instance()
{
    static Shell* shell = new Shell;  // lives as long as the process
    return *shell;
}

void Shell::registerWindow(WindowId window, Factory factory) { m_factories.insert(window.name(), std::move(factory)); }

WindowState Shell::state(WindowId id) const
{
    QWidget* w = window(id);
    if (!w) return WindowState::NotLoaded;
    return w->isVisible() ? WindowState::Shown : WindowState::Hidden;
}

QWidget* Shell::window(WindowId id) const { return m_windows.value(id.name()).data(); }

QString Shell::nameOf(const QObject* window) const
{
    for (auto it = m_windows.cbegin(); it != m_windows.cend(); ++it) {
        if (it.value() == window) return it.key();
    }
    return {};
}

void centreOnScreen(QWidget* window)
{
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // The frame is not known before the window manager has framed the window;
    // centring the client area is off by half the frame at most.
    const QSize size = window->frameGeometry().size().expandedTo(window->size());
    window->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

void Shell::show(WindowId id)
{
    if (m_ended) return;
    const QString name = id.name();
    QWidget* w = window(id);
    if (!w) {
        auto factory = m_factories.find(name);
        if (factory == m_factories.end()) throw std::runtime_error("no window named " + name.toStdString());
        w = (*factory)();
        if (!w) throw std::runtime_error("window " + name.toStdString() + " could not be created");
        w->setObjectName(name);
        m_windows.insert(name, w);
        w->installEventFilter(this);
        emit windowCreated(name, w);
        if (auto* load = dynamic_cast<LoadHandler*>(w)) load->Form_Load();
        if (m_ended) return;  // the Load handler ended the program
        centreOnScreen(w);
    }
    if (!w->isVisible()) {
        w->show();
        w->raise();
    }
}

void Shell::hide(WindowId id)
{
    if (m_ended) return;
    if (QWidget* w = window(id)) {
        if (!w->isVisible()) return;
        w->hide();
        endIfNothingShown();
    }
}

void Shell::Unload(WindowId id)
{
    if (m_ended) return;
    QPointer<QWidget> w = m_windows.take(id.name());
    if (!w) return;
    destroyWindow(w);
    endIfNothingShown();
}

void Shell::destroyWindow(QWidget* w)
{
    w->removeEventFilter(this);
    w->hide();
    // The handler that asked may still be running inside this window.
    w->deleteLater();
}

// The program ends when no loaded window is left on the screen. A hidden window
// alone keeps nothing on the screen and nothing can bring it back, so it does
// not keep the program running.
void Shell::endIfNothingShown()
{
    for (const auto& w : std::as_const(m_windows)) {
        if (w && w->isVisible()) return;
    }
    End(0);
}

void Shell::End(int status)
{
    if (m_ended) return;
    m_ended = true;
    const auto windows = m_windows;
    m_windows.clear();
    for (auto it = windows.cbegin(); it != windows.cend(); ++it) {
        if (it.value()) destroyWindow(it.value());
    }
    emit ended(status);
}

void Shell::resetForTests()
{
    const auto windows = m_windows;
    m_windows.clear();
    for (const auto& w : windows) {
        if (w) {
            w->removeEventFilter(this);
            delete w.data();
        }
    }
    m_ended = false;
}

bool Shell::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Close && !m_ended) {
        // The close box, the system menu's Close or the close-window key: unload.
        const QString name = nameOf(watched);
        if (!name.isEmpty()) {
            event->accept();
            QPointer<QWidget> w = m_windows.take(name);
            destroyWindow(w);
            endIfNothingShown();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace vireon
