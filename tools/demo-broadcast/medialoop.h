#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

#include "asfstream.h"

namespace vireon::demo {

// A short rendered clip cut into fixed-size packets and replayed without end
// as if it were live. Every packet carries the time at which it is due,
// relative to the start of the clip; each pass over the clip (a "lap") moves
// the stream's own timestamps on by the clip's period so a player sees one
// continuous broadcast rather than a clip that jumps back every few seconds.
class MediaLoop {
public:
    enum class Format { TransportStream, Asf };

    // Reads an MPEG transport stream (188-byte packets). Returns false and
    // sets `error` when the file is not one.
    static bool loadTransportStream(const QByteArray& data, qint64 periodUs, MediaLoop* out, QString* error);
    // Reads ASF, as a file or as ffmpeg's "asf_stream" output (see
    // streamserver::AsfStream); the header is marked as a live broadcast.
    static bool loadAsfStream(const QByteArray& data, qint64 periodUs, MediaLoop* out, QString* error);

    Format format() const { return m_format; }
    // Sent once to every client before the packets (ASF only; empty for TS).
    const QByteArray& header() const;
    int packetSize() const { return m_packetSize; }
    int packetCount() const { return int(m_dueUs.size()); }
    qint64 periodUs() const { return m_periodUs; }
    // The mean rate of the clip, in bytes per second of play.
    double bytesPerSecond() const;

    // A position in the endless stream: lap `lap`, packet `index` of the clip.
    struct Position {
        qint64 lap = 0;
        int index = 0;
        bool operator==(const Position&) const = default;
    };
    // When the packet at `pos` is due, counted from the start of lap 0.
    qint64 dueUs(Position pos) const { return pos.lap * m_periodUs + m_dueUs[size_t(pos.index)]; }
    Position next(Position pos) const;
    // The place a client joining at `elapsedUs` starts from: the last point at
    // or before that time where a player can start decoding (a video key frame,
    // for TS preceded by the stream's program tables).
    Position joinPosition(qint64 elapsedUs) const;

    // The packet at `pos` as it goes on the wire, its timestamps and
    // continuity counters moved on to lap `pos.lap`.
    QByteArray packetAt(Position pos) const;

private:
    struct Patch {
        enum Kind : uint8_t { Pcr, Pts, ContinuityCounter } kind;
        int offset;      // within the packet
        int16_t ccStep;  // ContinuityCounter: added per lap
    };

    Format m_format = Format::TransportStream;
    streamserver::AsfStream m_asf;  // Asf only
    QByteArray m_packets;           // TransportStream only
    int m_packetSize = 0;
    qint64 m_periodUs = 0;
    std::vector<qint64> m_dueUs;    // per packet
    std::vector<int> m_patchBegin;  // per packet, into m_patches; one extra at the end
    std::vector<Patch> m_patches;
    std::vector<int> m_joinPoints;  // packet indices, ascending
};

}  // namespace vireon::demo
