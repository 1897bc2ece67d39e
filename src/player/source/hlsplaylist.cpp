#include "player/source/hlsplaylist.h"

#include <QCoreApplication>
#include <QHash>
#include <QLocale>
#include <algorithm>
#include <cmath>
#include <utility>

namespace vireon::hls {

namespace {

QString tr(const char* text) { return QCoreApplication::translate("vireon::HlsReader", text); }

// The attributes of a tag ("BANDWIDTH=800000,CODECS=\"avc1.4d401e,mp4a.40.2\"").
QHash<QString, QString> attributes(QStringView text)
{
    QHash<QString, QString> out;
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype eq = text.indexOf(QLatin1Char('='), i);
        if (eq < 0) break;
        const QString name = text.mid(i, eq - i).trimmed().toString().toUpper();
        qsizetype j = eq + 1;
        QString value;
        if (j < text.size() && text[j] == QLatin1Char('"')) {
            const qsizetype close = text.indexOf(QLatin1Char('"'), j + 1);
            const qsizetype end = close < 0 ? text.size() : close;
            value = text.mid(j + 1, end - j - 1).toString();
            j = close < 0 ? text.size() : close + 1;
            const qsizetype comma = text.indexOf(QLatin1Char(','), j);
            j = comma < 0 ? text.size() : comma + 1;
        } else {
            const qsizetype comma = text.indexOf(QLatin1Char(','), j);
            const qsizetype end = comma < 0 ? text.size() : comma;
            value = text.mid(j, end - j).trimmed().toString();
            j = comma < 0 ? text.size() : comma + 1;
        }
        if (!name.isEmpty()) out.insert(name, value);
        i = j;
    }
    return out;
}

QStringView tagValue(const QString& line, QLatin1StringView tag) { return QStringView(line).mid(tag.size()); }

// "0x" and 32 hex digits: 16 bytes; anything else: empty.
QByteArray parseIv(const QString& text)
{
    if (!text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) || text.size() != 34) return {};
    const QByteArray bytes = QByteArray::fromHex(text.mid(2).toLatin1());
    return bytes.size() == 16 ? bytes : QByteArray();
}

class Reader {
public:
    Reader(const QUrl& base, bool secure) : m_base(base), m_secure(secure) {}

    Playlist refuse(Failure failure, const QStringList& args = {}) const
    {
        Playlist p;
        p.failure = failure;
        p.args = args;
        return p;
    }

