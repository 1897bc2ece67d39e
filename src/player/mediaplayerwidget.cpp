#include "player/mediaplayerwidget.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QSlider>
#include <QVBoxLayout>

#include "player/playerbar.h"
#include "player/playerstyle.h"
#include "player/statusline.h"

namespace vireon {

namespace {

constexpr int kVolumeStep = 5;

bool hasStream(PlayerEngine::State s)
{
    return s == PlayerEngine::State::Playing || s == PlayerEngine::State::Buffering || s == PlayerEngine::State::Paused;
}

// How far a buffering stream is: engines put the percent into their words
// ("Buffering 40%").
int bufferPercent(const QString& detail)
{
    static const QRegularExpression percent(QStringLiteral("(\\d{1,3})\\s*%"));
    const QRegularExpressionMatch m = percent.match(detail);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

}  // namespace

MediaPlayerWidget::MediaPlayerWidget(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
    QPalette ground = palette();
    ground.setColor(QPalette::Window, QColor::fromRgb(playerstyle::kStatusGround));
    setPalette(ground);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildVideoArea();
    buildActions();
    m_bar = new PlayerBar({m_playAction, m_stopAction, m_muteAction, m_fullAction}, this);
    m_volume = m_bar->volumeSlider();
    connect(m_volume, &QSlider::valueChanged, this, [this](int v) {
        if (m_engine) m_engine->setVolume(v);
    });
    m_status = new StatusLine(this);
    m_status->setObjectName(QStringLiteral("statusLine"));
    m_status->setStatus(tr("Ready"), false);

    layout->addWidget(m_frame, 1);
    layout->addWidget(m_bar);
    layout->addWidget(m_status);
    updateControls();
}

MediaPlayerWidget::~MediaPlayerWidget() = default;

// The picture: a native window libVLC draws into, on a black frame. Only it
// and its ancestors need native windows; the program keeps the window's
// other controls plain widgets (Qt::AA_DontCreateNativeWidgetSiblings), so
// they keep their stacking, their transparency and their pointer routing.
//
// libVLC keeps its player, and with it its window and the last picture in
// it, from one stream to the next, and draws there on its own. So the
// picture is cleared by hiding that window until the new stream runs: the
// black frame shows in its place.
void MediaPlayerWidget::buildVideoArea()
{
    auto black = [](QWidget* w) {
        w->setAutoFillBackground(true);
        QPalette pal = w->palette();
        pal.setColor(QPalette::Window, Qt::black);
        w->setPalette(pal);
        w->setMinimumSize(16, 16);
    };
    m_frame = new QWidget(this);
    m_frame->setObjectName(QStringLiteral("videoFrame"));
    black(m_frame);
    m_video = new QWidget(m_frame);
    m_video->setObjectName(QStringLiteral("videoSurface"));
    m_video->setAttribute(Qt::WA_NativeWindow);
    black(m_video);
    // Laid out over the whole frame even while hidden, so libVLC's window
    // keeps its size and place.
    QSizePolicy fills = m_video->sizePolicy();
    fills.setRetainSizeWhenHidden(true);
    m_video->setSizePolicy(fills);
    auto* fill = new QVBoxLayout(m_frame);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(m_video);
    m_video->hide();
    // Hidden or shown, the picture area answers the pointer the same way.
    m_frame->installEventFilter(this);
    m_video->installEventFilter(this);
}

// The actions behind the control bar's buttons, the keys and the context menu.
void MediaPlayerWidget::buildActions()
{
    m_playIcon = playerstyle::icon(QStringLiteral("play"));
    m_pauseIcon = playerstyle::icon(QStringLiteral("pause"));
    m_playAction = new QAction(m_playIcon, tr("Play"), this);
    m_stopAction = new QAction(playerstyle::icon(QStringLiteral("stop")), tr("Stop"), this);
    m_muteAction = new QAction(playerstyle::icon(QStringLiteral("volume"), QStringLiteral("muted")), tr("Mute"), this);
    m_muteAction->setCheckable(true);
    m_muteAction->setToolTip(tr("Mute (M)"));
    m_fullAction = new QAction(playerstyle::icon(QStringLiteral("fullscreen"), QStringLiteral("leave-fullscreen")),
                               tr("Full Screen"), this);
    m_fullAction->setCheckable(true);
    m_fullAction->setToolTip(tr("Full screen (F)"));
    // The icons are drawn for the bar's dark ground; the menu reads by its words.
    for (QAction* a : {m_playAction, m_stopAction, m_muteAction, m_fullAction}) a->setIconVisibleInMenu(false);

    connect(m_playAction, &QAction::triggered, this, &MediaPlayerWidget::togglePlay);
    connect(m_stopAction, &QAction::triggered, this, [this] {
        if (m_engine) m_engine->stop();
    });
    connect(m_muteAction, &QAction::toggled, this, [this](bool on) {
        if (m_engine) m_engine->setMuted(on);
        m_muteAction->setText(on ? tr("Unmute") : tr("Mute"));
        m_muteAction->setToolTip(on ? tr("Unmute (M)") : tr("Mute (M)"));
    });
    connect(m_fullAction, &QAction::triggered, this, [this](bool on) { setFullScreenVideo(on); });
}

void MediaPlayerWidget::setEngine(std::unique_ptr<PlayerEngine> engine)
{
    m_engine = std::move(engine);
    if (m_engine) {
        m_engine->setVideoSurface(m_video);
        m_engine->setVolume(m_volume->value());
        m_engine->setMuted(m_muteAction->isChecked());
        connect(m_engine.get(), &PlayerEngine::stateChanged, this, &MediaPlayerWidget::onStateChanged);
    }
    updatePicture();
    updateControls();
}

void MediaPlayerWidget::PlayStream(const QString& address)
{
    m_address = address;
    // The channel before goes off the screen now, not when the new one
    // shows its first picture (or fails, up to the open timeout later).
    m_video->hide();
    const QString notice = m_addressNotice ? m_addressNotice(address) : QString();
    if (notice.isEmpty()) {
        m_notice.clear();
        if (m_engine) m_engine->play(address);
        return;
    }
    // The engine is told to stop first: its "Stopped" must not replace the words.
    if (m_engine) m_engine->stop();
    m_notice = notice;
    m_status->setStatus(notice, true);
    m_bar->setLive(false);
    m_bar->setBufferProgress(-1);
    updatePicture();
    updateControls();
}

void MediaPlayerWidget::onStateChanged(PlayerEngine::State state, const QString& detail)
{
    m_notice.clear();
    m_status->setStatus(detail, state == PlayerEngine::State::Error);
    m_bar->setLive(hasStream(state) && m_engine && m_engine->isLive());
    m_bar->setBufferProgress(state == PlayerEngine::State::Buffering ? bufferPercent(detail) : -1);
    updatePicture();
    updateControls();
}

void MediaPlayerWidget::updatePicture()
{
    // Shown again as soon as the new stream runs, before its first picture:
    // what libVLC drew while its window was hidden is gone (the X server
    // keeps no copy), so the window comes back black, and the first picture
    // is not held back. Waiting for the picture's size instead made the
    // window miss that picture and show the next one some 60 ms later.
    m_video->setVisible(m_engine && m_notice.isEmpty() && hasStream(m_engine->state()));
}

void MediaPlayerWidget::togglePlay()
{
    if (!m_engine) return;
    switch (m_engine->state()) {
    case PlayerEngine::State::Playing:
    case PlayerEngine::State::Buffering:
        m_engine->setPaused(true);
        break;
    case PlayerEngine::State::Paused:
        m_engine->setPaused(false);
        break;
    default:
        // Stopped, failed or ended: a live stream starts again from now.
        if (!m_address.isEmpty()) PlayStream(m_address);
        break;
    }
}

void MediaPlayerWidget::changeVolume(int step)
{
    m_volume->setValue(m_volume->value() + step);
    m_bar->showVolumeTip();
}

void MediaPlayerWidget::updateControls()
{
    const PlayerEngine::State s = m_engine ? m_engine->state() : PlayerEngine::State::Idle;
    const bool running = s == PlayerEngine::State::Playing || s == PlayerEngine::State::Buffering;
    m_playAction->setIcon(running ? m_pauseIcon : m_playIcon);
    m_playAction->setText(running ? tr("Pause") : tr("Play"));
    m_playAction->setToolTip(running ? tr("Pause (Space)") : tr("Play (Space)"));
    m_playAction->setEnabled(m_engine && !m_address.isEmpty());
    m_stopAction->setEnabled(s != PlayerEngine::State::Idle && s != PlayerEngine::State::Stopped);
}

void MediaPlayerWidget::setFullScreenVideo(bool on)
{
    if (on == m_fullScreen) return;
    m_fullScreen = on;
    m_fullAction->setChecked(on);
    m_fullAction->setToolTip(on ? tr("Leave full screen (F, Esc)") : tr("Full screen (F)"));
    if (on) {
        m_normalGeometry = geometry();
        setWindowFlag(Qt::Window, true);
        showFullScreen();
    } else {
        setWindowFlag(Qt::Window, false);
        setGeometry(m_normalGeometry);
        show();
    }
    setFocus();
}

void MediaPlayerWidget::showContextMenu(const QPoint& globalPos)
{
    QMenu menu(this);
    menu.addAction(m_playAction);
    menu.addAction(m_stopAction);
    menu.addSeparator();
    menu.addAction(m_muteAction);
    menu.addAction(m_fullAction);
    menu.exec(globalPos);
}

bool MediaPlayerWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_video || watched == m_frame) {
        switch (event->type()) {
        case QEvent::MouseButtonDblClick:
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                setFullScreenVideo(!m_fullScreen);
                return true;
            }
            break;
        case QEvent::ContextMenu:
            showContextMenu(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MediaPlayerWidget::keyPressEvent(QKeyEvent* event)
{
    // Plain keys only: with Ctrl or Alt they belong to the window.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    if (mods == Qt::NoModifier) {
        switch (event->key()) {
        case Qt::Key_Escape:
            if (!m_fullScreen) break;
            setFullScreenVideo(false);
            return;
        case Qt::Key_Space:
            if (!event->isAutoRepeat() && m_playAction->isEnabled()) togglePlay();
            return;
        case Qt::Key_M:
            if (!event->isAutoRepeat()) m_muteAction->toggle();
            return;
        case Qt::Key_F:
            if (!event->isAutoRepeat()) setFullScreenVideo(!m_fullScreen);
            return;
        case Qt::Key_Up:
            changeVolume(kVolumeStep);
            return;
        case Qt::Key_Down:
            changeVolume(-kVolumeStep);
            return;
        default:
            break;
        }
    }
    QWidget::keyPressEvent(event);
}

}  // namespace vireon
