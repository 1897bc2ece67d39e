#include "catalogue/endpoints.h"

#include <QDir>
#include <QStandardPaths>
#include <QUrl>
#include <algorithm>

#include "catalogue/channelcatalogue.h"
#include "catalogue/localfile.h"

namespace vireon {
namespace {

// Text of the compiled-in table, generated from builtin_endpoints.ini.
#include "builtin_endpoints_ini.inc"

// Plain ASCII only, so letters and digits of other scripts fail here. The underscore is let
// through along with the hyphen.
bool isHostNameChar(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' ||
           c == u'.';
}

// Limits of the DNS (RFC 1035): a longer name can never resolve.
constexpr int kMaxHostChars = 253;
constexpr int kMaxLabelChars = 63;
// Bounds whole stream addresses and playlist paths alike.
constexpr int kMaxAddressChars = 4096;

// Takes the text between the brackets and judges it by length, colon count and character set. The
// shortest form, "::", has just the two colons required; a zone suffix such as "%eth0" fails on
// its '%'.
bool isIpv6Literal(const QString& inner)
{
    // The longest text form is 45 characters (eight groups, or six and an IPv4 tail).
    if (inner.count(u':') < 2 || inner.size() > 45) return false;
    for (QChar c : inner) {
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!hex && c != u':' && c != u'.') return false;
    }
    return true;
}

// An all-numeric dotted name must be a well-formed IPv4 literal.
QString checkHostName(const QString& host)
{
    if (host.isEmpty()) return QStringLiteral("no host name");
    if (host.size() > kMaxHostChars)
        return QStringLiteral("the host name is longer than %1 characters").arg(kMaxHostChars);
    for (QChar c : host) {
        if (!isHostNameChar(c)) return QStringLiteral("'%1' is not allowed in a host name").arg(printableExcerpt(c));
    }
    // After this test no label is empty, so the all-digits test below can't be met by a label
    // without characters. A trailing dot, as in "host.", is refused too.
    if (host.startsWith(u'.') || host.endsWith(u'.') || host.contains(QStringLiteral("..")))
        return QStringLiteral("empty label in host name");
    const QStringList labels = host.split(u'.');
    for (const QString& label : labels) {
        if (label.size() > kMaxLabelChars)
            return QStringLiteral("a part of the host name is longer than %1 characters").arg(kMaxLabelChars);
    }
    // One character that isn't a digit makes the whole host a name: "10.0.0.x" skips the IPv4
    // rules, while "10.0.0" is held to them and fails with three labels.
    bool allNumeric = true;
    for (const QString& label : labels) {
        for (QChar c : label) allNumeric = allNumeric && c.isDigit();
    }
    if (allNumeric) {
        if (labels.size() != 4) return QStringLiteral("not a valid IPv4 address");
        for (const QString& label : labels) {
            bool ok = false;
            const int v = label.toInt(&ok);
            // The length test catches what the value test can't: "0001" is 1 as a number but has
            // four digits.
            if (!ok || v > 255 || label.size() > 3) return QStringLiteral("not a valid IPv4 address");
        }
    }
    return {};
}

// Parses "host", "host:port", "[v6]" or "[v6]:port". Returns an error text, or empty.
QString parseEndpoint(const QString& value, Endpoint* out)
{
    if (value.isEmpty()) return QStringLiteral("the value is blank");
    for (QChar bad : {u'/', u'?', u'#', u'@'}) {
        if (value.contains(bad))
            return QStringLiteral(
                       "'%1' is not allowed in a host: give a host with an optional port, "
                       "or a whole address with its scheme (https://...)")
                .arg(bad);
    }
    // The caller trims the value, so a blank found here stands inside it.
    for (QChar c : value) {
        if (c.isSpace()) return QStringLiteral("blanks are not allowed");
    }

    QString host;
    QString portText;
    bool hasPort = false;
    // The brackets stay in the host and only the text between them is checked. For "[::1]:8080"
    // the bracket closes at index 4, giving host "[::1]", rest ":8080" and port text "8080".
    if (value.startsWith(u'[')) {
        const qsizetype close = value.indexOf(u']');
        if (close < 0) return QStringLiteral("unclosed '[' in an IPv6 address");
        const QString inner = value.mid(1, close - 1);
        if (!isIpv6Literal(inner)) return QStringLiteral("not a valid IPv6 address");
        host = value.left(close + 1);
        const QString rest = value.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':')) return QStringLiteral("unexpected text after the IPv6 address");
            hasPort = true;
            portText = rest.mid(1);
        }
    } else {
        // Without brackets a second colon leaves it open where the host ends and the port begins,
        // so it is refused rather than guessed.
        const qsizetype colons = value.count(u':');
        if (colons > 1) return QStringLiteral("an IPv6 address must be written in brackets");
        if (colons == 1) {
            const qsizetype at = value.indexOf(u':');
            host = value.left(at);
            hasPort = true;
            portText = value.mid(at + 1);
        } else {
            host = value;
        }
        const QString hostError = checkHostName(host);
        if (!hostError.isEmpty()) return hostError;
    }

    // 0 stands for "no port given", which is why a written port of 0 must be an error.
    int port = 0;
    if (hasPort) {
        bool ok = !portText.isEmpty();
        // Digits are checked one by one because toInt() would also take a sign, as in "+80".
        for (QChar c : portText) ok = ok && c >= u'0' && c <= u'9';
        // More than five digits gives 0 without converting, and the range test below then refuses
        // it; so "000080" fails although its value would fit. "host:" fails as well, since its
        // port text is empty.
        port = ok && portText.size() <= 5 ? portText.toInt(&ok) : 0;
        if (!ok || port < 1 || port > 65535)
            return QStringLiteral("bad port '%1' (a number from 1 to 65535)").arg(portText);
    }
    // Written only once everything has passed, so a refused value leaves the caller's endpoint as
    // it was.
    out->host = host;
    out->port = port;
    return {};
}

