#pragma once

#include <QIcon>
#include <QRect>
#include <QWidget>
#include <functional>
#include <memory>

#include "player/playerengine.h"
#include "player/streamplayer.h"

class QAction;
class QSlider;

namespace vireon {

class PlayerBar;
class StatusLine;

// The embedded player control: video area, its own control bar (play/pause,
// stop, mute, volume, full screen, a live badge, the buffering line) and a
// status line saying in words what the player does. PlayStream hands it an
// address, which starts playing at once and replaces whatever played before.
// A double-click on the picture toggles full screen, Esc leaves it; the
// picture's context menu has the same actions. While the player has the
// focus, Space plays or pauses, M mutes, F toggles full screen and Up and
// Down change the volume. Failures show in the status line, never in a
// dialog.
//
// The picture area is black from the moment another address is asked for
// until that stream runs, and black while nothing plays, so the last
// picture of a channel never stands for the next one.
//
// The engine that plays is given to it (setEngine); without one, PlayStream
// does nothing.
class MediaPlayerWidget : public QWidget, public StreamPlayer {
    Q_OBJECT
public:
    // Words to show instead of playing an address that cannot work (one
    // whose host is still a placeholder, say); empty to play it.
    using AddressNotice = std::function<QString(const QString& address)>;

    explicit MediaPlayerWidget(QWidget* parent = nullptr);
    ~MediaPlayerWidget() override;

    // Plays `address`; when the address notice has words for it, stops
    // instead, keeps the address from the engine and shows the words as a
    // failure is shown.
    void PlayStream(const QString& address) override;

    // Plays through `engine` from now on, at the control's volume and mute;
    // a previous engine goes.
    void setEngine(std::unique_ptr<PlayerEngine> engine);
    PlayerEngine* engine() const { return m_engine.get(); }

    void setAddressNotice(AddressNotice notice) { m_addressNotice = std::move(notice); }

    bool isFullScreenVideo() const { return m_fullScreen; }
    void setFullScreenVideo(bool on);

    QSize sizeHint() const override { return {393, 345}; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildVideoArea();
    void buildActions();
    void onStateChanged(PlayerEngine::State state, const QString& detail);
    void togglePlay();
    void changeVolume(int step);
    // Shows libVLC's window only while the current stream has a picture;
    // otherwise the black frame under it shows.
    void updatePicture();
    void updateControls();
    void showContextMenu(const QPoint& globalPos);

    std::unique_ptr<PlayerEngine> m_engine;
    AddressNotice m_addressNotice;
    QString m_address;  // the last one asked for: what Play starts again
    QString m_notice;   // shown for m_address instead of playing it
    QWidget* m_frame = nullptr;
    QWidget* m_video = nullptr;
    PlayerBar* m_bar = nullptr;
    StatusLine* m_status = nullptr;
    QSlider* m_volume = nullptr;
    QAction* m_playAction = nullptr;
    QAction* m_stopAction = nullptr;
    QAction* m_muteAction = nullptr;
    QAction* m_fullAction = nullptr;
    QIcon m_playIcon;
    QIcon m_pauseIcon;
    bool m_fullScreen = false;
    QRect m_normalGeometry;
};

}  // namespace vireon
