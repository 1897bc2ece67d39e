#pragma once

#include <QScopedPointer>
#include <QWidget>

namespace Ui {
class Form1;
}

namespace vireon {

class MediaPlayerWidget;

// The main window: the player, the search row, the category pictures, the
// channel pages and the three window buttons. Built from its form; its
// handlers only react to the user.
class Form1 : public QWidget {
    Q_OBJECT

public:
    explicit Form1(QWidget* parent = nullptr);
    ~Form1() override;

    MediaPlayerWidget* player() const;

    // The search box's resting text.
    static QString SearchPlaceholder();

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Form_MouseMove();
    void lookup();

    QScopedPointer<Ui::Form1> m_ui;
};

}  // namespace vireon
