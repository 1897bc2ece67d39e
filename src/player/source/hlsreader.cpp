#include "player/source/hlsreader.h"

#include <QHash>
#include <QLoggingCategory>
#include <openssl/evp.h>

#include <algorithm>

#include "player/source/httpfetch.h"
#include "player/source/tsjoin.h"
#include "player/source/tspacket.h"

namespace vireon {

namespace {

// QT_LOGGING_RULES="vireon.hls.debug=true" shows the playlists and segments read.
Q_LOGGING_CATEGORY(lcHls, "vireon.hls", QtInfoMsg)

QString seconds(qint64 ms) { return QString::number((ms + 999) / 1000); }

// Codecs that carry no picture; any other (or none given) may.
bool audioOnly(const QString& codecs)
{
    if (codecs.isEmpty()) return false;
    for (const QString& c : codecs.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString codec = c.trimmed().toLower();
        if (!codec.startsWith(QLatin1String("mp4a")) && !codec.startsWith(QLatin1String("ac-3")) &&
            !codec.startsWith(QLatin1String("ec-3")) && !codec.startsWith(QLatin1String("opus")) &&
            !codec.startsWith(QLatin1String("mp3")))
            return false;
    }
    return true;
}

// The variants chooseVariant() and nextVariant() weigh: those with a
// picture, or all when none has one.
bool weighed(const QList<hls::Variant>& variants, const hls::Variant& v)
{
    const bool anyVideo =
        std::any_of(variants.begin(), variants.end(), [](const hls::Variant& o) { return !audioOnly(o.codecs); });
    return !(anyVideo && audioOnly(v.codecs));
}

// The coding of a variant's picture, from its CODECS ("avc1.64001f,mp4a.40.2"
// is "avc"); empty when none is named.
QString pictureCoding(const QString& codecs)
{
    for (const QString& c : codecs.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString codec = c.trimmed().toLower().section(QLatin1Char('.'), 0, 0);
        if (codec == QLatin1String("avc1") || codec == QLatin1String("avc3")) return QStringLiteral("avc");
        if (codec == QLatin1String("hvc1") || codec == QLatin1String("hev1")) return QStringLiteral("hevc");
        if (!audioOnly(codec)) return codec;
    }
    return {};
}

}  // namespace

// Owns the OpenSSL context for one segment. CBC chains each block to the one before, so the same
// context has to see all of a segment's bytes in order, across several pullSegment() calls. The
// context is null when OpenSSL could not allocate it, which fetchNextSegment() checks.
struct HlsReader::Cipher {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    ~Cipher() { EVP_CIPHER_CTX_free(context); }
};

int HlsReader::chooseVariant(const QList<Variant>& variants, qint64 maxBandwidth)
{
    int best = -1;    // the highest bandwidth within the cap
    int lowest = -1;  // the lowest above it
    for (int i = 0; i < variants.size(); ++i) {
        const Variant& v = variants[i];
        if (!weighed(variants, v)) continue;
        if (v.bandwidth <= maxBandwidth) {
            if (best < 0 || v.bandwidth > variants[best].bandwidth) best = i;
        } else if (lowest < 0 || v.bandwidth < variants[lowest].bandwidth) {
            lowest = i;
        }
    }
    return best >= 0 ? best : lowest;
}

QList<int> HlsReader::ladderOf(const QList<Variant>& variants, int current, int top)
{
    if (current < 0 || current >= variants.size()) return {};
    const qint64 ceiling = top >= 0 && top < variants.size() ? variants[top].bandwidth : variants[current].bandwidth;
    // The variants to go to, by bandwidth: none of another picture coding
    // (a master may offer H.264 and H.265 side by side).
    const QString coding = pictureCoding(variants[current].codecs);
    QList<int> rungIndex;
    for (int i = 0; i < variants.size(); ++i) {
        const QString other = pictureCoding(variants[i].codecs);
        if (weighed(variants, variants[i]) && variants[i].bandwidth <= ceiling &&
            (coding.isEmpty() || other.isEmpty() || other == coding))
            rungIndex.append(i);
    }
    std::stable_sort(rungIndex.begin(), rungIndex.end(),
                     [&](int a, int b) { return variants[a].bandwidth < variants[b].bandwidth; });
    return rungIndex;
}

QList<int> HlsReader::fallbacks(const QList<Variant>& variants, int chosen)
{
    if (chosen < 0 || chosen >= variants.size()) return {};
    const Variant& was = variants[chosen];
    QList<int> order;
    for (int i = 0; i < variants.size(); ++i)
        if (i != chosen && variants[i].bandwidth == was.bandwidth && weighed(variants, variants[i])) order.append(i);
    const QList<int> rungs = ladderOf(variants, chosen, chosen);
    for (qsizetype k = rungs.size() - 1; k >= 0; --k)
        if (variants[rungs[k]].bandwidth < was.bandwidth) order.append(rungs[k]);
    QList<int> out;
    QList<QUrl> asked{was.url};
    for (int i : order) {
        if (out.size() >= kMaxFallbacks) break;
        if (asked.contains(variants[i].url)) continue;
        asked.append(variants[i].url);
        out.append(i);
    }
    return out;
}

int HlsReader::nextVariant(const QList<Variant>& variants, int current, int top, const QList<Download>& recent)
{
    if (current < 0 || current >= variants.size() || recent.isEmpty()) return current;
    const QList<int> rungIndex = ladderOf(variants, current, top);
    QList<qint64> rungs;
    for (int i : rungIndex) rungs.append(variants[i].bandwidth);
    const int to = ladder::step(rungs, variants[current].bandwidth, recent);
    return to < 0 ? current : rungIndex[to];
}

HlsReader::HlsReader(QObject* parent) : ByteSource(parent)
{
    // Each load that leaves the stream live sets the timer anew, so reloads are spaced from the
    // last load and cannot pile up.
    m_reloadTimer.setSingleShot(true);
    connect(&m_reloadTimer, &QTimer::timeout, this, &HlsReader::reload);
}

HlsReader::~HlsReader() { cancel(); }  // m_cipher needs Cipher complete: defined here

void HlsReader::setLimits(const Limits& limits)
{
    m_limits = limits;
    // Room for a packet cut by a read, and one whole.
    m_limits.bufferBytes = std::max<qint64>(limits.bufferBytes, 2 * TsJoin::kPacketSize);
}
void HlsReader::setExtraCaFile(const QString& path) { m_extraCaFile = path; }
void HlsReader::setUserAgent(const QByteArray& userAgent) { m_userAgent = userAgent; }

void HlsReader::start(const QUrl& url, const WholeAnswer& playlist)
{
    if (m_stage != Stage::Idle) return;
    m_startUrl = url;
    m_secure = url.scheme().toLower() == QLatin1String("https");
    m_stage = Stage::Master;
    if (!hls::isWebAddress(url)) {
        // Reported from the event loop, as a fetch would.
        QMetaObject::invokeMethod(
            this, [this, url] { fail(Failure::LocalResource, url); }, Qt::QueuedConnection);
        return;
    }
    if (!playlist.body.isEmpty()) {
        m_loadStarted.start();
        m_playlistAsked = url;
        const QUrl base = playlist.url.isValid() ? playlist.url : url;
        QMetaObject::invokeMethod(
            this, [this, body = playlist.body, base] { takePlaylist(body, base); }, Qt::QueuedConnection);
        return;
    }
    fetchPlaylist(url);
}

void HlsReader::cancel()
{
    // Set first and never cleared. From here on fail() and finish() return early, so finished() is
    // not emitted after a cancel, and callbacks already posted to the event loop do nothing.
    m_cancelled = true;
    m_reloadTimer.stop();
    dropFetch(m_playlistFetch);
    dropFetch(m_segmentFetch);
    dropFetch(m_keyFetch);
    m_queue.clear();
}

qint64 HlsReader::bytesAvailable() const { return m_out.size() - m_outFrom; }

QByteArray HlsReader::read(qint64 maxSize)
{
    const qint64 n = std::min(maxSize, bytesAvailable());
    if (n <= 0) return {};
    QByteArray out = m_out.mid(m_outFrom, qsizetype(n));
    // Reading only moves the offset. The bytes before it are removed when the buffer runs empty or
    // more than 1 MiB has been read, so small reads do not shift the whole buffer each time.
    m_outFrom += qsizetype(n);
    if (m_outFrom == m_out.size()) {
        m_out.clear();
        m_outFrom = 0;
    } else if (m_outFrom > 1024 * 1024) {
        m_out.remove(0, m_outFrom);
        m_outFrom = 0;
    }
    // m_resumePosted lets many small reads share one posted call. That call checks the state
    // again, since the stream may have ended or the buffer filled up in the meantime.
    if (!m_finished && !m_cancelled && hasRoom() && !m_resumePosted) {
        // Room again: go on where the reader held things back, from the
        // event loop (the reader may be in the middle of its own work).
        m_resumePosted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_resumePosted = false;
                if (m_finished || m_cancelled || !hasRoom()) return;
                if (m_reloadDue) {
                    m_reloadDue = false;
                    m_sinceNewSegment.restart();  // the wait was the reader's, not the server's
                    reload();
                }
                if (m_segmentFetch)
                    pullSegment();
                else
                    fetchNextSegment();
            },
            Qt::QueuedConnection);
    }
    return out;
}

