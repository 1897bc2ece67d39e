#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "player/source/bytesource.h"
#include "player/source/failure.h"
#include "player/source/hlsplaylist.h"
#include "player/source/httpfetch.h"
#include "player/source/rateladder.h"
#include "player/source/tstimeline.h"

namespace vireon {

class HttpFetch;

// An HTTP Live Streaming channel read by the player itself: the playlists
// and the MPEG-TS segments are fetched with HttpFetch, and the segments'
// bytes come out one after the other as one transport stream, for an
// HttpFeed to hand to libVLC. So libVLC never connects to the server (nor
// follows its redirects or segment addresses) itself.
//
// - A master playlist: one variant is chosen (see chooseVariant()) and read
//   as below. Where its sound is a rendition of its own (EXT-X-MEDIA with an
//   address, hls::audioRendition()), or its segments are fragmented MP4
//   (EXT-X-MAP), the channel is handed over to RemuxReader (handsOver()),
//   which reads it through libavformat; other renditions (languages,
//   subtitles) are not read. While it
//   plays, each segment's download tells whether the path carries it (see
//   nextVariant()): one it does not is left for a lower variant, and once
//   the path has shown room again the reader steps back up, never above the
//   first choice. The new variant's playlist is read on from the segment
//   that comes next, by media sequence number (from its live edge when it
//   does not list that number).
// - A media playlist with EXT-X-ENDLIST is read from its first segment to its
//   last, then the stream is complete.
//   The first segment of a channel is watched as it comes: where it is
//   coming so slowly (ladder::tooSlow(): after 0.3 s, at this pace it would
//   take more than half as long again as it plays) that the picture would stand still
//   before it had begun, it is left for the same segment of a lower variant
//   (by nextVariant()). Until it has come whole, its bytes are passed on
//   only up to the last picture's start, so what was passed on when it is
//   left holds whole pictures only, and the lower variant's segment is
//   taken as a discontinuity (its clock moved on to go on after them).
// - A live one starts three target durations from its end (the closest to
//   the live edge RFC 8216 allows, so a channel change is fast; segments
//   begin with a key frame, where the feed joins), and is reloaded as
//   RFC 8216 says: a target duration after the last load began, half of it
//   when the playlist had not changed. After Limits::maxReloadFailures
//   failed loads in a row, or when no new segment came for
//   Limits::maxStaleTargets target durations, the stream ends with words.
// - A segment that fails is skipped; Limits::maxSegmentFailures in a row end
//   the stream.
// - The segments' clocks are made one (TsTimeline): one after a
//   discontinuity (EXT-X-DISCONTINUITY), or whose clock does not go on from
//   the last, is moved on to it.
//
// - Segments encrypted with AES-128 (EXT-X-KEY METHOD=AES-128, whole
//   segments in CBC mode) are decrypted with OpenSSL as they arrive; a key
//   is fetched once (at most kMaxKeys kept) and must be 16 bytes.
//
// What is refused, ending the stream with words from the failure table: any
// address in a playlist that is not http or https (LocalResource), an http
// address in a playlist read over https (HlsInsecure), playlists larger than
// maxPlaylistBytes or naming more than maxSegments segments or maxVariants
// variants, segments larger than maxSegmentBytes, a variant that is itself a
// master playlist, and what is not read: other encryption (SAMPLE-AES and
// key formats other than "identity"), byte ranges, segments that are not
// MPEG-TS, and a variant of fragmented MP4 after one of MPEG-TS (the reader
// has passed bytes on by then).
//
// Reading is pulled: at most bufferBytes wait here (plus one fetch's
// buffer); while they are not read, no further segment is fetched, the
// current transfer pauses and the live playlist is not reloaded.
//
// Lives on the thread that reads it (the GUI thread); every fetch runs on a
// thread of its own.
class HlsReader : public ByteSource {
    Q_OBJECT
public:
    struct Limits {
        qint64 maxPlaylistBytes = 512 * 1024;
        qint64 maxSegmentBytes = 32 * 1024 * 1024;
        int maxSegments = 10000;  // listed in one media playlist
        int maxVariants = 100;    // listed in a master playlist
        int maxReloadFailures = 3;
        int maxSegmentFailures = 3;
        int maxStaleTargets = 6;  // target durations without a new segment in a live playlist
        int headTimeoutMs = 8000;
        qint64 bufferBytes = 2 * 1024 * 1024;
        // The highest bandwidth chosen from a master playlist while a lower
        // one is offered (bits per second).
        qint64 maxBandwidth = 8'000'000;
    };

    // One variant of a master playlist, as chooseVariant() sees it.
    using Variant = hls::Variant;

    explicit HlsReader(QObject* parent = nullptr);
    ~HlsReader() override;

