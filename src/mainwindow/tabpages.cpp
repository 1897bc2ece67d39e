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
    if (index != currentIndex()) setCurrentIndex(index);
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
