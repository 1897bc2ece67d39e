/*
 * Draws the player's control strip and turns calls from its owner into what it shows. The buttons
 * carry no logic: each mirrors a QAction handed to the constructor, so a click triggers the
 * owner's action, and changes to that action's icon, text or enabled state reach the button.
 * Volume goes the other way, as the owner listens to the slider built here. The mute state is kept
 * as a dynamic property on the slider, which both the style sheet and the tooltip text read.
 * Buffering progress is a single number that the paint code turns into a line along the top edge.
 */
#include "player/playerbar.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolButton>
#include <QToolTip>

#include "player/playerstyle.h"

namespace vireon {

namespace {

constexpr int kLine = 2;  // the buffering line along the top edge
constexpr int kButton = 26;

// QColor::name() gives "#rrggbb", so an alpha part in the colour is dropped on the way into the
// style sheet.
QString css(QRgb colour) { return QColor::fromRgba(colour).name(); }

// The bar's controls drawn flat on its ground: the buttons show only their
// icon until the pointer is on them, the slider is a thin groove filled in
// the accent colour (greyed while muted).
QString barStyleSheet()
{
    using namespace playerstyle;
    // The arguments fill %1 to %7 by position, so a new colour must be added in step with its
    // number; %1 serves the pressed button, the groove and the handle's rim alike.
    return QStringLiteral(
               "QToolButton { border: none; border-radius: 3px; background: transparent; padding: 0; }"
               "QToolButton:hover { background: rgba(255, 255, 255, 36); }"
               "QToolButton:pressed { background: %1; }"
               "QSlider::groove:horizontal { height: 4px; background: %1; border: 1px solid %2; border-radius: 3px; }"
               "QSlider::sub-page:horizontal { background: %3; border: 1px solid %3; border-radius: 3px; }"
               "QSlider[muted=\"true\"]::sub-page:horizontal { background: %4; border-color: %4; }"
               "QSlider::handle:horizontal { width: 10px; margin: -4px 0; border-radius: 5px;"
               " background: %5; border: 1px solid %1; }"
               "QSlider::handle:horizontal:hover { background: %6; }"
               "QLabel#liveBadge { background: %7; color: #ffffff; border-radius: 3px; padding: 1px 5px;"
               " font-weight: bold; }")
        .arg(css(kTrack), css(kBarRim), css(kAccent), css(kIconDisabled), css(kIcon), css(kIconHover), css(kLive));
}

}  // namespace

// The actions must be valid, as they are used unchecked; they stay with the caller, while the
// widgets made here are children of the bar.
PlayerBar::PlayerBar(const Actions& actions, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("controlBar"));
    setFixedHeight(kHeight);
    setStyleSheet(barStyleSheet());

    auto* row = new QHBoxLayout(this);
    // The top margin of kLine + 1, 3 pixels, keeps the controls clear of the buffering line
    // painted there.
    row->setContentsMargins(4, kLine + 1, 4, 1);
    row->setSpacing(2);
    auto addButton = [&](const QString& name, QAction* action) {
        auto* b = new QToolButton(this);
        b->setObjectName(name);
        b->setDefaultAction(action);
        b->setIconSize(QSize(playerstyle::kIconSize, playerstyle::kIconSize));
        b->setFixedSize(kButton, kButton);
        // The keys work on the player as a whole (Space, M, F, Up, Down).
        b->setFocusPolicy(Qt::NoFocus);
        row->addWidget(b);
    };
    addButton(QStringLiteral("playButton"), actions.play);
    addButton(QStringLiteral("stopButton"), actions.stop);
    row->addSpacing(8);
    addButton(QStringLiteral("muteButton"), actions.mute);

