/*
 * Reads the endpoint table at once and the channel list in the background, publishing a catalogue
 * for each stage. startLocked() publishes one without the list and leaves a Delivery for the
 * reading side to fill; a later current() takes the list out and publishes a second catalogue.
 * m_mutex guards the loader's state and is taken before the Delivery's own mutex; a pool thread
 * delivering a list takes only the latter.
 */
#include "catalogue/catalogueloader.h"

#include <QThreadPool>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vireon {

// Hands the channel list from the thread that reads it to the one that asks.
struct CatalogueLoader::Delivery {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<ChannelList> list;
    // Set when the list is handed out. take() empties `list`, so without this flag a used list
    // would look like one still on its way.
    bool taken = false;

    void deliver(ChannelList result)
    {
        {
            std::lock_guard lock(mutex);
            list = std::move(result);
        }
        arrived.notify_all();
    }

    // The list once it is there, waiting at most `waitMs`; nullopt before.
    std::optional<ChannelList> take(int waitMs)
    {
        std::unique_lock lock(mutex);
        // The predicate catches a list delivered before the wait began, whose notification has
        // already passed.
        if (waitMs > 0) arrived.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return list.has_value(); });
        if (!list) return std::nullopt;
        taken = true;
        return std::exchange(list, std::nullopt);
    }
};

CatalogueLoader::CatalogueLoader(QString endpointsPath, ChannelListFetcher fetcher, Report report)
    : m_endpointsPath(std::move(endpointsPath)), m_fetcher(std::move(fetcher)), m_report(std::move(report))
{
}

CatalogueLoader::~CatalogueLoader() = default;

void CatalogueLoader::start()
{
    QMutexLocker lock(&m_mutex);
    if (!m_started) startLocked();
}

// Needs m_mutex held. The fetcher and the endpoints file's report are called under it, so neither
// may call back into the loader on this thread.
void CatalogueLoader::startLocked()
{
    m_started = true;
    QStringList problems;
    m_table = EndpointTable::builtin();
    m_table.overlay(EndpointTable::fromFile(m_endpointsPath, &problems));
    if (!problems.isEmpty() && m_report) m_report(problems);

    const QString source = m_table.playlist();
    if (!source.isEmpty()) {
        m_delivery = std::make_shared<Delivery>();
        // The reading side owns what it needs: it may finish after the loader is gone.
        auto finish = [delivery = m_delivery, report = m_report](ChannelList list) {
            if (report) report(list.messages());
            delivery->deliver(std::move(list));
        };
        if (!source.contains(QStringLiteral("://"))) {
            QThreadPool::globalInstance()->start([source, finish] { finish(readChannelListFile(source)); });
        } else if (!m_fetcher) {
            finish(ChannelList::failed(source, QStringLiteral("remote channel lists are not fetched by this program")));
        } else {
            m_fetcher(QUrl(source))
                .then(QtFuture::Launch::Async,
                      [source, finish](const FetchedChannelList& fetched) {
                          finish(fetched.error.isEmpty() ? ChannelList::match(fetched.bytes, source)
                                                         : ChannelList::failed(source, fetched.error));
                      })
                .onCanceled([source, finish] {
                    // A cancelled future skips then(); without this no list would arrive and
                    // listPending() would stay true.
                    finish(ChannelList::failed(source, QStringLiteral("the fetch was cancelled")));
                });
        }
    }
    // From here on m_published is never empty, which current() relies on.
    publish(nullptr);
}

void CatalogueLoader::publish(const ChannelList* list)
{
    auto catalogue = std::make_unique<ChannelCatalogue>(m_table, list);
    if (!list && m_delivery) catalogue->m_pendingList = m_table.playlist();
    // Older catalogues are kept because callers may still hold references to them.
    m_published.push_back(std::move(catalogue));
}

const ChannelCatalogue& CatalogueLoader::current(int waitMs)
{
    QMutexLocker lock(&m_mutex);
    if (!m_started) startLocked();
    if (m_delivery && !m_delivery->taken) {
        // A failed list is published too, which ends the pending state.
        if (std::optional<ChannelList> list = m_delivery->take(waitMs)) publish(&*list);
    }
    return *m_published.back();
}

bool CatalogueLoader::listPending()
{
    QMutexLocker lock(&m_mutex);
    if (!m_delivery) return false;
    std::lock_guard deliveryLock(m_delivery->mutex);
    return !m_delivery->taken;
}

}  // namespace vireon
