#pragma once

#include <QByteArray>
#include <deque>

namespace vireon {

// Joins a live MPEG transport stream at a key frame.
//
// A viewer who connects to a broadcast gets it from whatever packet is due,
// usually in the middle of a group of pictures. A decoder can show nothing
// until the next key frame, and libVLC times playback from the first packet
// it reads, so the picture would stand still for up to a key-frame interval.
// TsJoin holds the first bytes back until it has seen the program tables and
// the start of a key frame on the video stream, then passes on the latest
// PAT and PMT followed by everything from that key frame on.
//
// Broadcasters send the clock reference (PCR) well ahead of the pictures it
// times (0.5-1 s of decoder buffer is usual), and libVLC holds every picture
// back until the clock reaches it. Once joined, TsJoin moves every PCR on by
// that lead, less a small margin, so the first picture is due as soon as it
// is decoded; the stream's pace is unchanged, as every PCR moves by the same
// amount. The lead counts up to the key frame's presentation time: with
// B-frames it is shown a picture or two after it is decoded, and timed from
// its decoding time the picture would stand that much longer before the
// next. Its decoding time, then behind the clock, is moved on to the clock
// (see keepKeyFrameInTime). But the clock starts no later than the pictures
// decoded after it allow: a B-frame is shown as soon as it is decoded, and
// one that comes later on the clock than libVLC's buffering covers is
// dropped, as are those after it while libVLC hurries to catch up. An IDR
// picture is shown a picture or two after it is decoded, within that; a
// recovery point of an intra-refresh stream with B-frames is a P-picture,
// shown up to five after. So the lead counts to the key frame's decoding
// time plus the least delay from decoding to showing of the pictures seen
// around it (while looking for it, and in what came with it), plus
// kPictureSlackTicks, where that comes before its presentation time.
//
// The key frame itself is held back until it is whole (the next unit on the
// video stream starts), the tables going on at once. A decoder cannot show
// it any sooner, and the player's clock starts when the first PCR reaches
// it: a broadcaster's constant-rate multiplex spreads a key frame's bytes
// over a few tenths of a second, and with the clock started at its first
// byte every picture after it comes late by that much, which libVLC meets
// by holding them back. Started at its end, the pictures come in time; and
// as libVLC reads ahead of its clock by PCR, every PCR of the key frame is
// set to its end, so that it is read at once even from a burst.
//
// Most broadcasters send the sound closer to its time than the pictures (a
// few tenths of a second less lead), and libVLC drops sound that reaches it
// later on its clock than it can still play: timed from the pictures alone,
// a channel would start without its sound, or in pieces, for seconds. So the
// sound's lead bounds the shift too: the least of the sound's last few units
// counts, with the little libVLC's start-up buffering leaves it
// (kSoundSlackTicks). Where the stream has come further than the key frame
// at once (a server's burst), the sound goes ahead of the pictures instead,
// as far as that reaches: the other packets are held back by what the sound
// needs, on the stream's clock, so the sound's packets go out that much
// sooner, each stream's packets still in their order. Where the key frame is
// whole before any of the sound has been seen, it is held on until the
// sound's next unit, for up to a second. Where the burst has not all come
// yet (it is read in pieces), the sound may not reach far enough ahead:
// while the bytes come faster than their time, a whole key frame waits for
// more of them, for up to kBurstWaitMs of the wall clock. The sound's units
// too late on the moved clock to be played are left out until the first in
// time (for up to a second of the clock). The key frame reaches libVLC whole
// before any of the sound: libVLC's TS demux looks once, at the first unit
// with a decoding time, and if that is late on the clock it moves its whole
// clock back by the lateness and 80 ms more. Sound that still comes late
// later on has the clock taken back as it plays (as on a paced multiplex,
// see kPacedHeadroomTicks), by as much and a little more.
//
// Some live encoders send no key frame after the first: they refresh the
// picture with a band of intra blocks that moves across it, and mark where a
// decoder may start with a recovery-point SEI message (H.264 and H.265).
// TsJoin joins such a stream at the access unit carrying one, like a key
// frame. libVLC would decode from there but show nothing until the picture
// number has moved on by the SEI's recovery count (H.264), and encoders count
// it in pictures where libVLC counts reference pictures: with B-frames it
// waits well past the refresh. So, at the join, TsJoin sets the count to 0
// (in place, at the same length): the picture shows from the recovery point,
// its not yet refreshed part filled in by the band within one refresh
// period, as a set-top box shows such a channel.
//
// When the bytes are not a plain 188-byte transport stream, or no key frame
// turns up within `maxHeldBytes`, it gives up and passes everything it held,
// from the very first byte, so nothing is lost. Where it reads the pictures
// (readsPictures()), a high-rate stream's key-frame interval may hold more
// than that: it lets the oldest bytes go instead, as they can no longer be
// joined at, and looks on. The owner may also give up on a time limit
// (giveUp()); then, once bytes were let go, the tables go first.
class TsJoin {
public:
    explicit TsJoin(qsizetype maxHeldBytes = 4 * 1024 * 1024) : m_maxHeld(maxHeldBytes) {}

