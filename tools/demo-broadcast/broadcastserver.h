#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>
#include <memory>

#include "demochannels.h"
#include "medialoop.h"

class QTcpServer;
class QTcpSocket;

namespace vireon::demo {

// Serves the demo channels over HTTP on the loopback address: transport
// streams, playlists and MMS over HTTP, from one clock shared by all clients
// so that every channel runs like a broadcast whether anyone watches or not.
class BroadcastServer : public QObject {
    Q_OBJECT
public:
    struct ChannelMedia {
        DemoChannel channel;
        std::shared_ptr<const MediaLoop> ts;
        std::shared_ptr<const MediaLoop> asf;
    };

    explicit BroadcastServer(QObject* parent = nullptr);
    ~BroadcastServer() override;

    // Registers every address the channels need; `port` is the main port,
    // used in the playlists' entries.
    void setChannels(const QList<ChannelMedia>& channels, quint16 port);

    // Listens on 127.0.0.1:port (0: any free port). May be called for more
    // than one port; every port answers every address.
    bool listen(quint16 port, QString* error);
    QList<quint16> ports() const;

    // Starts the broadcast clock. Clients are served from here on.
    void start();
    void stop();

    int clientCount() const { return int(m_clients.size()); }

signals:
    // Every request line that reaches the server, as the client sent it.
    void requestReceived(const QByteArray& requestLine);

private:
    struct Route;
    class Client;

    void onNewConnection(QTcpServer* server);
    void pumpAll();
    const Route* route(const QByteArray& target) const;
    qint64 elapsedUs() const { return m_clock.nsecsElapsed() / 1000; }

    QList<QTcpServer*> m_servers;
    QHash<QByteArray, std::shared_ptr<Route>> m_routes;         // by exact target
    QHash<QByteArray, std::shared_ptr<Route>> m_decodedRoutes;  // by percent-decoded target
    QList<Client*> m_clients;
    QElapsedTimer m_clock;
    QTimer m_tick;
    QByteArray m_index;
};

}  // namespace vireon::demo
