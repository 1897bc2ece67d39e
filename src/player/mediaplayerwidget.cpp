#include "player/mediaplayerwidget.h"

#include <QLabel>
#include <QVBoxLayout>

namespace vireon {

namespace {
MediaPlayerWidget::EngineFactory& factory()
{
    static MediaPlayerWidget::EngineFactory f;
    return f;
}
}  // namespace

void MediaPlayerWidget::setEngineFactory(EngineFactory f) { factory() = std::move(f); }

MediaPlayerWidget::MediaPlayerWidget(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_video = new QWidget(this);
    m_video->setObjectName(QStringLiteral("videoSurface"));
    m_video->setAutoFillBackground(true);
    QPalette pal = m_video->palette();
    pal.setColor(QPalette::Window, Qt::black);
    m_video->setPalette(pal);
    layout->addWidget(m_video, 1);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("statusLine"));
    layout->addWidget(m_status);
    if (factory()) m_engine = factory()();
    if (m_engine) {
        m_engine->setVideoSurface(m_video);
        connect(m_engine.get(), &PlayerEngine::stateChanged, this,
                [this](PlayerEngine::State, const QString& detail) { m_status->setText(detail); });
    }
}

MediaPlayerWidget::~MediaPlayerWidget() = default;

void MediaPlayerWidget::PlayStream(const QString& address)
{
    if (m_engine) m_engine->play(address);
}

}  // namespace vireon
