#include "player/source/tstimeline.h"

#include "player/source/tspacket.h"

#include <utility>

namespace vireon {

namespace {

using namespace ts;

// A PES header that carries the optional fields (time stamps among them)
// starts at `payload`: not padding, private stream 2 or the tables sent as PES.
bool hasTimedHeader(const uchar* p, int payload)
{
    if (!isPesHeader(p, payload)) return false;
    const int id = p[payload + 3];
    if (id == 0xbc || id == 0xbe || id == 0xbf || id == 0xf0 || id == 0xf1 || id == 0xf2 || id == 0xf8 || id == 0xff)
        return false;
    return (p[payload + 6] & 0xc0) == 0x80;
}

// Where the PES time stamps of a packet are: the presentation time's offset
// and the decoding time's (0 where there is none).
struct Stamps {
    int pts = 0;
    int dts = 0;
};

Stamps stampsOf(const uchar* p)
{
    if (!(p[1] & 0x40) || !(p[3] & 0x10)) return {};
    const int payload = payloadOf(p);
    if (payload >= kPacketSize || !hasTimedHeader(p, payload)) return {};
    const int flags = p[payload + 7] >> 6;
    Stamps s;
    if (flags & 2) s.pts = payload + 9;
    if (flags == 3 && payload + 19 <= kPacketSize) s.dts = payload + 14;
    return s;
}

// Whether `t` comes after `than` on the clock (-1: nothing yet).
bool later(qint64 t, qint64 than) { return than < 0 || clockDiff(t, than) > 0; }

}  // namespace

void TsTimeline::beginSegment(bool discontinuity)
{
    m_partial.clear();
    m_held.clear();
    m_placing = true;
    // A marked segment that brought no packet leaves its mark to the next.
    m_marked = m_marked || discontinuity;
}

QByteArray TsTimeline::push(const QByteArray& data)
{
    m_partial += data;
    return takePackets();
}

QByteArray TsTimeline::endSegment()
{
    QByteArray out = release();
    m_partial.clear();  // a packet cut off
    return out;
}

QByteArray TsTimeline::takePackets()
{
    QByteArray out;
    const auto* d = reinterpret_cast<const uchar*>(m_partial.constData());
    qsizetype at = 0;
    while (m_partial.size() - at >= kPacketSize) {
        if (d[at] != kSync) {
            ++at;  // not a packet's start: dropped up to the next sync byte
            continue;
        }
        QByteArray packet(m_partial.constData() + at, kPacketSize);
        at += kPacketSize;
        auto* p = reinterpret_cast<uchar*>(packet.data());
        if (m_placing) {
            m_held += packet;
            if (pcrOf(p) >= 0 || m_held.size() >= kMaxHeldBytes) out += place();
        } else {
            retime(p);
            out += packet;
        }
    }
    m_partial.remove(0, at);
    return out;
}

QByteArray TsTimeline::place()
{
    // Where the segment's clock starts: its first PCR, its earliest
    // presentation time (laid after the latest passed on).
    qint64 firstPcr = -1;
    qint64 firstStamp = -1;
    const auto* d = reinterpret_cast<const uchar*>(m_held.constData());
    for (qsizetype at = 0; at + kPacketSize <= m_held.size(); at += kPacketSize) {
        const uchar* p = d + at;
        if (firstPcr < 0) firstPcr = pcrOf(p);
        const Stamps s = stampsOf(p);
        if (!s.pts) continue;
        const qint64 t = timeStamp(p + s.pts);
        if (firstStamp < 0 || clockDiff(t, firstStamp) < 0) firstStamp = t;
    }
    const bool byPcr = firstPcr >= 0 && m_lastPcr >= 0;
    const bool byStamp = firstStamp >= 0 && m_lastStamp >= 0;
    bool broken = m_marked;
    if (!broken && (byPcr || byStamp)) {
        const qint64 step = byPcr ? clockDiff(onClock(firstPcr + m_shift), m_lastPcr)
                                  : clockDiff(onClock(firstStamp + m_shift), m_lastStamp);
        broken = step < -kBackTicks || step > kAheadTicks;
    }
    if (broken && (byPcr || byStamp)) {
        qint64 shift = byPcr ? onClock(m_lastPcr + kStepTicks - firstPcr) : -1;
        if (byStamp) {
            const qint64 byStamps = onClock(m_lastStamp + kStepTicks - firstStamp);
            if (shift < 0 || clockDiff(byStamps, shift) > 0) shift = byStamps;
        }
        m_shift = shift;
        ++m_breaks;
    }
    m_placing = false;
    m_marked = false;
    auto* w = reinterpret_cast<uchar*>(m_held.data());
    for (qsizetype at = 0; at + kPacketSize <= m_held.size(); at += kPacketSize) retime(w + at);
    return std::exchange(m_held, QByteArray());
}

void TsTimeline::retime(uchar* p)
{
    const qint64 pcr = pcrOf(p);
    if (pcr >= 0) {
        m_lastPcr = onClock(pcr + m_shift);
        if (m_shift) setPcrBase(p, m_lastPcr);
    }
    const Stamps s = stampsOf(p);
    for (const int at : {s.pts, s.dts}) {
        if (!at) continue;
        const qint64 t = onClock(timeStamp(p + at) + m_shift);
        if (m_shift) setTimeStamp(p + at, t);
        if (at == s.pts && later(t, m_lastStamp)) m_lastStamp = t;
    }
}

}  // namespace vireon