    // An address the playlist names may be followed; else why not.
    bool allowed(const QUrl& url, Failure* why) const
    {
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || !isWebAddress(url)) {
            *why = Failure::LocalResource;
            return false;
        }
        if ((m_secure || m_base.scheme().toLower() == QLatin1String("https")) && scheme == QLatin1String("http")) {
            *why = Failure::HlsInsecure;
            return false;
        }
        return true;
    }

    Playlist master(const QStringList& lines, int maxVariants) const
    {
        static const QLatin1StringView kStreamInf("#EXT-X-STREAM-INF:");
        static const QLatin1StringView kMedia("#EXT-X-MEDIA:");
        Playlist out;
        out.kind = Playlist::Kind::Master;
        bool expectUri = false;
        Variant pending;
        for (const QString& line : lines) {
            if (line.startsWith(kStreamInf)) {
                const auto a = attributes(tagValue(line, kStreamInf));
                pending = {};
                pending.bandwidth = a.value(QStringLiteral("BANDWIDTH")).toLongLong();
                pending.height = a.value(QStringLiteral("RESOLUTION")).section(QLatin1Char('x'), 1, 1).toInt();
                pending.codecs = a.value(QStringLiteral("CODECS"));
                pending.audioGroup = a.value(QStringLiteral("AUDIO"));
                expectUri = true;
                continue;
            }
            if (line.startsWith(kMedia)) {
                const auto a = attributes(tagValue(line, kMedia));
                if (out.renditions.size() >= maxVariants)
                    return refuse(Failure::HlsTooManyVariants, {QString::number(maxVariants)});
                Rendition r;
                r.type = a.value(QStringLiteral("TYPE")).toUpper();
                r.group = a.value(QStringLiteral("GROUP-ID"));
                r.name = a.value(QStringLiteral("NAME"));
                r.language = a.value(QStringLiteral("LANGUAGE"));
                r.isDefault = a.value(QStringLiteral("DEFAULT")).toUpper() == QLatin1String("YES");
                r.autoselect = a.value(QStringLiteral("AUTOSELECT")).toUpper() == QLatin1String("YES");
                if (a.contains(QStringLiteral("URI"))) {
                    r.url = m_base.resolved(QUrl(a.value(QStringLiteral("URI")), QUrl::TolerantMode));
                    Failure why;
                    if (!allowed(r.url, &why)) return refuse(why);
                }
                out.renditions.append(r);
                continue;
            }
            if (line.startsWith(QLatin1Char('#')) || !expectUri) continue;
            expectUri = false;
            if (out.variants.size() >= maxVariants)
                return refuse(Failure::HlsTooManyVariants, {QString::number(maxVariants)});
            pending.url = m_base.resolved(QUrl(line, QUrl::TolerantMode));
            Failure why;
            if (!allowed(pending.url, &why)) return refuse(why);
            out.variants.append(pending);
        }
        return out;
    }

    Playlist media(const QStringList& lines, int maxSegments) const
    {
        static const QLatin1StringView kTarget("#EXT-X-TARGETDURATION:");
        static const QLatin1StringView kSequence("#EXT-X-MEDIA-SEQUENCE:");
        static const QLatin1StringView kInf("#EXTINF:");
        static const QLatin1StringView kKey("#EXT-X-KEY:");
        static const QLatin1StringView kMap("#EXT-X-MAP:");
        static const QLatin1StringView kRange("#EXT-X-BYTERANGE:");
        static const QLatin1StringView kEnd("#EXT-X-ENDLIST");
        static const QLatin1StringView kDiscontinuity("#EXT-X-DISCONTINUITY");

        Playlist out;
        out.kind = Playlist::Kind::Media;
        bool hasTarget = false;
        double duration = 0;
        QUrl keyUrl;
        QByteArray iv;
        QUrl map;
        bool discontinuity = false;
        for (const QString& line : lines) {
            if (line.startsWith(kTarget)) {
                hasTarget = true;
                const double target = tagValue(line, kTarget).toDouble();
                out.targetMs = std::isfinite(target) ? int(std::clamp(target, 0.0, 3600.0) * 1000) : 0;
            } else if (line.startsWith(kSequence)) {
                // It numbers the first segment; said again further on, it would
                // number the segments before it out of their order.
                if (out.segments.isEmpty())
                    out.firstSequence = std::clamp<qint64>(tagValue(line, kSequence).toLongLong(), 0, kMaxSequence);
            } else if (line.startsWith(kInf)) {
                duration = tagValue(line, kInf).toString().section(QLatin1Char(','), 0, 0).toDouble();
                if (!std::isfinite(duration) || duration < 0) duration = 0;
            } else if (line.startsWith(kKey)) {
                const auto a = attributes(tagValue(line, kKey));
                const QString method = a.value(QStringLiteral("METHOD")).toUpper();
                const QString format = a.value(QStringLiteral("KEYFORMAT"), QStringLiteral("identity"));
                if (method == QLatin1String("NONE")) {
                    keyUrl.clear();
                    iv.clear();
                } else if (method == QLatin1String("AES-128") && format == QLatin1String("identity")) {
                    keyUrl = m_base.resolved(QUrl(a.value(QStringLiteral("URI")), QUrl::TolerantMode));
                    iv = parseIv(a.value(QStringLiteral("IV")));
                    if (a.value(QStringLiteral("URI")).isEmpty() || (a.contains(QStringLiteral("IV")) && iv.isEmpty()))
                        return refuse(Failure::HlsInvalid, {tr("an AES-128 key without an address or with a bad IV")});
                    Failure why;
                    if (!allowed(keyUrl, &why)) return refuse(why);
                } else {
                    return refuse(Failure::HlsUnsupported, {tr("encrypted segments (%1)").arg(method)});
                }
            } else if (line.startsWith(kMap)) {
                const auto a = attributes(tagValue(line, kMap));
                if (a.contains(QStringLiteral("BYTERANGE")))
                    return refuse(Failure::HlsUnsupported, {tr("segments as byte ranges")});
                if (a.value(QStringLiteral("URI")).isEmpty())
                    return refuse(Failure::HlsInvalid, {tr("an EXT-X-MAP without an address")});
                map = m_base.resolved(QUrl(a.value(QStringLiteral("URI")), QUrl::TolerantMode));
                Failure why;
                if (!allowed(map, &why)) return refuse(why);
                // Fragmented MP4 and MPEG-TS segments in one playlist: the
                // segments before the map are of another kind.
                if (!out.segments.isEmpty() && out.segments.first().map.isEmpty())
                    return refuse(Failure::HlsUnsupported, {tr("MPEG-TS and fragmented MP4 segments in one playlist")});
            } else if (line.startsWith(kRange)) {
                return refuse(Failure::HlsUnsupported, {tr("segments as byte ranges")});
            } else if (line == kEnd) {
                out.ended = true;
            } else if (line == kDiscontinuity) {
                discontinuity = true;
            } else if (!line.startsWith(QLatin1Char('#'))) {
                if (out.segments.size() >= maxSegments)
                    return refuse(Failure::HlsTooManySegments, {QString::number(maxSegments)});
                Segment s;
                s.sequence = out.firstSequence + out.segments.size();
                s.url = m_base.resolved(QUrl(line, QUrl::TolerantMode));
                s.duration = duration;
                s.map = map;
                s.keyUrl = keyUrl;
                s.iv = iv;
                s.discontinuity = std::exchange(discontinuity, false);
                Failure why;
                if (!allowed(s.url, &why)) return refuse(why);
                out.segments.append(s);
                duration = 0;
            }
        }
        // Required in every media playlist; without it this is likely a
        // plain M3U list of addresses (a channel list), not HLS.
        if (!hasTarget) return refuse(Failure::HlsInvalid, {tr("it has no EXT-X-TARGETDURATION")});
        return out;
    }

