/*
 * Builds the logo window from its form, with a fixed tool-window style and no taskbar entry.
 */
#include "dialogs/frmcinfo.h"

#include "shell/windowstyle.h"
#include "ui_frmcinfo.h"

namespace vireon {

FrmCinfo::FrmCinfo(QWidget* parent) : QWidget(parent), m_ui(new Ui::frmcinfo)
{
    m_ui->setupUi(this);
    applyWindowStyle(this, BorderStyle::FixedToolWindow, /*showInTaskbar=*/false);
}

// Defined here because deleting the form needs its complete type.
FrmCinfo::~FrmCinfo() = default;

}  // namespace vireon
