#include "player/source/streamsource.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "player/source/httpfeed.h"

namespace vireon {

StreamSource::StreamSource(Limits limits, QObject* parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this)), m_resolver(new SourceResolver(m_network, limits, this))
{
    connect(m_resolver, &SourceResolver::progress, this, &StreamSource::progress);
    connect(m_resolver, &SourceResolver::candidate, this, [this](const QString& location) {
        emit ready(PlayerInput{location, nullptr});
    });
    connect(m_resolver, &SourceResolver::streamReady, this, &StreamSource::onStreamReady);
    connect(m_resolver, &SourceResolver::exhausted, this, &StreamSource::failed);
}

StreamSource::~StreamSource()
{
    m_resolver->cancel();
    dropFeed();
}

void StreamSource::start(const QString& address)
{
    dropFeed();
    m_resolver->start(address);
}

void StreamSource::next(const QString& why)
{
    dropFeed();
    m_resolver->next(why);
}

void StreamSource::cancel()
{
    m_resolver->cancel();
    dropFeed();
}

bool StreamSource::hasAlternatives() const { return m_resolver->hasAlternatives(); }

void StreamSource::dropFeed()
{
    // Closes the connection; a read libVLC is waiting in returns at once.
    m_feed.reset();
}

void StreamSource::onStreamReady(const QString& location, QNetworkReply* reply, const QByteArray& head)
{
    m_feed = std::make_unique<HttpFeed>(reply, head);
    if (!m_feed->isValid()) {
        // No local socket to feed it through: libVLC connects itself.
        dropFeed();
        emit ready(PlayerInput{location, nullptr});
        return;
    }
    emit ready(PlayerInput{location, m_feed->playerEnd()});
}

}  // namespace vireon