// Limits and headers are in place before the caller connects its signals and starts the fetch.
// Only the size limit differs between playlists, segments and keys. The fetch is a child of the
// reader, so it cannot outlive it.
HttpFetch* HlsReader::newFetch(qint64 maxBytes)
{
    auto* fetch = new HttpFetch(this);
    HttpFetch::Limits limits;
    limits.headTimeoutMs = m_limits.headTimeoutMs;
    limits.maxBytes = maxBytes;
    fetch->setLimits(limits);
    if (!m_userAgent.isEmpty()) fetch->setRawHeader("User-Agent", m_userAgent);
    fetch->setRawHeader("Accept", "*/*");
    if (!m_extraCaFile.isEmpty()) fetch->setExtraCaFile(m_extraCaFile);
    return fetch;
}

void HlsReader::dropFetch(QPointer<HttpFetch>& fetch)
{
    // The member is cleared before the fetch is cancelled, so code reached from here sees no fetch
    // running. Deletion is deferred because this can run inside a slot called by that same fetch,
    // as when pullSegment() finds a segment it must refuse.
    if (HttpFetch* f = fetch.data()) {
        fetch = nullptr;
        f->disconnect(this);
        f->cancel();
        f->deleteLater();
    }
}

void HlsReader::fetchPlaylist(const QUrl& url)
{
    dropFetch(m_playlistFetch);
    m_loadStarted.start();
    m_playlistAsked = url;
    qCDebug(lcHls) << "playlist" << url.toString(QUrl::RemoveUserInfo);
    m_playlistFetch = newFetch(m_limits.maxPlaylistBytes);
    connect(m_playlistFetch, &HttpFetch::finished, this, &HlsReader::onPlaylistFinished);
    m_playlistFetch->start(url);
}

