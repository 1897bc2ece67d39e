#pragma once

#include <QFuture>
#include <QImage>
#include <QWidget>
#include <memory>

class QSvgRenderer;

namespace vireon {

// A picture control: a bitmap (PNG) or a vector drawing (SVG), shown at its
// natural size or stretched to the control. Outside a drawing's shapes what lies
// beneath shows through. It takes every pointer event over it, so none passes
// on to the window beneath, and reports clicks and pointer moves.
class PictureBox : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString picture READ picture WRITE setPicture)
    Q_PROPERTY(bool stretch READ stretch WRITE setStretch)
    Q_PROPERTY(bool border READ border WRITE setBorder)

public:
    explicit PictureBox(QWidget* parent = nullptr);
    ~PictureBox() override;

    QString picture() const { return m_source; }
    // Loads the picture at once (resource or file path); an empty path clears it.
    void setPicture(const QString& source);

    bool stretch() const { return m_stretch; }
    void setStretch(bool on);

    // A thin fixed single-line border around the control.
    bool border() const { return m_border; }
    void setBorder(bool on);

    bool hasPicture() const;
    // The picture's own size in pixels (an SVG's declared size).
    QSize naturalSize() const;

signals:
    void clicked();
    void doubleClicked();
    void mouseMoved();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    // The decoded bitmap; waits for the decoding started by setPicture.
    const QImage& image() const;

    QString m_source;
    mutable QFuture<QImage> m_decoding;
    mutable QImage m_image;
    QImage m_scaled;  // the stretched bitmap at the control's current size
    std::unique_ptr<QSvgRenderer> m_svg;
    bool m_stretch = false;
    bool m_border = false;
    bool m_pressed = false;
};

}  // namespace vireon