    // Takes the next bytes of the stream; returns what may be passed on now.
    // `nowMs`, a wall clock in milliseconds (any origin), lets the join wait
    // for the rest of a server's burst (kBurstWaitMs); without one (-1) it
    // never waits on time.
    QByteArray push(const QByteArray& data, qint64 nowMs = -1);
    // Stops holding back: returns everything held (from the first byte,
    // while searching; from the key frame, while it is held until whole).
    QByteArray giveUp();

    enum class State { Searching, Joined, GaveUp };
    State state() const { return m_state; }
    // Joined, and holding the key frame back until it is whole.
    bool holdingKeyFrame() const { return m_state == State::Joined && m_holding; }
    // Bytes skipped before the key frame (when joined), those let go included.
    qsizetype skipped() const { return m_skipped; }
    // Joined at a recovery point rather than a key frame.
    bool joinedAtRecoveryPoint() const { return m_atRecoveryPoint; }
    // The unit joined at carried an H.264 recovery point whose count was set to 0.
    bool recoveryCountCleared() const { return m_recoveryCleared; }
    // What every PCR is moved on by, in 90 kHz ticks (-1: not known yet).
    qint64 pcrShift() const { return m_pcrShift; }
    // The programme's pictures are coming, and are of a kind whose every
    // place to start decoding the join recognises (MPEG-1/2, H.264, H.265:
    // where a decoder finds the sequence header or parameter sets it needs,
    // or a recovery point): waiting on for one costs nothing, as no decoder
    // starts sooner. (A programme that lists pictures but sends none, only
    // sound, is not waited on.)
    bool readsPictures() const;

    // What is left of the PCR's lead on the key frame's decoding time.
    static constexpr qint64 kMarginTicks = 90 * 10;
    // How much later than the moved clock the sound may come. libVLC starts
    // its clock only once its cache's worth of the stream's clock has come
    // (about 0.12 s with the engine's file cache), and the sound that comes
    // in that time is still played. Measured on the zap bench's streams, no
    // sound was lost at 80 ms, some at 120 ms. Not on a paced multiplex,
    // whose sound's lead swings too far from unit to unit.
    static constexpr qint64 kSoundSlackTicks = 90 * 80;
    // How much later than the moved clock a picture may come, for the same
    // reason: as much as an IDR picture with B-frames after it at 25
    // pictures a second (two pictures) brings, so that such a key frame
    // still starts the clock at its presentation time.
    static constexpr qint64 kPictureSlackTicks = 90 * 80;
    // A key frame whose PCRs span this long comes from a paced, constant-rate
    // multiplex, whose pictures are given this much more: part from the
    // start, the rest as the clock moves on (a twentieth of its time).
    static constexpr qint64 kPacedSpanTicks = 90 * 60;
    static constexpr qint64 kPacedHeadroomTicks = 90 * 300;
    static constexpr qint64 kPacedStartTicks = 90 * 100;
    // How long a whole key frame waits for the sound's first unit.
    static constexpr qint64 kSoundWaitTicks = 90 * 1000;
    // How long a whole key frame waits for more of a burst, when the bytes
    // come faster than their time and the sound that has come does not
    // reach far enough ahead for the pictures' clock (ms of the wall clock).
    static constexpr qint64 kBurstWaitMs = 100;
    // What the clock is taken back by at most as it plays, and the margin
    // added to what sound found late needs.
    static constexpr qint64 kMaxReadAheadTicks = 90 * 1000;
    static constexpr qint64 kRampExtraTicks = 90 * 50;

