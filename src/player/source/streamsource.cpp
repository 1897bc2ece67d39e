#include "player/source/streamsource.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include "player/source/failure.h"
#include "player/source/httpfeed.h"
#include "player/source/mmsh.h"

namespace vireon {

namespace {

bool isOneOf(const QString& scheme, std::initializer_list<const char*> schemes)
{
    for (const char* s : schemes)
        if (scheme == QLatin1String(s)) return true;
    return false;
}

// Where network accesses of addresses no longer played are let go of: Qt's
// network access waits (up to 5 s) for its own thread to stop, which one
// held busy by a flooding server does not do at once, and that wait must not
// fall on the GUI thread. Lives as long as the process.
QThread* retirementThread()
{
    static QThread* thread = [] {
        auto* t = new QThread;
        t->setObjectName(QStringLiteral("vireon-network-retired"));
        t->start(QThread::LowPriority);
        return t;
    }();
    return thread;
}

HttpFeed::Carriage carriageFor(const QByteArray& head)
{
    if (TsJoin::looksLikeTransportStream(head)) return HttpFeed::Carriage::TransportStream;
    if (mmsh::looksFramed(head)) return HttpFeed::Carriage::MmsFramed;
    return HttpFeed::Carriage::AsIs;
}

}  // namespace

StreamSource::StreamSource(Limits limits, QObject* parent)
    : QObject(parent),
      m_limits(limits),
      m_network(new QNetworkAccessManager(this)),
      m_resolver(new SourceResolver(m_network, limits, this))
{
    connect(m_resolver, &SourceResolver::progress, this, &StreamSource::progress);
    connect(m_resolver, &SourceResolver::candidate, this, &StreamSource::onCandidate);
    connect(m_resolver, &SourceResolver::streamReady, this, &StreamSource::onStreamReady);
    connect(m_resolver, &SourceResolver::exhausted, this, &StreamSource::failed);
    m_mmsTimeout.setSingleShot(true);
    connect(&m_mmsTimeout, &QTimer::timeout, this, [this] {
        const QUrl url = mmsh::httpUrl(QUrl(m_mmsLocation));
        dropMmsFetch();
        m_resolver->next(describe(Failure::NoAnswerWithin, url, {QString::number((m_limits.timeoutMs + 999) / 1000)}));
    });
}

StreamSource::~StreamSource()
{
    m_resolver->cancel();
    dropMmsFetch();
    dropFeed();
}

void StreamSource::start(const QString& address)
{
    m_resolver->cancel();
    dropMmsFetch();
    dropFeed();
    renewNetwork();
    m_resolver->start(address);
}

// Qt reads every request of one network access on one thread of its own. A
// server that floods the answer's head keeps that thread busy until it
// stops, so a channel chosen after it would wait too: each address gets a
// network access of its own, and the one before is let go of off the GUI
// thread, with whatever it still holds (its requests are aborted already).
void StreamSource::renewNetwork()
{
    QNetworkAccessManager* old = m_network;
    m_network = new QNetworkAccessManager(this);
    m_resolver->setNetwork(m_network);
    old->setParent(nullptr);
    old->moveToThread(retirementThread());
    old->deleteLater();
}

void StreamSource::next(const QString& why)
{
    dropMmsFetch();
    dropFeed();
    m_resolver->next(why);
}

void StreamSource::cancel()
{
    m_resolver->cancel();
    dropMmsFetch();
    dropFeed();
}

bool StreamSource::hasAlternatives() const { return m_resolver->hasAlternatives(); }

void StreamSource::dropFeed()
{
    // Closes the connection; a read libVLC is waiting in returns at once.
    m_feed.reset();
}

void StreamSource::dropMmsFetch()
{
    m_mmsTimeout.stop();
    if (QNetworkReply* reply = m_mmsReply.data()) {
        m_mmsReply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void StreamSource::onCandidate(const QString& location)
{
    const QUrl url(location);
    const QString scheme = url.scheme().toLower();
    if (isOneOf(scheme, {"mms", "mmsh"})) {
        fetchMms(location);
        return;
    }
    // Read by libVLC itself: an HLS playlist over HTTP, and the streaming
    // protocols that are not HTTP.
    if (isOneOf(scheme, {"http", "https", "rtsp", "rtmp"})) {
        emit ready(PlayerInput{location, nullptr});
        return;
    }
    m_resolver->next(describe(Failure::LocalResource, url));
}

void StreamSource::fetchMms(const QString& location)
{
    dropMmsFetch();
    m_mmsLocation = location;
    const QUrl url = mmsh::httpUrl(QUrl(location));
    emit progress(tr("Connecting to %1").arg(url.host()));
    QNetworkRequest request(url);
    mmsh::askForStream(request);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    m_mmsReply = m_network->get(request);
    m_mmsReply->setReadBufferSize(1024 * 1024);
    connect(m_mmsReply, &QNetworkReply::readyRead, this, &StreamSource::onMmsAnswer);
    connect(m_mmsReply, &QNetworkReply::finished, this, &StreamSource::onMmsAnswer);
    m_mmsTimeout.start(m_limits.timeoutMs);
}

void StreamSource::onMmsAnswer()
{
    QNetworkReply* reply = m_mmsReply.data();
    if (!reply) return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status >= 400) {
        if (!reply->isFinished()) return;  // the error comes with the end
        const QString why = SourceResolver::explainReply(reply, reply->url());
        dropMmsFetch();
        m_resolver->next(why);
        return;
    }
    if (reply->bytesAvailable() < 2 && !reply->isFinished()) return;
    // The answer has begun: from here on it is the player's stream.
    m_mmsTimeout.stop();
    m_mmsReply = nullptr;
    reply->disconnect(this);
    onStreamReady(m_mmsLocation, reply, reply->read(reply->bytesAvailable()));
}

void StreamSource::onStreamReady(const QString& location, QNetworkReply* reply, const QByteArray& head)
{
    m_feed = std::make_unique<HttpFeed>(reply, head, carriageFor(head));
    if (!m_feed->isValid()) {
        dropFeed();
        m_resolver->next(describe(Failure::PlayerUnavailable, {}, {tr("no local socket to feed the player")}));
        return;
    }
    emit ready(PlayerInput{location, m_feed->playerEnd()});
}

}  // namespace vireon
