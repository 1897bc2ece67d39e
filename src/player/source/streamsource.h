#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "player/source/playerinput.h"
#include "player/source/sourceresolver.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace vireon {

class HttpFeed;

// From an address to what libVLC opens. An address is read first with limits
// (SourceResolver): a Windows-Media playlist is expanded and its entries are
// offered one after the other; an HTTP transport stream keeps the connection
// it was read on and reaches libVLC through an HttpFeed, joined at a key
// frame. Owns the network access, the resolver and the feed of the current
// try. Lives on the GUI thread; knows nothing of libVLC.
class StreamSource : public QObject {
    Q_OBJECT
public:
    using Limits = SourceResolver::Limits;

    explicit StreamSource(Limits limits, QObject* parent = nullptr);
    ~StreamSource() override;

    // Starts over with `address`: ready() or failed() follows.
    void start(const QString& address);
    // The last input could not be played (`why`, in words): the feed goes,
    // and the next entry is offered, or failed() follows.
    void next(const QString& why);
    // Drops everything: the fetch, the entries left and the feed.
    void cancel();
    // More entries may follow the current one.
    bool hasAlternatives() const;

signals:
    // In words, for the status line.
    void progress(const QString& words);
    void ready(const vireon::PlayerInput& input);
    void failed(const QString& why);

private:
    void onStreamReady(const QString& location, QNetworkReply* reply, const QByteArray& head);
    void dropFeed();

    QNetworkAccessManager* m_network;
    SourceResolver* m_resolver;
    std::unique_ptr<HttpFeed> m_feed;  // what libVLC reads, when it does not connect itself
};

}  // namespace vireon
