#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include "player/source/httpfetch.h"

namespace vireon {

// Turns the address handed to the player into the addresses libVLC is given,
// one at a time. An http(s) address is first read briefly: a Windows-Media
// playlist (whatever its extension or media type) is parsed and its entries
// are tried in order, nested playlists included; an MMS-over-HTTP answer is
// handed on as "mmsh://"; any other stream is handed on together with its
// open connection (streamReady), so the player need not connect a second
// time; only an HLS playlist goes on as its address, and the sniffing
// connection is dropped after its first bytes. An mms address is read over
// HTTP only when its path names a playlist (".wsx" and the like).
//
// Whatever the servers answer, the work for one start() is bounded: one
// fetch at a time, at most `maxAddresses` addresses read or handed on and
// `maxTotalBytes` read in all, playlists nested at most `maxDepth` deep, and
// no playlist read twice, and `totalTimeoutMs` for all its entries together:
// once that is spent, a fetch still running is dropped and no further entry
// is tried (an entry already handed to the player keeps its own open
// timeout); an entry that played starts the time anew for the ones after
// it. The limit that stops it is what exhausted() says.
//
// Lives on the GUI thread; every step is asynchronous.
class SourceResolver : public QObject {
    Q_OBJECT
public:
    struct Limits {
        int timeoutMs = 15000;           // for one fetch to decide
        qsizetype maxBytes = 64 * 1024;  // largest playlist read
        int maxDepth = 5;                // playlists within playlists
        // For one start(), all levels together: the addresses read here or
        // handed to the player, and the bytes read here.
        int maxAddresses = 16;
        qsizetype maxTotalBytes = 256 * 1024;
        // A PEM file of certificate authorities trusted besides the
        // system's, for every request made for the player (a test's own CA).
        QString extraCaFile;
        // For one start(), reading and trying all its entries: sixteen
        // silent servers would otherwise take sixteen timeouts.
        int totalTimeoutMs = 30000;
    };

    explicit SourceResolver(Limits limits, QObject* parent = nullptr);
    ~SourceResolver() override;

    // Starts over with `address`: emits candidate() or exhausted().
    void start(const QString& address);
    // The last candidate failed in the player (`why`, in words): emits the
    // next candidate or exhausted().
    void next(const QString& why);
    void cancel();

    // More candidates may follow the current one.
    bool hasAlternatives() const;

    // An HLS playlist read whole before it was offered as the last
    // candidate(); empty when it was not read whole (then the player asks
    // for it itself). At most kWholePlaylistBytes.
    const WholeAnswer& offeredPlaylist() const { return m_offered; }
    static constexpr qsizetype kWholePlaylistBytes = 16 * 1024;

signals:
    void progress(const QString& words);
    void candidate(const QString& mrl);
    // A candidate whose connection is open and answering (or has answered
    // in full): the receiver takes `reply` (and must delete it); `head` is
    // what was read from it.
    void streamReady(const QString& mrl, vireon::HttpFetch* fetch, const QByteArray& head);
    // Each request as it is sent, and its end (for tests that follow the order).
    void requestStarted(const QUrl& url);
    void requestEnded();
    void exhausted(const QString& why);

private:
    struct Item {
        QUrl url;
        QString raw;          // the address as given, for the top level
        int depth = 0;        // playlists around it
        bool nested = false;  // known to be a playlist
    };

    void step();
    void fetch(const Item& item);
    void onData();
    void onFinished();
    void decide(bool complete);
    void dropFetch();
    void failFetch(const QString& why);
    bool readReply();
    void stop(const QString& why);
    void outOfTime();
    void offer(const QString& mrl, const WholeAnswer& playlist = {});

    Limits m_limits;
    QList<Item> m_queue;  // what is left to try, in order
    Item m_current;
    WholeAnswer m_offered;
    QPointer<HttpFetch> m_reply;
    QByteArray m_buffer;
    QTimer m_timeout;
    QTimer m_budget;  // totalTimeoutMs from start()
    bool m_budgetSpent = false;
    QElapsedTimer m_handedOn;  // since the entry the player has now was handed on
    QString m_lastError;
    bool m_busy = false;
    // Spent since start().
    int m_addresses = 0;
    qsizetype m_bytesRead = 0;
    QSet<QString> m_playlistsRead;
};

}  // namespace vireon