// The channel rows whose address fixes a port of its own.
bool channelFixesPort(const QString& key)
{
    // "default" matches no row and yields false, so a default endpoint may carry a port.
    for (const ChannelRow& row : channelRows()) {
        if (key == QLatin1String(row.number)) return row.port != 0;
    }
    return false;
}

QString schemeList(const QStringList& schemes)
{
    // Three schemes a, b, c read "a, b or c"; a single one stands alone.
    if (schemes.size() < 2) return schemes.join(QString());
    return schemes.mid(0, schemes.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" or ") + schemes.last();
}

// "playlist=": an absolute path (or one under "~/"), or an http(s) address.
QString parsePlaylist(const QString& value, QString* out)
{
    if (value.isEmpty()) return QStringLiteral("the value is blank");
    if (value.contains(QStringLiteral("://"))) {
        static const QStringList web{QStringLiteral("http"), QStringLiteral("https")};
        return checkStreamAddress(value, web, out);
    }
    if (value.size() > kMaxAddressChars)
        return QStringLiteral("the path is longer than %1 characters").arg(kMaxAddressChars);
    for (QChar c : value) {
        if (!c.isPrint()) return QStringLiteral("control characters are not allowed in a path");
    }
    QString path = value;
    if (path == u'~' || path.startsWith(QStringLiteral("~/"))) path = QDir::homePath() + path.mid(1);
    // Qt counts ":/..." as absolute, naming one of its resources; the file
    // system reads it relative to the current folder.
    if (!QDir::isAbsolutePath(path) || path.startsWith(u':'))
        return QStringLiteral("give the channel list as an absolute path (or ~/...) or an http(s) address");
    *out = QDir::cleanPath(path);
    return {};
}

// Keys are compared exactly, case included: "Default" is unknown.
QString checkKey(const QString& key)
{
    if (key == QLatin1String("default") || key == QLatin1String("playlist")) return {};
    // Must come before the row search, which would accept 206 as a channel. Lookups for 206 read
    // 204's entry, so a value stored under 206 would never be used.
    if (key == QLatin1String("206"))
        return QStringLiteral("206 shares its address with 204: set 204, which serves both");
    for (const ChannelRow& row : channelRows()) {
        if (key == QLatin1String(row.number)) return {};
    }
    return QStringLiteral("unknown key (use 'default' or a channel number)");
}

}  // namespace

