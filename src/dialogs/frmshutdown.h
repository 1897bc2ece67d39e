#pragma once

#include <QDialog>
#include <QScopedPointer>

namespace Ui {
class frmshutdown;
}

namespace vireon {

// Asks before the program ends: "Shut Down" ends it at once, "Cancel" hides the
// window again, ready for the next EXIT.
class FrmShutdown : public QDialog {
    Q_OBJECT

public:
    explicit FrmShutdown(QWidget* parent = nullptr);
    ~FrmShutdown() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void cmdshutdown_Click();
    void cmdcancel_Click();

    QScopedPointer<Ui::frmshutdown> m_ui;
};

}  // namespace vireon
