#include "app/channellistfetch.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "catalogue/channelcatalogue.h"
#include "catalogue/localfile.h"

namespace vireon {
namespace {

QString describe(QNetworkReply* reply, const QUrl& url, const ChannelListFetchLimits& limits)
{
    switch (reply->error()) {
    case QNetworkReply::NoError:
        break;
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("host not found: %1").arg(url.host());
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connection refused by %1").arg(url.authority());
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("%1 closed the connection without a complete answer").arg(url.authority());
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:  // the transfer timeout; our own aborts say why themselves
        return QStringLiteral("no answer from %1 for %2 s").arg(url.host()).arg(limits.idleTimeoutMs / 1000);
    case QNetworkReply::TooManyRedirectsError:
        return QStringLiteral("more than %1 redirects").arg(limits.maxRedirects);
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("redirected from https to plain http");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("secure connection to %1 failed: %2").arg(url.host(), reply->errorString());
    default:
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() < 400) return reply->errorString();
        break;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        return QStringLiteral("the server answered %1 %2").arg(status).arg(printableExcerpt(reason)).trimmed();
    }
    return {};
}

FetchedChannelList fetchNow(const QUrl& url, const ChannelListFetchLimits& limits)
{
    FetchedChannelList result;
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) {
        result.error = QStringLiteral("only http and https lists are fetched");
        return result;
    }
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(limits.maxRedirects);
    request.setTransferTimeout(limits.idleTimeoutMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Vireon"));
    // Asked for as it is: a compressed answer could expand past the limit
    // before a byte of it is counted.
    request.setRawHeader("Accept-Encoding", "identity");

    QEventLoop loop;
    QNetworkReply* reply = network.get(request);
    reply->setReadBufferSize(256 * 1024);
    QString abortedWhy;
    auto abortWith = [&](const QString& why) {
        if (abortedWhy.isEmpty()) abortedWhy = why;
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400) return;
        result.bytes += reply->read(limits.maxBytes + 1 - result.bytes.size());
        if (result.bytes.size() > limits.maxBytes)
            abortWith(QStringLiteral("is larger than %1").arg(sizeText(limits.maxBytes)));
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer total;
    total.setSingleShot(true);
    QObject::connect(&total, &QTimer::timeout, &loop,
                     [&] { abortWith(QStringLiteral("not complete after %1 s").arg(limits.totalTimeoutMs / 1000)); });
    total.start(limits.totalTimeoutMs);
    // The program's end does not wait for a slow server.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QObject::connect(
            app, &QCoreApplication::aboutToQuit, &loop, [&] { abortWith(QStringLiteral("the program is ending")); },
            Qt::QueuedConnection);
    }
    if (!reply->isFinished()) loop.exec();

    if (abortedWhy.isEmpty() && reply->error() == QNetworkReply::NoError)
        result.bytes += reply->read(limits.maxBytes + 1 - result.bytes.size());
    if (abortedWhy.isEmpty() && result.bytes.size() > limits.maxBytes)
        abortedWhy = QStringLiteral("is larger than %1").arg(sizeText(limits.maxBytes));
    result.error = !abortedWhy.isEmpty() ? abortedWhy : describe(reply, url, limits);
    if (!result.error.isEmpty()) result.bytes.clear();
    delete reply;
    return result;
}

}  // namespace

QFuture<FetchedChannelList> fetchChannelList(const QUrl& url, const ChannelListFetchLimits& limits)
{
    return QtConcurrent::run([url, limits] { return fetchNow(url, limits); });
}

void startChannelCatalogue()
{
    ChannelCatalogue::startLoading([](const QUrl& url) { return fetchChannelList(url); });
}

}  // namespace vireon