    // Before start().
    void setLimits(const Limits& limits);
    void setExtraCaFile(const QString& path);
    void setUserAgent(const QByteArray& userAgent);
    // HLS: the languages the viewer reads, in order of preference (as
    // QLocale::uiLanguages() lists them), for the sound's rendition
    // (hls::audioRendition()).
    void setSoundLanguages(const QStringList& languages) { m_soundLanguages = languages; }
    // What the path brought HLS segments at last time, while it held a
    // reader below its first choice (bits per second, as pathLimited()
    // said), so that the first variant is one it carries; 0: it did not,
    // the first is chosen by maxBandwidth alone. The reader still steps up
    // to that one once the path shows room.
    void setStartRate(qint64 bitsPerSecond) { m_startRate = bitsPerSecond; }

    // Starts reading the channel at `url`. `playlist`, when it has a body,
    // is the whole answer already read from it: it is not asked for again.
    void start(const QUrl& url, const WholeAnswer& playlist = {});
    void cancel() override;

    bool isFinished() const override { return m_finished; }
    qint64 bytesAvailable() const override;
    QByteArray read(qint64 maxSize) override;
    bool completed() const override { return m_finished && m_failure.isEmpty() && !m_handOver; }
    QString errorString() const override { return m_failure; }
    bool keepsOneClock() const override { return true; }

    // The channel is one RemuxReader reads: its first media playlist has
    // fragmented MP4 segments (EXT-X-MAP), or the master gives the chosen
    // variant's sound as a rendition of its own (EXT-X-MEDIA with an
    // address). The reader then finishes before any byte, with no failure.
    bool handsOver() const { return m_handOver; }
    // The playlists read before it handed over (the master, the first
    // media playlist), for RemuxReader to take rather than ask again.
    const QList<WholeAnswer>& playlistsRead() const { return m_playlistsRead; }

signals:
    // A segment came while the reader kept up, at this many bits per second,
    // and the path holds the reader below its first choice; 0 when it reads
    // its first choice.
    void pathLimited(qint64 bitsPerSecond);

public:
    // The media playlist being read, once known.
    QUrl mediaPlaylist() const { return m_mediaUrl; }
    // Segments whose bytes were passed on whole, and those skipped.
    int segmentsRead() const { return m_segmentsRead; }
    int segmentsSkipped() const { return m_segmentsSkipped; }

    // Changes of variant since start(), and the one read now (-1: none, a
    // media playlist was asked for).
    int variantSwitches() const { return m_switches; }
    int variant() const { return m_variant; }

    // The rule for a master playlist: variants with video come first (an
    // audio-only variant, told by its CODECS, only when nothing else is
    // offered); among them the one of the highest bandwidth up to
    // maxBandwidth, a full-HD broadcast, or failing that the lowest above
    // it. A TV viewer shows one channel in a window or full screen, so it
    // starts with the best picture that a usual home connection carries.
    // The first listed wins a tie.
    static int chooseVariant(const QList<Variant>& variants, qint64 maxBandwidth);

    using Download = ladder::Download;
    // The rule while playing (ladder::step()): the variant to read after
    // `recent` (the downloads since the last change, oldest first, each made
    // while the reader kept up) were read from `current`. Only the variants
    // chooseVariant() weighs, none above `top` (its choice) and none whose
    // CODECS name another picture coding than `current`'s, are taken.
    static int nextVariant(const QList<Variant>& variants, int current, int top, const QList<Download>& recent);
    // The variants nextVariant() goes among from `current`, lowest bandwidth
    // first (a tie in the order listed).
    static QList<int> ladderOf(const QList<Variant>& variants, int current, int top);
    // The variants to try, in order, when the media playlist of `chosen`
    // cannot be had at the start (its server down, a 404): the others of
    // its bandwidth at other addresses first (a broadcaster's copies on
    // another server, RFC 8216 6.3.4), then the lower ones of its ladder
    // from the highest down; none at an address tried already; at most
    // kMaxFallbacks.
    static QList<int> fallbacks(const QList<Variant>& variants, int chosen);
    static constexpr int kMaxFallbacks = 3;

private:
    using Segment = hls::Segment;
    struct Cipher;  // the current segment's decryption
    static constexpr int kMaxKeys = 16;
    enum class Stage { Idle, Master, Media, Done };

