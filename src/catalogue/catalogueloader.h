#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "catalogue/channelcatalogue.h"

namespace vireon {

// Builds a catalogue from the compiled-in endpoints, an endpoints file over
// them and the channel list that file names. The endpoints file (a few lines,
// read with limits) is read when loading starts; the channel list (up to
// 10 MB, perhaps over the network) is read and matched on a pool thread, so
// the thread that asks for the catalogue never waits on it for longer than it
// chooses. Until the list has arrived, current() returns the catalogue
// without it.
class CatalogueLoader {
public:
    // Gets the lines to show the user (problems of the endpoints file and of
    // the channel list, the list's summary). Called on the thread that starts
    // loading and on the pool thread that reads the list, which holds a copy
    // until it is done: what it refers to must last until the list is read.
    using Report = std::function<void(const QStringList& lines)>;

    // `fetcher` may be empty: a remote list is then reported as not fetched.
    CatalogueLoader(QString endpointsPath, ChannelListFetcher fetcher, Report report);
    ~CatalogueLoader();
    CatalogueLoader(const CatalogueLoader&) = delete;
    CatalogueLoader& operator=(const CatalogueLoader&) = delete;

    // Reads the endpoints file and starts reading its channel list. Once.
    void start();

    // The newest catalogue (starting first if need be). While the channel
    // list is still being read, waits up to `waitMs` for it. A catalogue
    // returned once stays valid as long as the loader.
    const ChannelCatalogue& current(int waitMs = 0);

    // A channel list is named and has not been taken in yet.
    bool listPending();

private:
    struct Delivery;

    void startLocked();
    void publish(const ChannelList* list);

    const QString m_endpointsPath;
    const ChannelListFetcher m_fetcher;
    const Report m_report;

    QMutex m_mutex;
    bool m_started = false;
    EndpointTable m_table;
    std::shared_ptr<Delivery> m_delivery;  // the list's result, shared with the reading thread
    std::vector<std::unique_ptr<const ChannelCatalogue>> m_published;  // newest last
};

}  // namespace vireon
