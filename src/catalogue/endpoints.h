#pragma once

#include <QString>
#include <QStringList>
#include <map>

namespace vireon {

// Where a channel's stream is fetched from: a host (name, IPv4 literal or
// bracketed IPv6 literal) and, for channels whose address fixes no port, an
// optional port.
struct Endpoint {
    QString host;
    int port = 0;  // 0: none given
    bool operator==(const Endpoint&) const = default;
};

// Endpoints by key: "default", or a channel number ("101" ... "502"; "204"
// serves both 204 and 206, which share one address).
class EndpointTable {
public:
    // Parses INI text with an [endpoints] section. Entries that are wrong are
    // left out, each with one line in `problems` naming the source, the key and
    // the fault.
    static EndpointTable parse(const QString& iniText, const QString& sourceName, QStringList* problems);

    // The table compiled into the program.
    static EndpointTable builtin();

    // The user's file: vireon/endpoints.ini under the per-user configuration
    // folder. A missing file gives an empty table and no problem.
    static QString userFilePath();
    static EndpointTable fromUserFile(QStringList* problems);

    // Entries of `other` replace those of this table.
    void overlay(const EndpointTable& other);

    // The endpoint for a channel number: its own entry, else "default".
    Endpoint forChannel(const QString& number) const;

    bool contains(const QString& key) const { return m_entries.count(key) != 0; }
    int size() const { return int(m_entries.size()); }

private:
    std::map<QString, Endpoint> m_entries;
};

}  // namespace vireon
