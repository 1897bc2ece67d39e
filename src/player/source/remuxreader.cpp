#include "player/source/remuxreader.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include <QCoreApplication>
#include <QEvent>
#include <QLoggingCategory>
#include <QPointer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "player/source/dashmanifest.h"
#include "player/source/failure.h"
#include "player/source/hlsplaylist.h"
#include "player/source/hlsreader.h"
#include "player/source/httpfetch.h"
#include "player/source/rateladder.h"

namespace vireon {

namespace {

// QT_LOGGING_RULES="vireon.remux.debug=true" shows what each reader asked for
// and how it ended.
Q_LOGGING_CATEGORY(lcRemux, "vireon.remux", QtInfoMsg)

using Clock = std::chrono::steady_clock;
__extension__ using Wide = __int128;  // times reckoned from one timescale into another

// The worker's news for its owner: one event at a time is on its way.
const QEvent::Type kNews = QEvent::Type(QEvent::registerEventType());

constexpr int kOutBufferBytes = 64 * 1024;
constexpr int kNotYetRetryMs = 250;

QString seconds(qint64 ms) { return QString::number((ms + 999) / 1000); }

bool isWebScheme(const QString& scheme) { return scheme == QLatin1String("http") || scheme == QLatin1String("https"); }

QString avWords(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return QString::fromUtf8(text);
}

}  // namespace

// What the owner and the worker's thread share; every field under `mutex`
// but `cancel`.
struct RemuxReader::Shared {
    std::mutex mutex;
    std::condition_variable room;  // the reader took bytes, or cancelled
    std::atomic<bool> cancel = false;
    std::atomic<int> switches = 0;  // changes of DASH video representation
    RemuxReader* owner = nullptr;  // null once the owner has let go: then nothing is posted
    bool notifyPending = false;
    qint64 bufferBytes = 0;

    QByteArray out;  // for the reader, from outFrom on
    qsizetype outFrom = 0;
    bool fresh = false;  // bytes came since the owner last looked
    bool ended = false;
    bool completed = false;
    QString failure;
    qint64 pathRate = -1;  // news for the owner: bit/s the path held the video below its first choice at (0: not)

    qint64 waiting() const { return out.size() - outFrom; }

    void notify()
    {
        if (!owner || notifyPending) return;
        notifyPending = true;
        QCoreApplication::postEvent(owner, new QEvent(kNews));
    }
};

// libavformat's reading and the mpegts muxer, on a thread of its own.
class RemuxReader::Worker {
public:
    Worker(std::shared_ptr<Shared> shared, const QUrl& url, const QList<WholeAnswer>& answers, const Limits& limits,
           const QString& extraCaFile, const QByteArray& userAgent, const QStringList& soundLanguages, qint64 startRate)
        : m_shared(std::move(shared)),
          m_url(url),
          m_manifestBase(url),
          m_answers(answers),
          m_limits(limits),
          m_extraCaFile(extraCaFile),
          m_userAgent(userAgent),
          m_soundLanguages(soundLanguages),
          m_startRate(startRate)
    {
        m_dash = isWebScheme(url.scheme().toLower());
        m_secure = url.scheme().toLower() == QLatin1String("https");
    }

    ~Worker()
    {
        if (m_out) {
            if (m_out->pb) {
                av_freep(&m_out->pb->buffer);
                avio_context_free(&m_out->pb);
            }
            avformat_free_context(m_out);
        }
        for (Input& input : m_inputs) closeInput(input);
    }

    void run()
    {
        m_deadline = Clock::now() + std::chrono::milliseconds(m_limits.openTimeoutMs);
        m_inputs.reserve(2);  // the read callbacks hold their Input's address
        const int opened = m_dash ? openManifest() : openNetwork();
        if (opened < 0) return end(opened);
        const int started = startOutput();
        if (started < 0) return end(started);
        m_open = true;
        int result = 0;
        AVPacket* packet = av_packet_alloc();
        while (packet) {
            touch();
            // The input whose last packet is the earliest goes next, so the
            // muxer gets video and sound side by side.
            Input* next = nullptr;
            for (Input& input : m_inputs)
                if (!input.ended && (!next || input.lastUs < next->lastUs)) next = &input;
            if (!next) {
                result = AVERROR_EOF;
                break;
            }
            result = av_read_frame(next->context, packet);
            // A DASH video track read to the end of its last segment before
            // a change of representation goes on from the new one's.
            if (result == AVERROR_EOF && next->switchTo >= 0 && !stopNow()) {
                result = switchRepresentation(*next);
                if (result < 0) break;
                continue;
            }
            // A static manifest's tracks may end a little apart; a live
            // stream without one of them has broken off.
            if (result == AVERROR_EOF && m_inputs.size() > 1 && !m_live && !stopNow()) {
                next->ended = true;
                continue;
            }
            if (result < 0) break;
            if (!passOn(*next, packet)) {
                result = AVERROR(EIO);
                break;
            }
        }
        av_packet_free(&packet);
        m_ahead.clear();
        if (m_headerWritten && !m_shared->cancel) {
            av_write_trailer(m_out);
            avio_flush(m_out->pb);
        }
        end(result);
    }

private:
    // One demuxer: the network stream's (RTSP, rtmp), or one DASH
    // representation's, read as one fragmented MP4 file (its initialization
    // segment, then its media segments one after the other).
    struct Input {
        Worker* worker = nullptr;
        AVFormatContext* context = nullptr;
        AVIOContext* pb = nullptr;  // DASH: the segments' bytes
        std::vector<int> outIndex;  // by stream; -1: dropped
        int64_t lastUs = INT64_MIN;
        bool ended = false;
        // DASH
        bool video = false;  // the video track, which may change representation
        dash::Track track;
        bool initRead = false;
        qsizetype nextSegment = 0;  // in track.segments
        qint64 nextNumber = 0;      // numbered by the clock
        qint64 lastTime = -1;       // of the last segment taken from a timeline
        bool segmentsEnded = false;
        QByteArray bytes;
        qsizetype bytesFrom = 0;
        // The video's media segments as they came since its last change of
        // representation, and the rung (in the manifest's videoLadder) to
        // go on from once its demuxer has read the last one; -1: none.
        QList<ladder::Download> downloads;
        int switchTo = -1;
        bool switchAgain = false;  // from the segment it left (its first, coming too slowly), not the next
        bool watchFirst = false;   // its first media segment is to be watched as it comes
        // HLS: the track's segments are MPEG-TS (no EXT-X-MAP); its media
        // playlist's target duration, when it was last loaded and whether
        // that load brought new segments.
        bool transport = false;
        bool sniffed = false;                  // its first media segment was looked at (checkStart())
        bool packed = false;                   // packed AAC, read by the aac demuxer
        qint64 packedTime = -1;                // of its first segment, on the 90 kHz clock
        int64_t packedShift = AV_NOPTS_VALUE;  // onto that clock, in the stream's time base
        int targetMs = 0;
        qsizetype liveEdge = 0;  // in its playlist as last loaded (hls::liveEdge())
        bool begun = false;  // a packet of it was passed on (see soundBeforePicture())
        std::vector<int64_t> nextDts;  // by stream: where the sound's next frame begins (see fillSoundTimes())
        Clock::time_point lastLoad;
        bool lastLoadChanged = true;
        int reloadFailures = 0;  // of its live playlist, in a row
        // H.264 and H.265 in MP4 form made Annex B, the parameter sets put
        // before every key frame: what a change of representation brings in
        // (another picture size, other parameter sets) then reaches libVLC
        // in the stream itself.
        AVBSFContext* annexb = nullptr;
        int annexbStream = -1;
    };

    static void closeInput(Input& input)
    {
        avformat_close_input(&input.context);
        if (input.pb) {
            av_freep(&input.pb->buffer);
            avio_context_free(&input.pb);
        }
        av_bsf_free(&input.annexb);
        input.annexbStream = -1;
    }

    bool stopNow()
    {
        if (m_shared->cancel || !m_failure.isEmpty()) return true;
        if (Clock::now() >= m_deadline) m_timedOut = true;
        return m_timedOut;
    }

    static int onInterrupt(void* self) { return static_cast<Worker*>(self)->stopNow() ? 1 : 0; }

    // Progress, once open: the read timeout starts again.
    void touch()
    {
        if (m_open) m_deadline = Clock::now() + std::chrono::milliseconds(m_limits.readTimeoutMs);
    }

