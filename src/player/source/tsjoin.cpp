#include "player/source/tsjoin.h"

#include "player/source/tspacket.h"

#include <QList>
#include <algorithm>

namespace vireon {

namespace {

using namespace ts;
constexpr int kP = TsJoin::kPacketSize;

// The first offset (below one packet) at which three packets in a row start
// with the sync byte; -1 when there is none yet.
qsizetype syncOffset(const QByteArray& data)
{
    const auto* d = reinterpret_cast<const uchar*>(data.constData());
    for (qsizetype o = 0; o < kP && o + 2 * kP < data.size(); ++o)
        if (d[o] == kSync && d[o + kP] == kSync && d[o + 2 * kP] == kSync) return o;
    return -1;
}

// Where a PSI section starts in a packet whose payload starts at `payload`;
// -1 when it does not fit.
int sectionStart(const uchar* p, int payload)
{
    if (payload >= kP) return -1;
    const int s = payload + 1 + p[payload];  // pointer field
    return s + 3 <= kP ? s : -1;
}

bool isVideoType(int type)
{
    switch (type) {
    case 0x01:  // MPEG-1 video
    case 0x02:  // MPEG-2 video
    case 0x10:  // MPEG-4 part 2
    case 0x1b:  // H.264
    case 0x24:  // H.265
    case 0x42:  // AVS
    case 0xea:  // VC-1
        return true;
    default:
        return false;
    }
}

// Whether a PMT entry of `type`, whose descriptors are `descriptors`, is a
// sound track.
bool isAudioEntry(int type, const uchar* descriptors, int size)
{
    switch (type) {
    case 0x03:  // MPEG-1 audio
    case 0x04:  // MPEG-2 audio
    case 0x0f:  // AAC (ADTS)
    case 0x11:  // AAC (LATM)
    case 0x81:  // AC-3 (ATSC)
    case 0x87:  // E-AC-3 (ATSC)
        return true;
    case 0x06:  // private data: sound when a descriptor says so (DVB)
        for (int d = 0; d + 2 <= size && d + 2 + descriptors[d + 1] <= size; d += 2 + descriptors[d + 1]) {
            const int tag = descriptors[d];
            if (tag == 0x6a || tag == 0x7a || tag == 0x7b || tag == 0x7c) return true;  // AC-3, E-AC-3, DTS, AAC
            if (tag == 0x05 && descriptors[d + 1] >= 4) {  // registration
                const QByteArray id(reinterpret_cast<const char*>(descriptors + d + 2), 4);
                if (id == "AC-3" || id == "EAC3" || id == "Opus" || id.startsWith("DTS")) return true;
            }
        }
        return false;
    default:
        return false;
    }
}

// The decoding time of a PES whose header starts at `payload` (its
// presentation time when it has no other); -1 when it carries neither.
qint64 pesDecodingTime(const uchar* p, int payload)
{
    if (!isPesHeader(p, payload)) return -1;
    const int flags = p[payload + 7] >> 6;
    if (flags == 3 && payload + 19 <= kP) return timeStamp(p + payload + 14);
    if (flags == 2) return timeStamp(p + payload + 9);
    return -1;
}

// The presentation time of a PES whose header starts at `payload`; -1 when
// it carries none.
qint64 pesPresentationTime(const uchar* p, int payload)
{
    if (!isPesHeader(p, payload)) return -1;
    return (p[payload + 7] & 0x80) ? timeStamp(p + payload + 9) : -1;
}

// The time stamp of a PES that starts in packet `p`, -1 when none starts
// there or it carries none.
qint64 unitTime(const uchar* p)
{
    if (!(p[1] & 0x40) || !(p[3] & 0x10)) return -1;
    const int payload = payloadOf(p);
    return payload < kP ? pesDecodingTime(p, payload) : -1;
}

// What an access unit's first bytes say about a recovery point.
enum class Recovery { Found, Absent, NeedMore };

// Reads exp-Golomb codes from a bounded run of bytes.
class BitReader {
public:
    BitReader(const uchar* data, qsizetype size) : m_data(data), m_bits(size * 8) {}
    bool bit(int* value)
    {
        if (m_at >= m_bits) return false;
        *value = (m_data[m_at / 8] >> (7 - m_at % 8)) & 1;
        ++m_at;
        return true;
    }
    // An unsigned exp-Golomb code of at most 16 leading zeros (a frame or
    // picture count); false when it does not fit.
    bool expGolomb()
    {
        int zeros = 0;
        for (int b = 0;;) {
            if (!bit(&b)) return false;
            if (b) break;
            if (++zeros > 16) return false;
        }
        if (m_bits - m_at < zeros) return false;
        m_at += zeros;
        return true;
    }
    qsizetype left() const { return m_bits - m_at; }

private:
    const uchar* m_data;
    qsizetype m_bits;
    qsizetype m_at = 0;
};

// Whether the SEI messages in `rbsp` (a NAL unit's body, emulation
// prevention removed) hold a well-formed recovery point. A message whose
// size runs past the unit ends the reading: nothing after it is trusted.
bool seiHasRecoveryPoint(const QByteArray& rbsp, bool hevc)
{
    const auto* d = reinterpret_cast<const uchar*>(rbsp.constData());
    const qsizetype n = rbsp.size();
    qsizetype at = 0;
    // Payload type and size are each a run of 0xFF bytes (255 each) and a last byte.
    auto number = [&](qsizetype* value) {
        *value = 0;
        while (at < n && d[at] == 0xff) {
            *value += 255;
            ++at;
        }
        if (at >= n) return false;
        *value += d[at++];
        return true;
    };
    // Until only the stop bit (0x80) is left.
    while (at < n && !(at == n - 1 && d[at] == 0x80)) {
        qsizetype type = 0, size = 0;
        if (!number(&type) || !number(&size) || size > n - at) return false;
        if (type == 6) {
            // H.264: recovery_frame_cnt ue(v), exact_match, broken_link, changing_slice_group_idc (2 bits).
            // H.265: recovery_poc_cnt se(v) (the same code), exact_match, broken_link.
            BitReader bits(d + at, size);
            if (bits.expGolomb() && bits.left() >= (hevc ? 2 : 4)) return true;
            return false;
        }
        at += size;
    }
    return false;
}

// Looks through the first bytes of an access unit, up to its first slice,
// for a recovery-point SEI. `data` starts at the elementary stream.
Recovery findRecoveryPoint(const uchar* d, qsizetype n, int videoType)
{
    const bool hevc = videoType == 0x24;
    const int headerSize = hevc ? 2 : 1;
    for (qsizetype i = 0; i + 3 + headerSize <= n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
        const qsizetype start = i + 3;
        if (d[start] & 0x80) return Recovery::Absent;  // forbidden_zero_bit: not a NAL unit
        const int type = hevc ? (d[start] >> 1) & 0x3f : d[start] & 0x1f;
        const bool slice = hevc ? type <= 31 : (type >= 1 && type <= 5);
        if (slice) return Recovery::Absent;  // a picture begins: its SEI would have come first
        const bool sei = hevc ? type == 39 && (d[start] & 1) == 0 && (d[start + 1] >> 3) == 0 : type == 6;
        if (!sei) {
            i = start;
            continue;
        }
        // The unit's body up to the next start code (or zero run), emulation prevention removed.
        QByteArray rbsp;
        qsizetype at = start + headerSize;
        int zeros = 0;
        for (; at < n; ++at) {
            const uchar c = d[at];
            if (zeros >= 2 && c <= 1) break;  // 00 00 00 or 00 00 01: the next unit
            if (zeros >= 2 && c == 3) {
                zeros = 0;
                continue;
            }
            zeros = c == 0 ? zeros + 1 : 0;
            rbsp += char(c);
        }
        if (at >= n) return Recovery::NeedMore;  // the unit may go on in the next packet
        rbsp.chop(zeros);                        // the next start code's leading zeros
        if (seiHasRecoveryPoint(rbsp, hevc)) return Recovery::Found;
        i = at - zeros - 1;  // on to the next start code
    }
    return Recovery::NeedMore;
}

// How much of an access unit is looked through for a recovery point; SEI
// messages come before the first slice and are small.
constexpr qsizetype kMaxUnitHead = 4096;

// Where, in an H.264 access unit's first bytes `d` (from its elementary
// stream on), a recovery-point message's payload is: its offset and size.
// Only a message whose SEI unit needs no emulation prevention up to the
// payload's end is given, so that its bytes can be rewritten where they are.
bool findRecoveryPayload(const uchar* d, qsizetype n, qsizetype* payload, qsizetype* payloadSize)
{
    for (qsizetype i = 0; i + 4 <= n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
        const qsizetype start = i + 3;
        const int type = d[start] & 0x1f;
        if ((d[start] & 0x80) || (type >= 1 && type <= 5)) return false;  // not a unit, or a picture began
        if (type != 6) {
            i = start;
            continue;
        }
        qsizetype at = start + 1;
        auto number = [&](qsizetype* value) {
            *value = 0;
            while (at < n && d[at] == 0xff) {
                *value += 255;
                ++at;
            }
            if (at >= n) return false;
            *value += d[at++];
            return true;
        };
        qsizetype checked = start;
        while (at < n && d[at] != 0x80) {
            qsizetype messageType = 0, size = 0;
            if (!number(&messageType) || !number(&size) || size < 1 || size > n - at) return false;
            // Two zero bytes: escaped bytes, or the unit's end; either way the sizes read would be wrong.
            for (; checked + 1 < at + size; ++checked)
                if (d[checked] == 0 && d[checked + 1] == 0) return false;
            if (messageType == 6) {
                *payload = at;
                *payloadSize = size;
                return true;
            }
            at += size;
        }
        i = at;  // on to the next start code
    }
    return false;
}

}  // namespace

bool TsJoin::looksLikeTransportStream(const QByteArray& head) { return syncOffset(head) >= 0; }

QByteArray TsJoin::push(const QByteArray& data, qint64 nowMs)
{
    m_nowMs = nowMs;
    QByteArray out = take(data);
    if (m_lastPcrIn != m_lastPushClock || m_lastPushAt < 0) {
        m_lastPushAt = nowMs;
        m_lastPushClock = m_lastPcrIn;
    }
    return out;
}

QByteArray TsJoin::take(const QByteArray& data)
{
    if (m_state == State::GaveUp) return data;
    if (m_state == State::Joined) {
        m_pending += data;
        return m_holding ? holdKeyFrame() : retime(m_pending.size() - m_pending.size() % kP);
    }
    m_held += data;
    if (!m_aligned) {
        const qsizetype o = syncOffset(m_held);
        if (o < 0) return m_held.size() >= 4 * kP ? giveUp() : QByteArray();
        m_scanned = o;
        m_aligned = true;
    }
    const auto* d = reinterpret_cast<const uchar*>(m_held.constData());
    for (; m_scanned + kP <= m_held.size(); m_scanned += kP) {
        if (d[m_scanned] != kSync) return giveUp();  // lost the packet boundaries
        const qsizetype join = inspect(m_scanned);
        if (join >= 0) return joinAt(join);
    }
    if (m_held.size() > m_maxHeld) {
        if (!readsPictures()) return giveUp();
        // Nothing before the unit being looked at can be joined at any more;
        // nor that unit, when it alone would fill the bound (its first
        // bytes, still short of a picture, followed by nothing but other
        // streams' packets).
        qsizetype keep = m_unitOffset >= 0 ? m_unitOffset : m_scanned;
        if (m_held.size() - keep > m_maxHeld) {
            keep = m_scanned;
            m_unitOffset = -1;
            m_unitHead.clear();
        }
        m_held.remove(0, keep);
        m_trimmed += keep;
        m_scanned -= keep;
        if (m_unitOffset >= 0) m_unitOffset -= keep;
    }
    return {};
}

QByteArray TsJoin::giveUp()
{
    if (m_state == State::Joined && m_holding) return releaseKeyFrame();
    if (m_state == State::Joined) {
        QByteArray rest;
        passDelayed(&rest, true);
        return rest;
    }
    if (m_state != State::Searching) return {};
    m_state = State::GaveUp;
    QByteArray all;
    if (m_trimmed > 0) all = m_pat + m_pmt;  // the held bytes start past the tables
    all += m_held;
    m_held.clear();
    return all;
}

bool TsJoin::readsPictures() const
{
    if (m_videoPid < 0 || m_pmt.isEmpty() || !m_picturesSeen) return false;
    switch (m_videoType) {
    case 0x01:
    case 0x02:
    case 0x1b:
    case 0x24:
        return true;
    default:
        return false;
    }
}

QByteArray TsJoin::joinAt(qsizetype offset)
{
    showFromRecoveryPoint(offset);
    m_state = State::Joined;
    m_skipped = m_trimmed + offset;
    m_pending = m_pat + m_pmt;
    m_pending += QByteArrayView(m_held).sliced(offset);
    m_held.clear();
    m_held.squeeze();
    m_unitHead.clear();
    m_unitHead.squeeze();
    m_holding = m_videoPid >= 0;
    if (!m_holding) return retime(m_pending.size() - m_pending.size() % kP);
    // The tables go at once, so the player sets up its decoders while the
    // key frame comes.
    QByteArray tables = m_pending.left(m_pat.size() + m_pmt.size());
    m_pending.remove(0, tables.size());
    m_holdScanned = 0;
    m_keyEnd = -1;
    m_keyEndPcr = -1;
    return tables + holdKeyFrame();
}

QByteArray TsJoin::holdKeyFrame()
{
    // The key frame's own packet comes first; it is whole where the next
    // unit on the video stream starts. Then, while the sound's lead is not
    // known, on to the sound's next unit, for a while.
    const auto* d = reinterpret_cast<const uchar*>(m_pending.constData());
    for (; m_holdScanned + kP <= m_pending.size(); m_holdScanned += kP) {
        const uchar* p = d + m_holdScanned;
        if (p[0] != kSync) return releaseKeyFrame();  // retime(size) passes the rest as it came
        if (m_holdScanned == 0) continue;
        if (m_keyEnd < 0 && (p[1] & 0x40) && pidOf(p) == m_videoPid) {
            m_keyEnd = m_holdScanned;
            m_keyEndPcr = m_lastPcrIn;
            qint64 first = -1, last = -1;
            clockSpan(m_keyEnd, &first, &last);
            m_keyPaced = isPaced(first, last);
        }
        noteTiming(p);
        // With a wall clock, all that came is looked at first: it says
        // whether a burst is coming. (Not on a paced multiplex, whose
        // sound's lead is no bound.)
        if (m_keyEnd >= 0 && !waitingForSound() && (m_nowMs < 0 || m_keyPaced)) return releaseKeyFrame();
    }
    if (m_keyEnd >= 0 && m_keyWholeAt < 0) m_keyWholeAt = m_nowMs;
    if (m_keyEnd >= 0 && !waitingForSound() && !waitingForBurst()) return releaseKeyFrame();
    if (m_pending.size() > kMaxHeldKeyFrame) return releaseKeyFrame();
    return {};
}

bool TsJoin::waitingForBurst() const
{
    if (m_nowMs < 0 || m_keyPaced || m_keyWholeAt < 0 || m_nowMs - m_keyWholeAt >= kBurstWaitMs) return false;
    const qint64 sound = soundLead();
    if (m_audioPidCount == 0 || sound < 0 || keyTime() < 0 || m_keyEndPcr < 0) return false;
    const qint64 lead = (keyTime() - m_keyEndPcr + kWrap) % kWrap;
    const qint64 beyond = (m_lastPcrIn - m_keyEndPcr + kWrap) % kWrap;
    if (lead >= 10 * 90000 || beyond >= 10 * 90000 || lead <= sound + kSoundSlackTicks + beyond) return false;
    // Faster than their time: the clock that came since the last push that
    // moved it (from the first clock seen, when none before did) against
    // the wall clock since that push, at least twice as fast; a push in the
    // same millisecond is part of the same burst. (Reads come more often
    // than a stream carries its clock, up to 0.1 s apart: judged from the
    // last read alone, each read that brings one would look like a burst.)
    const bool before = m_lastPushAt >= 0 && m_lastPushClock >= 0;
    const qint64 came = (m_lastPcrIn - (before ? m_lastPushClock : m_firstPcrIn) + kWrap) % kWrap;
    const qint64 wall = m_lastPushAt >= 0 ? m_nowMs - m_lastPushAt : 0;
    return came < 10 * 90000 && came >= 90 * 2 * wall;
}

void TsJoin::clockSpan(qsizetype end, qint64* first, qint64* last) const
{
    const auto* d = reinterpret_cast<const uchar*>(m_pending.constData());
    for (qsizetype o = 0; o < end && o + kP <= m_pending.size() && d[o] == kSync; o += kP) {
        if (clockOf(d + o) < 0) continue;
        *last = clockOf(d + o);
        if (*first < 0) *first = *last;
    }
}

qint64 TsJoin::keyTime() const { return m_keyPts >= 0 ? m_keyPts : m_keyDts; }

void TsJoin::noteReorder(const uchar* p, int payload)
{
    const qint64 pts = pesPresentationTime(p, payload);
    if (pts < 0) return;
    // Without a decoding time of its own, a picture is decoded when it is shown.
    const qint64 reorder = (pts - pesDecodingTime(p, payload) + kWrap) % kWrap;
    if (reorder >= 90000) return;  // shown before it is decoded, or a second after: not plausible
    if (m_leastReorder < 0 || reorder < m_leastReorder) m_leastReorder = reorder;
}

qint64 TsJoin::clockStart(qsizetype end)
{
    if (m_keyDts < 0) return keyTime();
    const auto* d = reinterpret_cast<const uchar*>(m_pending.constData());
    for (qsizetype o = end; o + kP <= m_pending.size() && d[o] == kSync; o += kP) {
        const uchar* p = d + o;
        if (pidOf(p) != m_videoPid || !(p[1] & 0x40) || !(p[3] & 0x10)) continue;
        const int payload = payloadOf(p);
        if (payload < kP) noteReorder(p, payload);
    }
    const qint64 shown = (keyTime() - m_keyDts + kWrap) % kWrap;
    if (m_leastReorder < 0 || shown >= 90000 || shown <= m_leastReorder + kPictureSlackTicks) return keyTime();
    return (m_keyDts + m_leastReorder + kPictureSlackTicks) % kWrap;
}

bool TsJoin::isPaced(qint64 first, qint64 last)
{
    const qint64 span = (last - first + kWrap) % kWrap;
    return first >= 0 && span >= kPacedSpanTicks && span < 90000;
}

bool TsJoin::waitingForSound() const
{
    if (m_audioPidCount == 0 || soundLead() >= 0 || m_keyEndPcr < 0) return false;
    return (m_lastPcrIn - m_keyEndPcr + kWrap) % kWrap < kSoundWaitTicks;
}

QByteArray TsJoin::releaseKeyFrame()
{
    m_holding = false;
    // The clock where the key frame is whole: the last PCR among its
    // packets, before the one that starts the next unit.
    const qsizetype end = std::min(m_keyEnd >= 0 ? m_keyEnd : m_holdScanned, m_pending.size() - m_pending.size() % kP);
    auto* d = reinterpret_cast<uchar*>(m_pending.data());
    qint64 first = -1, last = -1;
    clockSpan(end, &first, &last);
    qint64 soundAhead = 0;
    if (last >= 0 && m_pcrShift < 0) {
        // The key frame is due as soon as it is shown, and libVLC, which
        // reads ahead of its clock by PCR, reads it all at once: every PCR
        // held says where the key frame ends.
        m_pcrShift = 0;
        // A key frame sent over this long is paced by the coder's buffer
        // model; the lead of the pictures after later key frames then falls
        // further than after this one, by up to a few tenths of a second,
        // and libVLC would find them late (it reads ahead of its clock by
        // PCR, whatever is held): they are given more time, some at once,
        // the rest as it plays.
        const bool paced = isPaced(first, last);
        const qint64 headroom = paced ? kPacedStartTicks : 0;
        m_rampCeiling = paced ? kPacedHeadroomTicks - kPacedStartTicks : 0;
        if (m_keyDts >= 0) {
            // Up to the key frame's presentation time: it is shown first,
            // and the pictures after it come after it (or short of it,
            // where those come late there: clockStart()).
            qint64 lead = (clockStart(end) - last + kWrap) % kWrap;
            // Sound sent closer to its time than the pictures are (most
            // broadcasters do, a few tenths of a second): libVLC drops what
            // comes later than it can still play, so the clock waits for it,
            // less the slack libVLC's buffering leaves it and what the sound
            // can be moved ahead of the pictures in the stream that has come
            // already (a server's burst).
            const qint64 sound = soundLead();
            // On a paced multiplex the sound's lead swings with the coder's
            // buffer model as the pictures' does (0.12-0.39 s on the bench's
            // constant-rate clips), so the least of the few units seen so
            // far is no bound for the next: there the sound has the
            // pictures' headroom instead of the slack.
            m_soundSlack = paced ? 0 : kSoundSlackTicks;
            if (sound >= 0 && lead < 10 * 90000 && lead > sound + m_soundSlack) {
                soundAhead = std::min(lead - sound - m_soundSlack, arrivedBeyond(end, last));
                lead = sound + m_soundSlack + soundAhead;
            }
            if (lead > kMarginTicks + headroom && lead < 10 * 90000) m_pcrShift = lead - kMarginTicks - headroom;
        }
        for (qsizetype o = 0; o < end && d[o] == kSync; o += kP)
            if (clockOf(d + o) >= 0) setPcrBase(d + o, last);
        if (m_pcrShift > 0) keepKeyFrameInTime((last + m_pcrShift) % kWrap);
    }
    // The key frame goes at once, and the packet that ends it in libVLC's
    // eyes (the next unit's start), before any of the sound held with it:
    // libVLC's clock takes its one look for late stamps at the first unit it
    // completes, and the key frame's is in time. Then the sound ahead of the
    // pictures.
    m_soundHeld = true;
    QByteArray out = retime(end);
    if (m_keyEnd >= 0 && m_pending.size() >= kP) out += retime(kP);
    m_soundHeld = false;
    out += m_heldSound;
    m_heldSound.clear();
    m_soundAhead = soundAhead;
    return out + retime(m_pending.size() - m_pending.size() % kP);
}

void TsJoin::keepKeyFrameInTime(qint64 clock)
{
    // The clock starts near the key frame's presentation time, and a key
    // frame with B-frames after it is decoded a picture or two before that:
    // its decoding time is behind the clock. libVLC's TS demux takes its one
    // look for late stamps at this unit (the first it completes) and would
    // move its whole clock back by the lateness and 80 ms more. So its
    // decoding time moves on to the clock, still before its presentation
    // time; libVLC's decoders take a picture on arrival and time it by its
    // presentation time.
    if (m_pending.size() < kP) return;
    auto* p = reinterpret_cast<uchar*>(m_pending.data());
    if (p[0] != kSync || pidOf(p) != m_videoPid || !(p[1] & 0x40) || !(p[3] & 0x10)) return;
    const int payload = payloadOf(p);
    if (!isPesHeader(p, payload) || payload + 19 > kP || (p[payload + 7] >> 6) != 3) return;  // no decoding time
    const qint64 dts = timeStamp(p + payload + 14);
    if ((dts - clock + kWrap) % kWrap < kWrap / 2) return;  // in time
    // One tick past the clock's base, so its extension cannot make it late.
    const qint64 moved = (clock + 1) % kWrap;
    if ((timeStamp(p + payload + 9) - moved + kWrap) % kWrap >= kWrap / 2) return;  // past its presentation time
    setTimeStamp(p + payload + 14, moved);
}

bool TsJoin::soundStarts(int sound, const uchar* p)
{
    if (m_soundStarted[sound]) return true;
    // Only where the clock was moved, and for a second of it at most.
    if (m_pcrShift <= 0 || m_lastPcrOut < 0) return m_soundStarted[sound] = true;
    if (m_firstPcrOut < 0) m_firstPcrOut = m_lastPcrOut;
    if ((m_lastPcrOut - m_firstPcrOut + kWrap) % kWrap >= kSoundWaitTicks) return m_soundStarted[sound] = true;
    if (!(p[1] & 0x40)) return false;  // more of a unit that is left out
    const qint64 pts = unitTime(p);
    if (pts < 0) return m_soundStarted[sound] = true;  // not timed: nothing to judge it by
    // Timed before the clock by more than the slack: too late to be played.
    // (libVLC looks for late stamps once, at the key frame, which goes out
    // whole before any of this sound.)
    m_soundStarted[sound] = (pts - m_lastPcrOut + m_soundSlack + kWrap) % kWrap < kWrap / 2;
    return m_soundStarted[sound];
}

qint64 TsJoin::arrivedBeyond(qsizetype end, qint64 keyEnd) const
{
    const auto* d = reinterpret_cast<const uchar*>(m_pending.constData());
    qint64 latest = keyEnd;
    for (qsizetype o = end; o + kP <= m_pending.size() && d[o] == kSync; o += kP)
        if (clockOf(d + o) >= 0) latest = clockOf(d + o);
    const qint64 beyond = (latest - keyEnd + kWrap) % kWrap;
    return beyond < 10 * 90000 ? beyond : 0;
}

QByteArray TsJoin::retime(qsizetype size)
{
    QByteArray in = m_pending.left(size);
    m_pending.remove(0, size);
    auto* d = reinterpret_cast<uchar*>(in.data());
    QByteArray out;
    out.reserve(size);
    for (qsizetype o = 0; o < size; o += kP) {
        uchar* p = d + o;
        if (p[0] != kSync) {
            // Lost the packet boundaries: from here on the bytes go as they come.
            m_state = State::GaveUp;
            out += m_delayed;
            out += QByteArrayView(in).sliced(o);
            out += m_pending;
            m_delayed.clear();
            m_delayedAt.clear();
            m_pending.clear();
            return out;
        }
        shiftPcr(p);
        noteTiming(p);
        passDelayed(&out, false);
        const int pid = pidOf(p);
        const int sound = int(std::find(m_audioPids, m_audioPids + m_audioPidCount, pid) - m_audioPids);
        if (sound < m_audioPidCount) {
            if (!soundStarts(sound, p)) continue;
            // Held behind the key frame from its first timed unit on.
            if (m_soundHeld && !m_heldSoundOf[sound]) m_heldSoundOf[sound] = unitTime(p) >= 0;
            const bool held = m_soundHeld && m_heldSoundOf[sound];
            if (!held) notePcrOut(p);
            (held ? m_heldSound : out).append(reinterpret_cast<const char*>(p), kP);
        } else if (m_soundAhead > 0) {
            m_delayed.append(reinterpret_cast<const char*>(p), kP);
            m_delayedAt.push_back(m_lastPcrIn);
        } else {
            notePcrOut(p);
            out.append(reinterpret_cast<const char*>(p), kP);
        }
    }
    passDelayed(&out, m_delayed.size() > kMaxDelayed);
    return out;
}

qint64 TsJoin::clockOf(const uchar* p) const { return pidOf(p) == m_pcrPid ? pcrOf(p) : -1; }

void TsJoin::notePcrOut(const uchar* p)
{
    if (clockOf(p) >= 0) m_lastPcrOut = clockOf(p);
}

void TsJoin::passDelayed(QByteArray* out, bool all)
{
    size_t due = 0;
    if (all) {
        due = m_delayedAt.size();
        m_soundAhead = 0;
    } else {
        while (due < m_delayedAt.size() &&
               (m_delayedAt[due] < 0 || (m_lastPcrIn - m_delayedAt[due] + kWrap) % kWrap >= m_soundAhead))
            ++due;
    }
    if (due == 0) return;
    const auto* d = reinterpret_cast<const uchar*>(m_delayed.constData());
    for (qsizetype o = 0; o < qsizetype(due) * kP; o += kP) notePcrOut(d + o);
    out->append(m_delayed.constData(), qsizetype(due) * kP);
    m_delayed.remove(0, qsizetype(due) * kP);
    m_delayedAt.erase(m_delayedAt.begin(), m_delayedAt.begin() + qsizetype(due));
}

void TsJoin::shiftPcr(uchar* p)
{
    const qint64 pcr = clockOf(p);
    if (pcr < 0) return;
    if (m_pcrShift < 0) {
        // The first PCR from the key frame on decides the shift.
        m_pcrShift = 0;
        if (m_keyDts >= 0) {
            const qint64 lead = (m_keyDts - pcr + kWrap) % kWrap;
            if (lead > kMarginTicks && lead < 10 * 90000) m_pcrShift = lead - kMarginTicks;
        }
    }
    // The clock moved back by a twentieth of the time it moves on, up to
    // the ramp's ceiling: libVLC reads that much further ahead, while the
    // reserve is built at the same rate, and the picture starts as soon.
    if (m_lastPcrIn >= 0 && m_readAhead < m_rampCeiling) {
        const qint64 step = (pcr - m_lastPcrIn + kWrap) % kWrap;
        if (step < 90000) m_readAhead = std::min(m_rampCeiling, m_readAhead + step / 20);
    }
    m_lastPcrIn = pcr;
    const qint64 shift = m_pcrShift - m_readAhead;
    if (shift == 0) return;
    setPcrBase(p, (pcr + shift + kWrap) % kWrap);
}

void TsJoin::noteTiming(const uchar* p)
{
    const bool retiming = m_state == State::Joined && !m_holding;
    // Once retiming, shiftPcr() follows the clock.
    if (!retiming && clockOf(p) >= 0) m_lastPcrIn = clockOf(p);
    if (m_firstPcrIn < 0) m_firstPcrIn = m_lastPcrIn;
    if (m_lastPcrIn < 0 || !std::count(m_audioPids, m_audioPids + m_audioPidCount, pidOf(p))) return;
    const qint64 pts = unitTime(p);
    if (pts < 0) return;
    const qint64 lead = (pts - m_lastPcrIn + kWrap) % kWrap;
    if (lead >= 10 * 90000) return;  // before the clock, or not plausible
    m_audioLeads[m_audioLeadNext] = lead;
    m_audioLeadNext = (m_audioLeadNext + 1) % kSoundLeads;
    m_audioLeadCount = std::min(m_audioLeadCount + 1, kSoundLeads);
    if (!retiming || m_pcrShift < 0) return;
    // Sound that comes late on the moved clock: the ramp takes the clock
    // back far enough, and a little more.
    const qint64 late = m_pcrShift - m_readAhead - m_soundAhead - m_soundSlack - lead;
    if (late > 0) m_rampCeiling = std::min(kMaxReadAheadTicks, std::max(m_rampCeiling, m_readAhead + late + kRampExtraTicks));
}

qint64 TsJoin::soundLead() const
{
    if (m_audioLeadCount == 0) return -1;
    return *std::min_element(m_audioLeads, m_audioLeads + m_audioLeadCount);
}

qsizetype TsJoin::inspect(qsizetype offset)
{
    const auto* p = reinterpret_cast<const uchar*>(m_held.constData() + offset);
    const int pid = pidOf(p);
    const bool unitStart = p[1] & 0x40;
    const int control = (p[3] >> 4) & 3;
    int payload = 4;
    bool randomAccess = false;
    if (control & 2) {
        const int length = p[4];
        randomAccess = length > 0 && (p[5] & 0x40);
        payload = 5 + length;
    }
    noteTiming(p);
    if (!(control & 1) || payload >= kP) return -1;

    const bool video = pid == m_videoPid && pid != 0 && pid != m_pmtPid && !m_pmt.isEmpty() && !m_pat.isEmpty();
    if (!unitStart) {
        // More of the access unit being looked at for a recovery point.
        if (video && m_unitOffset >= 0 && lookForRecoveryPoint(p + payload, kP - payload)) return m_unitOffset;
        return -1;
    }

    if (pid == 0) {
        const int s = sectionStart(p, payload);
        if (s < 0 || p[s] != 0x00) return -1;
        const int end = std::min(kP, s + 3 + (((p[s + 1] & 0x0f) << 8) | p[s + 2])) - 4;  // before the CRC
        for (int e = s + 8; e + 4 <= end; e += 4) {
            const int program = (p[e] << 8) | p[e + 1];
            if (program == 0) continue;  // the network information table
            const int pmtPid = ((p[e + 2] & 0x1f) << 8) | p[e + 3];
            if (pmtPid != m_pmtPid) {
                m_pmtPid = pmtPid;
                m_pmt.clear();
                m_videoPid = -1;
                m_unitOffset = -1;
            }
            m_pat = QByteArray(reinterpret_cast<const char*>(p), kP);
            break;
        }
        return -1;
    }

    if (pid == m_pmtPid) {
        const int s = sectionStart(p, payload);
        if (s < 0 || s + 12 > kP || p[s] != 0x02) return -1;
        const int end = std::min(kP, s + 3 + (((p[s + 1] & 0x0f) << 8) | p[s + 2])) - 4;
        const int programInfo = ((p[s + 10] & 0x0f) << 8) | p[s + 11];
        m_pcrPid = ((p[s + 8] & 0x1f) << 8) | p[s + 9];
        const int videoPid = m_videoPid;
        m_videoPid = -1;
        int audioPids[kMaxAudioPids];
        int audio = 0;
        for (int e = s + 12 + programInfo; e + 5 <= end;) {
            const int type = p[e];
            const int esPid = ((p[e + 1] & 0x1f) << 8) | p[e + 2];
            const int info = ((p[e + 3] & 0x0f) << 8) | p[e + 4];
            if (isVideoType(type) && m_videoPid < 0) {
                m_videoPid = esPid;
                m_videoType = type;
            } else if (audio < kMaxAudioPids && isAudioEntry(type, p + e + 5, std::min(info, end - e - 5))) {
                audioPids[audio++] = esPid;
            }
            e += 5 + info;
        }
        if (m_videoPid != videoPid) {
            m_unitOffset = -1;
            m_leastReorder = -1;  // another stream's pictures
        }
        if (audio != m_audioPidCount || !std::equal(audioPids, audioPids + audio, m_audioPids)) {
            std::copy(audioPids, audioPids + audio, m_audioPids);
            m_audioPidCount = audio;
            m_audioLeadCount = 0;
        }
        m_pmt = QByteArray(reinterpret_cast<const char*>(p), kP);
        // A programme without pictures (radio) can start at once.
        return m_videoPid < 0 && !m_pat.isEmpty() ? offset : -1;
    }

    if (video) {
        m_picturesSeen = true;
        m_unitOffset = -1;
        m_unitHead.clear();
        const qint64 dts = pesDecodingTime(p, payload);
        noteReorder(p, payload);
        if (randomAccess || isKeyFrameStart(p, payload)) {
            m_keyDts = dts;
            m_keyPts = pesPresentationTime(p, payload);
            return offset;
        }
        // Not a key frame: it may still be a recovery point, said in an SEI
        // message before its first slice, in this packet or the next few.
        if ((m_videoType == 0x1b || m_videoType == 0x24) && payload + 9 <= kP && p[payload] == 0 &&
            p[payload + 1] == 0 && p[payload + 2] == 1) {
            const int es = payload + 9 + p[payload + 8];
            if (es >= kP) return -1;  // a header that fills the packet: no room for the picture's start
            m_unitOffset = offset;
            m_unitDts = dts;
            m_unitPts = pesPresentationTime(p, payload);
            if (lookForRecoveryPoint(p + es, kP - es)) return offset;
        }
    }
    return -1;
}

bool TsJoin::lookForRecoveryPoint(const uchar* bytes, int size)
{
    m_unitHead.append(reinterpret_cast<const char*>(bytes), size);
    const Recovery found =
        findRecoveryPoint(reinterpret_cast<const uchar*>(m_unitHead.constData()), m_unitHead.size(), m_videoType);
    if (found == Recovery::Found) {
        m_keyDts = m_unitDts;
        m_keyPts = m_unitPts;
        m_atRecoveryPoint = true;
        return true;
    }
    if (found == Recovery::Absent || m_unitHead.size() >= kMaxUnitHead) {
        m_unitOffset = -1;
        m_unitHead.clear();
    }
    return false;
}

bool TsJoin::isKeyFrameStart(const uchar* p, int payload) const
{
    // A PES header, then the first bytes of the picture: look for the start
    // codes that only a picture a decoder can begin with carries.
    if (payload + 9 > kP || p[payload] != 0 || p[payload + 1] != 0 || p[payload + 2] != 1) return false;
    const int es = payload + 9 + p[payload + 8];
    for (int i = es; i + 3 < kP; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        const int code = p[i + 3];
        switch (m_videoType) {
        case 0x1b: {
            const int nal = code & 0x1f;
            if (nal == 5 || nal == 7) return true;  // IDR slice, sequence parameters
            break;
        }
        case 0x24: {
            const int nal = (code >> 1) & 0x3f;
            if ((nal >= 16 && nal <= 21) || nal == 32 || nal == 33) return true;  // IRAP, VPS, SPS
            break;
        }
        case 0x01:
        case 0x02:
            if (code == 0xb3 || code == 0xb8) return true;  // sequence header, group of pictures
            break;
        case 0x10:
            if (code == 0xb0 || code == 0xb3) return true;  // sequence, group of VOPs
            break;
        default:
            break;
        }
    }
    return false;
}

void TsJoin::showFromRecoveryPoint(qsizetype offset)
{
    if (m_videoType != 0x1b) return;
    // The unit's first bytes as far as they are held, and where each one is.
    QByteArray bytes;
    QList<qsizetype> where;
    auto* d = reinterpret_cast<uchar*>(m_held.data());
    for (qsizetype o = offset; o + kP <= m_held.size() && bytes.size() < kMaxUnitHead; o += kP) {
        const uchar* p = d + o;
        if (p[0] != kSync) return;
        if (pidOf(p) != m_videoPid) continue;
        const bool unitStart = p[1] & 0x40;
        if (unitStart != (o == offset)) break;  // the next unit, or the join is not at a unit's start
        const int control = (p[3] >> 4) & 3;
        int payload = control & 2 ? 5 + p[4] : 4;
        if (!(control & 1) || payload >= kP) continue;
        if (o == offset) {
            if (payload + 9 > kP || p[payload] != 0 || p[payload + 1] != 0 || p[payload + 2] != 1) return;
            payload += 9 + p[payload + 8];
        }
        for (int k = payload; k < kP; ++k) {
            bytes += char(p[k]);
            where += o + k;
        }
    }
    qsizetype at = 0, size = 0;
    if (!findRecoveryPayload(reinterpret_cast<const uchar*>(bytes.constData()), bytes.size(), &at, &size)) return;
    const auto* original = reinterpret_cast<const uchar*>(bytes.constData()) + at;
    BitReader bits(original, size);
    int flags = 0;  // exact_match, broken_link, changing_slice_group_idc
    for (int b = 0, k = 0; k < 4; ++k) {
        if (k == 0 && !bits.expGolomb()) return;
        if (!bits.bit(&b)) return;
        flags = flags << 1 | b;
    }
    // recovery_frame_cnt 0 (a single 1 bit) and the same flags; what is left
    // of the payload is reserved extension data, all ones, then the closing
    // 1 bit and zeros. No byte is zero, so none needs escaping.
    QByteArray rewritten(size, char(0xff));
    rewritten[0] = char(0x80 | flags << 3 | (size == 1 ? 0x04 : 0x07));
    if (size > 1) rewritten[size - 1] = char(0x80);
    for (qsizetype k = 0; k < size; ++k) d[where[at + k]] = uchar(rewritten[k]);
    m_recoveryCleared = true;
}

}  // namespace vireon
