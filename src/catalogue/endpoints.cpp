#include "catalogue/endpoints.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "catalogue/channelcatalogue.h"

namespace vireon {
namespace {

// Text of the compiled-in table, generated from builtin_endpoints.ini.
#include "builtin_endpoints_ini.inc"

bool isHostNameChar(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'-' || c == u'_' || c == u'.';
}

bool isIpv6Literal(const QString& inner)
{
    if (inner.count(u':') < 2) return false;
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
    for (QChar c : host) {
        if (!isHostNameChar(c)) return QStringLiteral("'%1' is not allowed in a host name").arg(c);
    }
    if (host.startsWith(u'.') || host.endsWith(u'.') || host.contains(QStringLiteral("..")))
        return QStringLiteral("empty label in host name");
    const QStringList labels = host.split(u'.');
    bool allNumeric = true;
    for (const QString& label : labels) {
        for (QChar c : label) allNumeric = allNumeric && c.isDigit();
    }
    if (allNumeric) {
        if (labels.size() != 4) return QStringLiteral("not a valid IPv4 address");
        for (const QString& label : labels) {
            bool ok = false;
            const int v = label.toInt(&ok);
            if (!ok || v > 255 || label.size() > 3) return QStringLiteral("not a valid IPv4 address");
        }
    }
    return {};
}

// Parses "host", "host:port", "[v6]" or "[v6]:port". Returns an error text, or empty.
QString parseEndpoint(const QString& value, Endpoint* out)
{
    if (value.isEmpty()) return QStringLiteral("the value is blank");
    if (value.contains(QStringLiteral("://")))
        return QStringLiteral("give only a host (and port), not a scheme");
    for (QChar bad : {u'/', u'?', u'#', u'@'}) {
        if (value.contains(bad)) return QStringLiteral("'%1' is not allowed: give only a host and an optional port").arg(bad);
    }
    for (QChar c : value) {
        if (c.isSpace()) return QStringLiteral("blanks are not allowed");
    }

    QString host;
    QString portText;
    bool hasPort = false;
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

    int port = 0;
    if (hasPort) {
        bool ok = !portText.isEmpty();
        for (QChar c : portText) ok = ok && c >= u'0' && c <= u'9';
        port = ok && portText.size() <= 5 ? portText.toInt(&ok) : 0;
        if (!ok || port < 1 || port > 65535)
            return QStringLiteral("bad port '%1' (a number from 1 to 65535)").arg(portText);
    }
    out->host = host;
    out->port = port;
    return {};
}

// The channel rows whose address fixes a port of its own.
bool channelFixesPort(const QString& key)
{
    for (const ChannelRow& row : channelRows()) {
        if (key == QLatin1String(row.number)) return row.port != 0;
    }
    return false;
}

QString checkKey(const QString& key)
{
    if (key == QLatin1String("default")) return {};
    if (key == QLatin1String("206"))
        return QStringLiteral("206 shares its address with 204: set 204, which serves both");
    for (const ChannelRow& row : channelRows()) {
        if (key == QLatin1String(row.number)) return {};
    }
    return QStringLiteral("unknown key (use 'default' or a channel number)");
}

}  // namespace

EndpointTable EndpointTable::parse(const QString& iniText, const QString& sourceName, QStringList* problems)
{
    EndpointTable table;
    auto report = [&](int line, const QString& key, const QString& what) {
        if (problems)
            problems->append(QStringLiteral("%1:%2: key '%3': %4; entry ignored").arg(sourceName).arg(line).arg(key, what));
    };

    bool inSection = false;
    int lineNo = 0;
    const QStringList lines = iniText.split(u'\n');
    for (QString line : lines) {
        ++lineNo;
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            inSection = line.compare(QLatin1String("[endpoints]"), Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inSection) continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0) {
            report(lineNo, line, QStringLiteral("no '=' in the line"));
            continue;
        }
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        QString error = checkKey(key);
        Endpoint endpoint;
        if (error.isEmpty()) error = parseEndpoint(value, &endpoint);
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

EndpointTable EndpointTable::builtin()
{
    QStringList problems;
    EndpointTable table = parse(QString::fromUtf8(kBuiltinEndpointsIni), QStringLiteral("(built-in endpoints)"), &problems);
    Q_ASSERT(problems.isEmpty());
    return table;
}

QString EndpointTable::userFilePath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(base).filePath(QStringLiteral("vireon/endpoints.ini"));
}

EndpointTable EndpointTable::fromUserFile(QStringList* problems)
{
    const QString path = userFilePath();
    QFile file(path);
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly)) {
        if (problems) problems->append(QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString()));
        return {};
    }
    // An endpoints file is a few lines; refuse anything that is plainly not one.
    constexpr qint64 kMaxBytes = 64 * 1024;
    if (file.size() > kMaxBytes) {
        if (problems) problems->append(QStringLiteral("%1: larger than 64 KiB; file ignored").arg(path));
        return {};
    }
    return parse(QString::fromUtf8(file.readAll()), path, problems);
}

void EndpointTable::overlay(const EndpointTable& other)
{
    for (const auto& [key, value] : other.m_entries) m_entries[key] = value;
}

Endpoint EndpointTable::forChannel(const QString& number) const
{
    const QString key = number == QLatin1String("206") ? QStringLiteral("204") : number;
    if (auto it = m_entries.find(key); it != m_entries.end()) return it->second;
    if (auto it = m_entries.find(QStringLiteral("default")); it != m_entries.end()) return it->second;
    return {};
}

}  // namespace vireon
