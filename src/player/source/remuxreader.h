#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>

#include "player/source/bytesource.h"
#include "player/source/httpfetch.h"

namespace vireon {

// A channel read through FFmpeg's libavformat and handed on as one MPEG-TS
// stream, for an HttpFeed to give libVLC: an MPEG-DASH manifest over http or
// https, an HLS playlist HlsReader hands over (see below), or an rtsp (or
// rtmp) address. The programme's best video and best
// audio are copied packet by packet (no decoding) into the mpegts muxer,
// each stream's timestamps kept rising: a jump back by more than kMaxBackMs,
// or forward by more than kMaxJumpMs, is closed up.
//
// DASH: the player makes every request itself. libavformat 5.1's dash
// demuxer cannot be held to limits: it opens segments and reloads a live
// manifest with avio_open2(), its own HTTP client, past
// AVFormatContext::io_open and protocol_whitelist (and, given ffmpeg's own
// live output, asks for segments ahead of their time hundreds of times a
// second). So the manifest is read here (dash::parse): its first Period,
// one video and one audio representation addressed by a SegmentTemplate
// (with a SegmentTimeline, or numbered by the clock). Each representation's
// initialization and media segments are fetched one after the other with
// HttpFetch (a blocking fetch on this reader's thread, with HttpFetch's
// limits, at most Limits::maxSegmentBytes each) and read as one fragmented
// MP4 file by libavformat's mp4 demuxer, which opens nothing itself. Any
// address in a manifest that is not http or https ends the stream
// (LocalResource), so does plain http in a manifest read over https
// (DashInsecure), a manifest larger than maxManifestBytes, and
// maxSegmentFailures failed segments in a row. A live manifest with a
// timeline is loaded again (no sooner than its minimumUpdatePeriod, a
// second at least) until new segments come, for up to staleMs; a live
// segment not there yet (404) is asked for again for up to
// Limits::notYetMs, or two segments' time when that is longer.
//
// DASH video follows the path's rate: after each video segment the rule of
// ladder::step() picks among the representations of its adaptation set up
// to the first choice (dash::Manifest::videoLadder). On a change the demuxer
// reads to the end of the segment it has, then a new one reads the other
// representation's initialization segment and its segments from the next
// segment's time on, into the same output stream. H.264 and H.265 go to the
// muxer in Annex B form with the parameter sets before every key frame, so
// the new picture size and parameter sets reach libVLC in the stream. The
// video's first segment is watched as it comes: one coming too slowly for
// the picture to begin in time (ladder::tooSlow()) is left for the same
// segment of a lower representation before the demuxer reads any of it.
//
// HLS (an answer that begins with #EXTM3U): what HlsReader hands over, a
// variant of fragmented MP4 segments (EXT-X-MAP) or one whose sound is a
// rendition of its own (EXT-X-MEDIA). The variant is the one HlsReader
// chooses; its sound the rendition hls::audioRendition() names, read beside
// it as a second track. Each track's media playlist is read as HlsReader
// reads one (a live one from three target durations before its end,
// loaded again a target duration after the last load began, half of it
// when nothing new came or the load failed, the stream ending after three
// failed loads in a row; media sequence numbers say which segment comes
// next), its initialization section and segments fetched as DASH's are and
// read by libavformat's mp4 demuxer, its mpegts one for MPEG-TS segments,
// or its aac one for a sound rendition of packed AAC (ADTS frames after an
// ID3 tag that gives the segment's time on the MPEG-TS clock,
// hls::packedTimestamp(); the sound is moved onto that clock). The video goes among the variants of
// HlsReader::ladderOf() of the same sound group by the rule DASH's follows, from the next media sequence number. A
// segment with another EXT-X-MAP than the one before (after a discontinuity: an advertisement, another programme) is
// read by a new demuxer from that section on, into the same output streams. Refused with words: encrypted segments,
// packed audio other than AAC or without its time, and what hls::parse() refuses. A live playlist that comes to have
// EXT-X-ENDLIST ends the stream whole.
//
// A sound track of its own that begins before the picture (tracks joined
// apart, of segments of other lengths) is left out up to the picture's
// first time, so the two start together.
//
// RTSP is read over TCP (rtsp_transport tcp: fewer surprises through a NAT),
// over UDP when the server refuses TCP ("461 Unsupported transport"); rtmp
// as it comes. libavformat makes those connections itself, limited by
// protocol_whitelist ("rtsp,rtp,udp,tcp", "rtmp,tcp") and its socket
// timeout.
//
// Time: an interrupt callback ends whatever libavformat waits in once
// Limits::openTimeoutMs pass before the stream is open, or readTimeoutMs
// pass without a packet (or, for DASH, a byte) while the reader keeps up,
// or the reader is cancelled; the fetches check the same. cancel() and the
// destructor never wait: the thread ends by itself, holding only what it
// shares with this object.
//
// Reading is pulled: at most Limits::bufferBytes wait here; while they are
// not read, the thread waits instead of reading on.
//
// A live stream that ends (a live manifest's segments stop, an RTSP server
// closes) is not completed(), so the engine connects again; a static
// manifest read to its end is.
//
// Lives on the thread that reads it (the GUI thread); readyRead() and
// finished() are queued to it.
class RemuxReader : public ByteSource {
    Q_OBJECT
public:
    struct Limits {
        qint64 maxManifestBytes = 512 * 1024;
        qint64 maxSegmentBytes = 32 * 1024 * 1024;
        int maxSegmentFailures = 3;  // DASH segments failed in a row
        int openTimeoutMs = 8000;    // from start() to the programme found
        int readTimeoutMs = 10000;   // without a packet, once open
        int notYetMs = 4000;  // a live segment not there yet is asked for again this long (or two segments' time)
        int staleMs = 15000;  // a live manifest with a timeline and no new segment: ended
        qint64 bufferBytes = 2 * 1024 * 1024;
    };

