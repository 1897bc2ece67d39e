#pragma once

#include <QDialog>
#include <QScopedPointer>

#include "shell/shell.h"

namespace Ui {
class frmAbout;
}

namespace vireon {

// The About window: logo, title and version from the application metadata,
// the credits, OK (which unloads the window) and the System Info launcher.
class FrmAbout : public QDialog, public LoadHandler {
    Q_OBJECT

public:
    explicit FrmAbout(QWidget* parent = nullptr);
    ~FrmAbout() override;

    // Caption, version and title from the application metadata.
    void Form_Load() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void cmdOK_Click();
    void cmdSysInfo_Click();

    QScopedPointer<Ui::frmAbout> m_ui;
};

}  // namespace vireon