    // Waits `ms`, or less when the stream is to stop; false then.
    bool pause(qint64 ms)
    {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            if (stopNow()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return !stopNow();
    }

    // The first cause is kept; it ends the stream (libavformat is
    // interrupted).
    void fail(const QString& why)
    {
        if (m_failure.isEmpty()) m_failure = why;
    }
    void fail(Failure failure, const QUrl& where, const QStringList& args = {})
    {
        fail(describe(failure, where, args));
    }

    AVFormatContext* newContext()
    {
        AVFormatContext* context = avformat_alloc_context();
        if (!context) return nullptr;
        context->interrupt_callback = {&Worker::onInterrupt, this};
        context->max_analyze_duration = 3 * AV_TIME_BASE;
        return context;
    }

    // RTSP (over TCP; over UDP when the server takes no TCP) or rtmp,
    // connected by libavformat itself.
    int openNetwork()
    {
        const bool rtmp = m_url.scheme().toLower() == QLatin1String("rtmp");
        const QByteArray address = m_url.toEncoded();
        int result = 0;
        for (const char* transport : {"tcp", "udp"}) {
            AVFormatContext* context = newContext();
            if (!context) return AVERROR(ENOMEM);
            AVDictionary* options = nullptr;
            const QByteArray timeoutUs = QByteArray::number(qint64(m_limits.readTimeoutMs) * 1000);
            if (rtmp) {
                av_dict_set(&options, "protocol_whitelist", "rtmp,tcp", 0);
                av_dict_set(&options, "rw_timeout", timeoutUs.constData(), 0);
            } else {
                av_dict_set(&options, "protocol_whitelist", "rtsp,rtp,udp,tcp", 0);
                av_dict_set(&options, "rtsp_transport", transport, 0);
                av_dict_set(&options, "timeout", timeoutUs.constData(), 0);
            }
            result = avformat_open_input(&context, address.constData(), nullptr, &options);
            av_dict_free(&options);
            if (result >= 0) {
                m_inputs.emplace_back();
                m_inputs.back().worker = this;
                m_inputs.back().context = context;
                break;
            }
            // "461 Unsupported transport": a server that sends RTP over UDP only.
            if (rtmp || result != AVERROR(EPROTONOSUPPORT) || stopNow()) return result;
            qCDebug(lcRemux) << m_url.toString(QUrl::RemoveUserInfo) << "takes no RTSP over TCP; over UDP";
        }
        if (result < 0) return result;
        Input& input = m_inputs.back();
        if (!chooseStreams(input, true, true)) return AVERROR_STREAM_NOT_FOUND;
        return avformat_find_stream_info(input.context, nullptr);
    }

    // The address's answer: an HLS playlist (fragmented MP4 segments, or a
    // variant whose sound is a rendition of its own), else a DASH manifest.
    int openManifest()
    {
        QByteArray text;
        if (!fetch(m_url, m_limits.maxManifestBytes, &text, true)) return AVERROR_EXIT;
        m_manifestBase = m_lastFetchUrl;
        QByteArray start = text.left(64).trimmed();
        if (start.startsWith("\xEF\xBB\xBF")) start.remove(0, 3);
        if (start.startsWith("#EXTM3U")) {
            m_hls = true;
            return openHls(text);
        }
        return openDash(text);
    }

    // The manifest, checked, then one MP4 demuxer for each of its tracks.
    int openDash(const QByteArray& text)
    {
        const dash::Manifest manifest = readManifest(text);
        if (!m_failure.isEmpty()) return AVERROR_EXIT;
        m_live = manifest.live;
        m_manifest = manifest;
        // A segment not there yet may be a whole segment's time early.
        m_notYetMs = m_limits.notYetMs;
        for (const dash::Track* t : {&manifest.video, &manifest.audio})
            if (t->present) m_notYetMs = std::max(m_notYetMs, 2 * t->segmentMs());
        m_lastLoad = Clock::now();
        for (const dash::Track* track : {&manifest.video, &manifest.audio}) {
            if (!track->present) continue;
            startPosition(addInput(*track, track == &manifest.video), manifest);
        }
        return openInputs();
    }

    // The demuxer of a track: its representation the first choice, or the
    // one the path held the last connection to.
    Input& addInput(const dash::Track& track, bool video)
    {
        Input input;
        input.worker = this;
        input.video = video;
        input.track = video && m_startRate > 0 ? startingRung(m_manifest) : track;
        m_inputs.push_back(std::move(input));
        return m_inputs.back();
    }

    // The tracks' demuxers opened where they were placed, the first
    // segments of both asked for side by side: a channel opens in one
    // round trip for them, not one for each request.
    int openInputs()
    {
        for (const Input& in : m_inputs) {
            if (in.track.init.isValid()) ahead(in.track.init, m_limits.maxSegmentBytes);
            const QUrl first = upcoming(in);
            if (first.isValid()) ahead(first, m_limits.maxSegmentBytes);
        }
        const bool soundApart = m_inputs.size() > 1;
        for (Input& in : m_inputs) {
            // A video track without a track of its own for the sound carries it.
            const int opened = openInput(in, !in.video || !soundApart);
            if (opened < 0) return opened;
        }
        return m_inputs.empty() ? AVERROR_STREAM_NOT_FOUND : 0;
    }

    // A track's demuxer opened where it was placed, and its streams chosen
    // (the sound too: `withSound`).
    int openInput(Input& in, bool withSound)
    {
        in.watchFirst = in.video && m_manifest.videoLadder.size() >= 2;
        int opened = openTrack(in);
        // Its first segment left for a lower representation's before the
        // demuxer could read it: read from that one.
        if (opened < 0 && in.switchTo >= 0 && !stopNow()) {
            if (!placeOnNext(in)) return AVERROR_EXIT;
            ++m_shared->switches;
            opened = openTrack(in);
        }
        if (opened < 0) return m_failure.isEmpty() ? opened : AVERROR_EXIT;
        if (!chooseStreams(in, in.video, withSound)) return AVERROR_STREAM_NOT_FOUND;
        return makeAnnexB(in);
    }

    // HLS read through libavformat: the variant chosen as HlsReader chooses
    // (and the others of its picture coding and sound below it, as the
    // ladder), its sound from the rendition the master names for it, each
    // read from its media playlist as one stream of segments.
    int openHls(const QByteArray& text)
    {
        const hls::Playlist first = readPlaylist(text, m_manifestBase);
        if (!m_failure.isEmpty()) return AVERROR_EXIT;
        dash::Manifest manifest;
        if (first.kind == hls::Playlist::Kind::Master) {
            const int top = HlsReader::chooseVariant(first.variants, kMaxBandwidth);
            if (top < 0) {
                fail(describe(Failure::PlaylistEmpty));
                return AVERROR_EXIT;
            }
            manifest.videoLadder = hlsLadder(first, top);
            manifest.video = manifest.videoLadder.constLast();
            if (const hls::Rendition* sound = hls::audioRendition(first, first.variants[top], m_soundLanguages)) {
                manifest.audio = hlsTrack(QStringLiteral("audio"), sound->url, 0, {});
                qCDebug(lcRemux) << "sound from rendition" << sound->name << sound->language;
            }
        } else {
            manifest.video = hlsTrack(QStringLiteral("0"), m_url, 0, {});
            manifest.videoLadder = {manifest.video};
        }
        m_manifest = manifest;
        // The sound's playlist comes while the picture's is read.
        if (manifest.audio.present) ahead(manifest.audio.base, m_limits.maxManifestBytes);
        for (const dash::Track* track : {&manifest.video, &manifest.audio}) {
            if (!track->present) continue;
            Input& in = addInput(*track, track == &manifest.video);
            const bool given = first.kind == hls::Playlist::Kind::Media && in.video;
            const bool loaded = given ? takeHlsPlaylist(in, first)
                                : in.video && first.kind == hls::Playlist::Kind::Master
                                    ? loadVideoPlaylist(in, first, manifest)
                                    : loadHlsPlaylist(in);
            if (!loaded) return AVERROR_EXIT;
            placeAtStart(in);
        }
        return openInputs();
    }

    // The video's media playlist loaded from the master's variant `in`
    // starts on; where it cannot be had, from the next of
    // HlsReader::fallbacks() (the ladder then from there down, without the
    // variants that failed, and the sound that one names in `manifest`).
    bool loadVideoPlaylist(Input& in, const hls::Playlist& master, dash::Manifest& manifest)
    {
        QList<int> dead;
        QList<int> left = HlsReader::fallbacks(master.variants, in.track.id.toInt());
        while (!loadHlsPlaylist(in, !left.isEmpty())) {
            if (!m_failure.isEmpty() || stopNow() || left.isEmpty()) return false;
            dead.append(in.track.id.toInt());
            const int next = left.takeFirst();
            qCDebug(lcRemux) << "variant" << in.track.id << "failed:" << m_reloadWhy << "- variant" << next
                             << "instead";
            manifest.videoLadder = hlsLadder(master, next, dead);
            manifest.video = manifest.videoLadder.constLast();
            manifest.audio = {};
            if (const hls::Rendition* sound = hls::audioRendition(master, master.variants[next], m_soundLanguages))
                manifest.audio = hlsTrack(QStringLiteral("audio"), sound->url, 0, {});
            m_manifest = manifest;
            in.track = manifest.video;
        }
        return true;
    }

    static dash::Track hlsTrack(const QString& id, const QUrl& playlist, qint64 bandwidth, const QString& codecs)
    {
        dash::Track t;
        t.present = true;
        t.id = id;
        t.bandwidth = bandwidth;
        t.codecs = codecs;
        t.timescale = 1000;  // segment durations in ms; a segment's time is its media sequence number
        t.base = playlist;
        return t;
    }

    // The variants the video may go among: HlsReader's ladder from the
    // first choice, of the same sound group and none of `dead`, at most
    // dash::kMaxRungs (the lowest and the highest kept); the first choice
    // last.
    static QList<dash::Track> hlsLadder(const hls::Playlist& master, int top, const QList<int>& dead = {})
    {
        QList<int> rungs;
        for (int i : HlsReader::ladderOf(master.variants, top, top))
            if (master.variants[i].audioGroup == master.variants[top].audioGroup && i != top && !dead.contains(i))
                rungs.append(i);
        while (rungs.size() > dash::kMaxRungs - 1) rungs.removeAt(1);
        rungs.append(top);
        QList<dash::Track> out;
        for (int i : rungs) {
            const hls::Variant& v = master.variants[i];
            out.append(hlsTrack(QString::number(i), v.url, v.bandwidth, v.codecs));
        }
        return out;
    }

    // A playlist read from `base`; one that is not is a failure.
    hls::Playlist readPlaylist(const QByteArray& text, const QUrl& base)
    {
        hls::Playlist playlist = hls::parse(text, base, m_secure, kMaxSegments, kMaxVariants);
        if (playlist.kind == hls::Playlist::Kind::Invalid) fail(playlist.failure, base, playlist.args);
        return playlist;
    }

    // The media playlist of `in`'s track fetched and taken. `mayFail`: its
    // fetch failing does not end the stream, the caller goes on (a live
    // playlist loaded again, which moreHlsSegments() counts; a variant with
    // others to try, loadVideoPlaylist()); m_reloadWhy says why.
    bool loadHlsPlaylist(Input& in, bool mayFail = false)
    {
        QByteArray text;
        in.lastLoad = Clock::now();
        m_reloading = mayFail;
        const bool fetched = fetch(in.track.base, m_limits.maxManifestBytes, &text, true);
        m_reloading = false;
        if (!fetched) return false;
        const hls::Playlist playlist = readPlaylist(text, m_lastFetchUrl);
        return m_failure.isEmpty() && takeHlsPlaylist(in, playlist);
    }

    // A media playlist's segments as the track's, numbered by media
    // sequence; false (failed) for what is not read here.
    bool takeHlsPlaylist(Input& in, const hls::Playlist& playlist)
    {
        const QUrl& where = in.track.base;
        if (playlist.kind != hls::Playlist::Kind::Media) {
            fail(Failure::HlsInvalid, where,
                 {QCoreApplication::translate("vireon::HlsReader", "a variant is itself a master playlist")});
            return false;
        }
        in.targetMs = std::clamp(playlist.targetMs, hls::kMinTargetMs, hls::kMaxTargetMs);
        in.liveEdge = hls::liveEdge(playlist.segments, in.targetMs);
        if (in.video) m_live = !playlist.ended;
        if (playlist.ended) m_listEnded = in.video || m_listEnded;
        QList<dash::Segment> segments;
        for (const hls::Segment& s : playlist.segments) {
            if (!s.keyUrl.isEmpty()) {
                fail(Failure::HlsUnsupported, where,
                     {s.map.isEmpty() ? unsupported("encrypted segments beside a sound rendition")
                                      : unsupported("encrypted fragmented MP4 segments")});
                return false;
            }
            const qint64 ms = s.duration > 0 ? qint64(s.duration * 1000) : in.targetMs;
            segments.append({s.sequence, s.sequence, ms, s.url, s.map});
        }
        if (!playlist.segments.isEmpty()) in.transport = playlist.segments.first().map.isEmpty();
        in.track.segments = segments;
        in.nextSegment = 0;
        return true;
    }

    static QString unsupported(const char* text) { return QCoreApplication::translate("vireon::HlsReader", text); }

    // An HLS track without EXT-X-MAP: its first media segment tells MPEG-TS
    // (0x47) from a sound rendition's packed audio (AAC in ADTS frames after
    // the ID3 tag with its time, hls::packedTimestamp()); every later segment
    // must begin as one of its kind does. False (failed) for what is not
    // read here.
    bool checkStart(Input& in, const QUrl& url, const QByteArray& body)
    {
        if (!in.transport || body.isEmpty()) return true;
        qsizetype afterTag = 0;
        const qint64 time = hls::packedTimestamp(body, &afterTag);
        if (!in.sniffed) {
            in.sniffed = true;
            if (uchar(body[0]) != 0x47 && !in.video) {
                if (!hls::adtsAt(body, afterTag)) {
                    fail(Failure::HlsUnsupported, url, {unsupported("packed audio other than AAC")});
                    return false;
                }
                if (time < 0) {
                    fail(Failure::HlsUnsupported, url, {unsupported("packed audio without its time (ID3)")});
                    return false;
                }
                in.packed = true;
                in.packedTime = time;
                qCDebug(lcRemux) << "packed AAC from" << time << "on the 90 kHz clock";
            }
        }
        if (in.packed ? afterTag > 0 || hls::adtsAt(body, 0) : uchar(body[0]) == 0x47) return true;
        fail(Failure::HlsUnsupported, url,
             {in.packed ? unsupported("packed audio segments of another kind")
                        : unsupported("segments that are not MPEG-TS")});
        return false;
    }

    // Where an HLS track is read from: a playlist with EXT-X-ENDLIST from
    // its first segment; a live one from the segment after which three
    // target durations remain (as close to the live edge as RFC 8216
    // allows, as HlsReader joins).
    void placeAtStart(Input& in) const
    {
        in.nextSegment = m_live && !m_listEnded ? in.liveEdge : 0;
        in.lastTime = in.nextSegment < in.track.segments.size() ? in.track.segments[in.nextSegment].number - 1 : -1;
        takeInit(in);
    }

    // A new demuxer of an HLS track starts with the initialization section
    // of the segment it reads first.
    static void takeInit(Input& in)
    {
        const QList<dash::Segment>& segments = in.track.segments;
        if (!segments.isEmpty()) in.track.init = segments.value(in.nextSegment, segments.constLast()).init;
    }

    // A live media playlist loaded again, as RFC 8216 says (a target
    // duration after the last load began, half of it when that load
    // brought nothing new), until it lists segments after the last one
    // read; false when it ends (EXT-X-ENDLIST), fails, or brings no new
    // segment for six target durations (at least Limits::staleMs).
    bool moreHlsSegments(Input& in)
    {
        const Clock::time_point since = Clock::now();
        for (;;) {
            const qint64 periodMs = in.lastLoadChanged ? in.targetMs : in.targetMs / 2;
            const qint64 waitMs =
                periodMs - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - in.lastLoad).count();
            if (waitMs > 0 && !pause(waitMs)) return false;
            const qint64 last = in.lastTime;
            if (!loadHlsPlaylist(in, true)) {
                if (!m_failure.isEmpty() || stopNow()) return false;
                // As HlsReader: a few failed loads in a row are waited out.
                if (++in.reloadFailures >= HlsReader::Limits().maxReloadFailures) {
                    fail(Failure::HlsReloadFailed, in.track.base, {QString::number(in.reloadFailures), m_reloadWhy});
                    return false;
                }
                in.lastLoadChanged = false;
                continue;
            }
            in.reloadFailures = 0;
            QList<dash::Segment> later;
            for (const dash::Segment& segment : std::as_const(in.track.segments))
                if (segment.number > last) later.append(segment);
            const QList<dash::Segment>& listed = in.track.segments;
            if (!listed.isEmpty() && listed.constLast().number + listed.size() < last) {
                // The sequence went far back: the server started over.
                qCDebug(lcRemux) << "media sequence went back from" << last << "to" << listed.constLast().number;
                in.nextSegment = in.liveEdge;
                in.lastLoadChanged = true;
                return true;
            }
            in.track.segments = later;
            in.nextSegment = 0;
            in.lastLoadChanged = !later.isEmpty();
            in.lastTime = last;
            if (!later.isEmpty()) return true;
            if (m_listEnded) return false;
            const qint64 staleMs = std::max<qint64>(m_limits.staleMs, 6 * in.targetMs);
            if (Clock::now() - since > std::chrono::milliseconds(staleMs)) {
                fail(Failure::HlsStale, in.track.base, {seconds(staleMs)});
                return false;
            }
            touch();  // the wait is the server's pace, not a stall
        }
    }

