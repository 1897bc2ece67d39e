#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

namespace vireon::dash {

// One media segment of a representation.
struct Segment {
    qint64 number = 0;
    qint64 time = 0;      // in the representation's timescale
    qint64 duration = 0;  // the same
    QUrl url;
    QUrl init;  // HLS: the initialization section it goes with (EXT-X-MAP); empty: the track's
};

// The representation read for one kind of media (video or sound).
struct Track {
    bool present = false;
    QString id;
    qint64 bandwidth = 0;
    QString codecs;  // as the manifest names them ("avc1.64001f"); may be empty
    QUrl init;  // empty: none
    qint64 timescale = 1;
    // Segments numbered by the clock (a SegmentTemplate with a duration and
    // no SegmentTimeline): any number is made from mediaTemplate.
    bool byClock = false;
    qint64 duration = 0;  // of a segment, in timescale units, when byClock
    qint64 startNumber = 1;
    QString mediaTemplate;
    QUrl base;
    // The segments the manifest lists now (a SegmentTimeline), or all of a
    // static manifest's.
    QList<Segment> segments;

    // The address of segment `number` (starting at `time`) of a template.
    QUrl segmentUrl(qint64 number, qint64 time) const;
    qint64 segmentMs() const { return timescale > 0 ? duration * 1000 / timescale : 0; }
};

// What the player reads of an MPEG-DASH manifest: its first Period, the
// video representation of the highest bandwidth up to maxBandwidth (or the
// lowest above it) and the first audio adaptation's best representation,
// both addressed by a SegmentTemplate ($RepresentationID$, $Bandwidth$,
// $Number$ and $Time$, with printf widths). SegmentList and SegmentBase are
// not read. With the video, the representations it may give way to on a
// slower path: those of its adaptation set up to its bandwidth, of the same
// picture coding.
struct Manifest {
    bool live = false;  // type="dynamic"
    qint64 minimumUpdateMs = 0;  // 0: not given
    qint64 durationMs = 0;  // mediaPresentationDuration; 0: not given
    QDateTime availabilityStart;
    qint64 periodStartMs = 0;
    Track video;
    Track audio;
    // The video's representations to choose among, lowest bandwidth first,
    // `video` last; at most kMaxRungs (the lowest and the highest kept).
    QList<Track> videoLadder;
    // Every address the manifest names (BaseURL, initialization, media),
    // resolved, for the caller's checks.
    QList<QUrl> addresses;
    // Why it cannot be read, in words (an argument of the failure table's
    // DashInvalid or DashUnsupported).
    QString invalid;
    QString unsupported;
};

constexpr int kMaxRungs = 8;

// `text` read from `url`; at most maxSegments segments listed per track.
Manifest parse(const QByteArray& text, const QUrl& url, qint64 maxBandwidth, int maxSegments);

// "PT1M2.5S" and the like, in ms; -1 when it is not a duration.
qint64 parseDurationMs(QStringView text);

}  // namespace vireon::dash