void HlsReader::onPlaylistFinished()
{
    HttpFetch* fetch = m_playlistFetch.data();
    if (!fetch) return;
    m_playlistFetch = nullptr;
    fetch->deleteLater();
    fetch->disconnect(this);
    if (fetch->cause() != HttpFetch::Cause::None) {
        const QString why =
            fetch->cause() == HttpFetch::Cause::TooLarge
                ? describe(Failure::PlaylistTooLarge, {}, {QString::number(m_limits.maxPlaylistBytes / 1024)})
                : fetch->errorString();
        // A server that sends the player to a local resource or off https is
        // not asked for anything more.
        if (m_stage == Stage::Media && m_positioned)
            reloadFailed(why);
        else if (fetch->redirectRefused() || !(m_stage == Stage::Media && tryFallback(why)))
            fail(why);
        return;
    }
    // Addresses in the playlist are taken relative to where it came from,
    // after redirects (which HttpFetch keeps on http and https, never from
    // https to http).
    const QUrl base = fetch->head().url.isValid() ? fetch->head().url : fetch->failedAt();
    takePlaylist(fetch->readAll(), base);
}

void HlsReader::takePlaylist(const QByteArray& body, const QUrl& base)
{
    if (m_cancelled || m_finished) return;
    if (!m_positioned && m_playlistsRead.size() < 2) m_playlistsRead.append({m_playlistAsked, base, body});
    const hls::Playlist playlist = hls::parse(body, base, m_secure, m_limits.maxSegments, m_limits.maxVariants);
    switch (playlist.kind) {
    case hls::Playlist::Kind::Invalid:
        // A live playlist that cannot be read this once is loaded again.
        if (playlist.notHls && m_stage == Stage::Media && m_positioned)
            reloadFailed(describe(playlist.failure, base, playlist.args));
        else
            fail(playlist.failure, base, playlist.args);
        return;
    case hls::Playlist::Kind::Master:
        if (m_stage != Stage::Master) {
            fail(describe(Failure::HlsInvalid, base, {tr("a variant is itself a master playlist")}));
            return;
        }
        readMaster(playlist);
        return;
    case hls::Playlist::Kind::Media:
        m_stage = Stage::Media;
        m_mediaUrl = base;
        readMedia(playlist, base);
        return;
    }
}

