#include "player/playerstyle.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

// The player's pictures are a resource of the player library; a static
// library's resources are registered by hand.
static void initPlayerResources() { Q_INIT_RESOURCE(player); }

namespace vireon::playerstyle {

namespace {

// The SVG's shapes in one colour: drawn once as a mask, then filled, so a
// single drawing serves every look of the button.
QPixmap tinted(QSvgRenderer& svg, int dpr, QRgb colour)
{
    QImage image(kIconSize * dpr, kIconSize * dpr, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    svg.render(&p, QRectF(image.rect()));
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), QColor::fromRgba(colour));
    p.end();
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

void addLooks(QIcon& icon, const QString& name, QIcon::State state)
{
    QSvgRenderer svg(QStringLiteral(":/player/%1.svg").arg(name));
    if (!svg.isValid()) {
        qWarning("player: no picture %s", qPrintable(name));
        return;
    }
    for (int dpr : {1, 2}) {
        icon.addPixmap(tinted(svg, dpr, kIcon), QIcon::Normal, state);
        icon.addPixmap(tinted(svg, dpr, kIconHover), QIcon::Active, state);
        icon.addPixmap(tinted(svg, dpr, kIconDisabled), QIcon::Disabled, state);
    }
}

}  // namespace

QIcon icon(const QString& name, const QString& onName)
{
    static const bool registered = (initPlayerResources(), true);
    (void)registered;
    QIcon result;
    addLooks(result, name, QIcon::Off);
    if (!onName.isEmpty()) addLooks(result, onName, QIcon::On);
    return result;
}

}  // namespace vireon::playerstyle
