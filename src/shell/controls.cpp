#include "shell/controls.h"

#include <QPainter>

namespace vireon {

namespace {

// One ring of an edge: the top and left lines in `topLeft`, the bottom and
// right lines in `bottomRight`, which also take the two far corners.
void drawRing(QPainter& painter, const QRect& r, QColor topLeft, QColor bottomRight)
{
    painter.fillRect(QRect(r.left(), r.top(), r.width() - 1, 1), topLeft);
    painter.fillRect(QRect(r.left(), r.top(), 1, r.height() - 1), topLeft);
    painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), bottomRight);
    painter.fillRect(QRect(r.right(), r.top(), 1, r.height()), bottomRight);
}

}  // namespace

void drawEdge(QPainter& painter, const QRect& rect, Edge edge)
{
    using namespace classic;
    const QRect inner = rect.adjusted(1, 1, -1, -1);
    if (edge == Edge::Raised) {
        drawRing(painter, rect, QColor(kLight), QColor(kDarkShadow));
        drawRing(painter, inner, QColor(kHighlight), QColor(kShadow));
    } else {
        drawRing(painter, rect, QColor(kShadow), QColor(kHighlight));
        drawRing(painter, inner, QColor(kDarkShadow), QColor(kLight));
    }
}

CommandButton::CommandButton(QWidget* parent) : QPushButton(parent) {}

QRect CommandButton::focusCueRect() const { return rect().adjusted(3, 3, -3, -3); }

bool CommandButton::showsFocusCue() const
{
    // Qt marks the window once the focus has moved by Tab, Backtab or a
    // shortcut in it, and keeps the mark, as the platform keeps its cues
    // shown from then on.
    return hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void CommandButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const bool down = isDown() || isChecked();
    painter.fillRect(rect(), palette().color(QPalette::Button));

    // A held button's caption moves a pixel down and right with the sunken face.
    QRect caption = rect().adjusted(2, 2, -2, -2);
    if (down) caption.translate(1, 1);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    painter.drawText(caption, Qt::AlignCenter | Qt::TextShowMnemonic, text());

    drawEdge(painter, rect(), down ? Edge::Sunken : Edge::Raised);

    if (showsFocusCue()) {
        // Every other pixel of the rectangle inverted, like the platform's
        // focus rectangle, so it shows on any face colour.
        painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        painter.setPen(Qt::white);
        const QRect cue = focusCueRect();
        for (int x = cue.left(); x <= cue.right(); ++x) {
            if ((x + cue.top()) % 2 == 0) painter.drawPoint(x, cue.top());
            if ((x + cue.bottom()) % 2 == 0) painter.drawPoint(x, cue.bottom());
        }
        for (int y = cue.top() + 1; y < cue.bottom(); ++y) {
            if ((cue.left() + y) % 2 == 0) painter.drawPoint(cue.left(), y);
            if ((cue.right() + y) % 2 == 0) painter.drawPoint(cue.right(), y);
        }
    }
}

TextBox::TextBox(QWidget* parent) : QLineEdit(parent)
{
    setFrame(false);
    // The text keeps clear of the edge drawn over the box's rim.
    setTextMargins(2, 2, 2, 2);
}

void TextBox::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    QPainter painter(this);
    drawEdge(painter, rect(), Edge::Sunken);
}

}  // namespace vireon
