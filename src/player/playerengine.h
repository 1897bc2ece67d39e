#pragma once

#include <QObject>
#include <QSize>
#include <QString>
#include <QWidget>

namespace vireon {

// A playback engine behind the player control: it opens one address at a time
// and reports what it is doing. Every call returns at once; reports arrive as
// signals on the thread the engine lives in (the GUI thread).
class PlayerEngine : public QObject {
    Q_OBJECT
public:
    enum class State { Idle, Opening, Buffering, Playing, Paused, Stopped, Ended, Error };
    Q_ENUM(State)

    using QObject::QObject;
    ~PlayerEngine() override = default;

    // Opens `address` and starts playing it, replacing whatever was loaded.
    virtual void play(const QString& address) = 0;
    virtual void stop() = 0;
    virtual void setPaused(bool paused) = 0;
    virtual void setVolume(int volume) = 0;  // 0..100
    virtual void setMuted(bool muted) = 0;
    // The native window the picture is drawn into.
    virtual void setVideoSurface(QWidget* surface) = 0;

    virtual State state() const = 0;
    virtual QString address() const = 0;
    // The size of the picture being shown, empty while there is none.
    virtual QSize videoSize() const { return {}; }
    // Whether what plays is a live broadcast, which has no length and no
    // end; read at each stateChanged(). False where the engine cannot tell.
    virtual bool isLive() const { return false; }
    // The words of the last stateChanged().
    virtual QString statusText() const { return {}; }

signals:
    // `detail`: words for the status line (what is opening, the buffering
    // percent as "N%", why it failed).
    void stateChanged(vireon::PlayerEngine::State state, const QString& detail);
};

}  // namespace vireon