private:
    QUrl m_base;
    bool m_secure;
};

}  // namespace

const Rendition* audioRendition(const Playlist& master, const Variant& variant, const QStringList& languages)
{
    if (variant.audioGroup.isEmpty()) return nullptr;
    const auto inGroup = [&](const Rendition& r) {
        return r.type == QLatin1String("AUDIO") && r.group == variant.audioGroup;
    };
    const Rendition* chosen = nullptr;
    for (const QString& tag : languages) {
        const QLocale::Language wanted = QLocale(tag).language();
        if (wanted == QLocale::C || wanted == QLocale::AnyLanguage) continue;
        for (const Rendition& r : master.renditions) {
            if (inGroup(r) && (r.isDefault || r.autoselect) && !r.language.isEmpty() &&
                QLocale(r.language).language() == wanted) {
                chosen = &r;
                break;
            }
        }
        if (chosen) break;
    }
    const bool languageChosen = chosen != nullptr;
    int rank = 0;  // 3: DEFAULT, 2: AUTOSELECT, 1: any
    for (const Rendition& r : master.renditions) {
        if (!inGroup(r) || languageChosen) continue;
        const int mine = r.isDefault ? 3 : r.autoselect ? 2 : 1;
        if (mine > rank) {
            chosen = &r;
            rank = mine;
        }
    }
    return chosen && !chosen->url.isEmpty() ? chosen : nullptr;
}

qsizetype liveEdge(const QList<Segment>& segments, int targetMs)
{
    constexpr int kEdgeTargets = 3;
    double remaining = 0;
    qsizetype from = segments.size();
    while (from > 0 && remaining < kEdgeTargets * targetMs / 1000.0) {
        --from;
        remaining += segments[from].duration > 0 ? segments[from].duration : targetMs / 1000.0;
    }
    return from;
}

qint64 packedTimestamp(const QByteArray& b, qsizetype* end)
{
    *end = 0;
    if (b.size() < 10 || !b.startsWith("ID3")) return -1;
    const auto at = [&](qsizetype i) { return quint32(uchar(b[i])); };
    const auto syncsafe = [&](qsizetype i) {
        return (at(i) & 0x7f) << 21 | (at(i + 1) & 0x7f) << 14 | (at(i + 2) & 0x7f) << 7 | (at(i + 3) & 0x7f);
    };
    const quint32 major = at(3);
    const qsizetype tagEnd = std::min<qsizetype>(b.size(), 10 + qsizetype(syncsafe(6)));
    *end = 10 + qsizetype(syncsafe(6)) + ((at(5) & 0x10) ? 10 : 0);                      // a footer after it
    static const QByteArray kOwner("com.apple.streaming.transportStreamTimestamp", 45);  // with its NUL
    qsizetype i = 10;
    while (i + 10 <= tagEnd) {
        const quint32 size =
            major >= 4 ? syncsafe(i + 4) : (at(i + 4) << 24 | at(i + 5) << 16 | at(i + 6) << 8 | at(i + 7));
        if (at(i) == 0 || size > quint32(tagEnd - i - 10)) break;
        if (b.mid(i, 4) == "PRIV" && size == quint32(kOwner.size() + 8) && b.mid(i + 10, kOwner.size()) == kOwner) {
            qint64 time = 0;
            for (qsizetype k = i + 10 + kOwner.size(); k < i + 10 + qsizetype(size); ++k)
                time = time << 8 | qint64(at(k));
            return time & ((qint64(1) << 33) - 1);
        }
        i += 10 + qsizetype(size);
    }
    return -1;
}

bool adtsAt(const QByteArray& b, qsizetype i)
{
    return i >= 0 && i + 1 < b.size() && uchar(b[i]) == 0xff && (uchar(b[i + 1]) & 0xf6) == 0xf0;
}

bool isWebAddress(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

Playlist parse(const QByteArray& body, const QUrl& base, bool secure, int maxSegments, int maxVariants)
{
    const Reader reader(base, secure);
    QString text = QString::fromUtf8(body);
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    QStringList lines;
    for (const QString& l : text.split(QLatin1Char('\n'))) {
        const QString line = l.trimmed();
        if (!line.isEmpty()) lines.append(line);
    }
    if (lines.isEmpty() || lines.first() != QLatin1String("#EXTM3U")) {
        Playlist p = reader.refuse(Failure::HlsInvalid, {tr("it does not begin with #EXTM3U")});
        p.notHls = true;
        return p;
    }
    const bool master = std::any_of(lines.begin(), lines.end(),
                                    [](const QString& l) { return l.startsWith(QLatin1String("#EXT-X-STREAM-INF:")); });
    return master ? reader.master(lines, maxVariants) : reader.media(lines, maxSegments);
}

}  // namespace vireon::hls
