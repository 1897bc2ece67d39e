#pragma once

#include <QList>
#include <QtGlobal>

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

}  // namespace vireon::ladder
