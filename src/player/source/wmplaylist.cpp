#include "player/source/wmplaylist.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QXmlStreamReader>

namespace vireon::wmplaylist {

namespace {

// The text of a playlist, whatever its byte order mark says.
QString decode(const QByteArray& data)
{
    if (data.startsWith("\xFF\xFE")) return QStringDecoder(QStringDecoder::Utf16LE).decode(data.mid(2));
    if (data.startsWith("\xFE\xFF")) return QStringDecoder(QStringDecoder::Utf16BE).decode(data.mid(2));
    if (data.startsWith("\xEF\xBB\xBF")) return QString::fromUtf8(data.mid(3));
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(data);
    if (utf8.hasError()) text = QString::fromLatin1(data);  // old playlists are often Latin-1
    return text;
}

QString leadingText(const QByteArray& head)
{
    return decode(head).trimmed();
}

bool startsWithCi(const QString& s, QLatin1StringView prefix) { return s.startsWith(prefix, Qt::CaseInsensitive); }

QString attribute(const QXmlStreamAttributes& attrs, QLatin1StringView name)
{
    for (const QXmlStreamAttribute& a : attrs)
        if (a.name().compare(name, Qt::CaseInsensitive) == 0) return a.value().toString().trimmed();
    return {};
}

// ASX in the wild puts bare "&" into query strings; escape those, leave real
// entities alone.
QString escapeBareAmpersands(QString text)
{
    static const QRegularExpression bare(QStringLiteral("&(?!(?:[A-Za-z][A-Za-z0-9]*|#[0-9]+|#x[0-9A-Fa-f]+);)"));
    return text.replace(bare, QStringLiteral("&amp;"));
}

// Hand-written ASX often leaves attribute values unquoted (version=3.0);
// quote them inside tags so the XML reader takes them.
QString quoteBareAttributes(const QString& text)
{
    static const QRegularExpression tag(QStringLiteral("<[^<>]*>"));
    static const QRegularExpression bareValue(QStringLiteral("(\\s[A-Za-z_][-\\w:.]*)\\s*=\\s*([^\"'\\s>/][^\\s>]*?)(?=\\s|/?>)"));
    QString out;
    out.reserve(text.size() + 32);
    qsizetype last = 0;
    auto it = tag.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        QString t = m.captured();
        t.replace(bareValue, QStringLiteral("\\1=\"\\2\""));
        out += t;
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

void add(Parsed& out, const QString& ref, const QUrl& base, bool nested)
{
    const QUrl url = followable(ref, base);
    if (url.isEmpty())
        ++out.refused;
    else
        out.entries.append({url, nested});
}

Parsed parseAsx(const QString& text, const QUrl& base)
{
    Parsed out;
    QXmlStreamReader xml(quoteBareAttributes(escapeBareAmpersands(text)));
    QUrl current = base;
    int depth = 0;
    bool inAsx = false;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            const QStringView name = xml.name();
            auto is = [&](const char* n) { return name.compare(QLatin1StringView(n), Qt::CaseInsensitive) == 0; };
            if (is("asx")) {
                inAsx = true;
            } else if (!inAsx) {
                continue;
            } else if (is("base")) {
                const QUrl b = followable(attribute(xml.attributes(), QLatin1StringView("href")), base);
                if (!b.isEmpty()) current = b;
            } else if (is("ref")) {
                add(out, attribute(xml.attributes(), QLatin1StringView("href")), current, false);
            } else if (is("entryref")) {
                add(out, attribute(xml.attributes(), QLatin1StringView("href")), current, true);
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    // Some servers close nothing at all: whatever was read before the error
    // still counts.
    out.wellFormed = !xml.hasError();
    return out;
}

// [Reference]
// Ref1=http://host/path?MSWMExt=.asf
Parsed parseReference(const QString& text, const QUrl& base)
{
    Parsed out;
    static const QRegularExpression line(QStringLiteral("^\\s*Ref\\d+\\s*=\\s*(.+?)\\s*$"),
                                         QRegularExpression::CaseInsensitiveOption |
                                             QRegularExpression::MultilineOption);
    auto it = line.globalMatch(text);
    while (it.hasNext()) add(out, it.next().captured(1), base, false);
    return out;
}

// ASF http://host/path
Parsed parseAsfLines(const QString& text, const QUrl& base)
{
    Parsed out;
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
    for (const QString& l : lines) {
        const QString t = l.trimmed();
        if (startsWithCi(t, QLatin1StringView("asf "))) add(out, t.mid(4).trimmed(), base, false);
    }
    return out;
}

}  // namespace

Kind classify(const QByteArray& head, bool complete)
{
    if (head.startsWith("$H")) return Kind::MmshFramed;
    const QString text = leadingText(head.left(4096));
    if (text.isEmpty()) return complete ? Kind::Media : Kind::NeedMore;
    if (text.size() < 11 && !complete) {
        // Could still become "<asx" or "[Reference]".
        static const QLatin1StringView starts[] = {QLatin1StringView("<asx"), QLatin1StringView("[reference]"),
                                                   QLatin1StringView("asf "), QLatin1StringView("<?xml"),
                                                   QLatin1StringView("<!--")};
        for (auto s : starts)
            if (s.startsWith(text, Qt::CaseInsensitive)) return Kind::NeedMore;
    }
    if (startsWithCi(text, QLatin1StringView("<asx")) || startsWithCi(text, QLatin1StringView("[reference]")) ||
        startsWithCi(text, QLatin1StringView("asf ")))
        return Kind::Playlist;
    if (text.startsWith(QLatin1Char('<'))) {
        // An XML declaration or comments first: look a little further.
        if (text.contains(QLatin1StringView("<asx"), Qt::CaseInsensitive)) return Kind::Playlist;
        if (!complete && head.size() < 4096) return Kind::NeedMore;
    }
    return Kind::Media;
}

Parsed parse(const QByteArray& data, const QUrl& base)
{
    const QString text = decode(data);
    const QString t = text.trimmed();
    if (startsWithCi(t, QLatin1StringView("[reference]"))) return parseReference(text, base);
    if (startsWithCi(t, QLatin1StringView("asf "))) return parseAsfLines(text, base);
    return parseAsx(text, base);
}

QUrl followable(const QString& reference, const QUrl& base)
{
    const QString ref = reference.trimmed();
    if (ref.isEmpty()) return {};
    // Windows paths and shares: \\server\share, C:\dir, C:/dir, and anything
    // with a backslash, which no network address of ours contains.
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:([\\\\/]|$)"));
    if (ref.contains(QLatin1Char('\\')) || drive.match(ref).hasMatch()) return {};
    const QUrl url = base.resolved(QUrl(ref, QUrl::TolerantMode));
    const QString scheme = url.scheme().toLower();
    static const QStringList allowed = {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("mms"),
                                        QStringLiteral("mmsh")};
    if (!url.isValid() || !allowed.contains(scheme) || url.host().isEmpty()) return {};
    return url;
}

bool namesPlaylist(const QUrl& url)
{
    static const QRegularExpression ext(QStringLiteral("\\.(asx|wsx|wvx|wax)=?$"),
                                        QRegularExpression::CaseInsensitiveOption);
    return ext.match(url.path()).hasMatch() || ext.match(url.query(QUrl::FullyEncoded)).hasMatch();
}

}  // namespace vireon::wmplaylist
