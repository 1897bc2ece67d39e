#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

namespace vireon::streamserver {

// An ASF clip cut into its fixed-size data packets, ready to be sent again and
// again as one endless live broadcast.
//
// Reads either an ASF file (`ffmpeg -f asf`) or ffmpeg's `asf_stream` output
// (one "$H" chunk with the header, then one "$D" chunk per data packet). The
// header it hands out is marked as a live broadcast: no file size, no packet
// count, no length, not seekable, and a data object of unknown size. A player
// that reads such a header plays the packets as they come.
//
// Players start a live ASF stream only once the packets' send times run a
// preroll (3.1 s from ffmpeg) past the first one, and expect them never to go
// back; packet(i, shift) therefore moves every send and presentation time of
// a packet on by `shift`, which a server adds once per pass over the clip.
class AsfStream {
public:
    // Returns false and says why in `error` when `data` is neither form.
    static bool load(const QByteArray& data, AsfStream* out, QString* error);

    // The ASF header object followed by the data object's own 50-byte header.
    const QByteArray& header() const { return m_header; }
    int packetSize() const { return m_packetSize; }
    int packetCount() const { return int(m_sendMs.size()); }
    // Milliseconds from the first packet's send time to packet `index`'s.
    qint64 sendTimeMs(int index) const { return m_sendMs[size_t(index)]; }
    // One pass over the clip in milliseconds: the file's send duration, or
    // where it gives none the span of the send times plus one packet's share.
    qint64 durationMs() const { return m_durationMs; }
    // The packets where a video key frame starts, ascending; a player that
    // joins the broadcast there can decode from the first picture on.
    const std::vector<int>& keyFramePackets() const { return m_keyFrames; }

    // Packet `index` as it goes on the wire, its times moved on by `shiftMs`.
    QByteArray packet(int index, quint32 shiftMs = 0) const;

private:
    bool readPackets(int videoStream, QString* error);

    QByteArray m_header;
    QByteArray m_packets;  // packetCount() * packetSize() bytes
    int m_packetSize = 0;
    qint64 m_durationMs = 0;
    std::vector<qint64> m_sendMs;
    std::vector<int> m_timeBegin;   // per packet, into m_timeFields; one extra at the end
    std::vector<int> m_timeFields;  // offsets of 32-bit millisecond times within their packet
    std::vector<int> m_keyFrames;
};

}  // namespace vireon::streamserver
