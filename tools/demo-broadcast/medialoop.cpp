/*
 * Turns the bytes of a clip into packets with due times and join points, then hands out the
 * packets of an endless replay. The loaders do the analysis once and, for a transport stream, also
 * list the byte fields that must change from lap to lap. After loading, the methods only read this
 * data, and the place in the stream is a Position held by the caller. A caller takes its first
 * Position from joinPosition(), steps with next() and gets the bytes from packetAt(), which
 * patches a copy of the packet.
 */
#include "medialoop.h"

#include <algorithm>
#include <map>

namespace vireon::demo {
namespace {

constexpr int kTsPacket = 188;
constexpr uint64_t kPts33 = uint64_t(1) << 33;

// The 33-bit value is split into groups of 3, 15 and 15 bits, each followed by a marker bit. The
// shifts drop the markers and close the gaps.
uint64_t readPts(const char* p)
{
    const auto b = [p](int i) { return uint64_t(uint8_t(p[i])); };
    return ((b(0) >> 1) & 0x07) << 30 | b(1) << 22 | (b(2) >> 1) << 15 | b(3) << 7 | b(4) >> 1;
}

// The inverse of readPts(). For 900,000, which is 10 seconds at 90 kHz, the last four bytes become
// 0x00, 0x37, 0x77 and 0x41, and the first keeps only its prefix and marker.
void writePts(char* p, uint64_t v)
{
    // Keeps the 4-bit prefix and the marker bits as they were.
    p[0] = char((uint8_t(p[0]) & 0xf1) | ((v >> 29) & 0x0e));
    p[1] = char((v >> 22) & 0xff);
    p[2] = char(((v >> 14) & 0xfe) | 0x01);
    p[3] = char((v >> 7) & 0xff);
    p[4] = char(((v << 1) & 0xfe) | 0x01);
}

// The base fills four bytes and the top bit of the fifth. The rest of the fifth byte holds
// reserved bits and the top bit of the 27 MHz extension, which is why writePcrBase() preserves its
// low seven bits.
uint64_t readPcrBase(const char* p)
{
    const auto b = [p](int i) { return uint64_t(uint8_t(p[i])); };
    return b(0) << 25 | b(1) << 17 | b(2) << 9 | b(3) << 1 | b(4) >> 7;
}

void writePcrBase(char* p, uint64_t v)
{
    p[0] = char((v >> 25) & 0xff);
    p[1] = char((v >> 17) & 0xff);
    p[2] = char((v >> 9) & 0xff);
    p[3] = char((v >> 1) & 0xff);
    p[4] = char((uint8_t(p[4]) & 0x7f) | ((v & 1) << 7));
}

// One base tick is 300 ticks of the 27 MHz clock, and the nine-bit extension counts within it. A
// base of 90,000 with extension 0 gives 27,000,000, one second.
qint64 pcr27(const char* p) { return qint64(readPcrBase(p)) * 300 + ((uint8_t(p[4]) & 1) << 8 | uint8_t(p[5])); }

// Stream ids whose PES packets carry no PTS/DTS header.
bool pesHasTimestampHeader(uint8_t streamId)
{
    // True for every other id. Without this test, loadTransportStream() would take plain payload
    // bytes for a timestamp, and packetAt() would overwrite them.
    return streamId != 0xbc && streamId != 0xbe && streamId != 0xbf && streamId != 0xf0 && streamId != 0xf1 &&
           streamId != 0xf2 && streamId != 0xf8 && streamId != 0xff;
}

}  // namespace

// 2,500 packets of 188 bytes over a period of 10 seconds give 47,000. A loop that has not been
// loaded has period 0 and gives 0 instead of dividing by it.
double MediaLoop::bytesPerSecond() const
{
    return m_periodUs > 0 ? double(packetCount()) * m_packetSize * 1e6 / double(m_periodUs) : 0.0;
}

bool MediaLoop::loadTransportStream(const QByteArray& data, qint64 periodUs, MediaLoop* out, QString* error)
{
    if (data.isEmpty() || data.size() % kTsPacket != 0) {
        *error = QStringLiteral("not a whole number of 188-byte transport packets");
        return false;
    }
    // Everything is built in a local object and moved to `out` at the end, so a failed load leaves
    // the caller's loop as it was.
    MediaLoop loop;
    loop.m_format = Format::TransportStream;
    loop.m_packetSize = kTsPacket;
    loop.m_periodUs = periodUs;
    loop.m_packets = data;
    const int count = int(data.size() / kTsPacket);

    struct PidCc {
        int first = -1;
        int last = -1;
    };
    std::map<int, PidCc> counters;
    std::vector<std::pair<int, qint64>> pcrs;  // packet index, PCR in 27 MHz ticks
    std::vector<int> ccPatchPid;               // pid of each ContinuityCounter patch, in patch order
    std::vector<int> patAt;                    // packets of the program association table
    std::vector<int> randomAccess;             // packets flagged as a place to start decoding
    int pcrPid = -1;

    loop.m_patchBegin.reserve(size_t(count) + 1);
    for (int i = 0; i < count; ++i) {
        // Pushed before any `continue`, so null packets get an entry too. The patches of packet i
        // run from entry i up to entry i + 1, and the extra entry after the loop closes the last
        // range.
        loop.m_patchBegin.push_back(int(loop.m_patches.size()));
        const char* p = data.constData() + qsizetype(i) * kTsPacket;
        if (uint8_t(p[0]) != 0x47) {
            *error = QStringLiteral("lost transport packet sync at packet %1").arg(i);
            return false;
        }
        const int pid = (uint8_t(p[1]) & 0x1f) << 8 | uint8_t(p[2]);
        const bool unitStart = uint8_t(p[1]) & 0x40;
        const int afc = (uint8_t(p[3]) >> 4) & 3;
        if (pid == 0x1fff) continue;
        if (pid == 0) patAt.push_back(i);
        int payload = 4;
        if (afc & 2) {
            const int afLen = uint8_t(p[4]);
            payload = 5 + afLen;
            // A length of 0 means there is not even a flags byte. The second test rejects a field
            // that would run past the packet.
            if (afLen > 0 && payload <= kTsPacket) {
                const uint8_t flags = uint8_t(p[5]);
                // The length must cover the flags byte and the six bytes of the PCR, hence 7.
                if ((flags & 0x10) && afLen >= 7) {
                    loop.m_patches.push_back({Patch::Pcr, 6, 0});
                    pcrs.emplace_back(i, pcr27(p + 6));
                    if (pcrPid < 0) pcrPid = pid;
                }
                // Tested after the PCR above, so the packet that brings the first PCR can itself
                // count as a place to start.
                if ((flags & 0x40) && pid == pcrPid) randomAccess.push_back(i);
            }
        }
        if (afc & 1) {
            auto& c = counters[pid];
            const int cc = uint8_t(p[3]) & 0x0f;
            if (c.first < 0) c.first = cc;
            c.last = cc;
            loop.m_patches.push_back({Patch::ContinuityCounter, 3, 0});
            ccPatchPid.push_back(pid);
            // The PTS ends at payload + 13, so 14 bytes must fit before any are read. The DTS
            // takes five more, which gives the 19 below.
            if (unitStart && payload + 14 <= kTsPacket && p[payload] == 0 && p[payload + 1] == 0 &&
                p[payload + 2] == 1 && pesHasTimestampHeader(uint8_t(p[payload + 3]))) {
                const int ptsDts = (uint8_t(p[payload + 7]) >> 6) & 3;
                if (ptsDts & 2) loop.m_patches.push_back({Patch::Pts, payload + 9, 0});
                if (ptsDts == 3 && payload + 19 <= kTsPacket) loop.m_patches.push_back({Patch::Pts, payload + 14, 0});
            }
        }
    }
    loop.m_patchBegin.push_back(int(loop.m_patches.size()));
    if (pcrs.empty()) {
        *error = QStringLiteral("the stream carries no clock reference (PCR)");
        return false;
    }

    // Each lap moves every continuity counter on by the number of packets its
    // PID carried in one pass, so the counters run on without a break.
    size_t ccIndex = 0;
    for (Patch& patch : loop.m_patches) {
        if (patch.kind != Patch::ContinuityCounter) continue;
        const PidCc& c = counters[ccPatchPid[ccIndex++]];
        // If a PID runs from 3 to 7 in one pass, the step is 5 and the next lap starts at 8. The
        // added 16 keeps the result from going negative when the counter has wrapped within the
        // pass.
        patch.ccStep = int16_t((c.last + 1 - c.first + 16) % 16);
    }

    // A packet is due when the clock reference says, interpolated between the
    // packets that carry one.
    loop.m_dueUs.resize(size_t(count));
    const qint64 pcr0 = pcrs.front().second;
    size_t k = 0;
    for (int i = 0; i < count; ++i) {
        while (k + 1 < pcrs.size() && pcrs[k + 1].first <= i) ++k;
        qint64 ticks;
        if (i <= pcrs.front().first) {
            ticks = 0;
        } else if (k + 1 < pcrs.size()) {
            const auto [i0, c0] = pcrs[k];
            const auto [i1, c1] = pcrs[k + 1];
            // With PCRs at packets 10 and 20 that lie 2,700,000 ticks apart, packet 15 gets
            // 1,350,000 ticks after the first, which is 50,000 microseconds.
            ticks = c0 - pcr0 + (c1 - c0) * (i - i0) / std::max(1, i1 - i0);
        } else {
            ticks = pcrs[k].second - pcr0;
        }
        // 27 ticks make a microsecond. The upper limit keeps every packet inside its own lap, so
        // the last one is never due after the first of the next.
        loop.m_dueUs[size_t(i)] = std::clamp<qint64>(ticks / 27, 0, periodUs - 1);
    }

    // Start a joining client at the program tables just before a key frame.
    for (int ra : randomAccess) {
        // Finds the last table packet at or before the key frame. With tables at 0, 40 and 80 and
        // key frames at 43, 60 and 85, the join points are 40 and 80: the repeated 40 is dropped.
        auto it = std::upper_bound(patAt.begin(), patAt.end(), ra);
        if (it == patAt.begin()) continue;
        const int start = *(it - 1);
        if (loop.m_joinPoints.empty() || loop.m_joinPoints.back() != start) loop.m_joinPoints.push_back(start);
    }
    if (loop.m_joinPoints.empty()) loop.m_joinPoints.push_back(0);
    *out = std::move(loop);
    return true;
}

bool MediaLoop::loadAsfStream(const QByteArray& data, qint64 periodUs, MediaLoop* out, QString* error)
{
    MediaLoop loop;
    loop.m_format = Format::Asf;
    loop.m_periodUs = periodUs;
    if (!streamserver::AsfStream::load(data, &loop.m_asf, error)) return false;
    loop.m_packetSize = loop.m_asf.packetSize();
    const int count = loop.m_asf.packetCount();
    loop.m_dueUs.reserve(size_t(count));
    // Send times are in milliseconds and are held inside the lap just like those of a transport
    // stream.
    for (int i = 0; i < count; ++i)
        loop.m_dueUs.push_back(std::clamp<qint64>(loop.m_asf.sendTimeMs(i) * 1000, 0, periodUs - 1));
    loop.m_joinPoints = loop.m_asf.keyFramePackets();
    if (loop.m_joinPoints.empty()) loop.m_joinPoints.push_back(0);
    *out = std::move(loop);
    return true;
}

const QByteArray& MediaLoop::header() const
{
    // Static, because the function returns a reference that must outlive the call.
    static const QByteArray none;
    return m_format == Format::Asf ? m_asf.header() : none;
}

MediaLoop::Position MediaLoop::next(Position pos) const
{
    if (++pos.index >= packetCount()) {
        pos.index = 0;
        ++pos.lap;
    }
    return pos;
}

MediaLoop::Position MediaLoop::joinPosition(qint64 elapsedUs) const
{
    const qint64 lap = elapsedUs / m_periodUs;
    const qint64 within = elapsedUs % m_periodUs;
    // The last join point that is already due.
    auto it = std::upper_bound(m_joinPoints.begin(), m_joinPoints.end(), within,
                               [this](qint64 t, int index) { return t < m_dueUs[size_t(index)]; });
    if (it != m_joinPoints.begin()) return {lap, *(it - 1)};
    // Early in lap 0 there is no previous lap to fall back on, so the client gets the first join
    // point although it is not yet due. In later laps it gets the last one of the lap before.
    if (lap == 0) return {0, m_joinPoints.front()};
    return {lap - 1, m_joinPoints.back()};
}

QByteArray MediaLoop::packetAt(Position pos) const
{
    if (m_format == Format::Asf)
        return m_asf.packet(pos.index, quint32(uint64_t(pos.lap) * uint64_t(m_periodUs) / 1000));
    QByteArray packet = m_packets.mid(qsizetype(pos.index) * m_packetSize, m_packetSize);
    if (pos.lap == 0) return packet;
    char* p = packet.data();
    // Microseconds to 90 kHz ticks: lap 1 of a 10-second clip shifts by 900,000. PCR and PTS move
    // by the same amount, which keeps sound and picture in step with the clock. Both wrap at 33
    // bits, after about 26.5 hours.
    const uint64_t shift90k = uint64_t(pos.lap) * uint64_t(m_periodUs) * 9 / 100;
    for (int i = m_patchBegin[size_t(pos.index)]; i < m_patchBegin[size_t(pos.index) + 1]; ++i) {
        const Patch& patch = m_patches[size_t(i)];
        char* f = p + patch.offset;
        switch (patch.kind) {
        case Patch::Pcr:
            writePcrBase(f, (readPcrBase(f) + shift90k) % kPts33);
            break;
        case Patch::Pts:
            writePts(f, (readPts(f) + shift90k) % kPts33);
            break;
        case Patch::ContinuityCounter:
            *f = char((uint8_t(*f) & 0xf0) | ((uint8_t(*f) + pos.lap * patch.ccStep) & 0x0f));
            break;
        }
    }
    return packet;
}

}  // namespace vireon::demo
