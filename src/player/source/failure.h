#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace vireon {

// Why a stream could not be played. Every failure the status line shows is
// one of these; its words come from one table (failure.cpp).
enum class Failure {
    NoAnswer,             // the server said nothing
    NoAnswerWithin,       // ... within the open timeout (arg: seconds)
    Refused,              // nothing listens on host:port
    HostNotFound,         // the name does not resolve
    ClosedWithoutAnswer,  // connected, then closed before a valid answer
    NotHttp,              // answered, but not in HTTP
    HttpStatus,           // an HTTP error status (args: code, reason)
    OtherNetworkError,    // anything else the network layer said (arg: its words)
    PlaylistTooLarge,     // arg: the limit in KiB
    PlaylistsTooDeep,     // arg: the nesting limit
    PlaylistEmpty,
    PlaylistOnlyLocal,  // every entry pointed at a file or a share
    PlaylistLoop,       // the entries led back to playlists already read
    TooManyAddresses,   // the playlists named more addresses than are tried (arg: the limit)
    TooManyBytes,       // more bytes read for one address than allowed (arg: the limit in KiB)
    AddressesTooSlow,   // one address's entries together took longer than allowed (arg: the limit in seconds)
    NothingToPlay,
    NotAStream,          // libVLC found no way to read what came
    NothingShown,        // the stream ended before anything could be shown
    NothingShownWithin,  // bytes kept coming, but nothing to show (args: KiB, seconds)
    CouldNotOpen,        // libVLC failed without a known cause
    Stalled,             // the clock stood still (arg: seconds)
    BrokeOff,            // a live stream's connection closed while playing
    NotBackAfterTries,   // a live stream broke off and every try to connect again failed (args: tries, the last why)
    PlayerUnavailable,   // libVLC itself failed (arg: what)
    LocalResource,       // a server pointed the player at a file, a device or another local source
    HeaderLinesTooMany,  // one answer's head had more lines than allowed (arg: the limit)
    HeaderTooLarge,      // a request's heads were larger than allowed (arg: the limit in KiB)
    InterimTooMany,      // more "1xx" answers than allowed before the real one (arg: the limit)
    HeadIncomplete,      // the server kept sending, but its head was not complete in time (arg: seconds)
    RedirectsTooMany,    // arg: the limit
    RedirectInsecure,    // from an https address to a plain http one
    AnswerTooLarge,      // arg: the limit in KiB
    TooSlow,             // less came than the slowest usable stream sends (args: bytes, seconds)
    NoSecureConnection,  // the TLS handshake failed before the certificate check (arg: what)

    CertificateNotTrusted,  // the server's certificate did not verify for its host
    // HLS read by the player (HlsReader).
    HlsInvalid,          // a playlist that is not one (arg: what is wrong)
    HlsUnsupported,      // HLS in a form the player does not read (arg: which)
    HlsInsecure,         // a playlist read over https named a plain http address
    HlsTooManySegments,  // arg: the limit
    HlsTooManyVariants,  // arg: the limit
    HlsReloadFailed,     // a live playlist failed to load again and again (args: times, the last cause)
    HlsStale,            // a live playlist brought no new segment (arg: seconds)
    SegmentsFailed,      // HLS or DASH segments failed one after the other (args: how many, the last cause)
    // MPEG-DASH and RTSP read through libavformat (RemuxReader).
    DashUnsupported,   // DASH in a form the player does not read (arg: which)
    DashInvalid,       // a manifest that is not one (arg: what is wrong)
    DashInsecure,      // a manifest read over https named a plain http address
    StreamUnreadable,  // libavformat could not read the stream (arg: its words)
};

// "host:port", with the scheme's usual port where the address names none
// (http and mmsh 80, https 443, mms 1755, rtsp 554).
QString hostPort(const QUrl& url);
// The host of `location`, or the whole text when it has none.
QString hostOrLocation(const QString& location);

// Every failure the table has words for, in its order (for checks that must
// cover each).
QList<Failure> everyFailure();

// The words for `failure` at `where`, with the arguments the table names.
QString describe(Failure failure, const QUrl& where = {}, const QStringList& args = {});

}  // namespace vireon
