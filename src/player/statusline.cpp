/*
 * Paints a status message itself, cut to the label's width, while QLabel still holds the full
 * string. setStatus sets the text, the tooltip and the flag from which paintEvent picks the pen
 * colour; shownText serves both painting and isElided, so the two agree.
 */
#include "player/statusline.h"

#include <QPainter>

#include "player/playerstyle.h"

namespace vireon {

StatusLine::StatusLine(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    // The line is as wide as the player, whatever it says.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setContentsMargins(6, 0, 6, 0);
}

void StatusLine::setStatus(const QString& text, bool failure)
{
    m_failure = failure;
    setText(text);
    setToolTip(text);
    // QLabel::setText does nothing for an unchanged text, so a change of the flag alone needs this
    // repaint.
    update();
}

QSize StatusLine::sizeHint() const { return {0, fontMetrics().height() + 4}; }

QString StatusLine::shownText() const
{
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

bool StatusLine::isElided() const { return shownText() != text(); }

void StatusLine::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgb(playerstyle::kStatusGround));
    p.setPen(QColor::fromRgb(m_failure ? playerstyle::kFailureText : playerstyle::kText));
    p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

}  // namespace vireon
