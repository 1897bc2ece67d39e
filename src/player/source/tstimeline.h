#pragma once

#include <QByteArray>
#include <QHash>

namespace vireon {

// Keeps one clock running through a transport stream whose clock breaks:
// HLS segments one after the other, a server that plays a recording in a
// loop, an encoder started again.
//
// Each HLS segment carries its own time stamps. Where a playlist marks a
// discontinuity (EXT-X-DISCONTINUITY: an advertisement put in, another
// programme, an encoder started again), the next segment's clock starts
// wherever its coder had it, back or ahead of the one before; a looped
// recording starts over at each pass. libVLC takes only a jump of a minute or
// more for a new clock: a jump ahead of less holds the picture still until the
// clock gets there, a step back leaves pictures and sound timed in the past.
//
// So where the clock breaks, what follows has its time stamps (PCRs, PES
// presentation and decoding times) moved to go on from the last: its first
// PCR a picture's time (kStepTicks) after the last one passed on, its
// earliest presentation time after the latest one passed on, whichever
// reaches further; and so on until the next break. The clock breaks at a
// segment marked so, and wherever a PCR does not go on from the last within
// kBackTicks behind and kAheadTicks ahead, nor the time stamps within
// kStampSlackTicks more (a track's from its last, the first after a break
// from the latest of any track), both where both are there to compare: a
// stream that sends its PCR seldom, or a track whose time stamps run apart,
// is no break.
//
// To know where the new clock starts, the bytes from a break on (from a
// segment's start) are held until a PCR and a time stamp have come (at most
// kMaxHeldBytes, or the end of the segment). Bytes that are not 188-byte
// packets starting with the sync byte are dropped, as is a packet a segment
// ends in the middle of: the next segment would otherwise go on from the
// middle of a packet.
class TsTimeline {
public:
    // A new segment starts with the next bytes pushed; `discontinuity`: its
    // playlist marks it so. (A stream that is not in segments just pushes.)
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
    static constexpr qint64 kStampSlackTicks = 90 * 2000;
    static constexpr qsizetype kMaxHeldBytes = 128 * 1024;

private:
    // Takes whole packets from m_partial; returns what goes on.
    QByteArray takePackets();
    // Whether a packet's PCR or time stamp breaks from the clock.
    bool jumps(const uchar* packet) const;
    static bool outside(qint64 step, qint64 slack);
    // Decides the shift from what is held, moves it and returns it.
    QByteArray place();
    // Moves the time stamps of a packet by m_shift and notes them.
    void retime(uchar* packet);

    QByteArray m_partial;  // not yet a whole packet
    QByteArray m_held;     // of the segment, until its clock is known
    bool m_placing = false;
    bool m_heldPcr = false;    // what is held has a PCR
    bool m_heldStamp = false;  // and a time stamp
    bool m_marked = false;
    qint64 m_shift = 0;
    qint64 m_lastPcr = -1;            // as passed on
    QHash<int, qint64> m_lastStamps;  // the last PES presentation time passed on, by packet id
    int m_breaks = 0;
};

}  // namespace vireon
