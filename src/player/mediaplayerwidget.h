#pragma once

#include <QRect>
#include <QWidget>
#include <functional>
#include <memory>

#include "player/playerengine.h"
#include "player/streamplayer.h"

class QLabel;
class QMenu;
class QSlider;
class QToolButton;
class QAction;

namespace vireon {

// The embedded player control: video area, its own control bar (play/pause,
// stop, mute, volume, full screen) and a status line saying in words what the
// player does. PlayStream hands it an address, which starts playing at once
// and replaces whatever played before. A double-click on the picture toggles
// full screen, Esc leaves it; the picture's context menu has the same
// actions. Failures show in the status line, never in a dialog.
class MediaPlayerWidget : public QWidget, public StreamPlayer {
    Q_OBJECT
public:
    using EngineFactory = std::function<std::unique_ptr<PlayerEngine>()>;

    explicit MediaPlayerWidget(QWidget* parent = nullptr);
    ~MediaPlayerWidget() override;

    void PlayStream(const QString& address) override;

    PlayerEngine* engine() const { return m_engine.get(); }

    // Chooses the engine every player control made from now on gets; without
    // one, the libVLC engine. Tests install a fake.
    static void setEngineFactory(EngineFactory factory);

    bool isFullScreenVideo() const { return m_fullScreen; }
    void setFullScreenVideo(bool on);

    QSize sizeHint() const override { return {393, 345}; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void onStateChanged(PlayerEngine::State state, const QString& detail);
    void togglePlay();
    void updateControls();
    void showContextMenu(const QPoint& globalPos);

    std::unique_ptr<PlayerEngine> m_engine;
    QWidget* m_video = nullptr;
    QLabel* m_status = nullptr;
    QToolButton* m_playButton = nullptr;
    QToolButton* m_stopButton = nullptr;
    QToolButton* m_muteButton = nullptr;
    QToolButton* m_fullButton = nullptr;
    QSlider* m_volume = nullptr;
    QAction* m_playAction = nullptr;
    QAction* m_stopAction = nullptr;
    QAction* m_muteAction = nullptr;
    QAction* m_fullAction = nullptr;
    bool m_fullScreen = false;
    QRect m_normalGeometry;
};

}  // namespace vireon
