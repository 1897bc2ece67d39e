#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

namespace vireon::wmplaylist {

// Windows-Media playlists: ASX in its XML form (.asx, .wsx, .wvx, .wax),
// the "[Reference]" form that streaming servers answer plain HTTP clients
// with, and the one-line "ASF <url>" form.

// What the first bytes of an HTTP response are.
enum class Kind {
    NeedMore,    // too few bytes to tell yet
    Playlist,    // one of the forms above
    MmshFramed,  // ASF in MMS-over-HTTP "$H" chunks: hand it to the mmsh access
    Media,       // anything else: a stream for the player
};
// `complete`: `head` is the whole response, no more bytes will follow.
Kind classify(const QByteArray& head, bool complete);

// The entries of a playlist, in the order they are to be tried.
struct Entry {
    QUrl url;
    bool nested = false;  // an <entryref>: itself a playlist
};

struct Parsed {
    QList<Entry> entries;  // only followable ones (see isFollowable)
    int refused = 0;       // entries dropped as local files, shares or odd schemes
};

// Parses `data` (at most a few tens of KiB) read from `base`. Relative
// references are resolved against `base`, or a <base> in the playlist. The
// XML form is read the way browsers read sloppy HTML, in one pass: tag and
// attribute names in any case, end tags in any case or missing (an <entry>
// ends at the next one), attributes without a value or without quotes, bare
// "&" and unknown entities taken as they are written. Nothing declared in the
// playlist is expanded.
Parsed parse(const QByteArray& data, const QUrl& base);

// Resolves a reference found in a playlist. Returns an empty URL when the
// playlist must not follow it: anything but http, https, mms and mmsh, and
// Windows paths and UNC shares (\\server\share, C:\...), so a playlist off the
// network never reaches into the user's files or network shares.
QUrl followable(const QString& reference, const QUrl& base);

// True for mms/mmsh/http paths that name a playlist by their extension
// (".asx", ".wsx", ".wvx", ".wax"), including a query that ends in one, as in
// "http://host/?m=music&.wvx=".
bool namesPlaylist(const QUrl& url);

}  // namespace vireon::wmplaylist
