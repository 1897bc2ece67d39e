#include "player/source/wmplaylist.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <utility>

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

QString leadingText(const QByteArray& head) { return decode(head).trimmed(); }

bool startsWithCi(const QString& s, QLatin1StringView prefix) { return s.startsWith(prefix, Qt::CaseInsensitive); }

// The XML form as stations write it by hand is rarely XML: end tags in
// another case than their start tags, HTML entities (&copy;) in titles,
// attributes without a value, <ref> and <entry> never closed. An XML parser
// stops at the first of these and loses every entry after it, so this reads
// the text the way browsers read sloppy HTML: only tags and their attributes
// matter, nothing is an error, and nothing is expanded (a DTD and its entity
// declarations are skipped like comments), so the work is one pass over the
// text whatever it holds.
class TagReader {
public:
    struct Tag {
        QStringView name;
        bool end = false;
        bool selfClosing = false;
        QList<std::pair<QStringView, QStringView>> attributes;  // values as written, quotes removed

        bool is(QLatin1StringView n) const { return name.compare(n, Qt::CaseInsensitive) == 0; }
        // The first attribute of that name, as browsers take it, with its
        // character references replaced; empty when there is none.
        QString attribute(QLatin1StringView n) const
        {
            for (const auto& [key, value] : attributes)
                if (key.compare(n, Qt::CaseInsensitive) == 0) return decodeReferences(value).trimmed();
            return {};
        }
    };

    explicit TagReader(QStringView text) : m_text(text) {}

    // The next start or end tag. False at the end of the text; a tag the end
    // cuts off is dropped, as its last attribute may be cut off too.
    bool next(Tag& tag)
    {
        for (;;) {
            const qsizetype lt = m_text.indexOf(u'<', m_pos);
            if (lt < 0) return false;
            m_pos = lt + 1;
            const QStringView rest = m_text.mid(m_pos);
            if (rest.startsWith(u"!--")) {
                skipPast(u"-->", m_pos + 3);
            } else if (rest.startsWith(u"![CDATA[")) {
                skipPast(u"]]>", m_pos + 8);
            } else if (rest.startsWith(u'!') || rest.startsWith(u'?')) {
                // <!DOCTYPE, <!ENTITY, <?xml: to the first '>', as in HTML.
                // What an internal DTD subset leaves after that is text.
                skipPast(u">", m_pos);
            } else {
                const bool end = rest.startsWith(u'/');
                const qsizetype nameAt = m_pos + (end ? 1 : 0);
                if (nameAt < m_text.size() && isAsciiLetter(m_text[nameAt])) return readTag(nameAt, end, tag);
                // A '<' that starts no tag is text.
            }
        }
    }

private:
    static bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
    static bool isSpace(QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f'; }

    // Known references become their character; anything else after '&',
    // declared entities included, stays as it is written.
    static QString decodeReferences(QStringView value)
    {
        static const std::pair<QLatin1StringView, char16_t> named[] = {
            {QLatin1StringView("amp"), u'&'},   {QLatin1StringView("lt"), u'<'},
            {QLatin1StringView("gt"), u'>'},    {QLatin1StringView("quot"), u'"'},
            {QLatin1StringView("apos"), u'\''}, {QLatin1StringView("nbsp"), u'\u00A0'},
        };
        QString out;
        out.reserve(value.size());
        for (qsizetype i = 0; i < value.size();) {
            const qsizetype semi = value[i] == u'&' ? value.mid(i, 12).indexOf(u';') : -1;
            if (semi > 1) {
                const QStringView ref = value.mid(i + 1, semi - 1);
                char32_t code = 0;
                if (ref.startsWith(u'#')) {
                    const bool hex = ref.size() > 1 && (ref[1] == u'x' || ref[1] == u'X');
                    bool ok = false;
                    const uint n = ref.mid(hex ? 2 : 1).toUInt(&ok, hex ? 16 : 10);
                    if (ok) code = n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF) ? 0xFFFD : n;
                } else {
                    for (const auto& [name, c] : named)
                        if (ref == name) code = c;
                }
                if (code != 0) {
                    out += QStringView(QChar::fromUcs4(code));
                    i += semi + 1;
                    continue;
                }
            }
            out += value[i++];
        }
        return out;
    }

