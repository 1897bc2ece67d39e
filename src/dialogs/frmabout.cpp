#include "dialogs/frmabout.h"

#include <QKeyEvent>

#include "dialogs/sysinfo.h"
#include "shell/appinfo.h"
#include "shell/windowstyle.h"
#include "ui_frmabout.h"

namespace vireon {

FrmAbout::FrmAbout(QWidget* parent) : QDialog(parent), m_ui(new Ui::frmAbout)
{
    m_ui->setupUi(this);
    applyWindowStyle(this, BorderStyle::FixedDialog, /*showInTaskbar=*/false);

    // The ground is the system's highlight colour, whatever the theme makes it;
    // a form can only hold fixed colours.
    QPalette ground = palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        ground.setColor(group, QPalette::Window, ground.color(group, QPalette::Highlight));
    setPalette(ground);

    connect(m_ui->cmdOK, &QPushButton::clicked, this, &FrmAbout::cmdOK_Click);
    connect(m_ui->cmdSysInfo, &QPushButton::clicked, this, &FrmAbout::cmdSysInfo_Click);
}

FrmAbout::~FrmAbout() = default;

void FrmAbout::Form_Load()
{
    setWindowTitle(QStringLiteral("About ") + App::Title());
    m_ui->lblVersion->setText(
        QStringLiteral("Version %1.%2.%3").arg(App::Major()).arg(App::Minor()).arg(App::Revision()));
    m_ui->lblTitle->setText(App::Title());
}

void FrmAbout::cmdOK_Click() { Shell::instance().Unload(WindowId::frmAbout); }

void FrmAbout::cmdSysInfo_Click() { StartSysInfo(); }

void FrmAbout::keyPressEvent(QKeyEvent* event)
{
    // OK is also the cancel button: Esc presses it wherever the focus is.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        m_ui->cmdOK->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace vireon