// When a key occurs twice the later good entry wins, and a bad one leaves an earlier good one
// standing. `problems` may be null; faulty entries are then dropped silently.
EndpointTable EndpointTable::parse(const QString& iniText, const QString& sourceName, QStringList* problems)
{
    EndpointTable table;
    auto report = [&](int line, const QString& key, const QString& what) {
        if (problems)
            problems->append(QStringLiteral("%1:%2: key '%3': %4; entry ignored")
                                 .arg(sourceName)
                                 .arg(line)
                                 .arg(printableExcerpt(key), what));
    };

    bool inSection = false;
    int lineNo = 0;
    const QStringList lines = iniText.split(u'\n');
    for (QString line : lines) {
        ++lineNo;
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            // Any line starting with '[' counts as a header. Lines before the first header or
            // under another section are skipped without a report, though they still count towards
            // the line numbers.
            inSection = line.compare(QLatin1String("[endpoints]"), Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inSection) continue;
        // Splits at the first '=', so a query such as "?a=b" stays whole in the value. Comments
        // are recognised only at the start of a line; a '#' further on belongs to the value.
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0) {
            report(lineNo, line, QStringLiteral("no '=' in the line"));
            continue;
        }
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        QString error = checkKey(key);
        // A good playlist is kept apart from the endpoints and ends the line here. A bad one falls
        // through: each later step is skipped while `error` is set, and the shared report below
        // handles it.
        if (error.isEmpty() && key == QLatin1String("playlist")) {
            QString playlist;
            error = parsePlaylist(value, &playlist);
            if (error.isEmpty()) {
                table.m_playlist = playlist;
                continue;
            }
        }
        Endpoint endpoint;
        const bool wholeAddress = value.contains(QStringLiteral("://"));
        if (error.isEmpty() && wholeAddress && key == QLatin1String("default"))
            error = QStringLiteral("'default' takes a host (and port); give whole addresses channel by channel");
        if (error.isEmpty()) {
            // The result fills either `address` or `host` and `port`, depending on the form of the
            // value.
            error = wholeAddress ? checkStreamAddress(value, allowedStreamSchemes(), &endpoint.address)
                                 : parseEndpoint(value, &endpoint);
        }
        if (error.isEmpty() && endpoint.port != 0 && channelFixesPort(key))
            error = QStringLiteral("channel %1 has a fixed port of its own; give only the host").arg(key);
        if (!error.isEmpty()) {
            report(lineNo, key, error);
            continue;
        }
        table.m_entries[key] = endpoint;
    }
    return table;
}

// The flag is set after parsing because parse() doesn't know whose text it reads; hasUserEntry()
// relies on it. A faulty entry in the compiled-in text stops a debug build at the assertion.
EndpointTable EndpointTable::builtin()
{
    QStringList problems;
    EndpointTable table =
        parse(QString::fromUtf8(kBuiltinEndpointsIni), QStringLiteral("(built-in endpoints)"), &problems);
    Q_ASSERT(problems.isEmpty());
    for (auto& entry : table.m_entries) entry.second.builtin = true;
    return table;
}

QString EndpointTable::userFilePath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(base).filePath(QStringLiteral("vireon/endpoints.ini"));
}

EndpointTable EndpointTable::fromUserFile(QStringList* problems) { return fromFile(userFilePath(), problems); }

// A missing file is normal and gives an empty table without a message; a refused one gives the
// same empty table plus one problem. Overlaying an empty table changes nothing, which keeps the
// built-in endpoints in force.
EndpointTable EndpointTable::fromFile(const QString& path, QStringList* problems)
{
    auto refuse = [&](const QString& fault) {
        if (problems)
            problems->append(QStringLiteral("%1: %2; file ignored, the built-in endpoints apply").arg(path, fault));
        return EndpointTable();
    };
    const LocalFile file = readLocalFile(path, kMaxFileBytes);
    if (file.status == LocalFile::Status::Missing) return {};
    if (file.status == LocalFile::Status::Refused) return refuse(file.fault);
    QString text;
    if (const QString fault = decodeUtf8Text(file.bytes, true, &text); !fault.isEmpty()) return refuse(fault);
    return parse(text, path, problems);
}

