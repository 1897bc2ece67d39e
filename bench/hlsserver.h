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
// its own, and a stream server serves the folders on 127.0.0.1, keeping each
// connection open for the next request as HLS servers do.
class HlsChannels : public QObject {
    Q_OBJECT
public:
    explicit HlsChannels(QObject* parent = nullptr);
    ~HlsChannels() override;

    enum class Form {
        TransportStream,  // MPEG-TS segments, picture and sound in each
        // The same, each segment encrypted (AES-128, the key beside the
        // playlist: EXT-X-KEY)
        EncryptedTransportStream,
        // Fragmented MP4 segments (EXT-X-MAP), the sound a rendition of its
        // own (EXT-X-MEDIA), under a master playlist
        Cmaf,
    };
    // Starts one ffmpeg per clip (MPEG-TS files, copied, not coded again)
    // and waits until every media playlist lists three segments. False, with
    // the reason, on failure.
    bool start(const QStringList& clips, QString* error, Form form = Form::TransportStream);
    // One channel in two variants, as broadcasters offer it for slower
    // connections: ffmpeg makes the zap clips' picture (testsrc2 under a
    // band of `bandColour`, with grain, and a tone) live, and codes it at
    // 2 Mbit/s and, at half its width and height, 0.3 Mbit/s (each at a
    // constant rate, a key frame every second), both listed in a master
    // playlist. Waits until each variant lists three segments.
    bool startLadder(const QString& bandColour, QString* error);
    // The same channel as live MPEG-DASH: both codings as two video
    // representations of one adaptation set, the sound in another
    // (one-second segments, a timeline, a window of five). Waits until each
    // representation has three segments.
    bool startDashLadder(const QString& bandColour, QString* error);
    // The same channel as live HLS the way CMAF broadcasters send it: both
    // codings as variants of fragmented MP4 segments (EXT-X-MAP), the sound
    // a rendition of its own (EXT-X-MEDIA) that both name. Waits until each
    // variant lists three segments.
    bool startCmafLadder(const QString& bandColour, QString* error);
    // The channels' playlist addresses, in the order of the clips (the
    // ladder's: its master playlist).
    QStringList urls() const { return m_urls; }
    quint16 port() const;

private:
    // The folder made and the server listening.
    bool ready(QString* error);
    QProcess* startFfmpeg(const QString& folder, const QStringList& arguments, QString* error);
    bool waitForSegments(const QStringList& playlists, QString* error);

    std::unique_ptr<QTemporaryDir> m_dir;
    streamserver::StreamServer* m_server;
    QList<QProcess*> m_ffmpeg;
    QStringList m_urls;
};

// A figure line ("name: value unit") from the HLS run, named apart from the
// plain MPEG-TS run's: "hls_" before the name. Other lines are left as they are.
QString hlsFigureLine(const QString& line);

}  // namespace vireon::bench