bool HlsReader::readMaster(const hls::Playlist& master)
{
    const QList<Variant>& variants = master.variants;
    const int top = chooseVariant(variants, m_limits.maxBandwidth);
    if (top < 0) {
        fail(describe(Failure::PlaylistEmpty));
        return false;
    }
    // Within 70 % of what the path brought last time, as nextVariant() steps down.
    const int chosen =
        m_startRate > 0 ? chooseVariant(variants, std::min(m_limits.maxBandwidth, m_startRate * 7 / 10)) : top;
    qCDebug(lcHls) << "variant" << chosen << "of" << variants.size() << variants[chosen].bandwidth << "bit/s";
    m_variants = variants;
    m_renditions = master.renditions;
    if (handOverFor(chosen)) return false;
    m_variant = chosen;
    m_topVariant = top;
    m_fallbacks = fallbacks(variants, chosen);
    m_stage = Stage::Media;
    fetchPlaylist(variants[chosen].url);
    return true;
}

bool HlsReader::handOverFor(int variant)
{
    hls::Playlist master;
    master.renditions = m_renditions;
    if (!hls::audioRendition(master, m_variants[variant], m_soundLanguages)) return false;
    qCDebug(lcHls) << "the sound is a rendition of its own: handed over";
    m_handOver = true;
    finish();
    return true;
}

bool HlsReader::tryFallback(const QString& why)
{
    if (m_positioned || m_fallbacks.isEmpty() || m_variant < 0) return false;
    const int failed = m_variant;
    const int next = m_fallbacks.takeFirst();
    qCDebug(lcHls) << "variant" << failed << "failed:" << why << "- variant" << next << "instead";
    m_deadVariants.append(failed);
    m_variant = next;
    if (failed == m_topVariant) m_topVariant = next;  // none above what answers
    if (handOverFor(next)) return true;
    fetchPlaylist(m_variants[next].url);
    return true;
}

int HlsReader::stepFrom(const QList<Download>& recent) const
{
    const int next = nextVariant(m_variants, m_variant, m_topVariant, recent);
    return m_deadVariants.contains(next) ? m_variant : next;
}

bool HlsReader::readMedia(const hls::Playlist& playlist, const QUrl& base)
{
    const QList<Segment>& segments = playlist.segments;
    const qint64 firstSequence = playlist.firstSequence;
    const bool ended = playlist.ended;
    m_targetMs = std::clamp(playlist.targetMs, hls::kMinTargetMs, hls::kMaxTargetMs);
    m_ended = ended;
    m_reloadFailures = 0;

    const auto liveEdge = [&] {
        const qsizetype from = hls::liveEdge(segments, m_targetMs);
        return from < segments.size() ? segments[from].sequence : firstSequence + segments.size();
    };
    if (playlist.fragmented()) {
        if (m_positioned) {
            fail(Failure::HlsUnsupported, base, {tr("a variant of fragmented MP4 segments after MPEG-TS ones")});
            return false;
        }
        qCDebug(lcHls) << "fragmented MP4 segments: handed over";
        m_handOver = true;
        finish();
        return false;
    }
    if (!m_positioned) {
        if (segments.isEmpty() && ended) {
            fail(describe(Failure::PlaylistEmpty));
            return false;
        }
        m_nextSequence = ended ? firstSequence : liveEdge();
        m_positioned = true;
        m_playlistsRead.clear();  // read here: no one else needs them
        m_sinceNewSegment.start();
    } else if (std::exchange(m_switching, false)) {
        // Another variant's: on from the next segment, where it lists it.
        const bool listed = !segments.isEmpty() && m_nextSequence >= segments.first().sequence &&
                            m_nextSequence <= segments.last().sequence + 1;
        if (!listed) m_nextSequence = ended ? firstSequence : liveEdge();
        m_sinceNewSegment.start();
    } else if (!segments.isEmpty() && segments.last().sequence + segments.size() < m_nextSequence) {
        // The sequence went far back: the server started the broadcast
        // over. Go on from its live edge.
        qCDebug(lcHls) << "media sequence went back from" << m_nextSequence << "to" << segments.last().sequence;
        m_nextSequence = liveEdge();
        m_queue.clear();
    }

    bool changed = false;
    for (const Segment& s : segments) {
        if (s.sequence < m_nextSequence) continue;
        m_queue.append(s);
        m_nextSequence = s.sequence + 1;
        changed = true;
    }
    if (changed) m_sinceNewSegment.start();
    qCDebug(lcHls) << segments.size() << "segments listed," << m_queue.size() << "to read, target" << m_targetMs << "ms"
                   << (ended ? "(ended)" : "");

    if (!ended) {
        const qint64 staleMs = qint64(m_limits.maxStaleTargets) * m_targetMs;
        if (m_sinceNewSegment.elapsed() > staleMs) {
            fail(Failure::HlsStale, base, {seconds(m_sinceNewSegment.elapsed())});
            return false;
        }
        scheduleReload(changed);
    }
    fetchNextSegment();
    return true;
}

