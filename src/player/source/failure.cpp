/*
 * Turns a Failure, the address it concerns and its arguments into a sentence for the user. The
 * sentences stand in kWords, where they are only marked for translation; describe() translates at
 * each call, so the language in force at that moment decides. It fills in the host first and the
 * numbered arguments after it, which means the args a caller passes must match the row's %1 and %2
 * in number and order. The other functions supply hosts and ports for such sentences and list the
 * reasons the table covers.
 */
#include "player/source/failure.h"

#include <QCoreApplication>
#include <utility>

namespace vireon {

namespace {

// {host} is the address's host, {hostport} its host and port; %1, %2 the
// arguments in order.
constexpr std::pair<Failure, const char*> kWords[] = {
    {Failure::NoAnswer, QT_TRANSLATE_NOOP("Failure", "no answer from {host}")},
    {Failure::NoAnswerWithin, QT_TRANSLATE_NOOP("Failure", "no answer from {host} after %1 s")},
    {Failure::Refused, QT_TRANSLATE_NOOP("Failure", "connection refused by {hostport}")},
    {Failure::HostNotFound, QT_TRANSLATE_NOOP("Failure", "host not found: {host}")},
    {Failure::ClosedWithoutAnswer,
     QT_TRANSLATE_NOOP("Failure", "{hostport} closed the connection without a valid answer")},
    {Failure::NotHttp, QT_TRANSLATE_NOOP("Failure", "{hostport} did not answer in HTTP")},
    {Failure::HttpStatus, QT_TRANSLATE_NOOP("Failure", "the server answered %1 %2")},
    {Failure::OtherNetworkError, QT_TRANSLATE_NOOP("Failure", "%1")},
    {Failure::PlaylistTooLarge, QT_TRANSLATE_NOOP("Failure", "the playlist is larger than %1 KiB")},
    {Failure::PlaylistsTooDeep, QT_TRANSLATE_NOOP("Failure", "playlists nested more than %1 deep")},
    {Failure::PlaylistEmpty, QT_TRANSLATE_NOOP("Failure", "the playlist has no entries")},
    {Failure::PlaylistOnlyLocal,
     QT_TRANSLATE_NOOP("Failure", "the playlist points only at local files or network shares, which are not opened")},
    {Failure::PlaylistLoop, QT_TRANSLATE_NOOP("Failure", "the playlist leads only back to itself")},
    {Failure::TooManyAddresses,
     QT_TRANSLATE_NOOP("Failure", "gave up after %1 addresses: the playlists name more than are tried")},
    {Failure::TooManyBytes, QT_TRANSLATE_NOOP("Failure", "the playlists add up to more than %1 KiB")},
    {Failure::AddressesTooSlow,
     QT_TRANSLATE_NOOP("Failure", "gave up after %1 s: no entry of the playlists played within that time")},
    {Failure::NothingToPlay, QT_TRANSLATE_NOOP("Failure", "nothing to play")},
    {Failure::NotAStream, QT_TRANSLATE_NOOP("Failure", "not a stream this player can show")},
    {Failure::NothingShown, QT_TRANSLATE_NOOP("Failure", "{host} sent nothing this player can show")},
    {Failure::NothingShownWithin,
     QT_TRANSLATE_NOOP("Failure", "{host} sent %1 KiB in %2 s, but nothing this player can show")},
    {Failure::CouldNotOpen, QT_TRANSLATE_NOOP("Failure", "{host} could not be opened")},
    {Failure::Stalled, QT_TRANSLATE_NOOP("Failure", "the stream stopped: nothing arrived for %1 s")},
    {Failure::BrokeOff, QT_TRANSLATE_NOOP("Failure", "the broadcast broke off (the connection was closed)")},
    {Failure::NotBackAfterTries,
     QT_TRANSLATE_NOOP("Failure", "the broadcast broke off and did not come back after %1 tries (the last: %2)")},
    {Failure::PlayerUnavailable, QT_TRANSLATE_NOOP("Failure", "%1")},
    {Failure::LocalResource,
     QT_TRANSLATE_NOOP("Failure", "{host} tried to send the player to a local resource, which is not opened")},
    {Failure::HeaderLinesTooMany,
     QT_TRANSLATE_NOOP("Failure", "{hostport} sent more than %1 header lines in one answer")},
    {Failure::HeaderTooLarge, QT_TRANSLATE_NOOP("Failure", "{hostport} sent an answer header larger than %1 KiB")},
    {Failure::InterimTooMany,
     QT_TRANSLATE_NOOP(
         "Failure", "{hostport} sent more than %1 interim answers (100 Continue and the like) instead of a real one")},
    {Failure::HeadIncomplete,
     QT_TRANSLATE_NOOP("Failure", "{hostport} kept sending, but its answer's header was not complete after %1 s")},
    {Failure::RedirectsTooMany, QT_TRANSLATE_NOOP("Failure", "{host} redirected the player more than %1 times")},
    {Failure::RedirectInsecure,
     QT_TRANSLATE_NOOP(
         "Failure",
         "{host} redirected the player from a secure (https) address to an insecure one, which is not followed")},
    {Failure::AnswerTooLarge, QT_TRANSLATE_NOOP("Failure", "the answer from {host} is larger than %1 KiB")},
    {Failure::TooSlow, QT_TRANSLATE_NOOP("Failure", "{host} sent only %1 bytes in %2 s")},
    {Failure::NoSecureConnection, QT_TRANSLATE_NOOP("Failure", "no secure connection to {hostport}: %1")},
    {Failure::CertificateNotTrusted, QT_TRANSLATE_NOOP("Failure", "certificate not trusted for host {host}")},
    {Failure::HlsInvalid, QT_TRANSLATE_NOOP("Failure", "the HLS playlist from {host} is not valid: %1")},
    {Failure::HlsUnsupported, QT_TRANSLATE_NOOP("Failure", "{host} sends HLS this player does not read: %1")},
    {Failure::HlsInsecure,
     QT_TRANSLATE_NOOP("Failure",
                       "the playlist from {host} points from a secure (https) address to an insecure one, which is not "
                       "followed")},
    {Failure::HlsTooManySegments,
     QT_TRANSLATE_NOOP("Failure", "the HLS playlist from {host} names more than %1 segments")},
    {Failure::HlsTooManyVariants,
     QT_TRANSLATE_NOOP("Failure", "the HLS playlist from {host} names more than %1 variants")},
    {Failure::HlsReloadFailed,
     QT_TRANSLATE_NOOP("Failure", "the live playlist from {host} could not be read %1 times in a row: %2")},
    {Failure::HlsStale, QT_TRANSLATE_NOOP("Failure", "the live playlist from {host} brought no new segment for %1 s")},
    {Failure::SegmentsFailed, QT_TRANSLATE_NOOP("Failure", "%1 segments in a row from {host} failed: %2")},
    {Failure::DashUnsupported, QT_TRANSLATE_NOOP("Failure", "{host} sends MPEG-DASH this player does not read: %1")},
    {Failure::DashInvalid, QT_TRANSLATE_NOOP("Failure", "the MPEG-DASH manifest from {host} is not valid: %1")},
    {Failure::DashInsecure,
     QT_TRANSLATE_NOOP("Failure",
                       "the MPEG-DASH manifest from {host} points from a secure (https) address to an insecure one, "
                       "which is not followed")},
    {Failure::StreamUnreadable, QT_TRANSLATE_NOOP("Failure", "the stream from {host} could not be read: %1")},
};

// Expects the scheme in lower case, since the comparison is case-sensitive. Anything not named
// here, http included, falls through to 80.
int defaultPort(const QString& scheme)
{
    if (scheme == QLatin1String("https")) return 443;
    if (scheme == QLatin1String("mms")) return 1755;
    if (scheme == QLatin1String("rtsp")) return 554;
    return 80;
}

}  // namespace

// A port written in the address wins; otherwise the scheme's usual one is shown, so the user sees
// which port was tried even when the address names none. An https address without a port ends in
// ":443", one with port 8443 in ":8443".
QString hostPort(const QUrl& url)
{
    return QStringLiteral("%1:%2").arg(url.host()).arg(url.port(defaultPort(url.scheme().toLower())));
}

// Shortens a full address to its host. Text in which QUrl finds no host, such as the relative path
// "live/a.m3u8", comes back unchanged, so the result is empty only when location is.
QString hostOrLocation(const QString& location)
{
    const QString host = QUrl(location).host();
    return host.isEmpty() ? location : host;
}

// Follows the order of kWords and knows only what stands there: a Failure added to the enum
// without a row in the table is missing from this list too.
QList<Failure> everyFailure()
{
    QList<Failure> out;
    for (const auto& [f, words] : kWords) out.append(f);
    return out;
}

// The braces and the %n markers are filled in separate steps, because a translation may move them
// about freely: each is found by its name or number, not by its place in the sentence.
QString describe(Failure failure, const QUrl& where, const QStringList& args)
{
    // Stays empty when kWords has no row for the failure, and the caller then gets an empty
    // string. The translation context must remain "Failure", as in the table's QT_TRANSLATE_NOOP
    // marks, or the lookup finds no translation.
    QString text;
    for (const auto& [f, words] : kWords)
        if (f == failure) text = QCoreApplication::translate("Failure", words);
    // An address without a host is shown whole, so that the sentence still names something.
    const QString host = where.host().isEmpty() ? where.toString() : where.host();
    // The closing brace is part of the searched text, so "{host}" does not match inside
    // "{hostport}" and the order of these two replacements does not matter.
    text.replace(QLatin1String("{hostport}"), hostPort(where));
    text.replace(QLatin1String("{host}"), host);
    // Each arg() call fills the lowest-numbered marker left, so the first argument goes to %1 and
    // the next to %2: HttpStatus with "404" and "Not Found" reads "the server answered 404 Not
    // Found".
    for (const QString& a : args) text = text.arg(a);
    // An empty last argument leaves a space at the end, as when a server sends a status code
    // without a reason: "the server answered 404 " loses it here.
    return text.trimmed();
}

}  // namespace vireon