    // At least three packets' worth of `head` look like a transport stream.
    static bool looksLikeTransportStream(const QByteArray& head);
    static constexpr int kPacketSize = 188;

private:
    // Looks at the packet at `offset` of m_held; returns the offset the
    // stream can be passed on from (this packet or an earlier one), else -1.
    qsizetype inspect(qsizetype offset);
    bool isKeyFrameStart(const uchar* packet, int payloadOffset) const;
    // Adds a video packet's payload to the access unit being looked at for a
    // recovery point; returns true when that unit is one.
    bool lookForRecoveryPoint(const uchar* bytes, int size);
    QByteArray joinAt(qsizetype offset);
    // Holds what is pending until the key frame is whole; returns it then.
    QByteArray holdKeyFrame();
    // Stops holding: moves the clock to the key frame's end, then returns
    // what was held.
    QByteArray releaseKeyFrame();
    // Moves the decoding time of the key frame (the first packet pending) on
    // to `clock` where it is behind it.
    void keepKeyFrameInTime(qint64 clock);
    // Sets the recovery count of an H.264 recovery-point SEI in the unit that
    // starts at `offset` of m_held to 0, where the bytes held reach it.
    void showFromRecoveryPoint(qsizetype offset);
    // Moves the PCRs on in the first `size` bytes (whole packets) of
    // m_pending and returns them, the sound ahead of the pictures (the
    // pictures held back by m_soundAhead of the clock).
    QByteArray retime(qsizetype size);
    // Appends the pictures held back whose time has come (all of them:
    // `all`, and the sound is not moved ahead any more).
    void passDelayed(QByteArray* out, bool all);
    // The PCR a packet carries on the programme's clock, else -1.
    qint64 clockOf(const uchar* packet) const;
    // Follows the clock as passed on (m_lastPcrOut).
    void notePcrOut(const uchar* packet);
    // How far the clock of the stream in m_pending from `end` on reaches
    // past `keyEnd` (ticks).
    qint64 arrivedBeyond(qsizetype end, qint64 keyEnd) const;
    // Whether a packet of the sound track `sound` goes on: those of its
    // units timed before the moved clock are left out, up to the first in
    // time.
    bool soundStarts(int sound, const uchar* packet);
    void shiftPcr(uchar* packet);
    // Follows the clock and the sound's lead on it in a packet: before the
    // key frame is released, to time the join; after, to find sound the
    // moved clock makes late.
    void noteTiming(const uchar* packet);
    // The least lead of the sound's last few units on the clock (ticks), -1
    // while none has been seen.
    qint64 soundLead() const;
    // The key frame is whole, but the sound's lead is not known yet: it is
    // held on to the sound's next unit, for up to kSoundWaitTicks.
    bool waitingForSound() const;
    // The key frame is whole and the sound known, but the sound does not
    // reach far enough for the clock to start at the key frame; the bytes
    // come faster than their time, so more may be on the way: held on, for
    // up to kBurstWaitMs.
    bool waitingForBurst() const;
    // The first and last PCR in m_pending before `end` (left as they are
    // when there is none).
    void clockSpan(qsizetype end, qint64* first, qint64* last) const;
    // The key frame's presentation time, else its decoding time (-1: neither).
    qint64 keyTime() const;
    // Follows the least delay from decoding to showing among the pictures
    // (the unit that starts in `packet`, whose PES header is at `payload`).
    void noteReorder(const uchar* packet, int payload);
    // When the clock is to start at the key frame: keyTime(), or sooner,
    // where pictures shown sooner after they are decoded than it would come
    // late (see the class comment). `end`: where the key frame ends in
    // m_pending.
    qint64 clockStart(qsizetype end);
    // A key frame whose PCRs span that long comes from a paced multiplex.
    static bool isPaced(qint64 first, qint64 last);
    QByteArray take(const QByteArray& data);

