#pragma once

#include <QtGlobal>

// Reading and writing the fields of one 188-byte MPEG transport stream
// packet that the stream's readers look at: its packet id, adaptation field
// and PCR, and the time stamps of a PES header starting in it. Every
// function takes a whole packet.
namespace vireon::ts {

constexpr int kPacketSize = 188;
constexpr uchar kSync = 0x47;
constexpr qint64 kWrap = qint64(1) << 33;  // PCR base and time stamps count modulo 2^33

inline int pidOf(const uchar* p) { return ((p[1] & 0x1f) << 8) | p[2]; }

// Where a packet's payload starts (after its adaptation field).
inline int payloadOf(const uchar* p) { return (p[3] & 0x20) ? 5 + p[4] : 4; }

// The PCR base of a packet that carries one, else -1.
inline qint64 pcrOf(const uchar* p)
{
    if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return -1;
    return (qint64(p[6]) << 25) | (qint64(p[7]) << 17) | (qint64(p[8]) << 9) | (qint64(p[9]) << 1) | (p[10] >> 7);
}

// Writes the PCR base of a packet that carries one; its extension is kept.
inline void setPcrBase(uchar* p, qint64 base)
{
    p[6] = uchar(base >> 25);
    p[7] = uchar(base >> 17);
    p[8] = uchar(base >> 9);
    p[9] = uchar(base >> 1);
    p[10] = uchar((p[10] & 0x7f) | ((base & 1) << 7));
}

// A PES time stamp (5 bytes).
inline qint64 timeStamp(const uchar* t)
{
    return (qint64((t[0] >> 1) & 0x07) << 30) | (qint64(t[1]) << 22) | (qint64(t[2] >> 1) << 15) | (qint64(t[3]) << 7) |
           (t[4] >> 1);
}

// Writes a PES time stamp (5 bytes), its 4-bit prefix kept.
inline void setTimeStamp(uchar* t, qint64 ts)
{
    t[0] = uchar((t[0] & 0xf0) | ((ts >> 29) & 0x0e) | 1);
    t[1] = uchar(ts >> 22);
    t[2] = uchar(((ts >> 14) & 0xfe) | 1);
    t[3] = uchar(ts >> 7);
    t[4] = uchar(((ts << 1) & 0xfe) | 1);
}

// A PES header starts at `payload`, and the packet holds it up to its
// presentation time.
inline bool isPesHeader(const uchar* p, int payload)
{
    return payload + 14 <= kPacketSize && p[payload] == 0 && p[payload + 1] == 0 && p[payload + 2] == 1;
}

// a - b on the 33-bit clock, the shorter way round.
inline qint64 clockDiff(qint64 a, qint64 b)
{
    qint64 d = (a - b) % kWrap;
    if (d < 0) d += kWrap;
    return d >= kWrap / 2 ? d - kWrap : d;
}

inline qint64 onClock(qint64 t)
{
    t %= kWrap;
    return t < 0 ? t + kWrap : t;
}

}  // namespace vireon::ts
