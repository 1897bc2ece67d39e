#include "player/source/reservemeter.h"

#include "player/source/mmsh.h"
#include "player/source/tspacket.h"

#include <algorithm>

namespace vireon {

namespace {
constexpr int kPacket = ts::kPacketSize;
using ts::kSync;
using ts::kWrap;  // the PCR base counts 33 bits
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

// ASF: how its objects' GUIDs are stored, and the longest header read.
const QByteArray kAsfHeaderGuid = QByteArray::fromHex("3026b2758e66cf11a6d900aa0062ce6c");
const QByteArray kAsfDataGuid = QByteArray::fromHex("3626b2758e66cf11a6d900aa0062ce6c");
constexpr int kAsfObjectHeader = 24;  // GUID and 64-bit size
constexpr int kAsfDataHeader = 50;    // of the data object, before its packets
constexpr qint64 kMaxAsfHeader = 1024 * 1024;
// ASF times are in ms, 32 bits.
constexpr qint64 kAsfWrap = (qint64(1) << 32) * kTicksPerMs;

quint32 little32(const uchar* p)
{
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

// A time stamp of an MPEG PES header or an MPEG-1 pack header: 33 bits in five bytes.
using ts::timeStamp;
}  // namespace

ReserveMeter::Format ReserveMeter::formatOf(const QByteArray& head)
{
    if (head.size() >= kPacket && uchar(head[0]) == kSync) return Format::TransportStream;
    if (head.startsWith(kAsfHeaderGuid)) return Format::Asf;
    if (head.startsWith(QByteArray("\x00\x00\x01\xba", 4))) return Format::ProgramStream;
    return Format::Other;
}

ReserveMeter::ReserveMeter(Format format) : m_format(format), m_wrap(format == Format::Asf ? kAsfWrap : kWrap) {}

void ReserveMeter::passedOn(const QByteArray& bytes)
{
    if (m_format == Format::Other) {
        m_passedOn += bytes.size();
        return;
    }
    if (m_partial.isEmpty()) m_partialAt = m_passedOn;
    m_partial += bytes;
    m_passedOn += bytes.size();
    switch (m_format) {
    case Format::TransportStream:
        scanPackets();
        break;
    case Format::ProgramStream:
        scanProgramStream();
        break;
    case Format::Asf:
        scanAsf();
        break;
    case Format::Other:
        break;
    }
}

bool ReserveMeter::skipped(qsizetype& at, qsizetype size)
{
    const qint64 n = std::min<qint64>(m_skip, size - at);
    at += n;
    m_skip -= n;
    return m_skip == 0;
}

void ReserveMeter::consumed(qsizetype bytes)
{
    m_partial.remove(0, bytes);
    m_partialAt += bytes;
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
        if (p[1] & 0x40) {
            // A PES header (MPEG-2 form) with a presentation time.
            const int payload = (p[3] & 0x20) ? 5 + p[4] : 4;
            const uchar* h = p + payload;
            if ((p[3] & 0x10) && payload + 14 <= kPacket && h[0] == 0 && h[1] == 0 && h[2] == 1 &&
                (h[6] & 0xc0) == 0x80 && (h[7] & 0x80))
                addPresentation(pid, timeStamp(h + 9));
        }
        at += kPacket;
    }
    consumed(at);
}

// A program stream is read unit by unit: pack headers (their system clock
// reference is the clock), elementary streams' PES packets (their
// presentation times), and the rest skipped by its length. Where what comes
// is not a unit, the next start code is looked for.
void ReserveMeter::scanProgramStream()
{
    qsizetype at = 0;
    const auto* d = reinterpret_cast<const uchar*>(m_partial.constData());
    const qsizetype size = m_partial.size();
    for (;;) {
        if (!skipped(at, size)) break;
        if (size - at < 4) break;
        const uchar* u = d + at;
        if (u[0] != 0 || u[1] != 0 || u[2] != 1 || u[3] < 0xb9) {
            ++at;  // find the units again
            continue;
        }
        const uchar code = u[3];
        if (code == 0xb9) {  // the end of the stream; another may follow
            at += 4;
            continue;
        }
        if (code == 0xba) {
            if (size - at < 14) break;
            if ((u[4] & 0xc0) == 0x40) {  // MPEG-2
                const qint64 scr = (qint64((u[4] >> 3) & 0x07) << 30) | (qint64(u[4] & 0x03) << 28) |
                                   (qint64(u[5]) << 20) | (qint64(u[6] >> 3) << 15) | (qint64(u[6] & 0x03) << 13) |
                                   (qint64(u[7]) << 5) | (u[8] >> 3);
                addClock(m_partialAt + at, scr);
                m_skip = 14 + (u[13] & 0x07);    // and its stuffing, which may not all have come
            } else if ((u[4] & 0xf0) == 0x20) {  // MPEG-1
                addClock(m_partialAt + at, timeStamp(u + 4));
                at += 12;
            } else {
                at += 4;
            }
            continue;
        }
        // Every other unit carries its length.
        constexpr int kLongestHeader = 6 + 16 + 2 + 10;  // MPEG-1: stuffing, buffer size, two times
        const qint64 length = 6 + ((qint64(u[4]) << 8) | u[5]);
        if (size - at < std::min<qint64>(length, kLongestHeader)) break;
        const bool elementary = code == 0xbd || (code >= 0xc0 && code <= 0xef);
        if (elementary && length >= 14) {
            if ((u[6] & 0xc0) == 0x80) {  // MPEG-2 PES header
                if ((u[7] & 0x80) && 9 + u[8] <= length) addPresentation(code, timeStamp(u + 9));
            } else {  // MPEG-1: stuffing, a buffer size, then the times
                qint64 h = 6;
                while (h < length && h < 6 + 16 && u[h] == 0xff) ++h;
                if (h + 2 <= length && (u[h] & 0xc0) == 0x40) h += 2;
                if (h + 5 <= length && h + 5 <= kLongestHeader && ((u[h] & 0xf0) == 0x20 || (u[h] & 0xf0) == 0x30))
                    addPresentation(code, timeStamp(u + h));
            }
        }
        m_skip = length;
    }
    consumed(at);
}

// An ASF stream: the header object (which gives the data packets' size),
// the data object's own header, then packets of that size, as many as the
// data object holds when it says; then other objects (an index, say), or a
// header again where a recording is sent once more. A header that cannot
// be read leaves the stream untimed.
void ReserveMeter::scanAsf()
{
    qsizetype at = 0;
    const auto* d = reinterpret_cast<const uchar*>(m_partial.constData());
    const qsizetype size = m_partial.size();
    while (m_asfPart != AsfPart::Lost) {
        if (!skipped(at, size)) break;
        const QByteArray next = QByteArray::fromRawData(m_partial.constData() + at, size - at);
        if (m_asfPart == AsfPart::Packets && !next.startsWith(kAsfHeaderGuid.left(next.size()))) {
            if (size - at < m_asfPacket) break;
            readAsfPacket(m_partialAt + at, d + at);
            at += m_asfPacket;
            if (m_asfLeft > 0) m_asfLeft = std::max<qint64>(0, m_asfLeft - m_asfPacket);
            if (m_asfLeft == 0) m_asfPart = AsfPart::Objects;
            continue;
        }
        if (m_asfPart == AsfPart::AfterHeader && size - at >= 16 && !next.startsWith(kAsfDataGuid)) {
            m_asfPart = AsfPart::Packets;  // a header without the data object's (MMS over HTTP)
            continue;
        }
        // An object.
        if (size - at < kAsfObjectHeader) break;
        const quint64 length = quint64(little32(d + at + 16)) | quint64(little32(d + at + 20)) << 32;
        if (next.startsWith(kAsfHeaderGuid)) {
            if (length < quint64(kAsfObjectHeader) || length > quint64(kMaxAsfHeader)) {
                m_asfPart = AsfPart::Lost;
                break;
            }
            if (size - at < qsizetype(length)) break;
            m_asfPacket = mmsh::packetSizeOf(next.left(qsizetype(length)));
            m_asfPart = m_asfPacket >= kAsfDataHeader ? AsfPart::AfterHeader : AsfPart::Lost;
            at += qsizetype(length);
        } else if (m_asfPart == AsfPart::Header || length < quint64(kAsfObjectHeader) || length >= (quint64(1) << 62)) {
            m_asfPart = AsfPart::Lost;
        } else if (next.startsWith(kAsfDataGuid) && m_asfPart == AsfPart::AfterHeader) {
            if (size - at < kAsfDataHeader) break;
            m_asfLeft = length > quint64(kAsfDataHeader) ? qint64(length) - kAsfDataHeader : -1;
            m_asfPart = AsfPart::Packets;
            at += kAsfDataHeader;
        } else {
            m_skip = qint64(length);  // an object after the packets
        }
    }
    if (m_asfPart == AsfPart::Lost) {
        m_partial.clear();
        return;
    }
    consumed(at);
}

void ReserveMeter::readAsfPacket(qint64 offset, const uchar* p)
{
    const int end = m_asfPacket;
    int at = 0;
    if (p[0] & 0x80) at = 1 + (p[0] & 0x0f);  // error correction data
    // A field of 0, 1, 2 or 4 bytes, by its two-bit type; -1 past the packet.
    const auto field = [&](int type) -> qint64 {
        static constexpr int kSizes[] = {0, 1, 2, 4};
        const int n = kSizes[type & 3];
        if (at + n > end) return -1;
        qint64 v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[at + i];
        at += n;
        return v;
    };
    if (at + 2 > end) return;
    const uchar lengths = p[at], properties = p[at + 1];
    at += 2;
    if (field(lengths >> 5) < 0 || field(lengths >> 1) < 0 || field(lengths >> 3) < 0 || at + 6 > end) return;
    addClock(offset, qint64(little32(p + at)) * kTicksPerMs);  // the send time
    at += 6;                                                   // and the duration
    int payloads = 1, payloadLengthType = 0;
    const bool multiple = lengths & 0x01;
    if (multiple) {
        if (at + 1 > end) return;
        payloads = p[at] & 0x3f;
        payloadLengthType = p[at] >> 6;
        ++at;
    }
    for (int i = 0; i < payloads && at < end; ++i) {
        const int stream = p[at++] & 0x7f;
        if (field(properties >> 4) < 0) return;  // the media object's number
        const qint64 offset = field(properties >> 2);
        const qint64 replicated = field(properties);
        if (offset < 0 || replicated < 0 || at + replicated > end) return;
        if (replicated >= 8) {
            addPresentation(stream, qint64(little32(p + at + 4)) * kTicksPerMs);
        } else if (replicated == 1) {  // compressed payloads: the offset is the time
            addPresentation(stream, offset * kTicksPerMs);
        }
        at += int(replicated);
        if (!multiple) break;
        const qint64 length = field(payloadLengthType);
        if (length < 0) return;
        at += int(std::min<qint64>(length, end));
    }
}

void ReserveMeter::addClock(qint64 offset, qint64 clock)
{
    if (m_lastClock >= 0) {
        // Unwrap: an MPEG clock starts again from 0 every 26.5 hours, an ASF one every 49.7 days.
        clock += (m_lastClock / m_wrap) * m_wrap;
        if (clock < m_lastClock - m_wrap / 2) clock += m_wrap;
        if (clock > m_lastClock + m_wrap / 2) clock -= m_wrap;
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

void ReserveMeter::addPresentation(int stream, qint64 pts)
{
    if (m_timelines.empty()) m_timelines.resize(kPids);
    Timeline* line = &m_timelines[stream];
    if (line->top < 0) {
        line->top = pts;
        return;
    }
    // How far past the latest time of the stream this one is, across the wrap.
    const qint64 step = (pts - line->top + m_wrap + m_wrap / 2) % m_wrap - m_wrap / 2;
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
    // A clock gone back behind its first reference (by less than a jump)
    // has passed nothing on yet that the player's clock can place.
    if (m_firstClock < 0 || m_clockJumped || m_lastClock < m_firstClock) return -1;
    return (m_lastClock - m_firstClock) / kTicksPerMs;
}

qint64 ReserveMeter::streamBitrate() const
{
    if (m_format != Format::Other) {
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
    // Divided by the time up to now, not up to the last arrival, so the figure sinks while the
    // network stalls.
    return (m_arrived - a.total) * 8000 / (nowMs - a.atMs);
}

}  // namespace vireon