// Entries are replaced whole, not merged field by field: a user's host without a port doesn't
// inherit the port of the entry it replaces, and the `builtin` flag goes with the old entry.
void EndpointTable::overlay(const EndpointTable& other)
{
    for (const auto& [key, value] : other.m_entries) m_entries[key] = value;
    if (!other.m_playlist.isEmpty()) m_playlist = other.m_playlist;
}

// A channel's own entry beats "default" wherever either came from: after an overlay, a user's
// "default" doesn't displace a built-in entry for 101. With neither present the result is a
// default-constructed Endpoint.
Endpoint EndpointTable::forChannel(const QString& number) const
{
    const QString key = number == QLatin1String("206") ? QStringLiteral("204") : number;
    if (auto it = m_entries.find(key); it != m_entries.end()) return it->second;
    if (auto it = m_entries.find(QStringLiteral("default")); it != m_entries.end()) return it->second;
    return {};
}

// A user's "default" doesn't count as an entry for the channel; only its own key does, with 206
// again read as 204.
bool EndpointTable::hasUserEntry(const QString& number) const
{
    const QString key = number == QLatin1String("206") ? QStringLiteral("204") : number;
    const auto it = m_entries.find(key);
    return it != m_entries.end() && !it->second.builtin;
}

// Kept in lower case, since checkStreamAddress() lowers the scheme before looking it up. The order
// is the one shown in error messages.
const QStringList& allowedStreamSchemes()
{
    static const QStringList schemes{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("mms"),
                                     QStringLiteral("mmsh"), QStringLiteral("rtsp"),  QStringLiteral("rtmp")};
    return schemes;
}

QString checkStreamAddress(const QString& text, const QStringList& schemes, QString* normalized)
{
    if (text.isEmpty()) return QStringLiteral("the address is blank");
    if (text.size() > kMaxAddressChars)
        return QStringLiteral("the address is longer than %1 characters").arg(kMaxAddressChars);
    for (QChar c : text) {
        if (c.isSpace() || !c.isPrint())
            return QStringLiteral("blanks and control characters are not allowed in an address");
    }
    const qsizetype separator = text.indexOf(QStringLiteral("://"));
    const QString scheme = separator > 0 ? text.left(separator).toLower() : QString();
    if (!schemes.contains(scheme)) {
        if (scheme.isEmpty()) return QStringLiteral("not an address (scheme://host/...)");
        return QStringLiteral("scheme '%1' is not allowed (use %2)")
            .arg(printableExcerpt(scheme, 16), schemeList(schemes));
    }
    // The authority ends at the path, the query or the fragment; an "@" in it
    // carries a user name, a password or both, which are not for a list of
    // channels to hand around.
    const QString rest = text.mid(separator + 3);
    qsizetype authorityEnd = rest.size();
    for (QChar end : {u'/', u'?', u'#'}) {
        const qsizetype at = rest.indexOf(end);
        if (at >= 0) authorityEnd = std::min(authorityEnd, at);
    }
    const QString authority = rest.left(authorityEnd);
    if (authority.contains(u'@')) return QStringLiteral("an address must not carry a user name or password");
    // Said here in plain words; QUrl would only call the address invalid.
    if (!authority.startsWith(u'[') && authority.section(u':', 0, 0).size() > kMaxHostChars)
        return QStringLiteral("the host name is longer than %1 characters").arg(kMaxHostChars);

    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) return QStringLiteral("not a valid address");
    if (url.hasFragment()) return QStringLiteral("a fragment ('#...') is not allowed in a stream address");
    const QString host = url.host(QUrl::FullyEncoded);
    if (host.isEmpty()) return QStringLiteral("no host in the address");
    if (!host.contains(u':')) {  // IPv6 literals were checked by QUrl
        if (const QString error = checkHostName(host); !error.isEmpty()) return error;
    }
    if (url.port() == 0) return QStringLiteral("bad port '0' (a number from 1 to 65535)");
    // The bound holds for the form the player is given, where each
    // character outside ASCII takes up to nine.
    const QString encoded = url.toString(QUrl::FullyEncoded);
    if (encoded.size() > kMaxAddressChars)
        return QStringLiteral("the address is longer than %1 characters").arg(kMaxAddressChars);
    *normalized = encoded;
    return {};
}

}  // namespace vireon
