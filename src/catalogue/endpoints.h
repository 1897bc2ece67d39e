#pragma once

#include <QString>
#include <QStringList>
#include <map>
#include <utility>

namespace vireon {

// Where a channel's address came from.
enum class AddressOrigin {
    BuiltinPlaceholder,  // the compiled-in endpoints: reserved .invalid hosts that serve nothing
    UserHost,            // a host (and port) from the user's endpoints file
    UserAddress,         // a whole stream address from the user's endpoints file
    ChannelList,         // an entry of the M3U channel list the endpoints file names
};

// Where a channel's stream is fetched from: either a host (name, IPv4 literal
// or bracketed IPv6 literal) and, for channels whose address fixes no port,
// an optional port; or a whole stream address that replaces the channel's
// own scheme, port, path and query.
struct Endpoint {
    Endpoint(QString host = {}, int port = 0) : host(std::move(host)), port(port) {}

    QString host;
    int port = 0;          // 0: none given
    QString address;       // not empty: a whole stream address, used as it is
    bool builtin = false;  // from the compiled-in table

    AddressOrigin origin() const
    {
        if (!address.isEmpty()) return AddressOrigin::UserAddress;
        return builtin || host.isEmpty() ? AddressOrigin::BuiltinPlaceholder : AddressOrigin::UserHost;
    }
    bool operator==(const Endpoint&) const = default;
};

// The schemes a whole address may have: network streams only.
const QStringList& allowedStreamSchemes();

// Checks a whole stream address from the user (the endpoints file or a
// channel list): an allowed scheme, a host, no user name or password, no
// fragment, no blanks, bounded length. Returns the fault in words, or an
// empty string and the address in its encoded form in `normalized`.
QString checkStreamAddress(const QString& text, const QStringList& schemes, QString* normalized);

// Endpoints by key: "default", or a channel number ("101" ... "502"; "204"
// serves both 204 and 206, which share one address); and the channel list
// named by "playlist".
class EndpointTable {
public:
    // The endpoints file is a few lines; anything larger is not one.
    static constexpr qint64 kMaxFileBytes = 64 * 1024;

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
    // Any file, read as the user's: only a regular file of at most
    // kMaxFileBytes, in UTF-8; otherwise one problem and an empty table.
    static EndpointTable fromFile(const QString& path, QStringList* problems);

    // Entries of `other` replace those of this table.
    void overlay(const EndpointTable& other);

    // The endpoint for a channel number: its own entry, else "default".
    Endpoint forChannel(const QString& number) const;
    // Whether the channel has an entry of its own from the user's file (for
    // 206, 204's), which wins over a channel list.
    bool hasUserEntry(const QString& number) const;

    // The channel list: an absolute path or an http(s) address; empty: none.
    QString playlist() const { return m_playlist; }

    bool contains(const QString& key) const { return m_entries.count(key) != 0; }
    int size() const { return int(m_entries.size()); }

private:
    std::map<QString, Endpoint> m_entries;
    QString m_playlist;
};

}  // namespace vireon
