#include "player/source/streamsource.h"

#include <QLocale>

#include "player/source/failure.h"
#include "player/source/hlsreader.h"
#include "player/source/httpfeed.h"
#include "player/source/httpfetch.h"
#include "player/source/mmsh.h"
#include "player/source/remuxreader.h"

namespace vireon {

namespace {

bool isOneOf(const QString& scheme, std::initializer_list<const char*> schemes)
{
    for (const char* s : schemes)
        if (scheme == QLatin1String(s)) return true;
    return false;
}

// An MPEG-DASH manifest: an XML document whose <MPD> element comes within
// the first bytes read (the resolver reads 4 KiB of an XML answer, or all
// of a shorter one, before handing it on).
bool isDashManifest(const QByteArray& head)
{
    const QByteArray start = head.left(4096).trimmed();
    return start.startsWith('<') && start.contains("<MPD");
}

HttpFeed::Carriage carriageFor(const QByteArray& head)
{
    if (TsJoin::looksLikeTransportStream(head)) return HttpFeed::Carriage::TransportStream;
    if (mmsh::looksFramed(head)) return HttpFeed::Carriage::MmsFramed;
    return HttpFeed::Carriage::AsIs;
}

}  // namespace

StreamSource::StreamSource(Limits limits, QObject* parent)
    : QObject(parent), m_limits(limits), m_resolver(new SourceResolver(limits, this))
{
    connect(m_resolver, &SourceResolver::progress, this, &StreamSource::progress);
    connect(m_resolver, &SourceResolver::candidate, this, &StreamSource::onCandidate);
    connect(m_resolver, &SourceResolver::streamReady, this, &StreamSource::onStreamReady);
    connect(m_resolver, &SourceResolver::exhausted, this, &StreamSource::failed);
}

StreamSource::~StreamSource()
{
    m_resolver->cancel();
    dropReconnect();
    dropReader();
    dropMmsFetch();
    dropFeed();
}

void StreamSource::start(const QString& address)
{
    dropReconnect();
    dropReader();
    dropMmsFetch();
    dropFeed();
    // With no location, reconnect() refuses with NothingToPlay instead of going back to the
    // channel before this one. m_fedBy may keep its old value, as it counts only beside a
    // location.
    m_fedLocation.clear();
    m_resolver->start(address);
}

void StreamSource::next(const QString& why)
{
    dropReconnect();
    dropReader();
    dropMmsFetch();
    dropFeed();
    m_resolver->next(why);
}

void StreamSource::cancel()
{
    m_fedLocation.clear();
    m_resolver->cancel();
    dropReconnect();
    dropReader();
    dropMmsFetch();
    dropFeed();
}

qint64 StreamSource::fedMs() const { return m_feed ? m_feed->passedOnMs() : -1; }

qint64 StreamSource::streamBitrate() const { return m_feed ? m_feed->streamBitrate() : -1; }

qint64 StreamSource::arrivalBitrate() const { return m_feed ? m_feed->arrivalBitrate() : -1; }

bool StreamSource::streamEnded() const { return m_feed && m_feed->sourceEnded(); }

void StreamSource::dropReconnect()
{
    // The member is cleared and the signals cut before cancel(), so nothing it emits comes back
    // into onReconnectAnswer(). deleteLater() is needed because that slot, which the fetch itself
    // calls, gets here on failure.
    if (HttpFetch* fetch = m_reconnect.data()) {
        m_reconnect = nullptr;
        fetch->disconnect(this);
        fetch->cancel();
        fetch->deleteLater();
    }
}

void StreamSource::reconnect()
{
    dropReconnect();
    dropMmsFetch();
    const QString location = m_fedLocation;
    // A channel put together by a reader is read again by a new one; the
    // input libVLC reads now stays until its first bytes.
    if (m_fedBy == Reader::Hls && !location.isEmpty()) {
        readHls(location);
        m_readerAgain = true;
        return;
    }
    if (m_fedBy == Reader::Remux && !location.isEmpty()) {
        readRemux(location);
        m_readerAgain = true;
        return;
    }
    const QUrl url =
        QUrl(location).scheme().startsWith(QLatin1String("mms")) ? mmsh::httpUrl(QUrl(location)) : QUrl(location);
    if (location.isEmpty() || !isOneOf(url.scheme().toLower(), {"http", "https"})) {
        emit reconnectFailed(describe(Failure::NothingToPlay));
        return;
    }
    auto* fetch = new HttpFetch(this);
    HttpFetch::Limits limits;
    limits.headTimeoutMs = std::min(limits.headTimeoutMs, m_limits.timeoutMs);
    fetch->setLimits(limits);
    fetch->setExtraCaFile(m_limits.extraCaFile);  // as the first connection had
    if (url != QUrl(location)) mmsh::askForStream(*fetch);
    m_reconnect = fetch;
    connect(fetch, &HttpFetch::readyRead, this, &StreamSource::onReconnectAnswer);
    connect(fetch, &HttpFetch::finished, this, &StreamSource::onReconnectAnswer);
    fetch->start(url);
}

void StreamSource::onReconnectAnswer()
{
    HttpFetch* fetch = m_reconnect.data();
    if (!fetch) return;
    // A cause refuses the answer even when bytes are waiting, and so does an end without any
    // bytes. The old feed is left as it is in both cases.
    if (fetch->isFinished() && (fetch->cause() != HttpFetch::Cause::None || fetch->bytesAvailable() == 0)) {
        const QString why =
            fetch->cause() != HttpFetch::Cause::None ? fetch->errorString() : describe(Failure::ClosedWithoutAnswer);
        dropReconnect();
        emit reconnectFailed(why);
        return;
    }
    if (fetch->bytesAvailable() < 2 && !fetch->isFinished()) return;
    // Taken out of m_reconnect first, so that a later dropReconnect() cannot cancel the fetch the
    // player now reads from. The old feed goes only now that there are bytes to replace it.
    m_reconnect = nullptr;
    fetch->disconnect(this);
    dropFeed();
    const QByteArray head = fetch->read(fetch->bytesAvailable());
    if (!feed(m_fedLocation, fetch, head, carriageFor(head)))
        emit reconnectFailed(describe(Failure::PlayerUnavailable, {}, {tr("no local socket to feed the player")}));
}

bool StreamSource::hasAlternatives() const { return m_resolver->hasAlternatives(); }

qint64 StreamSource::bytesReceived() const { return m_feed ? m_feed->received() : 0; }

qint64 StreamSource::idleMs() const { return m_feed ? m_feed->idleMs() : -1; }

void StreamSource::dropFeed()
{
    // Closes the connection; a read libVLC is waiting in returns at once.
    m_feed.reset();
}

void StreamSource::dropMmsFetch()
{
    if (HttpFetch* fetch = m_mmsReply.data()) {
        m_mmsReply = nullptr;
        fetch->disconnect(this);
        fetch->cancel();
        fetch->deleteLater();
    }
}

void StreamSource::onCandidate(const QString& location)
{
    const QUrl url(location);
    const QString scheme = url.scheme().toLower();
    if (isOneOf(scheme, {"mms", "mmsh"})) {
        fetchMms(location);
        return;
    }
    // The resolver hands on an http(s) address only for an HLS playlist
    // (read whole there when it is small).
    if (isOneOf(scheme, {"http", "https"})) {
        readHls(location, m_resolver->offeredPlaylist());
        return;
    }
    // The streaming protocols that are not HTTP, read through libavformat.
    if (isOneOf(scheme, {"rtsp", "rtmp"})) {
        readRemux(location);
        return;
    }
    m_resolver->next(describe(Failure::LocalResource, url));
}

void StreamSource::fetchMms(const QString& location)
{
    dropMmsFetch();
    // Kept in its mms form, because the fetch knows only the HTTP one: it becomes m_fedLocation,
    // from which reconnect() tells that an MMS request is needed again.
    m_mmsLocation = location;
    const QUrl url = mmsh::httpUrl(QUrl(location));
    emit progress(tr("Connecting to %1").arg(url.host()));
    auto* fetch = new HttpFetch(this);
    HttpFetch::Limits limits;
    limits.headTimeoutMs = std::min(limits.headTimeoutMs, m_limits.timeoutMs);
    fetch->setLimits(limits);
    fetch->setExtraCaFile(m_limits.extraCaFile);
    mmsh::askForStream(*fetch);
    m_mmsReply = fetch;
    connect(fetch, &HttpFetch::readyRead, this, &StreamSource::onMmsAnswer);
    connect(fetch, &HttpFetch::finished, this, &StreamSource::onMmsAnswer);
    fetch->start(url);
}

void StreamSource::onMmsAnswer()
{
    HttpFetch* fetch = m_mmsReply.data();
    if (!fetch) return;
    if (fetch->isFinished() && fetch->cause() != HttpFetch::Cause::None) {
        const QString why = fetch->errorString();
        dropMmsFetch();
        m_resolver->next(why);
        return;
    }
    if (fetch->bytesAvailable() < 2 && !fetch->isFinished()) return;
    // The answer has begun: from here on it is the player's stream.
    m_mmsReply = nullptr;
    fetch->disconnect(this);
    // Goes the same way as a stream the resolver opened, so the manifest check and the choice of
    // carriage apply here too.
    onStreamReady(m_mmsLocation, fetch, fetch->read(fetch->bytesAvailable()));
}

void StreamSource::readHls(const QString& location, const WholeAnswer& playlist)
{
    dropReader();
    const QUrl url(location);
    emit progress(tr("Connecting to %1").arg(url.host()));
    auto* reader = new HlsReader(this);
    HlsReader::Limits limits;
    limits.headTimeoutMs = std::min(limits.headTimeoutMs, m_limits.timeoutMs);
    reader->setLimits(limits);
    reader->setExtraCaFile(m_limits.extraCaFile);
    // A channel after another (or the same one connected again) starts at a
    // variant the path carried last time.
    reader->setStartRate(m_pathRate);
    connect(reader, &HlsReader::pathLimited, this, [this](qint64 rate) { m_pathRate = rate; });
    // The server saw the resolver's User-Agent on this playlist already.
    reader->setUserAgent("NSPlayer/12.0.7601.17514");
    reader->setSoundLanguages(QLocale().uiLanguages());
    awaitReader(location, reader);
    reader->start(url, playlist.asked == url ? playlist : WholeAnswer{});
}

void StreamSource::readRemux(const QString& location, const QList<WholeAnswer>& answers)
{
    dropReader();
    const QUrl url(location);
    emit progress(tr("Connecting to %1").arg(url.host()));
    auto* reader = new RemuxReader(this);
    RemuxReader::Limits limits;
    limits.openTimeoutMs = std::min(limits.openTimeoutMs, m_limits.timeoutMs);
    reader->setLimits(limits);
    reader->setExtraCaFile(m_limits.extraCaFile);
    reader->setStartRate(m_pathRate);
    connect(reader, &RemuxReader::pathLimited, this, [this](qint64 rate) { m_pathRate = rate; });
    // The server saw the resolver's User-Agent on this manifest already.
    reader->setUserAgent("NSPlayer/12.0.7601.17514");
    reader->setSoundLanguages(QLocale().uiLanguages());
    awaitReader(location, reader);
    reader->start(url, answers);
}

void StreamSource::awaitReader(const QString& location, ByteSource* reader)
{
    m_reader = reader;
    m_readerLocation = location;
    connect(reader, &ByteSource::readyRead, this, &StreamSource::onReaderAnswer);
    connect(reader, &ByteSource::finished, this, &StreamSource::onReaderAnswer);
}

void StreamSource::onReaderAnswer()
{
    ByteSource* reader = m_reader.data();
    if (!reader) return;
    // A channel that fails before its first bytes says why here, rather
    // than as a stream that showed nothing.
    const bool again = std::exchange(m_readerAgain, false);
    const auto* hls = qobject_cast<HlsReader*>(reader);
    if (hls && hls->handsOver() && reader->bytesAvailable() == 0) {
        // Fragmented MP4 or sound of its own: read through libavformat.
        const QString location = m_readerLocation;
        const QList<WholeAnswer> answers = hls->playlistsRead();
        readRemux(location, answers);
        m_readerAgain = again;
        return;
    }
    if (reader->isFinished() && reader->bytesAvailable() == 0) {
        const QString why = reader->completed() ? describe(Failure::NothingToPlay) : reader->errorString();
        dropReader();
        if (again)
            emit reconnectFailed(why);
        else
            m_resolver->next(why);
        return;
    }
    if (reader->bytesAvailable() == 0) {
        m_readerAgain = again;
        return;
    }
    m_reader = nullptr;
    // The feed reads it from here; what else it says (an HLS reader's path
    // rate) is still heard.
    disconnect(reader, &ByteSource::readyRead, this, &StreamSource::onReaderAnswer);
    disconnect(reader, &ByteSource::finished, this, &StreamSource::onReaderAnswer);
    dropFeed();
    if (feed(m_readerLocation, reader, reader->readAll(), HttpFeed::Carriage::TransportStream)) return;
    const QString why = describe(Failure::PlayerUnavailable, {}, {tr("no local socket to feed the player")});
    if (again)
        emit reconnectFailed(why);
    else
        m_resolver->next(why);
}

void StreamSource::dropReader()
{
    if (ByteSource* reader = m_reader.data()) {
        m_reader = nullptr;
        reader->disconnect(this);
        reader->cancel();
        reader->deleteLater();
    }
    // Cleared even when no reader waits. Left set, it would turn the next channel's failure into
    // reconnectFailed(), and the resolver would not be asked for another entry.
    m_readerAgain = false;
}

void StreamSource::onStreamReady(const QString& location, HttpFetch* reply, const QByteArray& head)
{
    if (isDashManifest(head)) {
        // Never handed to libVLC, which fetches what a manifest names itself
        // (following file:/// segment names and redirects): read through
        // libavformat, every request with limits. A manifest that came
        // whole goes with it; else the reader asks for it again.
        QList<WholeAnswer> answers;
        if (reply->isFinished() && reply->cause() == HttpFetch::Cause::None && reply->completed())
            answers.append({QUrl(location), reply->head().url, head + reply->readAll()});
        reply->cancel();
        reply->deleteLater();
        readRemux(location, answers);
        return;
    }
    if (!feed(location, reply, head, carriageFor(head)))
        m_resolver->next(describe(Failure::PlayerUnavailable, {}, {tr("no local socket to feed the player")}));
}

// Puts `source` behind a new HttpFeed, with `head` as the bytes already read from it. On false
// there is no feed, and m_fedLocation still names the last input that worked; the caller decides
// whether the resolver or reconnectFailed() hears of it.
bool StreamSource::feed(const QString& location, ByteSource* source, const QByteArray& head,
                        HttpFeed::Carriage carriage)
{
    m_feed = std::make_unique<HttpFeed>(source, head, carriage);
    if (!m_feed->isValid()) {
        dropFeed();
        return false;
    }
    connect(m_feed.get(), &HttpFeed::dropped, this, &StreamSource::dropped);
    m_fedLocation = location;
    // The source's type is what reconnect() goes by later; a plain fetch, mms included, counts as
    // None.
    m_fedBy = qobject_cast<HlsReader*>(source)     ? Reader::Hls
              : qobject_cast<RemuxReader*>(source) ? Reader::Remux
                                                   : Reader::None;
    // Emitted last, so a receiver that calls back from its slot finds this input's address and
    // reader already in place.
    emit ready(PlayerInput{location, m_feed->playerEnd()});
    return true;
}

}  // namespace vireon
