#include "player/source/sourceresolver.h"

#include <algorithm>

#include "player/source/failure.h"
#include "player/source/httpfetch.h"
#include "player/source/tsjoin.h"
#include "player/source/wmplaylist.h"

namespace vireon {

namespace {

const QByteArray kUserAgent = "NSPlayer/12.0.7601.17514";
constexpr int kHeadGraceMs = 1000;

// An HLS playlist: read again, with its segments, by the player's HLS reader.
bool isSegmentPlaylist(const QByteArray& head)
{
    return head.startsWith("#EXTM3U") || head.startsWith("\xEF\xBB\xBF#EXTM3U");
}

// A playlist as it is asked for: the fragment never reaches the server.
QString playlistKey(const QUrl& url) { return url.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded); }

}  // namespace

SourceResolver::SourceResolver(Limits limits, QObject* parent) : QObject(parent), m_limits(limits)
{
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        const QString limit = QString::number((m_limits.timeoutMs + 999) / 1000);
        // Before the head the fetch's own limits say what the server did;
        // this only ends a body that came too slowly to decide on.
        if (m_reply && m_reply->head().status != 0)
            failFetch(describe(Failure::TooSlow, m_current.url, {QString::number(m_reply->bytesReceived()), limit}));
        else
            failFetch(describe(Failure::NoAnswerWithin, m_current.url, {limit}));
    });
    m_budget.setSingleShot(true);
    connect(&m_budget, &QTimer::timeout, this, [this] {
        m_budgetSpent = true;
        // A fetch of ours ends now; an entry the player is trying keeps its
        // own timeout, and nothing is tried after it.
        if (m_busy) outOfTime();
    });
}

SourceResolver::~SourceResolver() { cancel(); }

void SourceResolver::cancel()
{
    dropFetch();
    m_queue.clear();
    m_budget.stop();
}

void SourceResolver::start(const QString& address)
{
    cancel();
    m_lastError.clear();
    m_addresses = 0;
    m_bytesRead = 0;
    m_playlistsRead.clear();
    m_budgetSpent = false;
    m_budget.start(m_limits.totalTimeoutMs);
    m_handedOn.invalidate();
    Item top;
    top.raw = address.trimmed();
    top.url = QUrl(top.raw, QUrl::TolerantMode);
    m_queue.append(top);
    step();
}

void SourceResolver::next(const QString& why)
{
    if (!why.isEmpty()) m_lastError = why;
    // The player gives up on an entry that shows nothing within its open
    // timeout (an mms entry after a request of as long): one it kept longer
    // played, and the entries after it are fall-backs with a time of their own.
    if (m_handedOn.isValid() && m_handedOn.elapsed() > 2 * qint64(m_limits.timeoutMs) + kHeadGraceMs) {
        m_budgetSpent = false;
        m_budget.start(m_limits.totalTimeoutMs);
    }
    m_handedOn.invalidate();
    step();
}

bool SourceResolver::hasAlternatives() const { return !m_queue.isEmpty(); }

void SourceResolver::step()
{
    if (m_busy) return;
    if (m_budgetSpent && !m_queue.isEmpty()) {
        outOfTime();
        return;
    }
    while (!m_queue.isEmpty()) {
        Item item = m_queue.takeFirst();
        const QString scheme = item.url.scheme().toLower();
        bool read = scheme == QLatin1String("http") || scheme == QLatin1String("https");
        if ((scheme == QLatin1String("mms") || scheme == QLatin1String("mmsh")) &&
            (item.nested || wmplaylist::namesPlaylist(item.url))) {
            // A playlist named by an mms address is read over HTTP from the
            // same server, as Windows Media servers offer it.
            item.url.setScheme(QStringLiteral("http"));
            read = true;
        }
        if (read && m_playlistsRead.contains(playlistKey(item.url))) {
            // Reading it again could only bring back the same entries.
            if (m_lastError.isEmpty()) m_lastError = describe(Failure::PlaylistLoop);
            continue;
        }
        if (m_addresses >= m_limits.maxAddresses) {
            stop(describe(Failure::TooManyAddresses, {}, {QString::number(m_limits.maxAddresses)}));
            return;
        }
        ++m_addresses;
        if (read)
            fetch(item);
        else
            offer(item.raw.isEmpty() ? item.url.toString(QUrl::FullyEncoded) : item.raw);
        return;
    }
    emit exhausted(m_lastError.isEmpty() ? describe(Failure::NothingToPlay) : m_lastError);
}

