#pragma once

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <map>

namespace vireon {

// What an M3U channel list gives the catalogue. Each of the thirty channels
// takes the first entry that matches it: an entry whose tvg-chno is the
// channel's number, else one whose tvg-name or title is the channel's caption
// as compared by channelNameKey(). 204 and 206 share one address: the first
// match for 204, else for 206, serves both. An entry's attributes and the
// list's #EXTVLCOPT lines are read as data only; an address is used only when
// checkStreamAddress() accepts it.
struct ChannelList {
    // Bounds on untrusted input: a list larger than this is refused whole.
    static constexpr qint64 kMaxBytes = 10 * 1000 * 1000;
    static constexpr int kMaxLineChars = 8192;
    static constexpr int kMaxEntries = 100000;
    // Problems beyond this many are counted, not listed.
    static constexpr int kMaxProblemsListed = 20;

    QString source;                        // the path or address the list came from
    std::map<QString, QString> addresses;  // channel number -> stream address
    int entries = 0;                       // usable entries read
    QStringList problems;                  // "<source>:<line>: <fault>; entry ignored", bounded in number
    QString failure;                       // the whole list refused: why; empty when it was read

    // "<source>: 28 of 30 channels matched; not matched: 204 ERT TV, 206 Greek Voice TV"
    QString summary() const;
    // The problems, the failure or the summary: the lines to show on standard error.
    QStringList messages() const;

    // Reads an M3U list's bytes and matches its entries to the channels.
    static ChannelList match(const QByteArray& bytes, const QString& source);
    // A list that could not be had at all (unreadable, too large, fetch failed).
    static ChannelList failed(const QString& source, const QString& why);
};

// A name as the matching compares it: lower case, letters and digits only,
// with one trailing quality tag (hd, fhd, uhd, sd, 4k, 720p, 1080p) dropped,
// so "BBC News HD" and "bbc-news" both become "bbcnews".
QString channelNameKey(QStringView name);

// The bytes of a remote channel list, or why they could not be had.
struct FetchedChannelList {
    QByteArray bytes;
    QString error;  // not empty: the fetch failed, in words
};
// Fetches a remote channel list (http or https) with ChannelList::kMaxBytes
// as its limit, off the calling thread. The catalogue uses QtCore only; the
// program hands it one of these.
using ChannelListFetcher = std::function<QFuture<FetchedChannelList>(const QUrl& url)>;

// Reads a local channel list (a regular file of at most ChannelList::kMaxBytes)
// and matches it. Blocks on the file: call it off the GUI thread.
ChannelList readChannelListFile(const QString& path);

}  // namespace vireon