void HlsReader::scheduleReload(bool changed)
{
    // RFC 8216, 6.3.4: a target duration after the last load began, or half
    // of it when the playlist had not changed.
    const qint64 wait = (changed ? m_targetMs : m_targetMs / 2) - m_loadStarted.elapsed();
    m_reloadTimer.start(int(std::max<qint64>(wait, 0)));
}

void HlsReader::reload()
{
    // Called by the timer and by read(), so a load may already be running; it is left to finish.
    if (m_cancelled || m_finished || m_playlistFetch) return;
    if (!hasRoom()) {
        // The reader is behind: what the playlist says now is of no use
        // yet. Reloaded once the reader has read.
        m_reloadDue = true;
        return;
    }
    fetchPlaylist(m_mediaUrl);
}

void HlsReader::reloadFailed(const QString& why)
{
    ++m_reloadFailures;
    qCDebug(lcHls) << "reload failed" << m_reloadFailures << why;
    if (m_reloadFailures >= m_limits.maxReloadFailures) {
        fail(describe(Failure::HlsReloadFailed, m_mediaUrl, {QString::number(m_reloadFailures), why}));
        return;
    }
    // The wait counts from the failure, not from the start of the failed load. Otherwise a load
    // that took longer than half a target before failing would be tried again without a pause.
    m_loadStarted.start();
    scheduleReload(false);
}

void HlsReader::fetchNextSegment()
{
    if (m_cancelled || m_finished || m_segmentFetch) return;
    if (m_queue.isEmpty()) {
        if (m_ended && !m_playlistFetch) finish();
        return;
    }
    if (!hasRoom()) return;  // read() goes on
    m_current = m_queue.takeFirst();
    m_cipher.reset();
    // A key not had yet is asked for beside the segment, whose bytes wait
    // for it (readyToDecrypt()): one round trip for both.
    if (!m_current.keyUrl.isEmpty() && !m_keys.contains(m_current.keyUrl.toString())) fetchKey(m_current.keyUrl);
    qCDebug(lcHls) << "segment" << m_current.sequence << m_current.url.toString(QUrl::RemoveUserInfo);
    m_segmentClock.start();
    m_segmentHeld = false;
    m_timeline.beginSegment(m_current.discontinuity || std::exchange(m_markNext, false));
    m_probing = m_segmentsRead == 0 && m_segmentsSkipped == 0 && m_switches == 0 && m_variants.size() > 1;
    m_probeHeld.clear();
    m_probeSeen = 0;
    m_probeVideo = false;
    m_segmentFetch = newFetch(m_limits.maxSegmentBytes);
    connect(m_segmentFetch, &HttpFetch::readyRead, this, &HlsReader::pullSegment);
    connect(m_segmentFetch, &HttpFetch::finished, this, &HlsReader::pullSegment);
    m_segmentFetch->start(m_current.url);
}

bool HlsReader::readyToDecrypt()
{
    if (m_current.keyUrl.isEmpty() || m_cipher) return true;
    const auto key = m_keys.constFind(m_current.keyUrl.toString());
    if (key == m_keys.cend()) return false;  // onKeyFinished() goes on
    QByteArray iv = m_current.iv;
    if (iv.isEmpty()) {
        // RFC 8216, 5.2: the media sequence number, big-endian, in 16 bytes.
        iv = QByteArray(16, '\0');
        for (int i = 0; i < 8; ++i) iv[15 - i] = char((quint64(m_current.sequence) >> (8 * i)) & 0xff);
    }
    m_cipher = std::make_unique<Cipher>();
    if (!m_cipher->context || EVP_DecryptInit_ex(m_cipher->context, EVP_aes_128_cbc(), nullptr,
                                                 reinterpret_cast<const uchar*>(key->constData()),
                                                 reinterpret_cast<const uchar*>(iv.constData())) != 1) {
        fail(describe(Failure::PlayerUnavailable, {}, {tr("AES-128 decryption could not be set up")}));
        return false;
    }
    return true;
}