void SourceResolver::offer(const QString& mrl, const WholeAnswer& playlist)
{
    m_current = {};
    m_offered = playlist;
    m_handedOn.start();
    emit candidate(mrl);
}

void SourceResolver::fetch(const Item& item)
{
    m_current = item;
    m_buffer.clear();
    m_busy = true;
    emit progress(item.depth == 0 ? tr("Connecting to %1").arg(item.url.host())
                                  : tr("Reading playlist entry %1").arg(item.url.host()));
    // Every request is read with limits of its own (header size and lines,
    // interim answers, redirects to http and https only, time to the head)
    // on a thread of its own, so a misbehaving server holds up no other.
    m_reply = new HttpFetch(this);
    HttpFetch::Limits limits;
    limits.headTimeoutMs = std::min(limits.headTimeoutMs, m_limits.timeoutMs);
    m_reply->setLimits(limits);
    m_reply->setRawHeader("User-Agent", kUserAgent);
    m_reply->setRawHeader("Accept", "*/*");
    if (!m_limits.extraCaFile.isEmpty()) m_reply->setExtraCaFile(m_limits.extraCaFile);
    connect(m_reply, &HttpFetch::headReceived, this, [this] { m_timeout.start(m_limits.timeoutMs); });
    connect(m_reply, &HttpFetch::readyRead, this, &SourceResolver::onData);
    connect(m_reply, &HttpFetch::finished, this, &SourceResolver::onFinished);
    emit requestStarted(item.url);
    m_reply->start(item.url);
    // A backstop until the head: the fetch's own time limits end first, in
    // words that say what the server did (silent, or sending without end).
    m_timeout.start(m_limits.timeoutMs + kHeadGraceMs);
}

void SourceResolver::onData()
{
    if (!m_reply) return;
    if (readReply()) decide(false);
}

void SourceResolver::onFinished()
{
    if (!m_reply) return;
    if (m_reply->cause() != HttpFetch::Cause::None) {
        failFetch(m_reply->errorString());
        return;
    }
    if (readReply()) decide(true);
}

bool SourceResolver::readReply()
{
    // No more than one playlist may hold, and no more than the budget left
    // (one byte over either tells that it ran out).
    const qsizetype room = std::min(m_limits.maxBytes + 1 - m_buffer.size(), m_limits.maxTotalBytes + 1 - m_bytesRead);
    // An HLS playlist is read whole only while it is small (see decide()).
    const qsizetype wanted =
        isSegmentPlaylist(m_buffer) ? std::min(room, kWholePlaylistBytes + 1 - m_buffer.size()) : room;
    const QByteArray got = m_reply->read(std::max<qsizetype>(wanted, 0));
    m_buffer += got;
    m_bytesRead += got.size();
    if (m_bytesRead <= m_limits.maxTotalBytes) return true;
    stop(describe(Failure::TooManyBytes, {}, {QString::number(m_limits.maxTotalBytes / 1024)}));
    return false;
}

