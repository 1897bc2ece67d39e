#include "dialogs/frmshutdown.h"

#include <QKeyEvent>

#include "shell/shell.h"
#include "shell/windowstyle.h"
#include "ui_frmshutdown.h"

namespace vireon {

FrmShutdown::FrmShutdown(QWidget* parent) : QDialog(parent), m_ui(new Ui::frmshutdown)
{
    m_ui->setupUi(this);
    applyWindowStyle(this, BorderStyle::FixedSingle, /*showInTaskbar=*/true);

    // QDialog would hand the first focus to the default button (Cancel) because
    // the first control in the tab order is a push button too; the focus starts
    // on Shut Down, the first control that can take it.
    m_ui->cmdshutdown->setFocus(Qt::OtherFocusReason);

    connect(m_ui->cmdshutdown, &QPushButton::clicked, this, &FrmShutdown::cmdshutdown_Click);
    connect(m_ui->cmdcancel, &QPushButton::clicked, this, &FrmShutdown::cmdcancel_Click);
}

FrmShutdown::~FrmShutdown() = default;

void FrmShutdown::cmdshutdown_Click() { Shell::instance().End(); }

void FrmShutdown::cmdcancel_Click() { Shell::instance().hide(WindowId::frmshutdown); }

void FrmShutdown::keyPressEvent(QKeyEvent* event)
{
    // No button is the cancel button: Esc does nothing here, where QDialog
    // would reject and hide the window.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace vireon
