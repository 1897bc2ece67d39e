#include "player/mediaplayerwidget.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSlider>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>


namespace vireon {

namespace {
constexpr int kBarHeight = 24;
}  // namespace

MediaPlayerWidget::MediaPlayerWidget(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The control bar and status line sit on a panel of their own colour, so
    // they read on whatever window the player is placed in.
    setAutoFillBackground(true);
    QPalette chrome = palette();
    chrome.setColor(QPalette::Window, QColor(0xD8, 0xD8, 0xD8));
    chrome.setColor(QPalette::WindowText, Qt::black);
    setPalette(chrome);

    buildVideoSurface();
    buildActions();
    layout->addWidget(m_video, 1);
    layout->addWidget(buildControlBar());
    buildStatusLine();
    layout->addWidget(m_status);
    updateControls();
}

MediaPlayerWidget::~MediaPlayerWidget() = default;

// The picture: a native window libVLC draws into, black while idle. Only it
// and its ancestors need native windows; the program keeps the window's
// other controls plain widgets (Qt::AA_DontCreateNativeWidgetSiblings), so
// they keep their stacking, their transparency and their pointer routing.
void MediaPlayerWidget::buildVideoSurface()
{
    m_video = new QWidget(this);
    m_video->setObjectName(QStringLiteral("videoSurface"));
    m_video->setAttribute(Qt::WA_NativeWindow);
    m_video->setAutoFillBackground(true);
    QPalette pal = m_video->palette();
    pal.setColor(QPalette::Window, Qt::black);
    m_video->setPalette(pal);
    m_video->setMinimumSize(16, 16);
    m_video->installEventFilter(this);
}

// The actions behind the control bar's buttons and the context menu.
void MediaPlayerWidget::buildActions()
{
    m_playAction = new QAction(style()->standardIcon(QStyle::SP_MediaPlay), tr("Play"), this);
    m_stopAction = new QAction(style()->standardIcon(QStyle::SP_MediaStop), tr("Stop"), this);
    m_muteAction = new QAction(style()->standardIcon(QStyle::SP_MediaVolume), tr("Mute"), this);
    m_muteAction->setCheckable(true);
    m_fullAction = new QAction(style()->standardIcon(QStyle::SP_TitleBarMaxButton), tr("Full Screen"), this);
    m_fullAction->setCheckable(true);

    connect(m_playAction, &QAction::triggered, this, &MediaPlayerWidget::togglePlay);
    connect(m_stopAction, &QAction::triggered, this, [this] {
        if (m_engine) m_engine->stop();
    });
    connect(m_muteAction, &QAction::toggled, this, [this](bool on) {
        if (m_engine) m_engine->setMuted(on);
        m_muteAction->setIcon(style()->standardIcon(on ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume));
        m_muteAction->setText(on ? tr("Unmute") : tr("Mute"));
    });
    connect(m_fullAction, &QAction::triggered, this, [this](bool on) { setFullScreenVideo(on); });
}

QWidget* MediaPlayerWidget::buildControlBar()
{
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("controlBar"));
    bar->setFixedHeight(kBarHeight);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(2, 1, 2, 1);
    row->setSpacing(2);
    auto addButton = [&](const QString& name, QAction* action) {
        auto* b = new QToolButton(bar);
        b->setObjectName(name);
        b->setDefaultAction(action);
        b->setAutoRaise(true);
        b->setIconSize(QSize(16, 16));
        b->setFixedSize(kBarHeight - 2, kBarHeight - 2);
        b->setFocusPolicy(Qt::NoFocus);
        row->addWidget(b);
    };
    addButton(QStringLiteral("playButton"), m_playAction);
    addButton(QStringLiteral("stopButton"), m_stopAction);
    addButton(QStringLiteral("muteButton"), m_muteAction);
    m_volume = new QSlider(Qt::Horizontal, bar);
    m_volume->setObjectName(QStringLiteral("volumeSlider"));
    m_volume->setRange(0, 100);
    m_volume->setValue(50);
    m_volume->setToolTip(tr("Volume"));
    m_volume->setFocusPolicy(Qt::NoFocus);
    m_volume->setMaximumWidth(100);
    connect(m_volume, &QSlider::valueChanged, this, [this](int v) {
        if (m_engine) m_engine->setVolume(v);
    });
    row->addWidget(m_volume, 1);
    row->addStretch(1);
    addButton(QStringLiteral("fullScreenButton"), m_fullAction);
    return bar;
}

void MediaPlayerWidget::buildStatusLine()
{
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("statusLine"));
    m_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_status->setContentsMargins(4, 0, 4, 1);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setText(tr("Ready"));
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
    updateControls();
}

void MediaPlayerWidget::PlayStream(const QString& address)
{
    if (m_engine) m_engine->play(address);
}

void MediaPlayerWidget::onStateChanged(PlayerEngine::State, const QString& detail)
{
    m_status->setText(detail);
    m_status->setToolTip(detail);
    if (m_engine && m_engine->state() != PlayerEngine::State::Playing && m_engine->state() != PlayerEngine::State::Paused &&
        m_engine->state() != PlayerEngine::State::Buffering)
        m_video->update();  // back to black
    updateControls();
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
        if (!m_engine->address().isEmpty()) m_engine->play(m_engine->address());
        break;
    }
}

void MediaPlayerWidget::updateControls()
{
    const PlayerEngine::State s = m_engine ? m_engine->state() : PlayerEngine::State::Idle;
    const bool running = s == PlayerEngine::State::Playing || s == PlayerEngine::State::Buffering;
    m_playAction->setIcon(style()->standardIcon(running ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    m_playAction->setText(running ? tr("Pause") : tr("Play"));
    m_playAction->setEnabled(m_engine && !m_engine->address().isEmpty());
    m_stopAction->setEnabled(s != PlayerEngine::State::Idle && s != PlayerEngine::State::Stopped);
}

void MediaPlayerWidget::setFullScreenVideo(bool on)
{
    if (on == m_fullScreen) return;
    m_fullScreen = on;
    m_fullAction->setChecked(on);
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
    if (watched == m_video) {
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
    if (event->key() == Qt::Key_Escape && m_fullScreen) {
        setFullScreenVideo(false);
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace vireon