    // HLS: a track made ready to go on at the next media sequence number (or
    // again at the one it left), from its live edge when the playlist does
    // not list it: the video from the variant of in.switchTo, or either
    // from its own playlist again, for another initialization section.
    bool placeOnNextVariant(Input& in)
    {
        Input fresh;
        fresh.worker = this;
        fresh.video = in.video;
        fresh.track = in.video ? m_manifest.videoLadder.value(in.switchTo) : in.track;
        fresh.lastUs = in.lastUs;
        fresh.begun = in.begun;
        if (!loadHlsPlaylist(fresh)) return false;
        const qint64 from = in.switchAgain ? in.lastTime : in.lastTime + 1;
        const QList<dash::Segment>& segments = fresh.track.segments;
        const bool listed =
            !segments.isEmpty() && from >= segments.constFirst().number && from <= segments.constLast().number + 1;
        if (listed) {
            fresh.nextSegment = qsizetype(from - segments.constFirst().number);
            fresh.lastTime = from - 1;
            takeInit(fresh);
        } else {
            placeAtStart(fresh);
        }
        closeInput(in);
        in = std::move(fresh);
        return true;
    }

    // The MP4 demuxer of a DASH track, over its segments' bytes.
    int openTrack(Input& in)
    {
        in.context = newContext();
        auto* buffer = static_cast<unsigned char*>(av_malloc(kOutBufferBytes));
        if (!in.context || !buffer) {
            av_free(buffer);
            return AVERROR(ENOMEM);
        }
        in.pb = avio_alloc_context(buffer, kOutBufferBytes, 0, &in, &Worker::onSegmentBytes, nullptr, nullptr);
        if (!in.pb) {
            av_free(buffer);
            return AVERROR(ENOMEM);
        }
        in.context->pb = in.pb;
        in.context->flags |= AVFMT_FLAG_CUSTOM_IO;
        // An MP4 file may name others (data references): none is opened.
        in.context->io_open = [](AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
            return AVERROR(EPERM);
        };
        if (!in.transport) return avformat_open_input(&in.context, "", av_find_input_format("mp4"), nullptr);
        // The first segment says which demuxer reads the track (checkStart()).
        const int first = fill(in);
        if (first < 0) return first;
        const int result =
            avformat_open_input(&in.context, "", av_find_input_format(in.packed ? "aac" : "mpegts"), nullptr);
        return result < 0 ? result : avformat_find_stream_info(in.context, nullptr);
    }

