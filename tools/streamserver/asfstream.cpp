/*
 * Turns a recorded ASF clip into equal-sized packets that can be replayed without end. load()
 * tells the two input forms apart by their first bytes, brings both to the same header layout,
 * rewrites that header for a broadcast and lays the packets end to end. readPackets() then walks
 * them once and notes send times, key frames and the offset of each time field. packet() uses
 * those offsets to shift a copy, so the stored bytes stay as loaded. Parsing fills a local object
 * that reaches the caller only on success.
 */
#include "asfstream.h"

#include <QList>
#include <QtEndian>
#include <algorithm>

namespace vireon::streamserver {
namespace {

// The GUIDs are in the byte order they have in the file, so they compare directly with slices of
// the data.
const QByteArray kHeaderGuid = QByteArray::fromHex("3026b2758e66cf11a6d900aa0062ce6c");
const QByteArray kDataGuid = QByteArray::fromHex("3626b2758e66cf11a6d900aa0062ce6c");
const QByteArray kFilePropertiesGuid = QByteArray::fromHex("a1dcab8c47a9cf118ee400c00c205365");
const QByteArray kStreamPropertiesGuid = QByteArray::fromHex("9107dcb7b7a9cf118ee600c00c205365");
const QByteArray kVideoMediaGuid = QByteArray::fromHex("c0ef19bc4d5bcf11a8fd00805f5c442b");

// 16 + 8 + 16 + 8 + 2 = 50, which puts the size at offset 16 and the packet count at offset 40,
// the two fields load() overwrites.
constexpr int kDataObjectHeader = 50;  // GUID, size, file id, packet count, two reserved bytes
constexpr quint32 kBroadcastFlag = 0x01;

// These readers accept unaligned addresses, which matters because packet fields can start at any
// byte.
quint32 le16(const char* p) { return qFromLittleEndian<quint16>(p); }
quint32 le32(const char* p) { return qFromLittleEndian<quint32>(p); }
quint64 le64(const char* p) { return qFromLittleEndian<quint64>(p); }

// A field of a data packet whose width is given by two bits of a flag byte:
// absent, 8, 16 or 32 bits.
quint32 readField(const char* p, int& pos, int type)
{
    // Type 0 reads nothing, returns 0 and leaves `pos` alone. The other types move `pos` past the
    // field, so successive calls walk neighbouring fields.
    quint32 v = 0;
    if (type == 1)
        v = quint8(p[pos]), pos += 1;
    else if (type == 2)
        v = le16(p + pos), pos += 2;
    else if (type == 3)
        v = le32(p + pos), pos += 4;
    return v;
}

// Splits ffmpeg's asf_stream output into the header and the data packets.
bool readChunks(const QByteArray& data, QByteArray* header, QList<QByteArray>* packets, QString* error)
{
    qsizetype at = 0;
    while (at + 4 <= data.size()) {
        const char* p = data.constData() + at;
        const quint32 type = le16(p);
        const quint32 size = le16(p + 2);
        if (type == 0x4524) break;  // "$E": end of stream
        if (type != 0x4824 && type != 0x4424) {
            // For other chunk types the size counts what follows the first four bytes, so this
            // lands on the next chunk.
            at += 4 + size;
            continue;
        }
        // A chunk head cut off at the end of the data just ends the walk, while a complete head
        // whose payload is missing is an error.
        if (at + 12 > data.size()) break;
        // The length also counts the 8 bytes of sequence number, flags and length itself: a value
        // of 3208 means 3200 bytes of payload.
        const int length = int(le16(p + 10)) - 8;
        if (length < 0 || at + 12 + length > data.size()) {
            *error = QStringLiteral("chunk at byte %1 runs past the end").arg(at);
            return false;
        }
        if (type == 0x4824) {
            if (!packets->isEmpty()) {
                *error = QStringLiteral("a header chunk after the data");
                return false;
            }
            // The header may be spread over several chunks, which are joined in order of arrival.
            header->append(p + 12, length);
        } else {
            packets->append(QByteArray(p + 12, length));
        }
        at += 12 + length;
    }
    return true;
}

}  // namespace

bool AsfStream::load(const QByteArray& data, AsfStream* out, QString* error)
{
    AsfStream s;
    QList<QByteArray> chunked;
    qsizetype dataAt = 0;
    if (data.startsWith(kHeaderGuid)) {
        // 30 bytes are the header object's fixed part: GUID, size, object count and two reserved
        // bytes. The objects inside it start at offset 30.
        if (data.size() < 30) return *error = QStringLiteral("truncated ASF header"), false;
        const quint64 headerSize = le64(data.constData() + 16);
        if (headerSize < 30 || headerSize + kDataObjectHeader > quint64(data.size()))
            return *error = QStringLiteral("truncated ASF header"), false;
        dataAt = qsizetype(headerSize);
        if (data.mid(dataAt, 16) != kDataGuid) return *error = QStringLiteral("no ASF data object"), false;
        s.m_header = data.left(dataAt + kDataObjectHeader);
    } else if (data.startsWith("$H")) {
        if (!readChunks(data, &s.m_header, &chunked, error)) return false;
        if (s.m_header.size() < 30 || !s.m_header.startsWith(kHeaderGuid))
            return *error = QStringLiteral("no ASF header"), false;
        dataAt = qsizetype(le64(s.m_header.constData() + 16));
        if (dataAt < 30 || dataAt + kDataObjectHeader > s.m_header.size() || s.m_header.mid(dataAt, 16) != kDataGuid)
            return *error = QStringLiteral("no ASF data object"), false;
        // Both input forms now leave the same layout: the header object, then exactly the data
        // object's 50 bytes.
        s.m_header.truncate(dataAt + kDataObjectHeader);
    } else {
        return *error = QStringLiteral("not ASF"), false;
    }

    // The header's objects: take the packet size and the video stream's
    // number, and mark the file as a broadcast of unknown length.
    char* h = s.m_header.data();
    // Stream numbers run from 0 to 127, so -1 matches none and a clip without video gets no key
    // frames.
    int videoStream = -1;
    quint64 sendDuration = 0;  // 100 ns units
    for (qsizetype at = 30; at + 24 <= dataAt;) {
        const quint64 size = le64(h + at + 16);
        // An object's size includes its own 24-byte head. Stopping at anything smaller also keeps
        // a size of 0 from looping forever.
        if (size < 24 || at + qsizetype(size) > dataAt) break;
        const QByteArray guid = s.m_header.mid(at, 16);
        if (guid == kFilePropertiesGuid && size >= 104) {
            // The values still needed are read before the fields are overwritten; the send
            // duration at offset 72 is zeroed a few lines on.
            s.m_packetSize = int(le32(h + at + 92));
            sendDuration = le64(h + at + 72);
            const quint64 prerollMs = le64(h + at + 80);
            qToLittleEndian<quint64>(0, h + at + 40);                   // file size
            qToLittleEndian<quint64>(0, h + at + 56);                   // data packets
            qToLittleEndian<quint64>(prerollMs * 10'000, h + at + 64);  // play duration: no more than the preroll
            qToLittleEndian<quint64>(0, h + at + 72);                   // send duration
            qToLittleEndian<quint32>(kBroadcastFlag, h + at + 88);      // broadcast, not seekable
        } else if (guid == kStreamPropertiesGuid && size >= 74 && s.m_header.mid(at + 24, 16) == kVideoMediaGuid) {
            videoStream = int(le16(h + at + 72) & 0x7f);
        }
        at += qsizetype(size);
    }
    // An MMSH chunk stores packet size plus 8 in 16 bits, so 65,527 bytes is the largest packet
    // that can be framed.
    if (s.m_packetSize <= 0 || s.m_packetSize > 0xffff - 8)
        return *error = QStringLiteral("no usable packet size in the ASF file properties"), false;
    // Kept before it is overwritten, because the file form needs it below to find where the
    // packets end.
    const quint64 dataSize = le64(h + dataAt + 16);
    qToLittleEndian<quint64>(kDataObjectHeader, h + dataAt + 16);  // a data object of unknown size
    qToLittleEndian<quint64>(0, h + dataAt + 40);                  // and packet count

    if (chunked.isEmpty()) {
        const qsizetype begin = dataAt + kDataObjectHeader;
        // The size counts from the start of the data object, so whatever follows that object in
        // the file is not taken for packets. A size of 50 or less gives no usable end, and the
        // packets then run to the end of the data.
        const qsizetype end =
            dataSize > kDataObjectHeader ? std::min<qsizetype>(data.size(), dataAt + qsizetype(dataSize)) : data.size();
        for (qsizetype at = begin; at + s.m_packetSize <= end; at += s.m_packetSize)
            s.m_packets.append(data.constData() + at, s.m_packetSize);
    } else {
        // Padding puts packet i at i * m_packetSize: with 3200-byte packets, a chunk of 3000 bytes
        // gains 200 zeros.
        for (QByteArray packet : std::as_const(chunked)) {
            if (packet.size() > s.m_packetSize)
                return *error = QStringLiteral("a data packet is larger than the packet size"), false;
            packet.append(s.m_packetSize - packet.size(), '\0');  // a short packet is padded out, as players expect
            s.m_packets += packet;
        }
    }
    if (s.m_packets.isEmpty()) return *error = QStringLiteral("no ASF data packets"), false;
    if (!s.readPackets(videoStream, error)) return false;

    const int count = s.packetCount();
    const qint64 span = s.m_sendMs.back();
    // Without a send duration the last packet is given the average gap: 11 packets spanning 1000
    // ms make 1000 + 1000 / 10 = 1100 ms.
    s.m_durationMs = sendDuration > 0 ? qint64(sendDuration / 10'000) : span + span / std::max(1, count - 1);
    // One pass must outlast the last send time, or the next pass would begin no later than this
    // one ended.
    s.m_durationMs = std::max<qint64>({s.m_durationMs, span + 1, 1});
    *out = std::move(s);
    return true;
}

// Finds each packet's send time, the places of every time it carries, and
// where video key frames start.
bool AsfStream::readPackets(int videoStream, QString* error)
{
    const int size = m_packetSize;
    const int count = int(m_packets.size() / size);
    quint32 firstSend = 0;
    m_sendMs.reserve(size_t(count));
    m_timeBegin.reserve(size_t(count) + 1);
    for (int i = 0; i < count; ++i) {
        // Packet i's time fields are the entries from m_timeBegin[i] up to, but not including,
        // m_timeBegin[i + 1].
        m_timeBegin.push_back(int(m_timeFields.size()));
        const char* p = m_packets.constData() + qsizetype(i) * size;
        int pos = 0;
        // With the top bit set, the low four bits give the number of bytes to skip after this one:
        // 0x82 skips three in all.
        if (quint8(p[0]) & 0x80) pos += 1 + (quint8(p[0]) & 0x0f);  // error correction data
        if (pos + 2 > size) return *error = QStringLiteral("data packet %1 is malformed").arg(i), false;
        const quint8 lengthFlags = quint8(p[pos]);
        const quint8 propertyFlags = quint8(p[pos + 1]);
        pos += 2;
        if (pos + 10 + 6 > size) return *error = QStringLiteral("data packet %1 is malformed").arg(i), false;
        // These three are read only to step over them. They stand in this order in the packet,
        // although their type bits do not in the flag byte.
        readField(p, pos, (lengthFlags >> 5) & 3);  // packet length
        readField(p, pos, (lengthFlags >> 1) & 3);  // sequence
        readField(p, pos, (lengthFlags >> 3) & 3);  // padding length
        const quint32 send = le32(p + pos);
        if (i == 0) firstSend = send;
        m_timeFields.push_back(pos);
        // Times count from the first packet and never fall: 500, 540, 530 become 0, 40, 40. A
        // sender can therefore stop at the first packet that is not due yet.
        m_sendMs.push_back(std::max<qint64>(qint64(send) - qint64(firstSend), i > 0 ? m_sendMs.back() : 0));
        pos += 6;  // send time, duration
        const bool multiple = lengthFlags & 1;
        int payloads = 1;
        int payloadLengthType = 0;
        if (multiple) {
            // Low six bits: the number of payloads. Top two: the width of each payload's length
            // field.
            payloads = quint8(p[pos]) & 0x3f;
            payloadLengthType = (quint8(p[pos]) >> 6) & 3;
            ++pos;
        }
        const int replicatedType = propertyFlags & 3;
        const int offsetType = (propertyFlags >> 2) & 3;
        const int objectType = (propertyFlags >> 4) & 3;
        // 13 bytes are the stream byte plus three fields at their widest. A packet with less room
        // left ends the walk without an error.
        for (int n = 0; n < payloads && pos + 1 + 4 + 4 + 4 <= size; ++n) {
            const quint8 streamByte = quint8(p[pos++]);
            readField(p, pos, objectType);
            const int offsetAt = pos;
            const quint32 objectOffset = readField(p, pos, offsetType);
            const quint32 replicated = readField(p, pos, replicatedType);
            if (replicated == 1) {
                // A compressed payload: the offset field holds the presentation time.
                if (offsetType == 3) m_timeFields.push_back(offsetAt);
                // Steps over the single byte of replicated data.
                pos += 1;
            } else {
                // Replicated data of 8 bytes or more starts with the object's size, then its
                // presentation time, hence the + 4.
                if (replicated >= 8 && pos + 8 <= size) m_timeFields.push_back(pos + 4);
                // The top bit marks a key frame, and offset 0 its first fragment. The last test
                // lists a packet once even if two key frames start in it.
                if ((streamByte & 0x80) && objectOffset == 0 && int(streamByte & 0x7f) == videoStream &&
                    (m_keyFrames.empty() || m_keyFrames.back() != i))
                    m_keyFrames.push_back(i);
                pos += int(replicated);
            }
            if (!multiple) break;
            pos += int(readField(p, pos, payloadLengthType));
        }
    }
    // The extra entry closes the last packet's range, so packet() needs no special case for it.
    m_timeBegin.push_back(int(m_timeFields.size()));
    return true;
}

QByteArray AsfStream::packet(int index, quint32 shiftMs) const
{
    // Shifts start from the stored times on each call, so they do not add up over repeated passes.
    QByteArray packet = m_packets.mid(qsizetype(index) * m_packetSize, m_packetSize);
    if (shiftMs == 0) return packet;
    char* p = packet.data();
    for (int i = m_timeBegin[size_t(index)]; i < m_timeBegin[size_t(index) + 1]; ++i) {
        char* f = p + m_timeFields[size_t(i)];
        qToLittleEndian<quint32>(le32(f) + shiftMs, f);
    }
    return packet;
}

}  // namespace vireon::streamserver
