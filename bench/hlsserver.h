#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class QProcess;
class QTemporaryDir;  // not included: zap.cpp includes X11's headers first

namespace vireon::streamserver {
class StreamServer;
}

namespace vireon::bench {

// Live HLS channels for zapping: ffmpeg plays each clip out in real time as
// live HLS (its one-second key-frame spacing gives one-second segments; a
// window of five, older segments deleted, the clip looping) into a folder of
// its own, and a stream server serves the folders on 127.0.0.1.
class HlsChannels : public QObject {
    Q_OBJECT
public:
    explicit HlsChannels(QObject* parent = nullptr);
    ~HlsChannels() override;

    // Starts one ffmpeg per clip (MPEG-TS files) and waits until every
    // playlist lists three segments. False, with the reason, on failure.
    bool start(const QStringList& clips, QString* error);
    // The channels' playlist addresses, in the order of the clips.
    QStringList urls() const { return m_urls; }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    streamserver::StreamServer* m_server;
    QList<QProcess*> m_ffmpeg;
    QStringList m_urls;
};

// A figure line ("name: value unit") from the HLS run, named apart from the
// plain MPEG-TS run's: "hls_" before the name. Other lines are left as they are.
QString hlsFigureLine(const QString& line);

}  // namespace vireon::bench
