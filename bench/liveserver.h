#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <memory>

class QTcpServer;

namespace vireon::demo {
class MediaLoop;
}

namespace vireon::bench {

// A loopback live TV server for zapping: every channel is one looping MPEG-TS
// clip on one broadcast clock that runs from the server's start. A viewer
// joins wherever the broadcast is, at any transport packet (not at a key
// frame), gets `burstMs` worth at once and the rest in real time. With
// `burstMs` 0 there is no burst: a viewer gets only what is due, as it falls
// due, as from most HTTP relays.
class LiveServer : public QObject {
    Q_OBJECT
public:
    explicit LiveServer(int burstMs, QObject* parent = nullptr);
    ~LiveServer() override;

    // `tsData` is `seconds` long.
    bool addChannel(const QString& path, const QByteArray& tsData, int seconds, QString* error);
    bool listen();
    QString url(const QString& path) const;
    qint64 elapsedUs() const;
    // When the broadcast clock started, in steady-clock nanoseconds (the
    // same clock in every process of the machine).
    qint64 startNs() const { return m_startNs; }

private:
    class Viewer;
    void onConnection();

    QTcpServer* m_server;
    int m_burstMs;
    QHash<QString, std::shared_ptr<const demo::MediaLoop>> m_channels;
    qint64 m_startNs = 0;
};

}  // namespace vireon::bench
