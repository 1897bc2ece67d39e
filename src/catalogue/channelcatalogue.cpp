/*
 * Combines a fixed table of channels with endpoints and an optional channel list into catalogues
 * that can be searched by button, number or address. The constructor settles each channel's
 * address and records where it came from, and noAddressMessage() later uses that origin to explain
 * a channel that has no real address. One process-wide loader, created on first use under
 * standardMutex(), supplies the standard catalogue. startLoading() has to run before the first
 * standard() if remote lists are to be fetched, because whichever call comes first fixes the
 * fetcher.
 */
#include "catalogue/channelcatalogue.h"

#include <QMutex>
#include <cstdio>
#include <memory>
#include <utility>

#include "catalogue/catalogueloader.h"
#include "catalogue/localfile.h"
#include "player/streamplayer.h"

namespace vireon {

using C = ChannelCategory;

// The rows hold only the fixed parts of an address; the host comes from an endpoint. Port 0 means
// the table sets none, and a null query means no question mark is written. Catalogues keep this
// row order, which decides the winner when a search could match more than one channel.
const std::array<ChannelRow, kChannelCount>& channelRows()
{
    static constexpr std::array<ChannelRow, kChannelCount> rows{{
        // One channel a line, as in the table it comes from.
        // clang-format off
        {"101", "Sky News", "cmdskynews", C::News, "mms", 0, "/skynews_wmlz_live300k", nullptr, false},
        {"102", "Eurosport News", "cmdeurosportnews", C::News, "http", 0, "/playlist.aspx", "mode=live&id=3", false},
        {"103", "France24 en", "cmdfr24en", C::News, "mms", 0, "/f24_liveen", nullptr, false},
        {"104", "Euronews", "cmdeuronews", C::News, "mms", 0, "/skinkers_livestation_client_f3c2_euronews_en", nullptr, false},
        {"105", "BBC News", "cmdbbcnews", C::News, "mms", 0, "/skinkers_livestation_client_69bc_bbcworld_en", nullptr, false},
        {"201", "Bible Live", "cmdbiblelive", C::Entertainment, "mms", 0, "/nikaia-gr", nullptr, false},
        {"202", "Fashion TV USA", "cmdfashiontvusa", C::Entertainment, "mms", 0, "/Encoder2", "WMContentBitrate=275000", false},
        {"203", "Fashion TV", "cmdfashiontv", C::Entertainment, "http", 0, "/extend/v2/channel.php", "C_NAME=1_Fashion_Lingerie", false},
        {"204", "ERT TV", "cmderttv", C::Entertainment, "mms", 100, "/wzra", nullptr, false},
        {"205", "Al Jazeera", "cmdaljazeerajcctv", C::Entertainment, "mms", 0, "/JCTV-", nullptr, true},
        {"206", "Greek Voice TV", "cmdgreekvoicetv", C::Entertainment, "mms", 100, "/wzra", nullptr, false},
        {"207", "Bloomberg TV", "cmdbloombergtv", C::Entertainment, "mms", 0, "/Weblive_Bloomberg_600", nullptr, false},
        {"208", "Nasa TV", "cmdnasatv", C::Entertainment, "http", 0, "/makeplaylist.dll", "id=1369080&segment=149773", false},
        {"209", "Star TV", "cmdstartv", C::Entertainment, "http", 0, "/stargh3/", nullptr, false},
        {"210", "Alfa", "cmdalfa", C::Entertainment, "mms", 0, "/kanali10", nullptr, false},
        {"211", "4E TV", "cmd4etv", C::Entertainment, "mms", 0, "/938657", "MSWMExt=.asf", false},
        {"212", "Omega", "cmdomega", C::Entertainment, "mms", 0, "/Live", nullptr, false},
        {"213", "Skai", "cmdskai", C::Entertainment, "mms", 0, "/D/1970/32777/v0001/reflector:49969", nullptr, false},
        {"301", "Online Racing", "cmdonlineracing", C::Sport, "http", 0, "/Miami", nullptr, false},
        {"302", "Orange Sport TV", "cmdorangesporttv", C::Sport, "mms", 0, "/live-multicanaux", nullptr, false},
        {"303", "Arena TV", "cmdarenatv", C::Sport, "mms", 0, "/ArenaTVstream3a", nullptr, false},
        {"304", "WPTV Games", "cmdwptvgames", C::Sport, "mms", 0, "/wptv-gry", nullptr, false},
        {"305", "Game TV", "cmdgametv", C::Sport, "mms", 0, "/gametv1", nullptr, false},
        {"306", "Sportal", "cmdsportal", C::Sport, "http", 0, "/365m-sportal-tv", nullptr, false},
        {"307", "Sport TV", "cmdsporttv", C::Sport, "mms", 0, "/tvmagic", nullptr, false},
        {"401", "BME TV Classic Cartoons", "cmdbmetvclassiccartoons", C::Kids, "http", 0, "/play.asp", "ident=cartoon", false},
        {"402", "Smiley of a Child", "cmdsmileyofachild", C::Kids, "http", 0, "/wmedia-live/tbn/10200/300_tbn-the_smile_of_a_child_051222.asx", "endtime=02:00:00", false},
        {"403", "ChereDo TV", "cmdcheredotv", C::Kids, "mms", 0, "/ChereDoTV/DIRECT.wsx", nullptr, false},
        {"501", "MAD TV", "cmdmadtv", C::Music, "http", 0, "/45346/live/reflector:52791.asx", "bkup=53060&prop=e", false},
        {"502", "e-Music", "cmdemusic", C::Music, "http", 0, "/", "m=e-music&.wvx=", false},
        // clang-format on
    }};
    return rows;
}

QString categoryCaption(ChannelCategory category)
{
    switch (category) {
    case C::News:
        return QStringLiteral("News Channels");
    case C::Entertainment:
        return QStringLiteral("Entertainment Channels");
    case C::Sport:
        return QStringLiteral("Sport Channels");
    case C::Kids:
        return QStringLiteral("Kids Channels");
    case C::Music:
        return QStringLiteral("Music Channels");
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new category lacks a caption.
    return {};
}

// A full address in the endpoint replaces everything the row says; otherwise the text is put
// together from left to right as scheme, host, port, path and query.
StreamAddress buildAddress(const ChannelRow& row, const Endpoint& endpoint)
{
    if (!endpoint.address.isEmpty()) return endpoint.address;
    QString text = QLatin1String(row.scheme) + QStringLiteral("://") + endpoint.host;
    // A port fixed by the table wins; the endpoint's own port serves the rest.
    const int port = row.port != 0 ? row.port : endpoint.port;
    // Row 204 has port 100, so an endpoint port of 8080 is ignored and ":100" is written. Row 101
    // has 0 and would get ":8080"; if both are 0, no port is written and the scheme's default
    // applies.
    if (port != 0) text += u':' + QString::number(port);
    text += QLatin1String(row.path);
    // For row 205 and a host "h", the path "/JCTV-" becomes "/JCTV-h". This has to come before the
    // query is added.
    if (row.pathEndsWithHost) text += endpoint.host;
    if (row.query) text += u'?' + QLatin1String(row.query);
    return text;
}

// A null `list` means none has been read yet. Everything kept is copied, so neither argument needs
// to outlive the call.
ChannelCatalogue::ChannelCatalogue(const EndpointTable& endpoints, const ChannelList* list)
{
    // The two vectors run in parallel: entry i of m_origins belongs to entry i of m_channels, so
    // both must be filled in the same pass.
    m_channels.reserve(kChannelCount);
    m_origins.reserve(kChannelCount);
    for (const ChannelRow& row : channelRows()) {
        const QString number = QLatin1String(row.number);
        const Endpoint endpoint = endpoints.forChannel(number);
        StreamAddress address = buildAddress(row, endpoint);
        AddressOrigin origin = endpoint.origin();
        // The user's own entry for a channel wins over the list; the list wins
        // over "default" and the built-in placeholders.
        if (list && !endpoints.hasUserEntry(number)) {
            // A channel the list does not mention keeps its endpoint's address and origin.
            if (auto it = list->addresses.find(number); it != list->addresses.end()) {
                address = it->second;
                origin = AddressOrigin::ChannelList;
            }
        }
        m_channels.push_back(
            Channel{number, QString::fromUtf8(row.caption), QLatin1String(row.button), row.category, address});
        m_origins.push_back(origin);
    }
}

namespace {

// Guards the standard loader and the first-use flag in standard(). As a local static it is created
// safely even if two threads ask at once.
QMutex& standardMutex()
{
    static QMutex mutex;
    return mutex;
}

std::unique_ptr<CatalogueLoader>& standardLoader()
{
    static std::unique_ptr<CatalogueLoader> loader;
    return loader;
}

// Called with standardMutex() held.
CatalogueLoader& makeStandardLoader(ChannelListFetcher fetcher)
{
    // Only the call that creates the loader uses its fetcher; later calls get the existing loader
    // and their argument is dropped.
    std::unique_ptr<CatalogueLoader>& loader = standardLoader();
    if (!loader) {
        loader = std::make_unique<CatalogueLoader>(EndpointTable::userFilePath(), std::move(fetcher),
                                                   [](const QStringList& lines) {
                                                       // Captures nothing, so the pool thread may still
                                                       // call its copy of this function after the loader is
                                                       // gone.
                                                       for (const QString& line : lines)
                                                           std::fprintf(stderr, "vireon: %s\n", qPrintable(line));
                                                   });
        // Starts the reading now, so that a list may already be there when the first catalogue is
        // asked for.
        loader->start();
    }
    return *loader;
}

}  // namespace

void ChannelCatalogue::startLoading(ChannelListFetcher fetcher)
{
    QMutexLocker lock(&standardMutex());
    makeStandardLoader(std::move(fetcher));
}

// Returns the newest catalogue, so later calls may return a different one once the list has
// arrived. References from earlier calls remain valid as long as the loader, but keep their old
// addresses.
const ChannelCatalogue& ChannelCatalogue::standard()
{
    // Long enough for a local list of a few thousand entries read since the
    // start; short enough to pass as the delay of one click.
    constexpr int kFirstUseWaitMs = 100;
    static bool firstUse = true;
    QMutexLocker lock(&standardMutex());
    // The empty fetcher matters only if startLoading() has not run: a remote list is then reported
    // as not fetched.
    CatalogueLoader& loader = makeStandardLoader({});
    // The first call passes 100 and clears the flag; later calls pass 0 and never wait for the
    // list. The flag is read and changed under the lock, so only one caller gets the wait.
    const int waitMs = std::exchange(firstUse, false) ? kFirstUseWaitMs : 0;
    return loader.current(waitMs);
}

// The pointer leads into this catalogue and lasts as long as it does. The match is exact,
// including case, and null means no such button.
const Channel* ChannelCatalogue::byButton(const QString& buttonName) const
{
    for (const Channel& channel : m_channels) {
        if (channel.Button == buttonName) return &channel;
    }
    return nullptr;
}

const Channel* ChannelCatalogue::byNumber(const QString& number) const
{
    for (const Channel& channel : m_channels) {
        if (channel.Number == number) return &channel;
    }
    return nullptr;
}

// Addresses need not be unique. Rows 204 and 206 share scheme, port and path, so with the same
// host both get the same address and 204 is returned, being first in the table.
const Channel* ChannelCatalogue::byAddress(const StreamAddress& address) const
{
    for (const Channel& channel : m_channels) {
        if (channel.Address == address) return &channel;
    }
    return nullptr;
}

// Compares numbers rather than pointers, so a channel taken from another catalogue also works; the
// answer is this catalogue's origin for it. An unknown number counts as a placeholder.
AddressOrigin ChannelCatalogue::origin(const Channel& channel) const
{
    for (size_t i = 0; i < m_channels.size(); ++i) {
        if (m_channels[i].Number == channel.Number) return m_origins[i];
    }
    return AddressOrigin::BuiltinPlaceholder;
}

// An empty result means the channel has an address to try. Otherwise the text depends on whether
// this catalogue was built while a list was still awaited.
QString ChannelCatalogue::noAddressMessage(const Channel& channel) const
{
    if (origin(channel) != AddressOrigin::BuiltinPlaceholder) return {};
    // Gives, for example, "Alfa (210)". Passing both values in one arg() call keeps a percent sign
    // in the caption from being taken for a placeholder.
    const QString name = QStringLiteral("%1 (%2)").arg(channel.Caption, channel.Number);
    if (!m_pendingList.isEmpty()) {
        // A remote list is shown as it was written; only a file path goes through
        // homeRelativePath().
        const QString list =
            m_pendingList.contains(QStringLiteral("://")) ? m_pendingList : homeRelativePath(m_pendingList);
        return QStringLiteral("No stream address is set for %1 yet: the channel list %2 is still being read")
            .arg(name, list);
    }
    return QStringLiteral("No stream address is set for %1: add one to %2")
        .arg(name, homeRelativePath(EndpointTable::userFilePath()));
}

// The text must equal the number exactly: "101" plays the first channel, while "0101" or "101 "
// matches nothing and leaves the player alone.
void LookupChannelNumber(const QString& text, const ChannelCatalogue& catalogue, StreamPlayer& player)
{
    // All thirty comparisons run every time; numbers are unique, so at most one plays.
    for (const Channel& channel : catalogue.channels()) {
        if (text == channel.Number) player.PlayStream(channel.Address);
    }
}

// Asks for the standard catalogue on each call, so a list that has arrived since the last lookup
// is used. If this is the first use, it can wait up to 100 ms.
void LookupChannelNumber(const QString& text, StreamPlayer& player)
{
    LookupChannelNumber(text, ChannelCatalogue::standard(), player);
}

}  // namespace vireon
