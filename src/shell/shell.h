#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "shell/windowid.h"

namespace vireon {

enum class WindowState { NotLoaded, Shown, Hidden };

// A window with a Load handler: the shell runs it once per creation, after the
// window is built from its form and before it is first drawn.
class LoadHandler {
public:
    virtual ~LoadHandler() = default;
    virtual void Form_Load() = 0;
};

// Owns the program's windows: one instance of each, created on first show,
// hidden, unloaded (close box or Unload), and the end of the program.
class Shell : public QObject {
    Q_OBJECT

public:
    using Factory = std::function<QWidget*()>;

    static Shell& instance();

    void registerWindow(WindowId window, Factory factory);

    // Creates the window if it is not loaded (Load handler, centred on the
    // screen), shows a hidden one again where it was, leaves a shown one alone.
    void show(WindowId window);
    // Takes a shown window off the screen, keeping it and its place.
    void hide(WindowId window);
    // Destroys the window; the next show creates it afresh.
    void Unload(WindowId window);
    // Stops the program at once: every window goes, the process ends with `status`.
    void End(int status = 0);

    WindowState state(WindowId window) const;
    QWidget* window(WindowId window) const;
    bool hasEnded() const { return m_ended; }

    // Forgets every window and the end, for tests that start over.
    void resetForTests();

signals:
    void windowCreated(const QString& name, QWidget* window);
    // The program is over; the application leaves its event loop with `status`.
    void ended(int status);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void destroyWindow(QWidget* window);
    void endIfNothingShown();
    QString nameOf(const QObject* window) const;

    QHash<QString, Factory> m_factories;
    QHash<QString, QPointer<QWidget>> m_windows;
    bool m_ended = false;
};

// Centres a window on the screen it is on (the primary screen before it has one).
void centreOnScreen(QWidget* window);

}  // namespace vireon
