#pragma once

#include <QList>
#include <QtGlobal>
#include <optional>

namespace vireon::ladder {

// One segment's download: its bytes, how long they took to come (from
// asking to the last byte), and the stream time they hold.
struct Download {
    qint64 bytes = 0;
    qint64 ms = 0;
    qint64 mediaMs = 0;
};

// The rule an adaptive stream (HLS variants, DASH representations) follows
// while playing: the rung to read next, given `rungs` (the bandwidths one
// may go to, lowest first), `now` (the bandwidth read now) and `recent`
// (the downloads since the last change, oldest first, each made while the
// reader kept up). An index in `rungs`, or -1 to stay.
// - Down, when the last download took longer than its stream time, or the
//   last two more than three quarters of theirs: to the highest rung within
//   70 % of the rate the last one came at, or the lowest.
// - Up one, when the last three took less than a third of their stream
//   time, each at one and a half times the higher rung's bandwidth.
int step(const QList<qint64>& rungs, qint64 now, const QList<Download>& recent);

// How many downloads step() weighs at most.
constexpr int kRecent = 3;

// A channel's first segment, still coming, is watched after kProbeMs: if
// at its pace so far it would take more than kProbeSlowPercent of its
// stream time, it may be left for a lower rung's.
constexpr qint64 kProbeMs = 300;
constexpr qint64 kProbeSlowPercent = 150;

// The download a segment still coming would make at its pace so far
// (`got` bytes in `ms`; `whole` its size, 0 when not known: then reckoned
// from `bandwidth`), when that is too slow by the rule above; none when it
// is not, or cannot be told yet.
std::optional<Download> tooSlow(qint64 got, qint64 whole, qint64 ms, qint64 mediaMs, qint64 bandwidth);

}  // namespace vireon::ladder