    // The Annex B filter for the video stream of `in`, when H.264 or H.265.
    static int makeAnnexB(Input& in)
    {
        if (in.transport) return 0;  // Annex B already
        for (unsigned i = 0; i < in.context->nb_streams; ++i) {
            const AVStream* stream = in.context->streams[i];
            if (in.outIndex[i] < 0 || stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
            const AVCodecID codec = stream->codecpar->codec_id;
            if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) return 0;
            const AVBitStreamFilter* filter =
                av_bsf_get_by_name(codec == AV_CODEC_ID_H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb");
            if (!filter) return 0;  // left to the muxer, as it comes
            int result = av_bsf_alloc(filter, &in.annexb);
            if (result < 0) return result;
            result = avcodec_parameters_copy(in.annexb->par_in, stream->codecpar);
            if (result < 0) return result;
            in.annexb->time_base_in = stream->time_base;
            result = av_bsf_init(in.annexb);
            if (result < 0) return result;
            in.annexbStream = int(i);
            return 0;
        }
        return 0;
    }

    // The rung to start on where the path held the last connection below
    // the first choice: the highest within 70 % of that rate, or the lowest.
    dash::Track startingRung(const dash::Manifest& manifest) const
    {
        const dash::Track* best = &manifest.videoLadder.front();
        for (const dash::Track& t : manifest.videoLadder)
            if (double(t.bandwidth) <= 0.7 * double(m_startRate)) best = &t;
        return *best;
    }

    // The rung of the video track now, in the manifest's ladder; -1 when it
    // is not there.
    int rungOf(const Input& in) const
    {
        for (int i = 0; i < m_manifest.videoLadder.size(); ++i)
            if (m_manifest.videoLadder[i].id == in.track.id) return i;
        return -1;
    }

    QList<qint64> rungBandwidths() const
    {
        QList<qint64> rungs;
        for (const dash::Track& t : m_manifest.videoLadder) rungs.append(t.bandwidth);
        return rungs;
    }

    // The video's first media segment, `got` bytes of it in `ms`: true when
    // it is left for the same segment of a lower representation, coming
    // too slowly (ladder::tooSlow()) for the picture to begin in time.
    bool leaveSlowFirst(Input& in, const HttpFetch& fetch, qint64 got, qint64 ms, qint64 mediaMs)
    {
        const int rung = rungOf(in);
        if (rung <= 0) return false;
        const std::optional<ladder::Download> seen =
            ladder::tooSlow(got, std::max<qint64>(0, fetch.head().contentLength()), ms, mediaMs, in.track.bandwidth);
        if (!seen) return false;
        const int to = ladder::step(rungBandwidths(), in.track.bandwidth, {*seen});
        if (to < 0 || to == rung) return false;
        qCDebug(lcRemux) << "first video segment came" << got << "of" << seen->bytes << "bytes in" << ms
                         << "ms: left for representation" << m_manifest.videoLadder[to].id << "at"
                         << m_manifest.videoLadder[to].bandwidth << "bit/s";
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->pathRate = got * 8000 / std::max<qint64>(ms, 1);
        }
        in.switchTo = to;
        in.switchAgain = true;
        return true;
    }

    // After a media segment of the video came in `ms`: the rung to go on
    // from (ladder::step()), taken once the demuxer has read it.
    void weighDownload(Input& in, qint64 bytes, qint64 ms, qint64 mediaMs)
    {
        const int rung = rungOf(in);
        if (!in.video || rung < 0 || m_manifest.videoLadder.size() < 2 || mediaMs <= 0) return;
        // A static manifest's last segment: nothing left to change for.
        if (!m_live && !in.track.byClock && in.nextSegment >= in.track.segments.size()) return;
        in.downloads.append({bytes, std::max<qint64>(ms, 1), mediaMs});
        while (in.downloads.size() > ladder::kRecent) in.downloads.removeFirst();
        const int to = ladder::step(rungBandwidths(), in.track.bandwidth, in.downloads);
        const int top = int(m_manifest.videoLadder.size()) - 1;
        const int now = to >= 0 ? to : rung;
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->pathRate = now == top ? 0 : bytes * 8000 / std::max<qint64>(ms, 1);
        }
        if (to < 0 || to == rung) return;
        qCDebug(lcRemux) << "video segment took" << ms << "ms for" << mediaMs << "ms: representation"
                         << m_manifest.videoLadder[to].id << "at" << m_manifest.videoLadder[to].bandwidth
                         << "bit/s, after" << in.track.id << "at" << in.track.bandwidth;
        in.switchTo = to;
    }

    // The video track made ready to go on from the representation of
    // in.switchTo, where it leaves off (at the next segment, or again at the
    // one it left): its demuxer closed, to be opened again.
    bool placeOnNext(Input& in)
    {
        if (m_hls) return placeOnNextVariant(in);
        const dash::Track next = m_manifest.videoLadder.value(in.switchTo);
        const dash::Track& was = in.track;
        Input fresh;
        fresh.worker = this;
        fresh.video = true;
        fresh.track = next;
        fresh.lastUs = in.lastUs;
        // Where the segment to read begins, in the new representation's
        // terms (reckoned wide: a manifest's numbers are bounded, their
        // products are not).
        const auto inTimescale = [&](Wide ticks) {
            const Wide t = ticks * next.timescale / std::max<qint64>(1, was.timescale);
            return qint64(std::clamp<Wide>(t, -1, kMaxTicksWide));
        };
        if (was.byClock && next.byClock && next.duration > 0) {
            const qint64 number = in.nextNumber - (in.switchAgain ? 1 : 0);
            const qint64 ticks = inTimescale(Wide(number - was.startNumber) * was.duration);
            fresh.nextNumber = next.startNumber + (ticks + next.duration / 2) / next.duration;
        } else if (!next.byClock) {
            // The last segment taken began at lastTime: the one after it, or
            // the one holding that time.
            const qint64 last = in.lastTime < 0 ? -1 : inTimescale(in.lastTime);
            fresh.lastTime = in.switchAgain && last >= 0 ? last - 1 : last;
            fresh.nextSegment = next.segments.size();
            for (qsizetype i = 0; i < next.segments.size(); ++i) {
                const dash::Segment& segment = next.segments[i];
                if (in.switchAgain ? segment.time + segment.duration > last : segment.time > last) {
                    fresh.nextSegment = i;
                    break;
                }
            }
        } else {
            fail(Failure::DashUnsupported, m_url, {QStringLiteral("video representations numbered apart")});
            return false;
        }
        closeInput(in);
        in = std::move(fresh);
        return true;
    }

