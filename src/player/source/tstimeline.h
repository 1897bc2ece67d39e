#pragma once

#include <QByteArray>

namespace vireon {

// Keeps one clock running through a transport stream made of segments one
// after the other, as an HLS channel's are.
//
// Each segment carries its own time stamps. Where a playlist marks a
// discontinuity (EXT-X-DISCONTINUITY: an advertisement put in, another
// programme, an encoder started again), the next segment's clock starts
// wherever its coder had it, back or ahead of the one before. libVLC takes
// only a jump of a minute or more for a new clock: a jump ahead of less would
// hold the picture still until the clock got there, a step back would leave
// pictures and sound timed in the past. So at a segment marked so, and at
// any whose clock does not go on from the last within kBackTicks behind and
// kAheadTicks ahead (a server that leaves the mark out, a segment skipped,
// another variant coded apart), the segment's time stamps (PCRs, PES
// presentation and decoding times) are moved so that it starts a picture's
// time after the last: its first PCR after the last one passed on, its first
// time stamp after the latest one passed on, whichever reaches further.
// Every later segment keeps that move until the next break.
//
// To know where a segment's clock starts, its first bytes are held back
// until its first PCR (at most kMaxHeldBytes, or the end of the segment).
// Bytes that are not 188-byte packets starting with the sync byte are
// dropped, as is a packet a segment ends in the middle of: the next segment
// would otherwise go on from the middle of a packet.
class TsTimeline {
public:
    // A new segment starts with the next bytes pushed; `discontinuity`: its
    // playlist marks it so.
    void beginSegment(bool discontinuity);
    // The segment's next bytes; returns what may be passed on now.
    QByteArray push(const QByteArray& data);
    // The segment ended: returns what was held of it.
    QByteArray endSegment();

    // Bytes pushed and not yet returned (less than a packet, once released).
    qsizetype held() const { return m_held.size() + m_partial.size(); }
    // Returns what is held now, the segment's clock placed by what came of it.
    QByteArray release() { return m_held.isEmpty() ? QByteArray() : place(); }
    // What is added to every time stamp now (90 kHz ticks, modulo 2^33).
    qint64 shift() const { return m_shift; }
    // How many segments were moved onto the running clock.
    int breaks() const { return m_breaks; }

    static constexpr qint64 kStepTicks = 90 * 40;
    static constexpr qint64 kBackTicks = 90 * 500;
    static constexpr qint64 kAheadTicks = 90 * 1000;
    static constexpr qsizetype kMaxHeldBytes = 128 * 1024;

private:
    // Takes whole packets from m_partial; returns what goes on.
    QByteArray takePackets();
    // Decides the segment's shift from what is held, moves it and returns it.
    QByteArray place();
    // Moves the time stamps of a packet by m_shift and notes them.
    void retime(uchar* packet);

    QByteArray m_partial;  // not yet a whole packet
    QByteArray m_held;     // of the segment, until its clock is known
    bool m_placing = false;
    bool m_marked = false;
    qint64 m_shift = 0;
    qint64 m_lastPcr = -1;    // as passed on
    qint64 m_lastStamp = -1;  // the latest PES time stamp passed on
    int m_breaks = 0;
};

}  // namespace vireon
