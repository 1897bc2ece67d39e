#include "medialoop.h"

#include <algorithm>
#include <map>

namespace vireon::demo {
namespace {

constexpr int kTsPacket = 188;
constexpr uint64_t kPts33 = uint64_t(1) << 33;

uint32_t le16(const char* p) { return uint8_t(p[0]) | uint32_t(uint8_t(p[1])) << 8; }
uint32_t le32(const char* p) { return le16(p) | le16(p + 2) << 16; }
void putLe32(char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = char((v >> (8 * i)) & 0xff);
}

uint64_t readPts(const char* p)
{
    const auto b = [p](int i) { return uint64_t(uint8_t(p[i])); };
    return ((b(0) >> 1) & 0x07) << 30 | b(1) << 22 | (b(2) >> 1) << 15 | b(3) << 7 | b(4) >> 1;
}

void writePts(char* p, uint64_t v)
{
    // Keeps the 4-bit prefix and the marker bits as they were.
    p[0] = char((uint8_t(p[0]) & 0xf1) | ((v >> 29) & 0x0e));
    p[1] = char((v >> 22) & 0xff);
    p[2] = char(((v >> 14) & 0xfe) | 0x01);
    p[3] = char((v >> 7) & 0xff);
    p[4] = char(((v << 1) & 0xfe) | 0x01);
}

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

qint64 pcr27(const char* p) { return qint64(readPcrBase(p)) * 300 + ((uint8_t(p[4]) & 1) << 8 | uint8_t(p[5])); }

// Stream ids whose PES packets carry no PTS/DTS header.
bool pesHasTimestampHeader(uint8_t streamId)
{
    return streamId != 0xbc && streamId != 0xbe && streamId != 0xbf && streamId != 0xf0 && streamId != 0xf1 &&
           streamId != 0xf2 && streamId != 0xf8 && streamId != 0xff;
}

}  // namespace

double MediaLoop::bytesPerSecond() const
{
    return m_periodUs > 0 ? double(m_packets.size()) * 1e6 / double(m_periodUs) : 0.0;
}

bool MediaLoop::loadTransportStream(const QByteArray& data, qint64 periodUs, MediaLoop* out, QString* error)
{
    if (data.isEmpty() || data.size() % kTsPacket != 0) {
        *error = QStringLiteral("not a whole number of 188-byte transport packets");
        return false;
    }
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
            if (afLen > 0 && payload <= kTsPacket) {
                const uint8_t flags = uint8_t(p[5]);
                if ((flags & 0x10) && afLen >= 7) {
                    loop.m_patches.push_back({Patch::Pcr, 6, 0});
                    pcrs.emplace_back(i, pcr27(p + 6));
                    if (pcrPid < 0) pcrPid = pid;
                }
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
            ticks = c0 - pcr0 + (c1 - c0) * (i - i0) / std::max(1, i1 - i0);
        } else {
            ticks = pcrs[k].second - pcr0;
        }
        loop.m_dueUs[size_t(i)] = std::clamp<qint64>(ticks / 27, 0, periodUs - 1);
    }

