#pragma once

#include <QRect>
#include <QWidget>
#include <memory>

#include "player/playerengine.h"
#include "player/streamplayer.h"

class QAction;
class QLabel;
class QSlider;
class QToolButton;

namespace vireon {

// The embedded player control: video area, its own control bar (play/pause,
// stop, mute, volume, full screen) and a status line saying in words what the
// player does. PlayStream hands it an address, which starts playing at once
// and replaces whatever played before. A double-click on the picture toggles
// full screen, Esc leaves it; the picture's context menu has the same
// actions. Failures show in the status line, never in a dialog.
//
// The engine that plays is given to it (setEngine); without one, PlayStream
// does nothing.
class MediaPlayerWidget : public QWidget, public StreamPlayer {
    Q_OBJECT
public:
    explicit MediaPlayerWidget(QWidget* parent = nullptr);
    ~MediaPlayerWidget() override;

    void PlayStream(const QString& address) override;

    // Plays through `engine` from now on, at the control's volume and mute;
    // a previous engine goes.
    void setEngine(std::unique_ptr<PlayerEngine> engine);
    PlayerEngine* engine() const { return m_engine.get(); }

    bool isFullScreenVideo() const { return m_fullScreen; }
    void setFullScreenVideo(bool on);

    QSize sizeHint() const override { return {393, 345}; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildVideoSurface();
    void buildActions();
    QWidget* buildControlBar();
    void buildStatusLine();
    void onStateChanged(PlayerEngine::State state, const QString& detail);
    void togglePlay();
    void updateControls();
    void showContextMenu(const QPoint& globalPos);

    std::unique_ptr<PlayerEngine> m_engine;
    QWidget* m_video = nullptr;
    QLabel* m_status = nullptr;
    QSlider* m_volume = nullptr;
    QAction* m_playAction = nullptr;
    QAction* m_stopAction = nullptr;
    QAction* m_muteAction = nullptr;
    QAction* m_fullAction = nullptr;
    bool m_fullScreen = false;
    QRect m_normalGeometry;
};

}  // namespace vireon
