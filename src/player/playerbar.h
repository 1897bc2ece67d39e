#pragma once

#include <QWidget>

class QAction;
class QLabel;
class QSlider;

namespace vireon {

// The player's control bar: play/pause and stop on the left, mute and the
// volume beside them, a "LIVE" badge and full screen on the right. Its top
// edge doubles as a thin progress line while a stream buffers.
//
// The buttons show the actions they are given; the bar owns only its look
// and the volume slider, whose value the player reads.
class PlayerBar : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        QAction* play;
        QAction* stop;
        QAction* mute;
        QAction* fullScreen;
    };

    PlayerBar(const Actions& actions, QWidget* parent = nullptr);

    QSlider* volumeSlider() const { return m_volume; }
    // Pops the volume's tooltip up at the slider, for a change made without
    // the pointer on it.
    void showVolumeTip();

    void setLive(bool live);
    // 0 to 100 while the stream buffers, -1 when it does not.
    void setBufferProgress(int percent);
    int bufferProgress() const { return m_buffer; }

    static constexpr int kHeight = 30;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString volumeText() const;
    void showMuted(bool muted);

    QSlider* m_volume = nullptr;
    QLabel* m_live = nullptr;
    int m_buffer = -1;
};

}  // namespace vireon