void SourceResolver::decide(bool complete)
{
    const wmplaylist::Kind kind = wmplaylist::classify(m_buffer, complete);
    if (kind == wmplaylist::Kind::NeedMore) return;

    if (kind == wmplaylist::Kind::Playlist) {
        if (m_buffer.size() > m_limits.maxBytes) {
            failFetch(describe(Failure::PlaylistTooLarge, {}, {QString::number(m_limits.maxBytes / 1024)}));
            return;
        }
        if (!complete) return;  // read on to the end
    }

    const QUrl finalUrl = m_reply && m_reply->head().url.isValid() ? m_reply->head().url : m_current.url;
    const Item item = m_current;
    const QByteArray body = m_buffer;
    // A top-level stream goes on as the address exactly as it was given.
    const QString mediaLocation =
        item.depth == 0 && !item.raw.isEmpty() ? item.raw : finalUrl.toString(QUrl::FullyEncoded);
    if (kind == wmplaylist::Kind::Media && m_reply && !isSegmentPlaylist(body)) {
        // A stream keeps its connection: the player reads on from it, and
        // libVLC never asks the server (or follows its redirects) itself.
        constexpr int kEnough = 4 * TsJoin::kPacketSize;
        if (!complete && body.size() < kEnough && body.startsWith('\x47')) return;  // read a few packets first
        HttpFetch* reply = m_reply;
        m_reply = nullptr;
        reply->disconnect(this);
        reply->setParent(nullptr);  // the receiver's now
        emit requestEnded();
        dropFetch();
        m_current = {};
        m_handedOn.start();
        emit streamReady(mediaLocation, reply, body);
        return;
    }
    // A segmented stream's playlist goes to the HLS reader, which fetches
    // its segments: a small one read whole here (one round trip less at a
    // zap), a larger one asked for again there. The sniffing connection is
    // closed here.
    const bool hls = kind == wmplaylist::Kind::Media && isSegmentPlaylist(body);
    if (hls && !complete && body.size() <= kWholePlaylistBytes) return;  // read on to its end
    dropFetch();

    switch (kind) {
    case wmplaylist::Kind::Playlist: {
        m_playlistsRead.insert(playlistKey(item.url));
        m_playlistsRead.insert(playlistKey(finalUrl));
        const int level = item.depth + 1;
        if (level > m_limits.maxDepth) {
            m_lastError = describe(Failure::PlaylistsTooDeep, {}, {QString::number(m_limits.maxDepth)});
            step();
            return;
        }
        const wmplaylist::Parsed parsed = wmplaylist::parse(body, finalUrl);
        QList<Item> entries;
        for (const wmplaylist::Entry& e : parsed.entries) {
            Item child;
            child.url = e.url;
            child.depth = level;
            child.nested = e.nested;
            entries.append(child);
        }
        if (entries.isEmpty()) {
            m_lastError = describe(parsed.refused > 0 ? Failure::PlaylistOnlyLocal : Failure::PlaylistEmpty);
        }
        m_queue = entries + m_queue;
        emit progress(tr("Reading playlist from %1").arg(finalUrl.host()));
        step();
        return;
    }
    case wmplaylist::Kind::MmshFramed: {
        QUrl mmsh = finalUrl;
        mmsh.setScheme(QStringLiteral("mmsh"));
        if (mmsh.port() < 0) mmsh.setPort(80);
        offer(mmsh.toString(QUrl::FullyEncoded));
        return;
    }
    case wmplaylist::Kind::Media:
    case wmplaylist::Kind::NeedMore:
        offer(mediaLocation, hls && complete && body.size() <= kWholePlaylistBytes
                                 ? WholeAnswer{QUrl(mediaLocation), finalUrl, body}
                                 : WholeAnswer{});
        return;
    }
}

void SourceResolver::dropFetch()
{
    m_timeout.stop();
    if (m_reply) {
        HttpFetch* r = m_reply;
        m_reply = nullptr;
        r->disconnect(this);
        r->cancel();
        r->deleteLater();
        emit requestEnded();
    }
    m_buffer.clear();
    m_busy = false;
}

void SourceResolver::stop(const QString& why)
{
    cancel();
    m_lastError = why;
    emit exhausted(why);
}

void SourceResolver::outOfTime()
{
    stop(describe(Failure::AddressesTooSlow, {}, {QString::number((m_limits.totalTimeoutMs + 999) / 1000)}));
}

void SourceResolver::failFetch(const QString& why)
{
    dropFetch();
    m_lastError = why;
    step();
}

}  // namespace vireon
