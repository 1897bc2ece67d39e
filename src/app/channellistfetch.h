#pragma once

#include <QFuture>
#include <QUrl>

#include "catalogue/channellist.h"

namespace vireon {

// Limits on fetching a remote channel list, an untrusted answer like any other.
struct ChannelListFetchLimits {
    qint64 maxBytes = ChannelList::kMaxBytes;
    int idleTimeoutMs = 15000;   // no answer, or no byte, for this long: given up
    int totalTimeoutMs = 60000;  // the whole list
    int maxRedirects = 5;
};

// Fetches a channel list over http or https once, on a pool thread, through
// an HttpFetch (libcurl, on a thread of its own, so a slow or flooding list
// server holds up neither the GUI thread nor the player's requests): the
// answer's head, interim answers and redirects are limited as for a stream,
// redirects stay on http(s) and never go from https to http, nothing is
// decoded on the way in, and the body is read no further than the limit.
// The result carries the bytes or, in the failure table's words, why there
// are none. A fetch still running when the program ends is dropped.
QFuture<FetchedChannelList> fetchChannelList(const QUrl& url, const ChannelListFetchLimits& limits = {});

// Starts loading the program's channel catalogue, remote channel lists
// fetched with fetchChannelList(). Call once, after the application object
// exists and before the first window.
void startChannelCatalogue();

}  // namespace vireon
