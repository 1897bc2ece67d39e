#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class QSslConfiguration;
class QTcpServer;
class QTcpSocket;

namespace vireon::streamserver {

// A small streaming server for loopback use: the player's tests and the demo
// broadcast. It listens on one TCP port and answers HTTP/1.0 requests by
// path; what each path serves is registered beforehand:
//
//   StreamServer server;
//   server.listen();                                   // 127.0.0.1, any port
//   server.addLiveStream("/live.ts", tsBytes, "video/mp2t", 2000);
//   server.addMmshStream("/mms", asfBytes);            // ffmpeg -f asf output
//   server.addBody("/list.asx", asx, "video/x-ms-asf");
//   server.addFault("/missing", StreamServer::Fault::NotFound);
//   player.play(server.url("/live.ts"));              // http://127.0.0.1:port/live.ts
//   player.play(server.url("/mms", "mms"));            // mms://127.0.0.1:port/mms
//
// A request is matched first by its whole target (path and query, as sent),
// then by its path alone; anything unregistered gets 404.
//
// Live streams are played out in real time and loop forever, so a client
// sees what a live broadcast looks like: an endless body without a length.
// MMSH streams speak enough of MMS over HTTP for libVLC's `mmsh` access and
// for the `mms://` access once its MMS-over-TCP attempt on the same port has
// failed (a connection whose first bytes are not an HTTP request is closed at
// once, which makes that attempt fail fast).
//
// Everything runs on the thread that owns the server, driven by its event
// loop. Only one thread must use a server.
class StreamServer : public QObject {
    Q_OBJECT
public:
    enum class Fault {
        NotFound,       // answers "404 Not Found"
        Silent,         // reads the request and never answers
        Garbage,        // answers with random bytes instead of HTTP, then closes
        Close,          // closes the connection without a word
        HeaderFlood,    // a status line, then header lines without end
        ContinueFlood,  // "100 Continue" answers without end
        HeaderDrip,     // a status line, then one header line every 100 ms without end
        BodyDrip,       // a complete head, then one byte of body every 100 ms without end
    };

    explicit StreamServer(QObject* parent = nullptr);
    ~StreamServer() override;

    // Starts listening; port 0 picks a free one. Returns false when the port
    // cannot be taken (see errorString()).
    bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    // The same over TLS with `config`'s certificate and key: every
    // connection is encrypted before its request is read (https).
    bool listenSecure(const QSslConfiguration& config, const QHostAddress& address = QHostAddress::LocalHost,
                      quint16 port = 0);
    quint16 port() const;
    QString errorString() const;
    // "scheme://host:port" + path, with the address the server listens on.
    QString url(const QString& pathAndQuery, const QString& scheme = QStringLiteral("http")) const;

    // A fixed body answered with "200 OK", the content type and its length.
    void addBody(const QString& path, const QByteArray& body, const QByteArray& contentType);

    // A live stream: `data` (e.g. an MPEG-TS file) sent in real time at
    // `bytesPerSecond`, looping forever. The first `burstMs` worth of data go
    // out at once, as streaming servers do to fill the player's buffer.
    // With dropAfterMs > 0 the server closes each connection that long after
    // it started, as if the broadcast broke down.
    void addLiveStream(const QString& path, const QByteArray& data, const QByteArray& contentType,
                       qint64 bytesPerSecond, int dropAfterMs = 0, int burstMs = 1000);

    // A live MMSH stream from an ASF file (`ffmpeg -f asf`, or `-f asf_stream`
    // output). The header goes out as a `$H` chunk and each data packet as a
    // `$D` chunk at its send time, the clip looping forever with its times
    // moved on every pass (see AsfStream and mmsh.h). A client that does not
    // speak MMSH (no NSPlayer User-Agent) gets the plain ASF bytes as a live
    // HTTP stream instead. Returns false, with the reason in `error`, when
    // `asf` is not ASF.
    bool addMmshStream(const QString& path, const QByteArray& asf, QString* error = nullptr, int dropAfterMs = 0);

    // The files under `directory` for the paths under `prefix` ("/hls"
    // serves <directory>/a.m3u8 as /hls/a.m3u8), each read when asked for,
    // so files another program keeps writing (ffmpeg's live HLS) are served
    // as they are at that moment. Paths with "." or ".." segments and files
    // larger than 64 MiB get 404; the type comes from the extension.
    void addDirectory(const QString& prefix, const QString& directory);

    void addFault(const QString& path, Fault fault);
    // Answers "302 Found" with `location` (any text, as a hostile server
    // might send). With `firstBody`, the first request is answered "200 OK"
    // with it instead, and only the ones after are redirected: a server
    // that shows a reader one thing and a player another.
    void addRedirect(const QString& path, const QByteArray& location, const QByteArray& firstBody = {});
    void remove(const QString& path);

    // How a stream added with dropAfterMs breaks off: the connection is
    // closed, or it stays open and nothing more comes, as when the network
    // goes away under a connection (a router restarting, a radio link lost).
    enum class Drop { Close, FallSilent };

    // Of a stream added with dropAfterMs: only the next `connections`
    // connections break off, in the way `how` says; any later one plays on
    // (-1: all).
    void setDrops(const QString& path, int connections, Drop how = Drop::Close);

    // How many requests reached `path` (as registered) so far.
    int hits(const QString& path) const;

    // Requests for paths that begin with `prefix` are answered `ms` after
    // they came, as by a server far away or busy (0: at once again).
    void holdAnswers(const QString& prefix, int ms);
    // The requests as they came, oldest first (the last kRequestsKept): the
    // path asked for and when, in ms since the server was made.
    struct Request {
        QString target;
        qint64 atMs;
    };
    QList<Request> requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }
    static constexpr int kRequestsKept = 1000;

    // With `on`, an HTTP/1.1 request for a fixed body or a file (that does
    // not say "Connection: close") is answered in HTTP/1.1 and the
    // connection stays open for the next request, as real servers keep
    // it; otherwise every answer closes its connection (the default).
    void setKeepAlive(bool on) { m_keepAlive = on; }
    // Connections accepted so far.
    int connections() const { return m_connections; }

private:
    struct Route;
    class Connection;
    friend class Connection;

    const Route* route(const QByteArray& target) const;
    // A request for `target` came: logged; how long its answer is held.
    int arrived(const QByteArray& target);
    void onNewConnection();

    QTcpServer* m_server = nullptr;
    QHash<QString, Route*> m_routes;
    mutable QHash<QString, int> m_hits;
    QHash<QString, int> m_holds;  // by path prefix, ms
    QList<Request> m_requests;
    QElapsedTimer m_clock;
    bool m_keepAlive = false;
    int m_connections = 0;
};

}  // namespace vireon::streamserver