    // A track goes on from another representation (or, in HLS, another
    // initialization section): a new demuxer over its initialization
    // segment and its segments from where the last one read ended
    // (placeOnNext()), into the same output streams: each the one of its
    // kind (the picture, the sound) the old demuxer fed. One of another
    // coding fails.
    int switchRepresentation(Input& in)
    {
        std::vector<int> outs;  // the output streams the track fed
        for (int o : in.outIndex)
            if (o >= 0) outs.push_back(o);
        const bool otherRung = in.video && m_manifest.videoLadder.value(in.switchTo).id != in.track.id;
        if (!placeOnNext(in)) return AVERROR_EXIT;
        int result = openTrack(in);
        if (result < 0) return result;
        in.outIndex.assign(in.context->nb_streams, -1);
        for (const int out : outs) {
            const AVCodecParameters* was = m_out->streams[out]->codecpar;
            const int now = av_find_best_stream(in.context, was->codec_type, -1, -1, nullptr, 0);
            if (now < 0 || in.outIndex[size_t(now)] >= 0) {
                if (was->codec_type == AVMEDIA_TYPE_VIDEO) return AVERROR_STREAM_NOT_FOUND;
                continue;  // the sound may pause (another programme without it)
            }
            if (in.context->streams[now]->codecpar->codec_id != was->codec_id) {
                const QString what =
                    was->codec_type == AVMEDIA_TYPE_VIDEO ? QStringLiteral("picture") : QStringLiteral("sound");
                if (m_hls)
                    fail(Failure::HlsUnsupported, m_url, {QStringLiteral("segments of another %1 coding").arg(what)});
                else
                    fail(Failure::DashUnsupported, m_url,
                         {QStringLiteral("representations of another %1 coding").arg(what)});
                return AVERROR_EXIT;
            }
            in.outIndex[size_t(now)] = out;
        }
        for (unsigned i = 0; i < in.context->nb_streams; ++i)
            if (in.outIndex[i] < 0) in.context->streams[i]->discard = AVDISCARD_ALL;
        result = makeAnnexB(in);
        if (result < 0) return result;
        if (otherRung) ++m_shared->switches;
        return 0;
    }

    // The manifest read and every address it names checked; on refusal the
    // stream fails.
    dash::Manifest readManifest(const QByteArray& text)
    {
        const dash::Manifest manifest = dash::parse(text, m_manifestBase, kMaxBandwidth, kMaxSegments);
        if (!manifest.invalid.isEmpty()) {
            fail(Failure::DashInvalid, m_url, {manifest.invalid});
            return manifest;
        }
        if (!manifest.unsupported.isEmpty()) {
            fail(Failure::DashUnsupported, m_url, {manifest.unsupported});
            return manifest;
        }
        for (const QUrl& address : manifest.addresses)
            if (!allowed(address)) break;
        return manifest;
    }

    // Where reading begins: a static manifest's first segment; near the live
    // edge of a live one (two segments back from the newest whole one, so a
    // channel change is quick and the next comes in time).
    void startPosition(Input& input, const dash::Manifest& manifest)
    {
        const dash::Track& t = input.track;
        if (!manifest.live) return;
        if (t.byClock) {
            const qint64 segmentMs = std::max<qint64>(1, t.segmentMs());
            const qint64 sinceStart =
                manifest.availabilityStart.msecsTo(QDateTime::currentDateTimeUtc()) - manifest.periodStartMs;
            const qint64 newest = t.startNumber + sinceStart / segmentMs - 1;
            input.nextNumber = std::max(t.startNumber, newest - 2);
            return;
        }
        input.nextSegment = std::max<qsizetype>(0, t.segments.size() - 3);
    }