    // Start a joining client at the program tables just before a key frame.
    for (int ra : randomAccess) {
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
    std::vector<std::pair<qsizetype, int>> packets;  // offset, length
    qsizetype at = 0;
    while (at + 4 <= data.size()) {
        const char* p = data.constData() + at;
        const uint32_t type = le16(p);
        const uint32_t size = le16(p + 2);
        if (type == 0x4524) break;  // "$E": end of stream
        if (type != 0x4824 && type != 0x4424) {
            at += 4 + size;
            continue;
        }
        if (at + 12 > data.size()) break;
        const int length = int(le16(p + 10)) - 8;
        if (length < 0 || at + 12 + length > data.size()) {
            *error = QStringLiteral("chunk at byte %1 runs past the end").arg(at);
            return false;
        }
        if (type == 0x4824) {
            if (!packets.empty()) {
                *error = QStringLiteral("a header chunk after the data");
                return false;
            }
            loop.m_header.append(p + 12, length);
        } else {
            packets.emplace_back(at + 12, length);
        }
        at += 12 + length;
    }
    if (loop.m_header.size() < 30 + 50 || packets.empty()) {
        *error = QStringLiteral("no ASF header or no data packets");
        return false;
    }
    loop.m_packetSize = packets.front().second;
    for (const auto& [offset, length] : packets) {
        if (length != loop.m_packetSize) {
            *error = QStringLiteral("data packets differ in size");
            return false;
        }
        loop.m_packets.append(data.constData() + offset, length);
    }

    // The video stream's number, from its stream properties object.
    static const QByteArray kStreamProperties = QByteArray::fromHex("9107dcb7b7a9cf118ee600c00c205365");
    static const QByteArray kVideoMedia = QByteArray::fromHex("c0ef19bc4d5bcf11a8fd00805f5c442b");
    int videoStream = -1;
    for (qsizetype o = 30; o + 24 <= loop.m_header.size();) {
        const QByteArray guid = loop.m_header.mid(o, 16);
        const qint64 size = qint64(le32(loop.m_header.constData() + o + 16));
        if (size < 24) break;
        if (guid == kStreamProperties && o + 74 <= loop.m_header.size() && loop.m_header.mid(o + 24, 16) == kVideoMedia)
            videoStream = int(le16(loop.m_header.constData() + o + 72) & 0x7f);
        o += size;
    }

    const auto readField = [](const char* p, int& pos, int type) -> uint32_t {
        uint32_t v = 0;
        if (type == 1) v = uint8_t(p[pos]), pos += 1;
        else if (type == 2) v = le16(p + pos), pos += 2;
        else if (type == 3) v = le32(p + pos), pos += 4;
        return v;
    };
    const int size = loop.m_packetSize;
    uint32_t firstSend = 0;
    for (int i = 0; i < int(packets.size()); ++i) {
        loop.m_patchBegin.push_back(int(loop.m_patches.size()));
        const char* p = loop.m_packets.constData() + qsizetype(i) * size;
        int pos = 0;
        if (uint8_t(p[0]) & 0x80) pos += 1 + (uint8_t(p[0]) & 0x0f);
        const uint8_t lengthFlags = uint8_t(p[pos]);
        const uint8_t propertyFlags = uint8_t(p[pos + 1]);
        pos += 2;
        readField(p, pos, (lengthFlags >> 5) & 3);  // packet length
        readField(p, pos, (lengthFlags >> 1) & 3);  // sequence
        readField(p, pos, (lengthFlags >> 3) & 3);  // padding length
        if (pos + 6 > size) {
            *error = QStringLiteral("data packet %1 is malformed").arg(i);
            return false;
        }
        const uint32_t send = le32(p + pos);
        if (i == 0) firstSend = send;
        loop.m_patches.push_back({Patch::AsfTime32, pos, 0});
        loop.m_dueUs.push_back(std::clamp<qint64>(qint64(send - firstSend) * 1000, 0, periodUs - 1));
        pos += 6;
        const bool multiple = lengthFlags & 1;
        int payloads = 1;
        int payloadLengthType = 0;
        if (multiple) {
            payloads = uint8_t(p[pos]) & 0x3f;
            payloadLengthType = (uint8_t(p[pos]) >> 6) & 3;
            ++pos;
        }
        const int replicatedType = propertyFlags & 3;
        const int offsetType = (propertyFlags >> 2) & 3;
        const int objectType = (propertyFlags >> 4) & 3;
        for (int n = 0; n < payloads && pos < size - 8; ++n) {
            const uint8_t streamByte = uint8_t(p[pos++]);
            readField(p, pos, objectType);
            const int offsetAt = pos;
            const uint32_t objectOffset = readField(p, pos, offsetType);
            const uint32_t replicated = readField(p, pos, replicatedType);
            if (replicated == 1) {
                // Compressed payload: the offset field holds the presentation time.
                if (offsetType == 3) loop.m_patches.push_back({Patch::AsfTime32, offsetAt, 0});
                pos += 1;
            } else {
                if (replicated >= 8 && pos + 8 <= size) loop.m_patches.push_back({Patch::AsfTime32, pos + 4, 0});
                if (replicated != 1 && (streamByte & 0x80) && objectOffset == 0 && int(streamByte & 0x7f) == videoStream &&
                    (loop.m_joinPoints.empty() || loop.m_joinPoints.back() != i))
                    loop.m_joinPoints.push_back(i);
                pos += int(replicated);
            }
            if (!multiple) break;
            pos += int(readField(p, pos, payloadLengthType));
        }
    }
    loop.m_patchBegin.push_back(int(loop.m_patches.size()));
    if (loop.m_joinPoints.empty()) loop.m_joinPoints.push_back(0);
    *out = std::move(loop);
    return true;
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
    if (lap == 0) return {0, m_joinPoints.front()};
    return {lap - 1, m_joinPoints.back()};
}

QByteArray MediaLoop::packetAt(Position pos) const
{
    QByteArray packet = m_packets.mid(qsizetype(pos.index) * m_packetSize, m_packetSize);
    if (pos.lap == 0) return packet;
    char* p = packet.data();
    const uint64_t shift90k = uint64_t(pos.lap) * uint64_t(m_periodUs) * 9 / 100;
    const uint32_t shiftMs = uint32_t(uint64_t(pos.lap) * uint64_t(m_periodUs) / 1000);
    for (int i = m_patchBegin[size_t(pos.index)]; i < m_patchBegin[size_t(pos.index) + 1]; ++i) {
        const Patch& patch = m_patches[size_t(i)];
        char* f = p + patch.offset;
        switch (patch.kind) {
        case Patch::Pcr: writePcrBase(f, (readPcrBase(f) + shift90k) % kPts33); break;
        case Patch::Pts: writePts(f, (readPts(f) + shift90k) % kPts33); break;
        case Patch::ContinuityCounter:
            *f = char((uint8_t(*f) & 0xf0) | ((uint8_t(*f) + pos.lap * patch.ccStep) & 0x0f));
            break;
        case Patch::AsfTime32: putLe32(f, le32(f) + shiftMs); break;
        }
    }
    return packet;
}

}  // namespace vireon::demo
