#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

namespace vireon {

// Every message box of the program goes through here, so tests can answer or
// capture them without a person at the screen.
class MessageBox {
public:
    struct Shown {
        QString caption;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
    };
    using Hook = std::function<QMessageBox::StandardButton(const Shown&)>;

    // An application-modal box with OK only, captioned `caption`; waits until closed.
    static void information(const QString& caption, const QString& text, QMessageBox::Icon icon = QMessageBox::NoIcon);

    // While a hook is set no box is shown: the hook gets what would have been
    // shown and gives the button pressed.
    static void setHook(Hook hook);
    static void clearHook();

private:
    static Hook& hook();
};

}  // namespace vireon
