/*
 * Holds one picture, either an SVG renderer or a bitmap decoded on the thread pool, and paints it
 * clipped to the control. setPicture clears the former picture and starts the new one; image()
 * collects the decoded bitmap at first need, so painting or asking for a bitmap's size may wait.
 */
#include "shell/picturebox.h"

#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>
#include <QtConcurrent/QtConcurrentRun>

#include "shell/resources.h"

namespace vireon {

PictureBox::PictureBox(QWidget* parent) : QWidget(parent)
{
    ensureResources();
    // Without tracking, moves would arrive only while a button is held.
    setMouseTracking(true);
    setAttribute(Qt::WA_NoMousePropagation);
}

// Defined here because the header only forward-declares QSvgRenderer, which unique_ptr must see
// whole to delete.
PictureBox::~PictureBox() = default;

void PictureBox::setPicture(const QString& source)
{
    m_source = source;
    // Letting go of the future does not stop a decode under way; its result is simply discarded.
    // The task owns a copy of the path, so it may outlive this widget.
    m_decoding = {};
    m_image = QImage();
    m_scaled = QImage();
    m_svg.reset();
    if (source.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        auto renderer = std::make_unique<QSvgRenderer>(source);
        if (renderer->isValid())
            m_svg = std::move(renderer);
        else
            qWarning("PictureBox %s: cannot load picture %s", qPrintable(objectName()), qPrintable(source));
    } else if (!source.isEmpty()) {
        // Bitmaps decode on the thread pool while the rest of the window is
        // built, all of a window's pictures at once; the first paint collects them.
        m_decoding = QtConcurrent::run([source] { return QImage(source); });
    }
    update();
}

const QImage& PictureBox::image() const
{
    if (m_decoding.isValid()) {
        m_image = m_decoding.result();
        // An invalid future marks the result as collected, so the wait and the warning happen once
        // per picture.
        m_decoding = {};
        if (m_image.isNull())
            qWarning("PictureBox %s: cannot load picture %s", qPrintable(objectName()), qPrintable(m_source));
    }
    return m_image;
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

// The SVG test comes first, so only a bitmap can make this wait.
bool PictureBox::hasPicture() const { return m_svg || !image().isNull(); }

QSize PictureBox::naturalSize() const
{
    if (m_svg) return m_svg->defaultSize();
    return image().size();
}

void PictureBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QRect inner = rect();
    if (m_border) {
        painter.setPen(QColor(0, 0, 0));
        // A one-pixel outline reaches one pixel beyond its rectangle's size, hence the shrinking
        // by one to keep the right and bottom lines visible.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
        inner = rect().adjusted(1, 1, -1, -1);
    }
    if (!hasPicture()) return;
    // Unstretched, a 200x100 bitmap in a bordered 80x80 control starts at (1,1) and is clipped to
    // the inner 78x78.
    const QRect target = m_stretch ? inner : QRect(inner.topLeft(), naturalSize());
    painter.setClipRect(inner);
    if (m_svg) {
        m_svg->render(&painter, QRectF(target));
    } else if (m_stretch && image().size() != target.size()) {
        // Scaled once per size, not at every paint.
        if (m_scaled.size() != target.size())
            m_scaled = image().scaled(target.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        painter.drawImage(target.topLeft(), m_scaled);
    } else {
        painter.drawImage(target.topLeft(), image());
    }
}

void PictureBox::mousePressEvent(QMouseEvent* event)
{
    // Pressing another button while the left is held clears the mark, so that press yields no
    // click.
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void PictureBox::mouseReleaseEvent(QMouseEvent* event)
{
    // The release comes here even when the pointer has left the control, so the position is
    // checked.
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (click) emit clicked();
}

void PictureBox::mouseDoubleClickEvent(QMouseEvent* event)
{
    // m_pressed stays false here, so a double click's second release emits no further clicked().
    event->accept();
    if (event->button() == Qt::LeftButton) emit doubleClicked();
}

void PictureBox::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
    emit mouseMoved();
}

}  // namespace vireon
