#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "player/playerengine.h"
#include "player/streamplayer.h"

class QLabel;

namespace vireon {

// The embedded player control: video area, its own control bar and status
// line. PlayStream hands it an address, which starts playing at once.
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

private:
    std::unique_ptr<PlayerEngine> m_engine;
    QWidget* m_video = nullptr;
    QLabel* m_status = nullptr;
};

}  // namespace vireon
