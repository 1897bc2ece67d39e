#pragma once

#include <QStringList>
#include <memory>

#include "player/playerengine.h"

namespace vireon::test {

// Records every address handed to it instead of playing.
class FakePlayerEngine : public PlayerEngine {
    Q_OBJECT
public:
    void play(const QString& address) override;
    void stop() override;
    void setPaused(bool paused) override;
    void setVolume(int volume) override { m_volume = volume; }
    void setMuted(bool muted) override { m_muted = muted; }
    void setVideoSurface(QWidget*) override {}
    State state() const override { return m_state; }
    QString address() const override { return m_address; }
    bool isLive() const override { return live; }

    // Reports `state` as a real engine would, with `detail` for the status line.
    void report(State state, const QString& detail);

    QStringList played;  // every address, in order
    int stops = 0;
    bool live = false;
    int volume() const { return m_volume; }
    bool muted() const { return m_muted; }

private:
    State m_state = State::Idle;
    QString m_address;
    int m_volume = 50;
    bool m_muted = false;
};

// A fake engine for a player control; the addresses all of them were given
// are collected in `allPlayed()`.
std::unique_ptr<PlayerEngine> makeFakeEngine();
QStringList& allPlayed();

}  // namespace vireon::test
