#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QProcess;

namespace vireon::demo {

// Renders each channel's clip once with ffmpeg into a cache folder: a moving
// test picture with the channel's number and caption on it and a tone of its
// own, as an MPEG transport stream (H.264/AAC) and as ASF for MMS
// (WMV2/WMA2). Clips already in the cache for the same settings are kept.
class Renderer : public QObject {
    Q_OBJECT
public:
    struct Settings {
        QString cacheDir;
        QString ffmpeg = QStringLiteral("ffmpeg");
        QString fontFile = QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        int jobs = 2;
        int seconds = 10;
        int width = 320;
        int height = 240;
        int fps = 25;
    };
    struct Clip {
        QString number;
        QString caption;
        int toneHz = 440;
    };

    explicit Renderer(Settings settings, QObject* parent = nullptr);
    ~Renderer() override;

    // Starts rendering every clip that is not in the cache yet; emits
    // finished() when all are there (at once if none was missing).
    void start(const QList<Clip>& clips);
    void cancel();

    QString transportStreamPath(const QString& number) const;
    QString asfPath(const QString& number) const;
    int renderedCount() const { return m_rendered; }

signals:
    void finished(bool ok, const QString& error);

private:
    QString baseName(const Clip& clip) const;
    QStringList arguments(const Clip& clip, const QString& tsPart, const QString& asfPart) const;
    void launchMore();
    void fail(const QString& error);

    Settings m_settings;
    QList<Clip> m_clips;
    QList<Clip> m_pending;
    QList<QProcess*> m_running;
    int m_rendered = 0;
    bool m_failed = false;
};

}  // namespace vireon::demo
