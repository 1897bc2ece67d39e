#include "player/source/mmsh.h"

#include "player/source/httpfetch.h"

#include <QUuid>
#include <QtEndian>

namespace vireon::mmsh {

namespace {

// The file properties object of an ASF header, as its GUID is stored.
const QByteArray kFilePropertiesGuid = QByteArray::fromHex("a1dcab8c47a9cf118ee400c00c205365");
constexpr int kGuidSize = 16;
constexpr int kObjectHeader = 24;  // GUID and 64-bit size
// Within the file properties object: the minimum and maximum data packet size.
constexpr int kMinPacketSizeAt = 92;
constexpr int kMaxPacketSizeAt = 96;
// "$", a type byte, the 16-bit length, then 8 bytes more in every chunk the
// length counts (sequence, two bytes, the length again).
constexpr int kChunkHeader = 4;
constexpr int kChunkExtra = 8;

}  // namespace

QUrl httpUrl(const QUrl& address)
{
    QUrl url = address;
    url.setScheme(QStringLiteral("http"));
    if (address.port() < 0) url.setPort(80);
    return url;
}

void askForStream(HttpFetch& request)
{
    request.setRawHeader("User-Agent", "NSPlayer/12.0.7601.17514");
    request.setRawHeader("Accept", "*/*");
    request.setRawHeader("Pragma",
                         "no-cache,rate=1.000000,stream-time=0,stream-offset=0:0,request-context=2,"
                         "max-duration=0, xPlayStrm=1, xClientGUID=" +
                             QUuid::createUuid().toByteArray());
}

bool looksFramed(const QByteArray& head) { return head.size() >= 2 && head[0] == '$' && head[1] == 'H'; }

int packetSizeOf(const QByteArray& asfHeader)
{
    // The header object: GUID, size, count of objects, two reserved bytes; then its objects.
    qsizetype at = kObjectHeader + 6;
    while (at + kObjectHeader <= asfHeader.size()) {
        const quint64 size = qFromLittleEndian<quint64>(asfHeader.constData() + at + kGuidSize);
        if (size < quint64(kObjectHeader) || size > quint64(asfHeader.size() - at)) return 0;
        if (asfHeader.mid(at, kGuidSize) == kFilePropertiesGuid) {
            if (size < quint64(kMaxPacketSizeAt + 4)) return 0;
            const quint32 min = qFromLittleEndian<quint32>(asfHeader.constData() + at + kMinPacketSizeAt);
            const quint32 max = qFromLittleEndian<quint32>(asfHeader.constData() + at + kMaxPacketSizeAt);
            // Live streams use one packet size; anything else cannot be padded to.
            return min == max && min > 0 && min <= quint32(Deframer::kMaxPacket) ? int(min) : 0;
        }
        at += qsizetype(size);
    }
    return 0;
}

void Deframer::fail(const QString& why)
{
    m_state = State::Failed;
    m_error = why;
    m_pending.clear();
}

QByteArray Deframer::push(const QByteArray& bytes)
{
    if (m_state != State::Reading) return {};
    m_pending += bytes;
    QByteArray out;
    qsizetype at = 0;
    while (m_pending.size() - at >= kChunkHeader) {
        const char* c = m_pending.constData() + at;
        if (c[0] != '$') {
            fail(QStringLiteral("the answer is not in MMS-over-HTTP chunks"));
            return out;
        }
        const char type = c[1];
        const int length = qFromLittleEndian<quint16>(c + 2);
        if (length < kChunkExtra) {
            fail(QStringLiteral("a chunk shorter than its own header"));
            return out;
        }
        if (m_pending.size() - at < kChunkHeader + length) break;  // the rest comes later
        const QByteArray body = m_pending.mid(at + kChunkHeader + kChunkExtra, length - kChunkExtra);
        at += kChunkHeader + length;
        switch (type) {
        case 'H':
            if (m_packetSize > 0) {
                // A new header within the stream: another programme, which
                // one ASF stream cannot carry on from.
                m_state = State::Ended;
                m_pending.clear();
                return out;
            }
            m_packetSize = packetSizeOf(body);
            if (m_packetSize == 0) {
                fail(QStringLiteral("the stream's header gives no packet size"));
                return out;
            }
            out += body;
            break;
        case 'D':
            if (m_packetSize == 0) {
                fail(QStringLiteral("data before the stream's header"));
                return out;
            }
            if (body.size() > m_packetSize) {
                fail(QStringLiteral("a data packet larger than the header says"));
                return out;
            }
            out += body;
            out.append(m_packetSize - body.size(), '\0');
            break;
        case 'E':
            m_state = State::Ended;
            m_pending.clear();
            return out;
        default:
            break;  // "$C" and the like: nothing to pass on
        }
    }
    m_pending.remove(0, at);
    return out;
}

}  // namespace vireon::mmsh