    // The best video and the best audio of `input` (as asked); every other
    // stream is dropped.
    bool chooseStreams(Input& input, bool withVideo, bool withAudio)
    {
        AVFormatContext* context = input.context;
        const int video = withVideo ? av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
        const int audio = withAudio ? av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0) : -1;
        input.outIndex.assign(context->nb_streams, -1);
        bool any = false;
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            if (int(i) == video || int(i) == audio) {
                input.outIndex[i] = m_streams++;
                any = true;
            } else {
                context->streams[i]->discard = AVDISCARD_ALL;
            }
        }
        return any;
    }

    int startOutput()
    {
        int result = avformat_alloc_output_context2(&m_out, nullptr, "mpegts", nullptr);
        if (result < 0) return result;
        for (const Input& input : m_inputs)
            for (unsigned i = 0; i < input.context->nb_streams; ++i) {
                if (input.outIndex[i] < 0) continue;
                AVStream* stream = avformat_new_stream(m_out, nullptr);
                if (!stream) return AVERROR(ENOMEM);
                const bool filtered = input.annexb && int(i) == input.annexbStream;
                result = avcodec_parameters_copy(
                    stream->codecpar, filtered ? input.annexb->par_out : input.context->streams[i]->codecpar);
                if (result < 0) return result;
                stream->codecpar->codec_tag = 0;
            }
        m_lastDts.assign(m_out->nb_streams, AV_NOPTS_VALUE);
        m_lastUs.assign(m_out->nb_streams, AV_NOPTS_VALUE);
        m_streamShiftUs.assign(m_out->nb_streams, 0);
        m_generations.assign(m_out->nb_streams, 0);
        auto* buffer = static_cast<unsigned char*>(av_malloc(kOutBufferBytes));
        if (!buffer) return AVERROR(ENOMEM);
        m_out->pb = avio_alloc_context(buffer, kOutBufferBytes, 1, this, nullptr, &Worker::onWrite, nullptr);
        if (!m_out->pb) {
            av_free(buffer);
            return AVERROR(ENOMEM);
        }
        result = avformat_write_header(m_out, nullptr);
        if (result < 0) return result;
        m_headerWritten = true;
        return 0;
    }

    // One packet copied to the muxer, its timestamps kept rising; false when
    // the muxer failed or the reader went.
    bool passOn(Input& input, AVPacket* packet)
    {
        const int in = packet->stream_index;
        if (in < 0 || in >= int(input.outIndex.size()) || input.outIndex[size_t(in)] < 0) {
            av_packet_unref(packet);
            return true;
        }
        if (input.packed) onTheTsClock(input, packet);
        fillSoundTimes(input, packet);
        if (packet->dts == AV_NOPTS_VALUE && packet->pts == AV_NOPTS_VALUE) {
            av_packet_unref(packet);
            return true;
        }
        if (soundBeforePicture(input, *packet)) {
            av_packet_unref(packet);
            return true;
        }
        if (input.annexb && in == input.annexbStream) {
            if (av_bsf_send_packet(input.annexb, packet) < 0) {
                av_packet_unref(packet);
                return true;  // a picture the filter cannot read is left out
            }
            while (av_bsf_receive_packet(input.annexb, packet) == 0) {
                packet->stream_index = in;
                if (!copyOut(input, packet)) return false;
            }
            return true;
        }
        return copyOut(input, packet);
    }

    // MPEG-TS sound: the frames after the first of a PES come without
    // timestamps (or length) while libavformat does not know a frame's
    // length yet; each goes on from the one before it.
    static void fillSoundTimes(Input& input, AVPacket* packet)
    {
        const AVStream* stream = input.context->streams[packet->stream_index];
        const AVCodecParameters* par = stream->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO) return;
        std::vector<int64_t>& next = input.nextDts;
        if (next.size() != input.outIndex.size()) next.assign(input.outIndex.size(), AV_NOPTS_VALUE);
        int64_t& after = next[size_t(packet->stream_index)];
        if (packet->duration <= 0 && par->frame_size > 0 && par->sample_rate > 0)
            packet->duration = av_rescale_q(par->frame_size, {1, par->sample_rate}, stream->time_base);
        if (packet->dts == AV_NOPTS_VALUE && packet->pts == AV_NOPTS_VALUE) packet->dts = packet->pts = after;
        const int64_t at = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        after = at != AV_NOPTS_VALUE && packet->duration > 0 ? at + packet->duration : AV_NOPTS_VALUE;
    }

    // Packed audio's times (from 0, as the aac demuxer counts them) moved
    // onto the MPEG-TS clock its first segment's ID3 tag names.
    static void onTheTsClock(Input& input, AVPacket* packet)
    {
        const AVRational base = input.context->streams[packet->stream_index]->time_base;
        const int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (input.packedShift == AV_NOPTS_VALUE) {
            if (at == AV_NOPTS_VALUE) return;
            input.packedShift = av_rescale_q(input.packedTime, {1, 90000}, base) - at;
        }
        if (packet->pts != AV_NOPTS_VALUE) packet->pts += input.packedShift;
        if (packet->dts != AV_NOPTS_VALUE) packet->dts += input.packedShift;
    }

    // A sound track of its own that begins before the picture (a live
    // playlist joined a segment earlier, its segments of other lengths):
    // its packets that end before the picture's first are left out, so the
    // two start together. The video's input is read first (the inputs go in
    // order while none has a packet yet). Sound further ahead than
    // kMaxJumpMs is on another timeline, and is left alone.
    bool soundBeforePicture(Input& input, const AVPacket& packet)
    {
        if (input.begun) return false;
        const AVRational base = input.context->streams[packet.stream_index]->time_base;
        const int64_t at = av_rescale_q(packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts, base, AV_TIME_BASE_Q);
        if (input.video) {
            if (m_pictureStartUs == AV_NOPTS_VALUE) m_pictureStartUs = at;
        } else if (const int64_t ends = at + av_rescale_q(std::max<int64_t>(0, packet.duration), base, AV_TIME_BASE_Q);
                   m_pictureStartUs != AV_NOPTS_VALUE && ends <= m_pictureStartUs &&
                   at > m_pictureStartUs - kMaxJumpMs * 1000) {
            input.lastUs = at;
            return true;
        }
        if (!input.video && m_pictureStartUs != AV_NOPTS_VALUE)
            qCDebug(lcRemux) << "sound begins" << (at - m_pictureStartUs) / 1000 << "ms after the picture";
        input.begun = true;
        return false;
    }

    bool copyOut(Input& input, AVPacket* packet)
    {
        const int in = packet->stream_index;
        const int out = input.outIndex[size_t(in)];
        const AVRational inBase = input.context->streams[in]->time_base;
        const AVRational outBase = m_out->streams[out]->time_base;
        if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
        if (packet->pts == AV_NOPTS_VALUE) packet->pts = packet->dts;

        // A jump back by more than kMaxBackMs, or forward by more than
        // kMaxJumpMs, of a stream against its own last packet is a new
        // timeline (a server that started over, a clip sent again). The
        // first stream to jump goes on a frame's time after its last packet,
        // and the others, each when it jumps too, by the same shift, so
        // they keep their places against each other on the new timeline.
        // (Streams may lie a second or more apart from each other, as RTP's
        // do, so each comes to the new timeline at a different moment;
        // moved before it gets there, a stream's old timeline would be
        // pushed on by the jump.)
        int64_t& streamLast = m_lastUs[size_t(out)];
        int64_t& streamShift = m_streamShiftUs[size_t(out)];
        int& generation = m_generations[size_t(out)];
        const int64_t raw = av_rescale_q(packet->dts, inBase, AV_TIME_BASE_Q);
        const auto jumped = [&](int64_t at) {
            return streamLast != AV_NOPTS_VALUE &&
                   (at < streamLast - kMaxBackMs * 1000 || at > streamLast + kMaxJumpMs * 1000);
        };
        if (jumped(raw + streamShift)) {
            const int64_t step = raw + streamShift - streamLast;
            if (generation < m_generation && !jumped(raw + m_shiftUs)) {
                streamShift = m_shiftUs;  // where another stream's jump took the timeline
                qCDebug(lcRemux) << "timestamps of stream" << out << "jumped by" << step / 1000
                                 << "ms, as another's did; moved with it";
            } else {
                m_shiftUs = streamLast + 40000 - raw;
                ++m_generation;
                streamShift = m_shiftUs;
                qCDebug(lcRemux) << "timestamps of stream" << out << "jumped by" << step / 1000 << "ms; closed up";
            }
            generation = m_generation;
        }
        const int64_t shift = av_rescale_q(streamShift, AV_TIME_BASE_Q, inBase);
        packet->dts += shift;
        packet->pts += shift;
        streamLast = av_rescale_q(packet->dts, inBase, AV_TIME_BASE_Q);
        input.lastUs = streamLast;

        av_packet_rescale_ts(packet, inBase, outBase);
        // Each stream's own timestamps strictly rising, as the muxer wants.
        int64_t& last = m_lastDts[size_t(out)];
        if (last != AV_NOPTS_VALUE && packet->dts <= last) packet->dts = last + 1;
        // Nor shown before it is decoded (RTP's guessed decoding times).
        packet->pts = std::max(packet->pts, packet->dts);
        last = packet->dts;
        packet->stream_index = out;
        packet->pos = -1;
        const int result = av_interleaved_write_frame(m_out, packet);
        if (result < 0 || m_shared->cancel) return false;
        avio_flush(m_out->pb);
        return !m_shared->cancel;
    }

    static int onWrite(void* self, uint8_t* data, int size) { return static_cast<Worker*>(self)->write(data, size); }

    // The muxer's bytes go to the reader; while it holds bufferBytes unread,
    // the thread waits here.
    int write(const uint8_t* data, int size)
    {
        std::unique_lock lock(m_shared->mutex);
        Shared& s = *m_shared;
        s.room.wait(lock, [&] { return s.cancel || s.waiting() < s.bufferBytes; });
        if (s.cancel) return AVERROR_EXIT;
        if (s.outFrom > 0 && s.outFrom >= s.out.size() / 2) {
            s.out.remove(0, s.outFrom);
            s.outFrom = 0;
        }
        s.out.append(reinterpret_cast<const char*>(data), size);
        s.fresh = true;
        s.notify();
        return size;
    }

    // The MP4 demuxer of a DASH track reads: the segments' bytes, fetched
    // one segment at a time as they are needed.
    static int onSegmentBytes(void* opaque, uint8_t* data, int size)
    {
        auto* input = static_cast<Input*>(opaque);
        const int result = input->worker->fill(*input);
        if (result < 0) return result;
        const int n = int(std::min<qsizetype>(size, input->bytes.size() - input->bytesFrom));
        std::memcpy(data, input->bytes.constData() + input->bytesFrom, size_t(n));
        input->bytesFrom += n;
        return n;
    }

    // Bytes of `input` to read: the next segment's when those it had are read.
    int fill(Input& input)
    {
        while (input.bytesFrom >= input.bytes.size()) {
            input.bytes.clear();
            input.bytesFrom = 0;
            const int result = nextSegment(input, &input.bytes);
            if (result < 0) return result;
        }
        return 0;
    }

    // The next segment of `input` (its initialization segment first);
    // AVERROR_EOF at the end of a static manifest, or when a live one brings
    // no new segment for long.
    int nextSegment(Input& input, QByteArray* body)
    {
        const dash::Track& t = input.track;
        if (input.segmentsEnded || input.switchTo >= 0) return AVERROR_EOF;
        if (!input.initRead) {
            input.initRead = true;
            if (t.init.isValid()) return fetch(t.init, m_limits.maxSegmentBytes, body, false) ? 0 : AVERROR_EXIT;
        }
        for (;;) {
            if (stopNow()) return AVERROR_EXIT;
            QUrl url;
            qint64 mediaMs = t.segmentMs();
            if (t.byClock) {
                url = upcoming(input);
                ++input.nextNumber;
            } else if (input.nextSegment < t.segments.size()) {
                const dash::Segment& segment = t.segments[input.nextSegment++];
                input.lastTime = segment.time;
                // HLS: another EXT-X-MAP (after a discontinuity: an
                // advertisement, another programme) needs a demuxer of its
                // own, from this segment on.
                if (m_hls && !segment.init.isEmpty() && segment.init != t.init) {
                    qCDebug(lcRemux) << "segment" << segment.number << "goes with another initialization section";
                    input.switchTo = input.video ? std::max(0, rungOf(input)) : 0;
                    input.switchAgain = true;
                    return AVERROR_EOF;
                }
                mediaMs = t.timescale > 0 ? segment.duration * 1000 / t.timescale : 0;
                url = segment.url;
            } else if (!m_live || !(m_hls ? moreHlsSegments(input) : moreSegments(input))) {
                if (stopNow()) return AVERROR_EXIT;
                input.segmentsEnded = true;  // the demuxer may ask again
                return AVERROR_EOF;
            } else {
                continue;
            }
            Input* watched = std::exchange(input.watchFirst, false) ? &input : nullptr;
            aheadOfOthers(input);
            if (fetch(url, m_limits.maxSegmentBytes, body, false, watched, mediaMs)) {
                weighDownload(input, body->size(), m_lastFetchMs, mediaMs);
                return checkStart(input, url, *body) ? 0 : AVERROR_EXIT;
            }
            if (!m_failure.isEmpty() || stopNow()) return AVERROR_EXIT;
            if (input.switchTo >= 0) return AVERROR_EOF;  // left for a lower representation
            // A segment that failed is skipped, up to maxSegmentFailures in a row.
        }
    }

    // While a segment of `in` comes, the next one each other track lists:
    // the picture's and the sound's come side by side, not a round trip
    // apart.
    void aheadOfOthers(const Input& in)
    {
        for (const Input& other : m_inputs) {
            if (&other == &in || other.ended || other.segmentsEnded || other.switchTo >= 0 || !other.initRead) continue;
            const QUrl next = upcoming(other);
            if (next.isValid()) ahead(next, m_limits.maxSegmentBytes);
        }
    }

    // `in`'s representation in `manifest`; nullptr when it is not there.
    static const dash::Track* trackIn(const dash::Manifest& manifest, const Input& in)
    {
        if (!in.video) return manifest.audio.present ? &manifest.audio : nullptr;
        for (const dash::Track& t : manifest.videoLadder)
            if (t.id == in.track.id) return &t;
        return nullptr;
    }

    // The address of the next media segment of `in`, when known.
    static QUrl upcoming(const Input& in)
    {
        const dash::Track& t = in.track;
        if (t.byClock) {
            // The segment's time, for $Time$: past what a number holds
            // only for a manifest's nonsense, where any will do.
            qint64 time = 0;
            if (__builtin_mul_overflow(in.nextNumber - t.startNumber, t.duration, &time)) time = 0;
            return t.segmentUrl(in.nextNumber, time);
        }
        return in.nextSegment < t.segments.size() ? t.segments[in.nextSegment].url : QUrl();
    }

    // A live manifest with a SegmentTimeline loaded again (no sooner than
    // its minimumUpdatePeriod, at least a second apart) until it lists
    // segments after the last one read; false when none came for
    // Limits::staleMs, or it failed.
    bool moreSegments(Input& input)
    {
        const Clock::time_point since = Clock::now();
        for (;;) {
            const qint64 periodMs = std::clamp<qint64>(m_manifest.minimumUpdateMs, 1000, 30000);
            const qint64 waitMs =
                periodMs - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastLoad).count();
            if (waitMs > 0 && !pause(waitMs)) return false;
            QByteArray text;
            m_lastLoad = Clock::now();
            if (!fetch(m_url, m_limits.maxManifestBytes, &text, true)) return false;
            m_manifestBase = m_lastFetchUrl;
            const dash::Manifest manifest = readManifest(text);
            if (!m_failure.isEmpty()) return false;
            m_manifest = manifest;
            const dash::Track* fresh = trackIn(manifest, input);
            if (!fresh) {  // its representation is gone: on with the first choice
                input.switchTo = int(manifest.videoLadder.size()) - 1;
                return false;
            }
            // The other track's new segments come in the same manifest: it
            // goes on with them without loading it again.
            for (Input& other : m_inputs) {
                const dash::Track* its = &other != &input && !other.track.byClock ? trackIn(manifest, other) : nullptr;
                if (!its || other.switchTo >= 0) continue;
                qint64 listed = other.lastTime;
                for (qsizetype i = other.nextSegment; i < other.track.segments.size(); ++i)
                    listed = std::max(listed, other.track.segments[i].time);
                other.track.segments.remove(0, std::min(other.nextSegment, other.track.segments.size()));
                other.nextSegment = 0;
                for (const dash::Segment& s : its->segments)
                    if (s.time > listed) other.track.segments.append(s);
            }
            QList<dash::Segment> later;
            for (const dash::Segment& s : fresh->segments)
                if (s.time > input.lastTime) later.append(s);
            if (!later.isEmpty()) {
                input.track.segments = later;
                input.nextSegment = 0;
                return true;
            }
            if (Clock::now() - since > std::chrono::milliseconds(m_limits.staleMs)) return false;
            touch();  // the wait is the server's pace, not a stall
        }
    }

    // An address to ask for; on refusal the stream fails.
    bool allowed(const QUrl& url)
    {
        const QString scheme = url.scheme().toLower();
        if (!isWebScheme(scheme) || url.host().isEmpty()) {
            qCDebug(lcRemux) << "refused" << url.toString();
            fail(Failure::LocalResource, m_url);
            return false;
        }
        if (m_secure && scheme == QLatin1String("http")) {
            fail(m_hls ? Failure::HlsInsecure : Failure::DashInsecure, m_url);
            return false;
        }
        return true;
    }

    // One GET read whole into `body`, with HttpFetch's limits and at most
    // `maxBytes`. A manifest that fails ends the stream; a segment that
    // fails is skipped, until maxSegmentFailures in a row.
    // `watched`: a video track whose first segment this is, left
    // (leaveSlowFirst()) where it comes too slowly for its `mediaMs`.
    bool fetch(const QUrl& url, qint64 maxBytes, QByteArray* body, bool manifest, Input* watched = nullptr,
               qint64 mediaMs = 0)
    {
        if (!allowed(url)) return false;
        m_lastFetchUrl = url;
        if (manifest && takeAnswer(url, maxBytes, body)) return true;
        const Clock::time_point firstTry = Clock::now();
        for (bool first = true;; first = false) {
            Clock::time_point asked = Clock::now();
            std::unique_ptr<HttpFetch> started = first ? takeAhead(url, maxBytes, &asked) : nullptr;
            if (!started) {
                started = newFetch(maxBytes);
                qCDebug(lcRemux) << "GET" << url.toString(QUrl::RemoveUserInfo);
                started->start(url);
            }
            HttpFetch& fetch = *started;
            body->clear();
            while (!fetch.isFinished()) {
                if (stopNow()) return false;
                fetch.waitForNews(100);
                const QByteArray more = fetch.readAll();
                if (!more.isEmpty()) touch();
                body->append(more);
                const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
                if (watched && leaveSlowFirst(*watched, fetch, body->size(), ms, mediaMs)) return false;
            }
            body->append(fetch.readAll());
            m_lastFetchMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
            const HttpFetch::Cause cause = fetch.cause();
            if (cause == HttpFetch::Cause::None) {
                if (!manifest) m_segmentFailures = 0;
                if (fetch.head().url.isValid()) m_lastFetchUrl = fetch.head().url;
                return true;
            }
            // A live segment asked for before its time: asked again.
            const bool notYet = !manifest && m_live && cause == HttpFetch::Cause::HttpStatus &&
                                fetch.head().status == 404 &&
                                Clock::now() - firstTry < std::chrono::milliseconds(m_notYetMs);
            if (notYet) {
                if (!pause(kNotYetRetryMs)) return false;
                touch();
                continue;
            }
            const QString why = fetch.errorString();
            qCDebug(lcRemux) << url.toString(QUrl::RemoveUserInfo) << "failed:" << why;
            const bool refused = fetch.redirectRefused();
            if (manifest && cause == HttpFetch::Cause::TooLarge)
                fail(Failure::PlaylistTooLarge, url, {QString::number(maxBytes / 1024)});
            else if (manifest && m_reloading && !refused)
                m_reloadWhy = why;  // the caller counts it
            else if (manifest || refused)
                fail(why);
            else if (++m_segmentFailures >= m_limits.maxSegmentFailures)
                fail(Failure::SegmentsFailed, url, {QString::number(m_segmentFailures), why});
            return false;
        }
    }

    std::unique_ptr<HttpFetch> newFetch(qint64 maxBytes) const
    {
        auto fetch = std::make_unique<HttpFetch>();
        fetch->setBlocking();
        HttpFetch::Limits limits;
        limits.headTimeoutMs = std::min(limits.headTimeoutMs, m_limits.readTimeoutMs);
        limits.maxBytes = maxBytes;
        limits.bufferBytes = std::min<qint64>(maxBytes, 4 * 1024 * 1024);
        fetch->setLimits(limits);
        fetch->setExtraCaFile(m_extraCaFile);
        if (!m_userAgent.isEmpty()) fetch->setRawHeader("User-Agent", m_userAgent);
        return fetch;
    }

    // A playlist the owner read already (start()), taken once in place of
    // its fetch.
    bool takeAnswer(const QUrl& url, qint64 maxBytes, QByteArray* body)
    {
        for (qsizetype i = 0; i < m_answers.size(); ++i) {
            if (m_answers[i].asked != url) continue;
            const WholeAnswer answer = m_answers.takeAt(i);
            if (answer.body.size() > maxBytes || !answer.url.isValid() || !allowed(answer.url)) return false;
            qCDebug(lcRemux) << "read already:" << url.toString(QUrl::RemoveUserInfo);
            *body = answer.body;
            m_lastFetchUrl = answer.url;
            return true;
        }
        return false;
    }

    // A fetch begun before its answer is needed; fetch() takes it for its
    // address. At most kMaxAhead at once, each with fetch()'s limits.
    void ahead(const QUrl& url, qint64 maxBytes)
    {
        // One not taken for long was left (another representation taken).
        const Clock::time_point now = Clock::now();
        std::erase_if(m_ahead, [&](const Ahead& a) { return now - a.asked > std::chrono::milliseconds(kAheadKeptMs); });
        if (!isWebScheme(url.scheme().toLower()) || url.host().isEmpty() || int(m_ahead.size()) >= kMaxAhead) return;
        if (m_secure && url.scheme().toLower() == QLatin1String("http")) return;  // fetch() refuses it
        for (const Ahead& a : m_ahead)
            if (a.url == url) return;
        Ahead a{url, maxBytes, newFetch(maxBytes), Clock::now()};
        qCDebug(lcRemux) << "GET" << url.toString(QUrl::RemoveUserInfo) << "(ahead)";
        a.fetch->start(url);
        m_ahead.push_back(std::move(a));
    }

    std::unique_ptr<HttpFetch> takeAhead(const QUrl& url, qint64 maxBytes, Clock::time_point* asked)
    {
        for (auto it = m_ahead.begin(); it != m_ahead.end(); ++it) {
            if (it->url != url || it->maxBytes != maxBytes) continue;
            std::unique_ptr<HttpFetch> fetch = std::move(it->fetch);
            *asked = it->asked;
            m_ahead.erase(it);
            return fetch;
        }
        return nullptr;
    }

    // The end, told to the owner: a cause in words, or none when the stream
    // ended whole.
    void end(int result)
    {
        if (m_shared->cancel) return;
        QString why = m_failure;
        bool completed = false;
        if (why.isEmpty()) {
            if (m_timedOut && !m_open)
                why = describe(Failure::NoAnswerWithin, m_url, {seconds(m_limits.openTimeoutMs)});
            else if (m_timedOut)
                why = describe(Failure::Stalled, m_url, {seconds(m_limits.readTimeoutMs)});
            else if (result == AVERROR_EOF && m_dash && (!m_live || m_listEnded) && m_open)
                completed = true;
            else if (result == AVERROR_EOF && m_open)
                why = describe(Failure::BrokeOff, m_url);
            else if (result == AVERROR(ECONNREFUSED))
                why = describe(Failure::Refused, m_url);
            else if (result == AVERROR_STREAM_NOT_FOUND)
                why =
                    describe(Failure::StreamUnreadable, m_url, {QStringLiteral("it carries no picture and no sound")});
            else
                why = describe(Failure::StreamUnreadable, m_url, {avWords(result)});
        }
        qCDebug(lcRemux) << m_url.toString(QUrl::RemoveUserInfo) << "ended:" << (completed ? "whole" : why);
        std::lock_guard lock(m_shared->mutex);
        m_shared->ended = true;
        m_shared->completed = completed;
        m_shared->failure = why;
        m_shared->notify();
    }

    static constexpr qint64 kMaxBandwidth = 8'000'000;
    static constexpr qint64 kMaxTicksWide = qint64(1) << 62;  // bound on a time reckoned into another timescale
    static constexpr int kMaxSegments = 10000;
    static constexpr int kMaxVariants = 100;
    static constexpr int kMaxAhead = 4;  // a track's initialization section and first segment, for two tracks
    static constexpr int kAheadKeptMs = 10000;

    struct Ahead {
        QUrl url;
        qint64 maxBytes = 0;
        std::unique_ptr<HttpFetch> fetch;
        Clock::time_point asked;
    };

    std::shared_ptr<Shared> m_shared;
    QUrl m_url;
    QUrl m_manifestBase;           // where the manifest (the master playlist) last came from, after redirects
    QList<WholeAnswer> m_answers;  // read already by the owner: see takeAnswer()
    std::vector<Ahead> m_ahead;    // see ahead()
    QUrl m_lastFetchUrl;           // where the last fetch's answer came from, after redirects
    Limits m_limits;
    QString m_extraCaFile;
    QByteArray m_userAgent;
    QStringList m_soundLanguages;
    qint64 m_startRate = 0;    // bit/s the path held the last connection at; 0: not held
    qint64 m_lastFetchMs = 0;  // of the last fetch's last try
    bool m_dash = false;
    bool m_secure = false;  // asked for over https: no address of it may be plain http
    bool m_hls = false;     // the address gave an HLS playlist
    bool m_live = false;    // a dynamic manifest, an HLS playlist without EXT-X-ENDLIST
    bool m_listEnded = false;  // HLS: the video's playlist came to have EXT-X-ENDLIST
    bool m_reloading = false;  // HLS: the fetch under way loads a live playlist again
    QString m_reloadWhy;       // why the last such load failed
    qint64 m_notYetMs = 0;  // how long a live segment that is not there yet is asked for
    dash::Manifest m_manifest;
    Clock::time_point m_lastLoad;
    std::vector<Input> m_inputs;
    int m_streams = 0;  // output streams chosen so far
    AVFormatContext* m_out = nullptr;
    bool m_headerWritten = false;
    bool m_open = false;             // the programme was found
    std::vector<int64_t> m_lastDts;  // by output stream, in its time base
    std::vector<int64_t> m_lastUs;   // by output stream, shifted
    // The shift of the newest timeline, and the number of timelines seen;
    // by output stream, the shift it goes by and the timeline it is on.
    int64_t m_shiftUs = 0;
    int m_generation = 0;
    int64_t m_pictureStartUs = AV_NOPTS_VALUE;  // the video track's first packet's time
    std::vector<int64_t> m_streamShiftUs;
    std::vector<int> m_generations;
    Clock::time_point m_deadline;
    bool m_timedOut = false;
    int m_segmentFailures = 0;
    QString m_failure;
};

