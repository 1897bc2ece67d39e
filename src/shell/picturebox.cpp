#include "shell/picturebox.h"

#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>

#include "shell/resources.h"

namespace vireon {

PictureBox::PictureBox(QWidget* parent) : QWidget(parent)
{
    ensureResources();
    setMouseTracking(true);
    setAttribute(Qt::WA_NoMousePropagation);
}

PictureBox::~PictureBox() = default;

void PictureBox::setPicture(const QString& source)
{
    m_source = source;
    m_image = QImage();
    m_svg.reset();
    if (source.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        auto renderer = std::make_unique<QSvgRenderer>(source);
        if (renderer->isValid()) m_svg = std::move(renderer);
    } else if (!source.isEmpty()) {
        m_image.load(source);
    }
    if (!source.isEmpty() && !hasPicture()) qWarning("PictureBox %s: cannot load picture %s", qPrintable(objectName()), qPrintable(source));
    update();
}

void PictureBox::setStretch(bool on)
{
    m_stretch = on;
    update();
}

void PictureBox::setBorder(bool on)
{
    m_border = on;
    update();
}

bool PictureBox::hasPicture() const { return m_svg || !m_image.isNull(); }

QSize PictureBox::naturalSize() const
{
    if (m_svg) return m_svg->defaultSize();
    return m_image.size();
}

void PictureBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QRect inner = rect();
    if (m_border) {
        painter.setPen(QColor(0, 0, 0));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
        inner = rect().adjusted(1, 1, -1, -1);
    }
    if (!hasPicture()) return;
    const QRect target = m_stretch ? inner : QRect(inner.topLeft(), naturalSize());
    painter.setClipRect(inner);
    if (m_svg) {
        m_svg->render(&painter, QRectF(target));
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform, m_stretch);
        painter.drawImage(target, m_image);
    }
}

void PictureBox::mousePressEvent(QMouseEvent* event)
{
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void PictureBox::mouseReleaseEvent(QMouseEvent* event)
{
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (click) emit clicked();
}

void PictureBox::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() == Qt::LeftButton) emit doubleClicked();
}

void PictureBox::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
    emit mouseMoved();
}

}  // namespace vireon