    // Timestamps further ahead than this of the last are a discontinuity.
    static constexpr qint64 kMaxJumpMs = 10000;
    // A stream's own decoding times go back no further than reordered
    // pictures take them (RTP gives presentation times only).
    static constexpr qint64 kMaxBackMs = 500;

    explicit RemuxReader(QObject* parent = nullptr);
    ~RemuxReader() override;

    // Before start().
    void setLimits(const Limits& limits);
    void setExtraCaFile(const QString& path);
    void setUserAgent(const QByteArray& userAgent);
    // HLS: the languages the viewer reads, in order of preference (as
    // QLocale::uiLanguages() lists them), for the sound's rendition
    // (hls::audioRendition()).
    void setSoundLanguages(const QStringList& languages) { m_soundLanguages = languages; }
    // DASH: the path held the last connection to this channel at this rate
    // (bit/s) below the first choice; the video starts on the highest
    // representation within 70 % of it. 0: the first choice.
    void setStartRate(qint64 bitsPerSecond);

    // Starts reading: `url` is a DASH manifest or an HLS playlist when http
    // or https, else an rtsp or rtmp address. `answers`: manifests or
    // playlists read whole already (the address itself, or an HLS variant's
    // media playlist), each taken once in place of its first fetch.
    void start(const QUrl& url, const QList<WholeAnswer>& answers = {});
    void cancel() override;

    bool isFinished() const override { return m_finished; }
    qint64 bytesAvailable() const override;
    QByteArray read(qint64 maxSize) override;
    bool completed() const override { return m_finished && m_completed; }
    QString errorString() const override { return m_failure; }
    bool keepsOneClock() const override { return true; }  // each stream's timestamps kept rising

    // DASH: the changes of video representation so far.
    int representationSwitches() const;

signals:
    // DASH: after each video segment, the rate (bit/s) the path brought it
    // at while the video is held below the manifest's first choice; 0 when
    // it is not.
    void pathLimited(qint64 bitsPerSecond);

protected:
    bool event(QEvent* e) override;

private:
    struct Shared;
    class Worker;

    void takeNews();

    Limits m_limits;
    QString m_extraCaFile;
    QByteArray m_userAgent;
    QStringList m_soundLanguages;
    qint64 m_startRate = 0;
    std::shared_ptr<Shared> m_shared;
    bool m_finished = false;
    bool m_completed = false;
    bool m_cancelled = false;
    QString m_failure;
};

}  // namespace vireon
