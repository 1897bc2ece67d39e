#include "player/source/reservemeter.h"

#include <algorithm>

namespace vireon {

namespace {
constexpr int kPacket = 188;
constexpr uchar kSync = 0x47;
constexpr qint64 kWrap = qint64(1) << 33;  // the PCR base counts 33 bits
constexpr qint64 kTicksPerMs = 90;
// A jump of the clock this large is a new stream (a restarted server, a
// recording played in a loop), not time.
constexpr qint64 kJumpTicks = 10 * 1000 * kTicksPerMs;
constexpr qint64 kBackTicks = 1000 * kTicksPerMs;
// Clock references come at most a tenth of a second apart, pictures and
// sound closer still; a step forward of more than this is not counted as
// stream time that ran.
constexpr qint64 kRunStepTicks = 1000 * kTicksPerMs;
// A clock that has not stepped forward for this many references in a row is
// standing still (a start again, a jump, a reference sent twice are single
// steps).
constexpr int kStillSteps = 50;
constexpr qint64 kMaxStepTicks = 100 * kTicksPerMs;
constexpr int kPids = 0x2000;  // a packet id has 13 bits
}  // namespace

void ReserveMeter::passedOn(const QByteArray& bytes)
{
    if (!m_transportStream) {
        m_passedOn += bytes.size();
        return;
    }
    if (m_partial.isEmpty()) m_partialAt = m_passedOn;
    m_partial += bytes;
    m_passedOn += bytes.size();
    scanPackets();
}

void ReserveMeter::scanPackets()
{
    qsizetype at = 0;
    const auto* d = reinterpret_cast<const uchar*>(m_partial.constData());
    const qsizetype size = m_partial.size();
    while (at + kPacket <= size) {
        if (d[at] != kSync) {  // find the packets again
            ++at;
            continue;
        }
        const uchar* p = d + at;
        const int pid = ((p[1] & 0x1f) << 8) | p[2];
        const bool hasAdaptation = p[3] & 0x20;
        if (hasAdaptation && p[4] >= 7 && (p[5] & 0x10) && (m_pcrPid < 0 || pid == m_pcrPid)) {
            m_pcrPid = pid;
            const qint64 base =
                (qint64(p[6]) << 25) | (qint64(p[7]) << 17) | (qint64(p[8]) << 9) | (qint64(p[9]) << 1) | (p[10] >> 7);
            addClock(m_partialAt + at, base);
        }
        if (p[1] & 0x40) notePresentation(pid, p);
        at += kPacket;
    }
    m_partial.remove(0, at);
    m_partialAt += at;
}

void ReserveMeter::addClock(qint64 offset, qint64 pcrBase)
{
    qint64 clock = pcrBase;
    if (m_lastClock >= 0) {
        // Unwrap: the base starts again from 0 every 26.5 hours.
        clock += (m_lastClock / kWrap) * kWrap;
        if (clock < m_lastClock - kWrap / 2) clock += kWrap;
        if (clock > m_lastClock + kWrap / 2) clock -= kWrap;
        if (clock < m_lastClock - kBackTicks || clock > m_lastClock + kJumpTicks) {
            // A new clock: what came before cannot be compared with it.
            m_rateMarks.clear();
            m_clockJumped = true;
        }
        if (clock > m_lastClock && clock - m_lastClock <= kRunStepTicks) {
            m_clockRun += clock - m_lastClock;
            m_stepsNotRun = 0;
        } else if (++m_stepsNotRun > kStillSteps) {
            // No clock stands still this long: each reference counts as
            // the most a clock may step between two.
            m_clockRun += kMaxStepTicks;
        }
    }
    if (m_firstClock < 0) m_firstClock = clock;
    m_lastClock = clock;
    if (m_rateMarks.empty() || clock - m_rateMarks.back().clock >= 1000 * kTicksPerMs) {
        m_rateMarks.push_back({offset, clock});
        while (m_rateMarks.size() > 2 && clock - m_rateMarks[1].clock >= kWindowMs * kTicksPerMs)
            m_rateMarks.pop_front();
    }
}

void ReserveMeter::notePresentation(int pid, const uchar* p)
{
    const int payload = (p[3] & 0x20) ? 5 + p[4] : 4;
    if (!(p[3] & 0x10) || payload + 14 > kPacket) return;
    const uchar* h = p + payload;
    // A PES header (MPEG-2 form) with a presentation time.
    if (h[0] != 0 || h[1] != 0 || h[2] != 1 || (h[6] & 0xc0) != 0x80 || !(h[7] & 0x80)) return;
    const qint64 pts = (qint64((h[9] >> 1) & 0x07) << 30) | (qint64(h[10]) << 22) | (qint64(h[11] >> 1) << 15) |
                       (qint64(h[12]) << 7) | (h[13] >> 1);
    if (m_timelines.empty()) m_timelines.resize(kPids);
    Timeline* line = &m_timelines[pid];
    if (line->top < 0) {
        line->top = pts;
        return;
    }
    // How far past the latest time of the stream this one is, across the wrap.
    const qint64 step = (pts - line->top + kWrap + kWrap / 2) % kWrap - kWrap / 2;
    if (step > 0 && step <= kRunStepTicks) {
        line->run += step;
        m_unitRun = std::max(m_unitRun, line->run);
    }
    // Pictures shown in another order than decoded go back a little; a
    // jump either way is a new timeline.
    if (step > 0 || step < -kBackTicks) line->top = pts;
}

void ReserveMeter::arrived(qint64 bytes, qint64 nowMs)
{
    m_arrived += bytes;
    if (m_arrivals.empty() || nowMs - m_arrivals.back().atMs >= 250) {
        m_arrivals.push_back({nowMs, m_arrived});
    } else {
        m_arrivals.back().total = m_arrived;
    }
    while (m_arrivals.size() > 2 && nowMs - m_arrivals[1].atMs >= kWindowMs) m_arrivals.pop_front();
}

qint64 ReserveMeter::passedOnMs() const
{
    if (m_firstClock < 0 || m_clockJumped) return -1;
    return (m_lastClock - m_firstClock) / kTicksPerMs;
}

qint64 ReserveMeter::streamBitrate() const
{
    if (m_transportStream) {
        if (m_rateMarks.size() < 3) return -1;
        const Mark& a = m_rateMarks.front();
        const Mark& b = m_rateMarks.back();
        if (b.clock <= a.clock) return -1;
        return (b.offset - a.offset) * 8 * 90000 / (b.clock - a.clock);
    }
    // Without a clock: what came over the window is taken to be its rate.
    if (m_arrivals.size() < 2) return -1;
    const Arrival& a = m_arrivals.front();
    const Arrival& b = m_arrivals.back();
    if (b.atMs - a.atMs < 3000) return -1;
    return (b.total - a.total) * 8000 / (b.atMs - a.atMs);
}

qint64 ReserveMeter::arrivalBitrate(qint64 nowMs) const
{
    if (m_arrivals.size() < 2) return -1;
    const Arrival& a = m_arrivals.front();
    if (nowMs - a.atMs < 3000) return -1;
    return (m_arrived - a.total) * 8000 / (nowMs - a.atMs);
}

}  // namespace vireon
