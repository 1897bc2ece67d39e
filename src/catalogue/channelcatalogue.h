#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <vector>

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
    const char* query;  // nullptr: no query
    bool pathEndsWithHost;  // the path continues with the endpoint's host name
};

inline constexpr int kChannelCount = 30;
const std::array<ChannelRow, kChannelCount>& channelRows();

// The thirty channels in catalogue order with their complete addresses. Constant once built.
class ChannelCatalogue {
public:
    explicit ChannelCatalogue(const EndpointTable& endpoints);

    // The catalogue the program uses: the compiled-in endpoints overlaid with the
    // user's endpoints file. Built on first use.
    static const ChannelCatalogue& standard();

    const std::vector<Channel>& channels() const { return m_channels; }
    const Channel* byButton(const QString& buttonName) const;
    const Channel* byNumber(const QString& number) const;

private:
    std::vector<Channel> m_channels;
};

StreamAddress buildAddress(const ChannelRow& row, const Endpoint& endpoint);

// Compares the whole text with every channel's number, exactly, and plays each
// match. No trimming, no numeric conversion, no folding of case or digit forms.
void LookupChannelNumber(const QString& text, const ChannelCatalogue& catalogue, StreamPlayer& player);
void LookupChannelNumber(const QString& text, StreamPlayer& player);

}  // namespace vireon
