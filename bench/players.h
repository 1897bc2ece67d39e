#pragma once

// The players the benchmarks compare, each in a window of its own whose
// picture area is kWidth x kHeight: Vireon's player control with its
// libVLC engine (as the program uses it), plain libVLC with its defaults,
// and libmpv (when built with it).

#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <vlc/vlc.h>

#ifdef VIREON_BENCH_HAVE_MPV
#include <mpv/client.h>
#endif

namespace vireon {
class MediaPlayerWidget;
class VlcPlayerEngine;
}  // namespace vireon

namespace vireon::bench {

// One player under test: a window showing the picture and a way to play.
class Player {
public:
    virtual ~Player() = default;
    virtual QWidget* window() = 0;     // the top-level window to show
    virtual QWidget* videoArea() = 0;  // kWidth x kHeight, where the picture goes
    virtual void prepare() {}          // after the window is shown
    // Plays `url`, replacing what plays (a zap).
    virtual void play(const QString& url) = 0;
};

class VireonPlayer : public Player {
public:
    // `extraArguments` go after the engine's libVLC arguments;
    // VIREON_BENCH_ENGINE_ARGS adds more, for trying settings without
    // rebuilding.
    explicit VireonPlayer(const QStringList& extraArguments = {});
    ~VireonPlayer() override;
    QWidget* window() override;
    QWidget* videoArea() override;
    void play(const QString& url) override;

    VlcPlayerEngine* engine() const { return m_engine; }
    // Milliseconds from PlayStream to libVLC being given the stream.
    double handOverMs() const;
    // The slowest pace the engine chose so far (1: never slower than the stream).
    double slowestRate() const { return m_slowest; }

private:
    MediaPlayerWidget* m_widget = nullptr;
    VlcPlayerEngine* m_engine = nullptr;
    QTimer m_rateSampler;
    double m_slowest = 1.0;
};

// A native window of its own for the other players.
class PlainWindow : public QWidget {
public:
    PlainWindow();
};

// A player that draws into a plain window of its own, the whole of it video.
class WindowedPlayer : public Player {
public:
    QWidget* window() override { return &m_window; }
    QWidget* videoArea() override { return &m_window; }

protected:
    PlainWindow m_window;
};

class LibvlcPlayer : public WindowedPlayer {
public:
    LibvlcPlayer();  // libVLC's own defaults
    ~LibvlcPlayer() override;
    void prepare() override;
    void play(const QString& url) override;

private:
    libvlc_instance_t* m_instance = nullptr;
    libvlc_media_player_t* m_player = nullptr;
};

#ifdef VIREON_BENCH_HAVE_MPV
// libmpv with its defaults, or with profile=low-latency; vo=x11 (without a
// GPU, mpv's own choice ends on SDL after a long probe; bench/README.md says
// why), VIREON_BENCH_MPV_VO names another.
class MpvPlayer : public WindowedPlayer {
public:
    explicit MpvPlayer(bool lowLatency);
    ~MpvPlayer() override;
    void prepare() override;
    void play(const QString& url) override;

private:
    mpv_handle* m_mpv;
    bool m_lowLatency;
    QTimer m_drain;
};
#endif

// "vireon", "libvlc", "mpv" (libmpv's defaults) or "mpv-lowlatency"; null
// (with a note) for a name this build has no player for.
std::unique_ptr<Player> makePlayer(const QString& name);
// Shows the player's window at the screen's top-left corner with its picture
// area exactly kWidth x kHeight (so every player shows the clips unscaled),
// then prepares the player; false, with a note, when the area cannot be had.
bool showPlayer(Player& player, const QString& name);

// Runs the event loop for `ms`.
void waitMs(int ms);

}  // namespace vireon::bench