    m_volume = new QSlider(Qt::Horizontal, this);
    m_volume->setObjectName(QStringLiteral("volumeSlider"));
    m_volume->setRange(0, 100);
    // Set before any connection exists, so it announces nothing; an owner has to read the starting
    // 50 from the slider itself.
    m_volume->setValue(50);
    m_volume->setPageStep(10);
    m_volume->setFocusPolicy(Qt::NoFocus);
    m_volume->setFixedWidth(110);
    m_volume->setToolTip(volumeText());
    connect(m_volume, &QSlider::valueChanged, this, [this] { m_volume->setToolTip(volumeText()); });
    // While the handle is dragged the tooltip follows with the value.
    connect(m_volume, &QSlider::sliderMoved, this, &PlayerBar::showVolumeTip);
    row->addWidget(m_volume);
    connect(actions.mute, &QAction::toggled, this, &PlayerBar::showMuted);
    row->addStretch(1);

    m_live = new QLabel(tr("LIVE"), this);
    m_live->setObjectName(QStringLiteral("liveBadge"));
    m_live->setToolTip(tr("A live broadcast"));
    QFont small = m_live->font();
    small.setPointSizeF(small.pointSizeF() * 0.8);
    m_live->setFont(small);
    // Hidden explicitly, or the badge would appear together with the bar when that is first shown.
    m_live->hide();
    row->addWidget(m_live, 0, Qt::AlignVCenter);
    row->addSpacing(4);
    addButton(QStringLiteral("fullScreenButton"), actions.fullScreen);
}

QString PlayerBar::volumeText() const
{
    // Until mute is first toggled the property does not exist; its invalid QVariant reads as
    // false, meaning not muted.
    return m_volume->property("muted").toBool() ? tr("Volume: %1% (muted)").arg(m_volume->value())
                                                : tr("Volume: %1%").arg(m_volume->value());
}

void PlayerBar::showVolumeTip()
{
    // QSlider's own initStyleOption is protected, so the fields that place the handle are filled
    // in by hand to ask the style where it is.
    const QStyle* s = m_volume->style();
    QStyleOptionSlider option;
    option.initFrom(m_volume);
    option.orientation = Qt::Horizontal;
    option.minimum = m_volume->minimum();
    option.maximum = m_volume->maximum();
    option.sliderPosition = m_volume->value();
    const QRect handle = s->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, m_volume);
    QToolTip::showText(m_volume->mapToGlobal(handle.center()), volumeText(), m_volume);
}

void PlayerBar::showMuted(bool muted)
{
    // Must come before the tooltip and the re-polish, since both read this property.
    m_volume->setProperty("muted", muted);
    m_volume->setToolTip(volumeText());
    // A dynamic property takes effect in the style sheet once re-polished.
    m_volume->style()->unpolish(m_volume);
    m_volume->style()->polish(m_volume);
}

void PlayerBar::setLive(bool live) { m_live->setVisible(live); }

void PlayerBar::setBufferProgress(int percent)
{
    // Any negative value becomes -1, "not buffering", and anything above 100 becomes 100, so -7
    // gives -1 and 140 gives 100. Repeats of the same value then stop at the next test without a
    // repaint.
    percent = percent < 0 ? -1 : std::min(percent, 100);
    if (percent == m_buffer) return;
    m_buffer = percent;
    // Only the top strip depends on the progress, so the buttons' area is not repainted.
    update(0, 0, width(), kLine);
}

void PlayerBar::paintEvent(QPaintEvent*)
{
    using namespace playerstyle;
    QPainter p(this);
    // Spans the full height even when just the strip is repainted, so its colours match the rest;
    // filling it first also wipes the previous line.
    QLinearGradient ground(0, 0, 0, height());
    ground.setColorAt(0, QColor::fromRgb(kBarTop));
    ground.setColorAt(1, QColor::fromRgb(kBarBottom));
    p.fillRect(rect(), ground);
    if (m_buffer >= 0) {
        p.fillRect(0, 0, width(), kLine, QColor::fromRgb(kTrack));
        // Multiplies before dividing, as integer percent / 100 would be 0 below 100: width 393 at
        // 40 gives 15720 / 100 = 157 pixels.
        p.fillRect(0, 0, width() * m_buffer / 100, kLine, QColor::fromRgb(kAccent));
    } else {
        p.fillRect(0, 0, width(), 1, QColor::fromRgb(kBarRim));
    }
}

}  // namespace vireon