void HlsReader::fetchKey(const QUrl& url)
{
    if (m_keyFetch && m_keyUrl == url) return;
    dropFetch(m_keyFetch);  // another segment's, left
    qCDebug(lcHls) << "key" << url.toString(QUrl::RemoveUserInfo);
    m_keyUrl = url;
    m_keyFetch = newFetch(64);  // a key is 16 bytes
    connect(m_keyFetch, &HttpFetch::finished, this, &HlsReader::onKeyFinished);
    m_keyFetch->start(url);
}

void HlsReader::onKeyFinished()
{
    HttpFetch* fetch = m_keyFetch.data();
    if (!fetch) return;
    m_keyFetch = nullptr;
    fetch->disconnect(this);
    fetch->deleteLater();
    if (fetch->cause() != HttpFetch::Cause::None) {
        fail(fetch->errorString());
        return;
    }
    const QByteArray key = fetch->readAll();
    if (key.size() != 16) {
        fail(Failure::HlsInvalid, fetch->head().url, {tr("its AES-128 key is %1 bytes, not 16").arg(key.size())});
        return;
    }
    if (m_keys.size() >= kMaxKeys) m_keys.clear();
    m_keys.insert(m_keyUrl.toString(), key);
    if (!m_segmentFetch) {
        fetchNextSegment();
    } else if (!m_current.keyUrl.isEmpty() && !m_keys.contains(m_current.keyUrl.toString())) {
        fetchKey(m_current.keyUrl);  // the segment now read needs another
    } else {
        pullSegment();
    }
}

bool HlsReader::passOn(const QByteArray& plain)
{
    if (m_checkedFirst) {
        m_out += m_timeline.push(m_probing ? probe(plain) : plain);
        return true;
    }
    // Only transport streams are carried; the first segment tells.
    m_firstBytes += plain;
    const bool whole = !m_segmentFetch || (m_segmentFetch->isFinished() && m_segmentFetch->bytesAvailable() == 0);
    if (m_firstBytes.size() < 4 * TsJoin::kPacketSize && !whole) return true;
    m_checkedFirst = true;
    if (!TsJoin::looksLikeTransportStream(m_firstBytes)) {
        fail(Failure::HlsUnsupported, m_current.url, {tr("segments that are not MPEG-TS")});
        return false;
    }
    const QByteArray checked = std::exchange(m_firstBytes, QByteArray());
    m_out += m_timeline.push(m_probing ? probe(checked) : checked);
    return true;
}

void HlsReader::pullSegment()
{
    HttpFetch* fetch = m_segmentFetch.data();
    if (!fetch || m_cancelled || m_finished || !readyToDecrypt()) return;
    const qsizetype before = m_out.size() - m_outFrom;
    while (hasRoom() && fetch->bytesAvailable() > 0) {
        const QByteArray got = fetch->read(m_limits.bufferBytes - waiting());
        if (got.isEmpty()) break;
        QByteArray plain = got;
        if (m_cipher) {
            plain.resize(got.size() + 16);
            int n = 0;
            if (EVP_DecryptUpdate(m_cipher->context, reinterpret_cast<uchar*>(plain.data()), &n,
                                  reinterpret_cast<const uchar*>(got.constData()), int(got.size())) != 1)
                n = 0;
            plain.resize(n);
        }
        if (!passOn(plain)) return;
    }
    if (m_probing && !m_segmentHeld && leaveSlowFirstSegment(*fetch)) {
        if (m_out.size() - m_outFrom > before && !m_cancelled) emit readyRead();
        return;
    }
    // A buffer smaller than what the first segment's watch and the timeline
    // hold: both let go.
    if (!hasRoom() && m_out.size() == m_outFrom) {
        if (std::exchange(m_probing, false)) m_out += m_timeline.push(std::exchange(m_probeHeld, QByteArray()));
        m_out += m_timeline.release();
    }
    if (!hasRoom()) m_segmentHeld = true;  // the download waits for the reader now
    const bool more = m_out.size() - m_outFrom > before;
    if (fetch->isFinished() && fetch->bytesAvailable() == 0) onSegmentFinished();
    if (more && !m_cancelled) emit readyRead();
}

