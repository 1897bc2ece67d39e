/*
 * Shows a modal box and waits, or passes its content to a hook held in one static that setting,
 * clearing and showing share.
 */
#include "shell/messagebox.h"

namespace vireon {

MessageBox::Hook& MessageBox::hook()
{
    static Hook h;
    return h;
}

void MessageBox::setHook(Hook h) { hook() = std::move(h); }
void MessageBox::clearHook() { hook() = nullptr; }

void MessageBox::information(const QString& caption, const QString& text, QMessageBox::Icon icon)
{
    const Shown shown{caption, text, icon, QMessageBox::Ok};
    if (hook()) {
        // The returned button is dropped, since OK is the only choice.
        hook()(shown);
        return;
    }
    QMessageBox box(icon, caption, text, QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

}  // namespace vireon
