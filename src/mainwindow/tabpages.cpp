#include "mainwindow/tabpages.h"

#include <QKeyEvent>
#include <stdexcept>

namespace vireon {

TabPages::TabPages(QWidget* parent) : QStackedWidget(parent)
{
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
}

void TabPages::setTab(int index)
{
    if (index < 0 || index >= count()) throw std::out_of_range("tab index out of range");
    if (index == currentIndex()) return;
    // The page's controls leave the tab order with it. If one of them holds the
    // focus, the tab control itself takes it, so the next Tab enters the new
    // page at its first control; QStackedWidget would hand the focus straight
    // to a control of the new page that nobody chose.
    QWidget* focus = window()->focusWidget();
    if (focus && currentWidget() && currentWidget()->isAncestorOf(focus)) setFocus(Qt::OtherFocusReason);
    setCurrentIndex(index);
}

void TabPages::keyPressEvent(QKeyEvent* event)
{
    if (event->modifiers() == Qt::NoModifier && count() > 0) {
        if (event->key() == Qt::Key_Right) {
            setTab((currentIndex() + 1) % count());
            return;
        }
        if (event->key() == Qt::Key_Left) {
            setTab((currentIndex() + count() - 1) % count());
            return;
        }
    }
    QStackedWidget::keyPressEvent(event);
}

}  // namespace vireon
