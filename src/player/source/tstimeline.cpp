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
    m_heldPcr = m_heldStamp = false;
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
    const qsizetype size = m_partial.size();
    qsizetype at = 0;
    while (size - at >= kPacketSize) {
        // Not a packet's start (nor one followed by another, where the next
        // has come): dropped up to the next sync byte.
        if (d[at] != kSync || (size - at > kPacketSize && d[at + kPacketSize] != kSync)) {
            ++at;
            continue;
        }
        const uchar* p = d + at;
        if (!m_placing && jumps(p)) {
            m_placing = true;
            m_heldPcr = m_heldStamp = false;
        }
        QByteArray& to = m_placing ? m_held : out;
        to.append(reinterpret_cast<const char*>(p), kPacketSize);
        at += kPacketSize;
        auto* w = reinterpret_cast<uchar*>(to.data() + to.size() - kPacketSize);
        if (!m_placing) {
            retime(w);
            continue;
        }
        m_heldPcr = m_heldPcr || pcrOf(w) >= 0;
        m_heldStamp = m_heldStamp || stampsOf(w).pts;
        if ((m_heldPcr && m_heldStamp) || m_held.size() >= kMaxHeldBytes) out += place();
    }
    m_partial.remove(0, at);
    return out;
}

bool TsTimeline::outside(qint64 step, qint64 slack) { return step < -kBackTicks - slack || step > kAheadTicks + slack; }

bool TsTimeline::jumps(const uchar* p) const
{
    const qint64 pcr = pcrOf(p);
    if (pcr >= 0 && m_lastPcr >= 0 && outside(clockDiff(onClock(pcr + m_shift), m_lastPcr), 0)) return true;
    const Stamps s = stampsOf(p);
    if (!s.pts) return false;
    const auto last = m_lastStamps.constFind(pidOf(p));
    return last != m_lastStamps.constEnd() &&
           outside(clockDiff(onClock(timeStamp(p + s.pts) + m_shift), *last), kStampSlackTicks);
}

QByteArray TsTimeline::place()
{
    // Where the held clock starts: its first PCR, its earliest presentation
    // time (laid after the latest passed on).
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
    // The latest presentation time passed on, of any track whose time is
    // near the clock (not one whose time stamp came garbled, say).
    qint64 lastStamp = -1;
    for (const qint64 t : std::as_const(m_lastStamps))
        if (later(t, lastStamp) && (m_lastPcr < 0 || !outside(clockDiff(t, m_lastPcr), kStampSlackTicks)))
            lastStamp = t;
    const bool byStamp = firstStamp >= 0 && lastStamp >= 0;
    // Unmarked, the clock broke where what there is to compare says so.
    const bool pcrBroke = byPcr && outside(clockDiff(onClock(firstPcr + m_shift), m_lastPcr), 0);
    const bool stampBroke = byStamp && outside(clockDiff(onClock(firstStamp + m_shift), lastStamp), kStampSlackTicks);
    const bool broken = (byPcr || byStamp) && (m_marked || ((pcrBroke || !byPcr) && (stampBroke || !byStamp)));
    if (broken) {
        qint64 shift = byPcr ? onClock(m_lastPcr + kStepTicks - firstPcr) : -1;
        if (byStamp) {
            const qint64 byStamps = onClock(lastStamp + kStepTicks - firstStamp);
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
        if (at == s.pts) m_lastStamps.insert(pidOf(p), t);
    }
}

}  // namespace vireon