    State m_state = State::Searching;
    qsizetype m_maxHeld;
    QByteArray m_held;        // everything since the first byte (less m_trimmed), while searching
    qsizetype m_trimmed = 0;  // bytes let go from m_held's front (readsPictures())
    qsizetype m_scanned = 0;  // m_held up to here has been looked at
    qsizetype m_skipped = 0;
    bool m_aligned = false;
    QByteArray m_pat;             // latest complete packets
    QByteArray m_pmt;             // empty until this programme's PMT has been seen
    QByteArray m_pending;         // once joined: bytes short of a whole packet, or held with the key frame
    bool m_holding = false;       // the key frame, until it is whole
    qsizetype m_holdScanned = 0;  // m_pending up to here has been looked at
    qsizetype m_keyEnd = -1;      // where in m_pending the key frame ends (-1: not yet)
    qint64 m_keyEndPcr = -1;      // the clock as it came there
    qint64 m_keyWholeAt = -1;     // the wall clock then
    bool m_keyPaced = false;      // its PCRs span as a paced multiplex's do
    // The wall clock of this push, and of the last push that moved the clock, and where that one left it.
    qint64 m_nowMs = -1;
    qint64 m_lastPushAt = -1;
    qint64 m_lastPushClock = -1;
    qint64 m_firstPcrIn = -1;  // the first clock seen
    static constexpr qsizetype kMaxHeldKeyFrame = 2 * 1024 * 1024;
    qint64 m_keyDts = -1;  // decoding time of the key frame joined at
    qint64 m_keyPts = -1;  // and its presentation time
    qint64 m_leastReorder = -1;  // ticks, see noteReorder() (-1: no picture timed yet)
    // The access unit that may carry a recovery point: where its packet is in
    // m_held (-1: none), its decoding time and its first bytes.
    qsizetype m_unitOffset = -1;
    qint64 m_unitDts = -1;
    qint64 m_unitPts = -1;
    QByteArray m_unitHead;
    bool m_atRecoveryPoint = false;
    bool m_recoveryCleared = false;
    qint64 m_pcrShift = -1;
    qint64 m_rampCeiling = 0;  // what m_readAhead grows to
    qint64 m_soundSlack = 0;   // kSoundSlackTicks, or none on a paced multiplex
    // Ticks of the clock the packets but the sound's are held back by, so
    // that the sound goes that much ahead of them; and those held, with the
    // clock as each came.
    qint64 m_soundAhead = 0;
    bool m_soundHeld = false;  // the sound's packets go to m_heldSound, until the key frame is out
    QByteArray m_heldSound;
    QByteArray m_delayed;
    std::deque<qint64> m_delayedAt;
    static constexpr qsizetype kMaxDelayed = 4 * 1024 * 1024;
    qint64 m_readAhead = 0;    // ticks the clock has been moved back by since
    qint64 m_lastPcrIn = -1;   // as it came
    static constexpr int kMaxAudioPids = 8;
    int m_audioPids[kMaxAudioPids] = {};
    int m_audioPidCount = 0;
    bool m_soundStarted[kMaxAudioPids] = {};
    bool m_heldSoundOf[kMaxAudioPids] = {};  // the track's packets go to m_heldSound
    qint64 m_lastPcrOut = -1;   // the last PCR passed on, as moved
    qint64 m_firstPcrOut = -1;  // the first one a unit of sound was looked at by
    static constexpr int kSoundLeads = 8;
    qint64 m_audioLeads[kSoundLeads] = {};  // the last few, in a ring
    int m_audioLeadNext = 0;
    int m_audioLeadCount = 0;
    int m_pcrPid = -1;
    int m_pmtPid = -1;
    int m_videoPid = -1;
    int m_videoType = 0;
    bool m_picturesSeen = false;  // a unit of the video stream has started
};

}  // namespace vireon
