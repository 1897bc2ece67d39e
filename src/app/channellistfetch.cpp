#include "app/channellistfetch.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include "catalogue/channelcatalogue.h"
#include "catalogue/localfile.h"
#include "player/source/failure.h"
#include "player/source/httpfetch.h"

namespace vireon {
namespace {

QString seconds(int ms) { return QString::number((ms + 999) / 1000); }

// How a fetch that failed ended, in the failure table's words.
QString whyFailed(const HttpFetch& fetch, const ChannelListFetchLimits& limits)
{
    // The transfer's "nothing for a while" is the list's idle limit: before
    // or after the head, the server has stopped answering.
    if (fetch.cause() == HttpFetch::Cause::Stalled)
        return describe(Failure::NoAnswerWithin, fetch.failedAt(), {seconds(limits.idleTimeoutMs)});
    return fetch.errorString();
}

FetchedChannelList fetchNow(const QUrl& url, const ChannelListFetchLimits& limits)
{
    FetchedChannelList result;
    // Its own event loop on this pool thread: the fetch reports here, and
    // its transfer runs on a thread of its own.
    QEventLoop loop;
    HttpFetch fetch;
    HttpFetch::Limits fetchLimits;
    fetchLimits.connectTimeoutMs = std::min(fetchLimits.connectTimeoutMs, limits.idleTimeoutMs);
    fetchLimits.headTimeoutMs = limits.idleTimeoutMs;
    fetchLimits.maxRedirects = limits.maxRedirects;
    fetchLimits.maxBytes = limits.maxBytes;
    // Any byte within the idle limit keeps the list coming; the total limit
    // below ends a drip.
    fetchLimits.lowSpeedBytes = 1;
    fetchLimits.lowSpeedMs = limits.idleTimeoutMs;
    fetch.setLimits(fetchLimits);
    fetch.setRawHeader("User-Agent", "Vireon");

    QString abortedWhy;
    auto abortWith = [&](const QString& why) {
        if (abortedWhy.isEmpty()) abortedWhy = why;
        fetch.cancel();
        loop.quit();
    };
    QObject::connect(&fetch, &HttpFetch::readyRead, &loop,
                     [&] { result.bytes += fetch.read(limits.maxBytes + 1 - result.bytes.size()); });
    QObject::connect(&fetch, &HttpFetch::finished, &loop, &QEventLoop::quit);
    QTimer total;
    total.setSingleShot(true);
    QObject::connect(&total, &QTimer::timeout, &loop, [&] {
        abortWith(
            describe(Failure::TooSlow, url, {QString::number(fetch.bytesReceived()), seconds(limits.totalTimeoutMs)}));
    });
    total.start(limits.totalTimeoutMs);
    // The program's end does not wait for a slow server.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QObject::connect(
            app, &QCoreApplication::aboutToQuit, &loop, [&] { abortWith(QStringLiteral("the program is ending")); },
            Qt::QueuedConnection);
    }
    fetch.start(url);
    loop.exec();

    if (abortedWhy.isEmpty() && fetch.cause() == HttpFetch::Cause::None)
        result.bytes += fetch.read(limits.maxBytes + 1 - result.bytes.size());
    if (!abortedWhy.isEmpty())
        result.error = abortedWhy;
    else if (fetch.cause() != HttpFetch::Cause::None)
        result.error = whyFailed(fetch, limits);
    // A server's words (a reason phrase) are echoed, but not its control
    // characters or its length.
    result.error = printableExcerpt(result.error, 300);
    if (!result.error.isEmpty()) result.bytes.clear();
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