    void skipPast(QStringView terminator, qsizetype from)
    {
        const qsizetype at = m_text.indexOf(terminator, from);
        m_pos = at < 0 ? m_text.size() : at + terminator.size();
    }

    bool readTag(qsizetype p, bool end, Tag& tag)
    {
        const qsizetype size = m_text.size();
        const qsizetype nameStart = p;
        while (p < size && !isSpace(m_text[p]) && m_text[p] != u'/' && m_text[p] != u'>') ++p;
        tag.name = m_text.mid(nameStart, p - nameStart);
        tag.end = end;
        tag.selfClosing = false;
        tag.attributes.clear();
        for (;;) {
            while (p < size && (isSpace(m_text[p]) || m_text[p] == u'/')) {
                tag.selfClosing = m_text[p] == u'/';
                ++p;
            }
            if (p >= size) break;
            if (m_text[p] == u'>') {
                m_pos = p + 1;
                return true;
            }
            tag.selfClosing = false;
            // A name runs to a blank, '/', '>' or '='; a '=' where a name
            // should start is a name itself, as in HTML.
            const qsizetype keyStart = p++;
            while (p < size && !isSpace(m_text[p]) && m_text[p] != u'/' && m_text[p] != u'>' && m_text[p] != u'=') ++p;
            const QStringView key = m_text.mid(keyStart, p - keyStart);
            qsizetype q = p;
            while (q < size && isSpace(m_text[q])) ++q;
            QStringView value;  // none: <ASX BANNERBAR>
            if (q < size && m_text[q] == u'=') {
                ++q;
                while (q < size && isSpace(m_text[q])) ++q;
                if (q >= size) break;
                const QChar quote = m_text[q];
                if (quote == u'"' || quote == u'\'') {
                    const qsizetype close = m_text.indexOf(quote, q + 1);
                    if (close < 0) break;
                    value = m_text.mid(q + 1, close - q - 1);
                    p = close + 1;
                } else {
                    p = q;
                    while (p < size && !isSpace(m_text[p]) && m_text[p] != u'>') ++p;
                    value = m_text.mid(q, p - q);
                }
            }
            tag.attributes.append({key, value});
        }
        m_pos = size;
        return false;
    }

    QStringView m_text;
    qsizetype m_pos = 0;
};

void add(Parsed& out, const QString& ref, const QUrl& base, bool nested)
{
    const QUrl url = followable(ref, base);
    if (url.isEmpty())
        ++out.refused;
    else
        out.entries.append({url, nested});
}

// Entries are <ref> and <entryref> anywhere after <asx>, in order. Only
// <entry> needs its end: a <base> inside one holds until the entry ends, at
// its end tag in any case, at the next <entry> or at the end of the text.
// Nothing else is kept open, so deep nesting costs nothing.
Parsed parseAsx(const QString& text, const QUrl& base)
{
    Parsed out;
    TagReader reader(text);
    TagReader::Tag tag;
    bool inAsx = false;
    bool inEntry = false;
    QUrl playlistBase = base;
    QUrl entryBase;
    const auto href = QLatin1StringView("href");
    while (reader.next(tag)) {
        if (tag.is(QLatin1StringView("asx"))) {
            inAsx = true;  // and after </asx> too: browsers read on past </html>
        } else if (!inAsx) {
            continue;
        } else if (tag.is(QLatin1StringView("entry"))) {
            inEntry = !tag.end && !tag.selfClosing;
            entryBase = QUrl();
        } else if (tag.end) {
            continue;
        } else if (tag.is(QLatin1StringView("base"))) {
            const QUrl b = followable(tag.attribute(href), base);
            if (!b.isEmpty()) (inEntry ? entryBase : playlistBase) = b;
        } else if (tag.is(QLatin1StringView("ref")) || tag.is(QLatin1StringView("entryref"))) {
            const QUrl& current = inEntry && !entryBase.isEmpty() ? entryBase : playlistBase;
            add(out, tag.attribute(href), current, tag.is(QLatin1StringView("entryref")));
        }
    }
    return out;
}

// [Reference]
// Ref1=http://host/path?MSWMExt=.asf
Parsed parseReference(const QString& text, const QUrl& base)
{
    Parsed out;
    static const QRegularExpression line(
        QStringLiteral("^\\s*Ref\\d+\\s*=\\s*(.+?)\\s*$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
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
