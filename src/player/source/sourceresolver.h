#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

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
// Lives on the GUI thread; every step is asynchronous.
class SourceResolver : public QObject {
    Q_OBJECT
public:
    struct Limits {
        int timeoutMs = 15000;        // for one fetch to decide
        qsizetype maxBytes = 64 * 1024;  // largest playlist read
        int maxDepth = 5;             // playlists within playlists
    };

    SourceResolver(QNetworkAccessManager* network, Limits limits, QObject* parent = nullptr);
    ~SourceResolver() override;

    // Starts over with `address`: emits candidate() or exhausted().
    void start(const QString& address);
    // The last candidate failed in the player (`why`, in words): emits the
    // next candidate or exhausted().
    void next(const QString& why);
    void cancel();

    // More candidates may follow the current one.
    bool hasAlternatives() const;

    // Why `reply`, asked of `url`, failed, in words.
    static QString explainReply(QNetworkReply* reply, const QUrl& url);

signals:
    void progress(const QString& words);
    void candidate(const QString& mrl);
    // A candidate whose connection is open and answering (or has answered
    // in full): the receiver takes `reply` (and must delete it); `head` is
    // what was read from it.
    void streamReady(const QString& mrl, QNetworkReply* reply, const QByteArray& head);
    void exhausted(const QString& why);

private:
    struct Item {
        QUrl url;
        QString raw;  // the address as given, for the top level
        int depth = 0;  // playlists around it
        bool nested = false;  // known to be a playlist
    };

    void step();
    void fetch(const Item& item);
    void onData();
    void onFinished();
    void decide(bool complete);
    void dropFetch();
    void failFetch(const QString& why);
    void offer(const QString& mrl);


    QNetworkAccessManager* m_network;
    Limits m_limits;
    QList<Item> m_queue;  // what is left to try, in order
    Item m_current;
    QPointer<QNetworkReply> m_reply;
    QByteArray m_buffer;
    QTimer m_timeout;
    QString m_lastError;
    bool m_busy = false;
};

}  // namespace vireon
