#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <vector>

#include "catalogue/channellist.h"
#include "catalogue/endpoints.h"

namespace vireon {

class StreamPlayer;

// One value per page of the channel pages, in page order; the value is the page index.
enum class ChannelCategory { News = 0, Entertainment = 1, Sport = 2, Kids = 3, Music = 4 };
inline constexpr int kCategoryCount = 5;

QString categoryCaption(ChannelCategory category);

// The full text handed to the player: scheme "://" endpoint [":" port] path ["?" query].
using StreamAddress = QString;

struct Channel {
    QString Number;   // three digits, e.g. "101"
    QString Caption;  // the text on the channel's button
    QString Button;   // object name of the channel's button on the main window
    ChannelCategory Category;
    StreamAddress Address;
};

// The fixed part of a channel's address; the endpoint is supplied separately.
struct ChannelRow {
    const char* number;
    const char* caption;
    const char* button;
    ChannelCategory category;
    const char* scheme;
    int port;  // 0: the address carries no port of its own
    const char* path;
    const char* query;      // nullptr: no query
    bool pathEndsWithHost;  // the path continues with the endpoint's host name
};

inline constexpr int kChannelCount = 30;
const std::array<ChannelRow, kChannelCount>& channelRows();

// The thirty channels in catalogue order with their complete addresses. Constant once built.
class ChannelCatalogue {
public:
    // A channel takes its own entry of the user's endpoints file (for 206,
    // 204's), else its match in `list`, else the endpoints' default or
    // built-in entry.
    explicit ChannelCatalogue(const EndpointTable& endpoints, const ChannelList* list = nullptr);

    // Starts building the catalogue the program uses: reads the user's
    // endpoints file now, and the channel list it names off the calling
    // thread; a remote list is fetched with `fetcher`. Call once, at start.
    static void startLoading(ChannelListFetcher fetcher);
    // The catalogue the program uses: the compiled-in endpoints overlaid with
    // the user's endpoints file and its channel list. Loading starts on first
    // use when startLoading() was not called. The first use waits a moment for
    // a channel list still being read; after that the newest catalogue is
    // returned at once, and one built before the list arrived stays valid.
    static const ChannelCatalogue& standard();

    const std::vector<Channel>& channels() const { return m_channels; }
    const Channel* byButton(const QString& buttonName) const;
    const Channel* byNumber(const QString& number) const;
    // The first channel with this address (204 for the address it shares with 206).
    const Channel* byAddress(const StreamAddress& address) const;

    // Where the channel's address came from.
    AddressOrigin origin(const Channel& channel) const;
    // For a channel left on a built-in placeholder, what to tell the user:
    // "No stream address is set for Sky News (101): add one to
    // ~/.config/vireon/endpoints.ini" (the user's endpoints file, home written
    // "~"). Empty for a channel with an address of the user's.
    QString noAddressMessage(const Channel& channel) const;

private:
    friend class CatalogueLoader;

    std::vector<Channel> m_channels;
    std::vector<AddressOrigin> m_origins;  // by catalogue position
    QString m_pendingList;                 // a channel list still being read when this was built
};

StreamAddress buildAddress(const ChannelRow& row, const Endpoint& endpoint);

// Compares the whole text with every channel's number, exactly, and plays each
// match. No trimming, no numeric conversion, no folding of case or digit forms.
void LookupChannelNumber(const QString& text, const ChannelCatalogue& catalogue, StreamPlayer& player);
void LookupChannelNumber(const QString& text, StreamPlayer& player);

}  // namespace vireon
