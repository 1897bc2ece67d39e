#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "player/source/failure.h"

// What an HLS playlist says, read apart from any fetching (HlsReader does
// that): a master playlist's variants, or a media playlist's segments and
// tags. Every address is resolved against the playlist's own and checked:
// http or https with a host, and no plain http in a playlist read over
// https (or of a channel asked for over https).
namespace vireon::hls {

struct Variant {
    QUrl url;
    qint64 bandwidth = 0;
    int height = 0;  // 0: not given
    QString codecs;
    QString audioGroup;  // AUDIO: the GROUP-ID of its sound's renditions; empty: none named
};

// An alternative rendition of a master playlist (EXT-X-MEDIA).
struct Rendition {
    QString type;  // AUDIO, VIDEO, SUBTITLES, CLOSED-CAPTIONS (as written, upper case)
    QString group;
    QString name;
    QString language;
    bool isDefault = false;
    bool autoselect = false;
    QUrl url;  // empty: carried in the variants' own segments
};

struct Segment {
    qint64 sequence = 0;
    QUrl url;
    double duration = 0;  // seconds, finite and not negative
    QUrl map;             // EXT-X-MAP: the initialization section of fragmented MP4; empty: none
    QUrl keyUrl;          // AES-128; empty: not encrypted
    QByteArray iv;        // 16 bytes; empty: the sequence number
    bool discontinuity = false;  // EXT-X-DISCONTINUITY before it: its time stamps start anew
};

struct Playlist {
    enum class Kind { Invalid, Master, Media };
    Kind kind = Kind::Invalid;
    // Invalid: why, as a failure of the table and its arguments (the place
    // being the playlist's address).
    Failure failure = Failure::HlsInvalid;
    QStringList args;
    bool notHls = false;  // it does not begin with #EXTM3U

    QList<Variant> variants;  // Master, in the order listed
    QList<Rendition> renditions;  // Master, in the order listed (at most maxVariants)

    // Media
    QList<Segment> segments;  // in order, numbered on from firstSequence
    int targetMs = 0;         // EXT-X-TARGETDURATION, 0 to 3,600,000
    qint64 firstSequence = 0;
    bool ended = false;  // EXT-X-ENDLIST
    bool fragmented() const { return !segments.isEmpty() && !segments.first().map.isEmpty(); }
};

// The rendition the sound of `variant` is read from, of its AUDIO group:
// the first in a language the viewer reads (`languages`, tags such as
// "de-DE" in the viewer's order of preference, as QLocale::uiLanguages()
// lists them) among those marked DEFAULT or AUTOSELECT (those a player may
// choose by the viewer's preference, RFC 8216 4.3.4.1), the language told
// by ISO 639 code of two or three letters; else the DEFAULT one, else the
// first AUTOSELECT one, else the first. nullptr when the one chosen has no
// address (the sound is in the variant).
const Rendition* audioRendition(const Playlist& master, const Variant& variant, const QStringList& languages = {});

// http or https (in any case) with a host: an address a playlist may name.
bool isWebAddress(const QUrl& url);

// The largest media sequence taken as it is written (2^62): counting on
// from it a segment at a time cannot overflow.
constexpr qint64 kMaxSequence = qint64(1) << 62;

// A target duration is taken as at least kMinTargetMs, so no playlist can
// make a reader load it again at a run, and at most kMaxTargetMs.
constexpr int kMinTargetMs = 1000;
constexpr int kMaxTargetMs = 60000;

// Where a live playlist is joined: as close to its end as RFC 8216 (6.3.3)
// allows, the index of the segment from which three target durations
// remain (a segment without a duration counts as `targetMs`);
// segments.size() when there is none.
qsizetype liveEdge(const QList<Segment>& segments, int targetMs);

// Packed audio (RFC 8216, 3.4): each segment begins with an ID3v2 tag whose
// PRIV frame "com.apple.streaming.transportStreamTimestamp" gives the
// segment's first time on the MPEG-TS clock (90 kHz, 33 bits). The time of
// the tag at the start of `bytes`, or -1; `end` is where the tag ends (0:
// there is none; it may lie beyond `bytes`).
qint64 packedTimestamp(const QByteArray& bytes, qsizetype* end);
// An ADTS frame (AAC) begins at `i` of `bytes`.
bool adtsAt(const QByteArray& bytes, qsizetype i);

// `body` read from `base`; `secure`: the channel was asked for over https.
Playlist parse(const QByteArray& body, const QUrl& base, bool secure, int maxSegments, int maxVariants);

}  // namespace vireon::hls