    void fetchPlaylist(const QUrl& url);
    void onPlaylistFinished();
    void takePlaylist(const QByteArray& body, const QUrl& base);
    bool readMaster(const hls::Playlist& master);
    bool readMedia(const hls::Playlist& playlist, const QUrl& base);
    // The variant being started failed (`why`): the next of m_fallbacks is
    // tried; false when none is left.
    bool tryFallback(const QString& why);
    // The sound of `variant` is a rendition of its own: handed over.
    bool handOverFor(int variant);
    // nextVariant(), never to a variant whose playlist failed.
    int stepFrom(const QList<Download>& recent) const;
    void scheduleReload(bool changed);
    void reload();
    void reloadFailed(const QString& why);
    void fetchNextSegment();
    void pullSegment();
    void onSegmentFinished();
    // After a segment read whole: the variant to go on with.
    void weighDownload(const HttpFetch& fetch);
    // The first segment: what may be passed on of `bytes` now (up to the last
    // picture's start), and whether it comes too slowly (then left).
    QByteArray probe(const QByteArray& bytes);
    bool leaveSlowFirstSegment(const HttpFetch& fetch);
    void switchTo(int variant, qint64 sequence);
    void fetchKey(const QUrl& url);
    // The current segment's decryption set up, once its key has come; false
    // while it has not, or when it cannot be (failed).
    bool readyToDecrypt();
    void onKeyFinished();
    // Passes a segment's plain bytes on (checking the first segment's).
    bool passOn(const QByteArray& plain);
    void fail(Failure failure, const QUrl& where, const QStringList& args = {});
    void fail(const QString& why);
    void finish();
    void dropFetch(QPointer<HttpFetch>& fetch);
    HttpFetch* newFetch(qint64 maxBytes);
    // What waits here for the reader, what the timeline holds included.
    qint64 waiting() const { return m_out.size() - m_outFrom + m_timeline.held() + m_probeHeld.size(); }
    bool hasRoom() const { return waiting() < m_limits.bufferBytes; }

    Limits m_limits;
    QString m_extraCaFile;
    QByteArray m_userAgent;
    QStringList m_soundLanguages;
    Stage m_stage = Stage::Idle;
    QUrl m_startUrl;
    QUrl m_mediaUrl;
    bool m_secure = false;  // the channel was asked for over https: no address of it may be plain http

    QPointer<HttpFetch> m_playlistFetch;
    QElapsedTimer m_loadStarted;  // of the current or last playlist load
    QTimer m_reloadTimer;
    bool m_reloadDue = false;  // the reload waits for the reader
    int m_reloadFailures = 0;
    QElapsedTimer m_sinceNewSegment;
    int m_targetMs = 0;
    bool m_ended = false;  // the playlist has EXT-X-ENDLIST
    bool m_positioned = false;
    QList<Segment> m_queue;  // known, not fetched yet, in order
    qint64 m_nextSequence = 0;

    qint64 m_startRate = 0;
    QList<Variant> m_variants;  // of the master playlist
    int m_variant = -1;
    int m_topVariant = -1;  // the first choice
    QList<hls::Rendition> m_renditions;  // of the master playlist
    QList<int> m_fallbacks;              // see fallbacks(): those left to try
    QList<int> m_deadVariants;           // whose playlist failed at the start: never gone to
    int m_switches = 0;
    bool m_switching = false;     // the next media playlist is another variant's
    QList<Download> m_downloads;  // since the last change of variant, the latest few
    QElapsedTimer m_segmentClock;
    bool m_probing = false;     // the first segment is watched (see probe())
    QByteArray m_probeHeld;     // of it, from the last picture's start on
    qsizetype m_probeSeen = 0;  // of m_probeHeld, looked at for a picture's start
    bool m_probeVideo = false;  // a picture's start was seen in it
    static constexpr qsizetype kMaxProbeHeldBytes = 1024 * 1024;
    bool m_markNext = false;     // the next segment is taken as a discontinuity
    bool m_segmentHeld = false;  // the reader held the current segment's bytes back

    QPointer<HttpFetch> m_segmentFetch;
    Segment m_current;
    QPointer<HttpFetch> m_keyFetch;
    QUrl m_keyUrl;                      // asked for by m_keyFetch
    QHash<QString, QByteArray> m_keys;  // by address
    std::unique_ptr<Cipher> m_cipher;
    bool m_checkedFirst = false;  // the first segment's bytes were checked to be MPEG-TS
    QByteArray m_firstBytes;      // of the first segment, until checked
    TsTimeline m_timeline;
    int m_clockBreaks = 0;  // as logged
    int m_segmentFailures = 0;
    int m_segmentsRead = 0;
    int m_segmentsSkipped = 0;

    QByteArray m_out;  // for the reader, from m_outFrom on
    qsizetype m_outFrom = 0;
    bool m_resumePosted = false;
    bool m_finished = false;
    bool m_cancelled = false;
    bool m_handOver = false;
    QList<WholeAnswer> m_playlistsRead;  // until positioned; at most two
    QUrl m_playlistAsked;                // the address of the playlist fetch under way
    QString m_failure;
};

}  // namespace vireon
