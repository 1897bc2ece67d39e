#pragma once

#include <QStackedWidget>

namespace vireon {

// The main window's tab control: five pages, one shown at a time, the shown
// page chosen through `Tab`. Its own tabs and frame are never drawn (every page
// covers the control with its backdrop), and the controls of the pages not
// shown are hidden, so the pointer and the Tab key pass them by. While it has
// the focus, the Left and Right keys turn the pages.
class TabPages : public QStackedWidget {
    Q_OBJECT
    Q_PROPERTY(int Tab READ Tab WRITE setTab)

public:
    explicit TabPages(QWidget* parent = nullptr);

    int Tab() const { return currentIndex(); }
    // Shows page `index` (0..count-1); the page already shown stays as it is.
    // Focus held on the page that goes passes to the tab control.
    void setTab(int index);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace vireon
