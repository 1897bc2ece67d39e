#pragma once

#include <QScopedPointer>
#include <QWidget>

namespace Ui {
class frmcinfo;
}

namespace vireon {

// The board of broadcasters' logos. It has no behaviour of its own: every
// picture is loaded afresh when the board is created, and only the close box
// takes it away.
class FrmCinfo : public QWidget {
    Q_OBJECT

public:
    explicit FrmCinfo(QWidget* parent = nullptr);
    ~FrmCinfo() override;

private:
    QScopedPointer<Ui::frmcinfo> m_ui;
};

}  // namespace vireon
