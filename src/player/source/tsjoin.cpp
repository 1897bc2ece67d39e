#include "player/source/tsjoin.h"

#include <algorithm>

namespace vireon {

namespace {

constexpr int kP = TsJoin::kPacketSize;
constexpr uchar kSync = 0x47;

// The first offset (below one packet) at which three packets in a row start
// with the sync byte; -1 when there is none yet.
qsizetype syncOffset(const QByteArray& data)
{
    const auto* d = reinterpret_cast<const uchar*>(data.constData());
    for (qsizetype o = 0; o < kP && o + 2 * kP < data.size(); ++o)
        if (d[o] == kSync && d[o + kP] == kSync && d[o + 2 * kP] == kSync) return o;
    return -1;
}

// Where a PSI section starts in a packet whose payload starts at `payload`;
// -1 when it does not fit.
int sectionStart(const uchar* p, int payload)
{
    if (payload >= kP) return -1;
    const int s = payload + 1 + p[payload];  // pointer field
    return s + 3 <= kP ? s : -1;
}

constexpr qint64 kWrap = qint64(1) << 33;  // PCR base and time stamps count modulo 2^33

// The PCR base of a packet that carries one, else -1.
qint64 pcrOf(const uchar* p)
{
    if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return -1;
    return (qint64(p[6]) << 25) | (qint64(p[7]) << 17) | (qint64(p[8]) << 9) | (qint64(p[9]) << 1) | (p[10] >> 7);
}

// A PES time stamp (5 bytes).
qint64 timeStamp(const uchar* t)
{
    return (qint64((t[0] >> 1) & 0x07) << 30) | (qint64(t[1]) << 22) | (qint64(t[2] >> 1) << 15) | (qint64(t[3]) << 7) |
           (t[4] >> 1);
}

bool isVideoType(int type)
{
    switch (type) {
    case 0x01:  // MPEG-1 video
    case 0x02:  // MPEG-2 video
    case 0x10:  // MPEG-4 part 2
    case 0x1b:  // H.264
    case 0x24:  // H.265
    case 0x42:  // AVS
    case 0xea:  // VC-1
        return true;
    default:
        return false;
    }
}

}  // namespace

bool TsJoin::looksLikeTransportStream(const QByteArray& head) { return syncOffset(head) >= 0; }

QByteArray TsJoin::push(const QByteArray& data)
{
    if (m_state == State::GaveUp) return data;
    if (m_state == State::Joined) {
        m_pending += data;
        return retime();
    }
    m_held += data;
    if (!m_aligned) {
        const qsizetype o = syncOffset(m_held);
        if (o < 0) return m_held.size() >= 4 * kP ? giveUp() : QByteArray();
        m_scanned = o;
        m_aligned = true;
    }
    const auto* d = reinterpret_cast<const uchar*>(m_held.constData());
    for (; m_scanned + kP <= m_held.size(); m_scanned += kP) {
        if (d[m_scanned] != kSync) return giveUp();  // lost the packet boundaries
        if (inspect(m_scanned)) return joinAt(m_scanned);
    }
    if (m_held.size() > m_maxHeld) return giveUp();
    return {};
}

QByteArray TsJoin::giveUp()
{
    if (m_state != State::Searching) return {};
    m_state = State::GaveUp;
    QByteArray all;
    all.swap(m_held);
    return all;
}

QByteArray TsJoin::joinAt(qsizetype offset)
{
    m_state = State::Joined;
    m_skipped = offset;
    m_pending = m_pat + m_pmt;
    m_pending += QByteArrayView(m_held).sliced(offset);
    m_held.clear();
    m_held.squeeze();
    return retime();
}

QByteArray TsJoin::retime()
{
    const qsizetype whole = m_pending.size() - m_pending.size() % kP;
    QByteArray out = m_pending.left(whole);
    m_pending.remove(0, whole);
    auto* d = reinterpret_cast<uchar*>(out.data());
    for (qsizetype o = 0; o < whole; o += kP) {
        if (d[o] != kSync) {
            // Lost the packet boundaries: from here on the bytes go as they come.
            m_state = State::GaveUp;
            out += m_pending;
            m_pending.clear();
            return out;
        }
        shiftPcr(d + o);
    }
    return out;
}

void TsJoin::shiftPcr(uchar* p)
{
    const int pid = ((p[1] & 0x1f) << 8) | p[2];
    if (pid != m_pcrPid) return;
    const qint64 pcr = pcrOf(p);
    if (pcr < 0) return;
    if (m_pcrShift < 0) {
        // The first PCR from the key frame on decides the shift.
        m_pcrShift = 0;
        if (m_keyDts >= 0) {
            const qint64 lead = (m_keyDts - pcr + kWrap) % kWrap;
            if (lead > kMarginTicks && lead < 10 * 90000) m_pcrShift = lead - kMarginTicks;
        }
    }
    if (m_pcrShift == 0) return;
    const qint64 shifted = (pcr + m_pcrShift) % kWrap;
    p[6] = uchar(shifted >> 25);
    p[7] = uchar(shifted >> 17);
    p[8] = uchar(shifted >> 9);
    p[9] = uchar(shifted >> 1);
    p[10] = uchar((p[10] & 0x7f) | ((shifted & 1) << 7));
}

bool TsJoin::inspect(qsizetype offset)
{
    const auto* p = reinterpret_cast<const uchar*>(m_held.constData() + offset);
    const int pid = ((p[1] & 0x1f) << 8) | p[2];
    const bool unitStart = p[1] & 0x40;
    const int control = (p[3] >> 4) & 3;
    int payload = 4;
    bool randomAccess = false;
    if (control & 2) {
        const int length = p[4];
        randomAccess = length > 0 && (p[5] & 0x40);
        payload = 5 + length;
    }
    if (!(control & 1) || payload >= kP || !unitStart) return false;

    if (pid == 0) {
        const int s = sectionStart(p, payload);
        if (s < 0 || p[s] != 0x00) return false;
        const int end = std::min(kP, s + 3 + (((p[s + 1] & 0x0f) << 8) | p[s + 2])) - 4;  // before the CRC
        for (int e = s + 8; e + 4 <= end; e += 4) {
            const int program = (p[e] << 8) | p[e + 1];
            if (program == 0) continue;  // the network information table
            const int pmtPid = ((p[e + 2] & 0x1f) << 8) | p[e + 3];
            if (pmtPid != m_pmtPid) {
                m_pmtPid = pmtPid;
                m_pmt.clear();
                m_videoPid = -1;
            }
            m_pat = QByteArray(reinterpret_cast<const char*>(p), kP);
            break;
        }
        return false;
    }

    if (pid == m_pmtPid) {
        const int s = sectionStart(p, payload);
        if (s < 0 || s + 12 > kP || p[s] != 0x02) return false;
        const int end = std::min(kP, s + 3 + (((p[s + 1] & 0x0f) << 8) | p[s + 2])) - 4;
        const int programInfo = ((p[s + 10] & 0x0f) << 8) | p[s + 11];
        m_pcrPid = ((p[s + 8] & 0x1f) << 8) | p[s + 9];
        m_videoPid = -1;
        for (int e = s + 12 + programInfo; e + 5 <= end;) {
            const int type = p[e];
            const int esPid = ((p[e + 1] & 0x1f) << 8) | p[e + 2];
            if (isVideoType(type)) {
                m_videoPid = esPid;
                m_videoType = type;
                break;
            }
            e += 5 + (((p[e + 3] & 0x0f) << 8) | p[e + 4]);
        }
        m_pmt = QByteArray(reinterpret_cast<const char*>(p), kP);
        // A programme without pictures (radio) can start at once.
        return m_videoPid < 0 && !m_pat.isEmpty();
    }

    if (pid == m_videoPid && !m_pmt.isEmpty() && !m_pat.isEmpty() && (randomAccess || isKeyFrameStart(p, payload))) {
        // The key frame's decoding time (its presentation time when it has no other).
        if (payload + 14 <= kP && p[payload] == 0 && p[payload + 1] == 0 && p[payload + 2] == 1) {
            const int flags = p[payload + 7] >> 6;
            if (flags == 3 && payload + 19 <= kP)
                m_keyDts = timeStamp(p + payload + 14);
            else if (flags == 2)
                m_keyDts = timeStamp(p + payload + 9);
        }
        return true;
    }
    return false;
}

bool TsJoin::isKeyFrameStart(const uchar* p, int payload) const
{
    // A PES header, then the first bytes of the picture: look for the start
    // codes that only a picture a decoder can begin with carries.
    if (payload + 9 > kP || p[payload] != 0 || p[payload + 1] != 0 || p[payload + 2] != 1) return false;
    const int es = payload + 9 + p[payload + 8];
    for (int i = es; i + 3 < kP; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        const int code = p[i + 3];
        switch (m_videoType) {
        case 0x1b: {
            const int nal = code & 0x1f;
            if (nal == 5 || nal == 7) return true;  // IDR slice, sequence parameters
            break;
        }
        case 0x24: {
            const int nal = (code >> 1) & 0x3f;
            if ((nal >= 16 && nal <= 21) || nal == 32 || nal == 33) return true;  // IRAP, VPS, SPS
            break;
        }
        case 0x01:
        case 0x02:
            if (code == 0xb3 || code == 0xb8) return true;  // sequence header, group of pictures
            break;
        case 0x10:
            if (code == 0xb0 || code == 0xb3) return true;  // sequence, group of VOPs
            break;
        default:
            break;
        }
    }
    return false;
}

}  // namespace vireon