void HlsReader::onSegmentFinished()
{
    HttpFetch* fetch = m_segmentFetch.data();
    if (!fetch) return;
    bool decrypted = true;
    if (fetch->cause() == HttpFetch::Cause::None && (m_cipher || !m_firstBytes.isEmpty())) {
        // The last block, its padding taken off (a wrong key shows here);
        // and a first segment shorter than the check reads, checked now.
        QByteArray last(32, '\0');
        int n = 0;
        if (m_cipher)
            decrypted = EVP_DecryptFinal_ex(m_cipher->context, reinterpret_cast<uchar*>(last.data()), &n) == 1;
        last.resize(decrypted ? n : 0);
        const qsizetype before = bytesAvailable();
        if (!passOn(last)) return;
        if (bytesAvailable() > before) emit readyRead();
        if (m_cancelled || m_finished) return;
    }
    if (m_checkedFirst) {
        // What the timeline held of the segment (a segment that ended before
        // its first check stands skipped).
        const qsizetype before = bytesAvailable();
        if (std::exchange(m_probing, false)) m_out += m_timeline.push(std::exchange(m_probeHeld, QByteArray()));
        m_out += m_timeline.endSegment();
        if (std::exchange(m_clockBreaks, m_timeline.breaks()) != m_clockBreaks)
            qCDebug(lcHls) << "segment" << m_current.sequence << "moved onto the clock before: shift"
                           << m_timeline.shift() << "ticks";
        if (bytesAvailable() > before) emit readyRead();
        if (m_cancelled || m_finished) return;
    }
    m_cipher.reset();
    m_segmentFetch = nullptr;
    fetch->disconnect(this);
    fetch->deleteLater();
    if (fetch->cause() == HttpFetch::Cause::None && !decrypted) {
        ++m_segmentsSkipped;
        ++m_segmentFailures;
        if (m_segmentFailures >= m_limits.maxSegmentFailures) {
            fail(describe(Failure::SegmentsFailed, m_current.url,
                          {QString::number(m_segmentFailures), tr("a segment could not be decrypted")}));
            return;
        }
    } else if (fetch->cause() == HttpFetch::Cause::None) {
        ++m_segmentsRead;
        m_segmentFailures = 0;
        weighDownload(*fetch);
    } else if (fetch->cause() == HttpFetch::Cause::RedirectLocal ||
               fetch->cause() == HttpFetch::Cause::RedirectInsecure) {
        // Not a glitch of the broadcast: the server points the player where
        // it must not go.
        fail(fetch->errorString());
        return;
    } else {
        // A live channel goes on with the next segment: a gap in the
        // picture rather than no picture.
        ++m_segmentsSkipped;
        ++m_segmentFailures;
        m_firstBytes.clear();
        qCDebug(lcHls) << "segment" << m_current.sequence << "failed:" << fetch->errorString();
        if (m_segmentFailures >= m_limits.maxSegmentFailures) {
            fail(describe(Failure::SegmentsFailed, m_current.url,
                          {QString::number(m_segmentFailures), fetch->errorString()}));
            return;
        }
    }
    fetchNextSegment();
}

void HlsReader::weighDownload(const HttpFetch& fetch)
{
    qCDebug(lcHls) << "segment" << m_current.sequence << fetch.bytesReceived() << "bytes in" << m_segmentClock.elapsed()
                   << "ms" << (m_segmentHeld ? "(held by the reader)" : "");
    if (m_variant < 0 || m_variants.size() < 2 || m_segmentHeld) return;  // held: the time was the reader's
    const qint64 mediaMs = m_current.duration > 0 ? qint64(m_current.duration * 1000) : m_targetMs;
    m_downloads.append({fetch.bytesReceived(), std::max<qint64>(m_segmentClock.elapsed(), 1), mediaMs});
    while (m_downloads.size() > ladder::kRecent) m_downloads.removeFirst();
    const int next = stepFrom(m_downloads);
    emit pathLimited(next == m_topVariant ? 0 : m_downloads.last().bytes * 8000 / m_downloads.last().ms);
    if (next == m_variant) return;
    const Download& last = m_downloads.last();
    qCDebug(lcHls) << "segment" << m_current.sequence << "took" << last.ms << "ms for" << last.mediaMs
                   << "ms: variant" << next << "at" << m_variants[next].bandwidth << "bit/s, after" << m_variant
                   << "at" << m_variants[m_variant].bandwidth;
    switchTo(next, m_current.sequence + 1);
}