RemuxReader::RemuxReader(QObject* parent) : ByteSource(parent) {}

RemuxReader::~RemuxReader() { cancel(); }

void RemuxReader::setLimits(const Limits& limits) { m_limits = limits; }

void RemuxReader::setExtraCaFile(const QString& path) { m_extraCaFile = path; }

void RemuxReader::setUserAgent(const QByteArray& userAgent) { m_userAgent = userAgent; }

void RemuxReader::setStartRate(qint64 bitsPerSecond) { m_startRate = bitsPerSecond; }

int RemuxReader::representationSwitches() const { return m_shared ? m_shared->switches.load() : 0; }

void RemuxReader::start(const QUrl& url, const QList<WholeAnswer>& answers)
{
    if (m_shared) return;
    m_shared = std::make_shared<Shared>();
    m_shared->owner = this;
    m_shared->bufferBytes = std::max<qint64>(m_limits.bufferBytes, 1);
    auto worker = std::make_unique<Worker>(m_shared, url, answers, m_limits, m_extraCaFile, m_userAgent,
                                           m_soundLanguages, m_startRate);
    try {
        // Let go at once: the thread ends by itself once the stream has
        // ended or been cancelled, and no one ever waits for it.
        std::thread([w = std::move(worker)] { w->run(); }).detach();
    } catch (const std::system_error& e) {
        std::lock_guard lock(m_shared->mutex);
        m_shared->ended = true;
        m_shared->failure = describe(Failure::PlayerUnavailable, {}, {QString::fromLocal8Bit(e.what())});
        m_shared->notify();
    }
}