void HlsReader::switchTo(int variant, qint64 sequence)
{
    m_variant = variant;
    ++m_switches;
    m_downloads.clear();
    m_queue.clear();
    m_nextSequence = sequence;
    m_switching = true;
    m_reloadTimer.stop();
    m_reloadDue = false;
    m_mediaUrl = m_variants[variant].url;
    fetchPlaylist(m_mediaUrl);
}

QByteArray HlsReader::probe(const QByteArray& bytes)
{
    // Held from the last start of a video PES (stream ids 0xE0-0xEF) on; of
    // any PES before the first video one (a radio's segments have none).
    m_probeHeld += bytes;
    const auto* d = reinterpret_cast<const uchar*>(m_probeHeld.constData());
    qsizetype cut = 0;
    for (; m_probeSeen + ts::kPacketSize <= m_probeHeld.size(); m_probeSeen += ts::kPacketSize) {
        const uchar* p = d + m_probeSeen;
        if (p[0] != ts::kSync || !(p[1] & 0x40) || !(p[3] & 0x10)) continue;
        const int payload = ts::payloadOf(p);
        if (!ts::isPesHeader(p, payload)) continue;
        const bool video = (p[payload + 3] & 0xf0) == 0xe0;
        m_probeVideo = m_probeVideo || video;
        if (video || !m_probeVideo) cut = m_probeSeen;
    }
    if (m_probeHeld.size() > kMaxProbeHeldBytes) {
        // Not a stream of pictures and sound in packets: not watched.
        m_probing = false;
        return std::exchange(m_probeHeld, QByteArray());
    }
    if (cut == 0) return {};
    m_probeSeen -= cut;
    const QByteArray out = m_probeHeld.left(cut);
    m_probeHeld.remove(0, cut);
    return out;
}

bool HlsReader::leaveSlowFirstSegment(const HttpFetch& fetch)
{
    const qint64 ms = m_segmentClock.elapsed();
    const qint64 got = fetch.bytesReceived();
    if (m_variant < 0) return false;
    const qint64 mediaMs = m_current.duration > 0 ? qint64(m_current.duration * 1000) : m_targetMs;
    const qint64 whole = std::max<qint64>(0, fetch.head().contentLength());
    const std::optional<Download> seen = ladder::tooSlow(got, whole, ms, mediaMs, m_variants[m_variant].bandwidth);
    if (!seen) return false;
    const int next = stepFrom({*seen});
    if (next == m_variant) return false;
    qCDebug(lcHls) << "segment" << m_current.sequence << "came" << got << "of" << seen->bytes << "bytes in" << ms
                   << "ms: left for variant" << next << "at" << m_variants[next].bandwidth << "bit/s";
    emit pathLimited(got * 8000 / ms);
    m_probing = false;
    m_probeHeld.clear();
    dropFetch(m_segmentFetch);
    m_cipher.reset();
    m_out += m_timeline.endSegment();
    m_markNext = true;
    switchTo(next, m_current.sequence);
    return true;
}

void HlsReader::fail(Failure failure, const QUrl& where, const QStringList& args)
{
    fail(describe(failure, where, args));
}

void HlsReader::fail(const QString& why)
{
    if (m_finished || m_cancelled) return;
    qCDebug(lcHls) << "failed:" << why;
    // The text must not be empty: completed() takes an empty m_failure for a stream that ended
    // well.
    m_failure = why.isEmpty() ? describe(Failure::NothingToPlay) : why;
    finish();
}

void HlsReader::finish()
{
    if (m_finished || m_cancelled) return;
    // Set first, so the signal goes out at most once. m_out is left alone, and the reader can
    // still fetch what was buffered before the end.
    m_finished = true;
    m_stage = Stage::Done;
    m_reloadTimer.stop();
    dropFetch(m_playlistFetch);
    dropFetch(m_segmentFetch);
    dropFetch(m_keyFetch);
    m_cipher.reset();
    m_queue.clear();
    emit finished();
}

}  // namespace vireon