void RemuxReader::cancel()
{
    if (m_cancelled) return;
    m_cancelled = true;
    if (!m_shared) return;
    std::lock_guard lock(m_shared->mutex);
    m_shared->owner = nullptr;
    m_shared->cancel = true;
    m_shared->room.notify_all();
}

qint64 RemuxReader::bytesAvailable() const
{
    if (!m_shared) return 0;
    std::lock_guard lock(m_shared->mutex);
    return m_shared->waiting();
}

QByteArray RemuxReader::read(qint64 maxSize)
{
    if (!m_shared || maxSize <= 0) return {};
    std::lock_guard lock(m_shared->mutex);
    Shared& s = *m_shared;
    const qsizetype n = qsizetype(std::min<qint64>(maxSize, s.waiting()));
    const QByteArray out = s.out.mid(s.outFrom, n);
    s.outFrom += n;
    if (s.outFrom == s.out.size()) {
        s.out.clear();
        s.outFrom = 0;
    }
    if (n > 0) s.room.notify_all();
    return out;
}

bool RemuxReader::event(QEvent* e)
{
    if (e->type() != kNews) return ByteSource::event(e);
    takeNews();
    return true;
}

void RemuxReader::takeNews()
{
    if (m_cancelled || !m_shared) return;
    bool dataNow = false;
    bool endNow = false;
    qint64 pathRate = -1;
    {
        std::lock_guard lock(m_shared->mutex);
        Shared& s = *m_shared;
        s.notifyPending = false;
        dataNow = std::exchange(s.fresh, false);
        pathRate = std::exchange(s.pathRate, -1);
        if (s.ended && !m_finished) {
            m_completed = s.completed;
            m_failure = s.failure;
            endNow = true;
        }
    }
    const QPointer<RemuxReader> self(this);
    if (pathRate >= 0) {
        emit pathLimited(pathRate);
        if (!self || m_cancelled) return;
    }
    if (dataNow) {
        emit readyRead();
        if (!self || m_cancelled) return;
    }
    if (endNow) {
        m_finished = true;
        emit finished();
    }
}

}  // namespace vireon
