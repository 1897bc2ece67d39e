#include "catalogue/channelcatalogue.h"

#include <cstdio>

#include "player/streamplayer.h"

namespace vireon {

using C = ChannelCategory;

const std::array<ChannelRow, kChannelCount>& channelRows()
{
    static constexpr std::array<ChannelRow, kChannelCount> rows{{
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
    }};
    return rows;
}

QString categoryCaption(ChannelCategory category)
{
    switch (category) {
    case C::News: return QStringLiteral("News Channels");
    case C::Entertainment: return QStringLiteral("Entertainment Channels");
    case C::Sport: return QStringLiteral("Sport Channels");
    case C::Kids: return QStringLiteral("Kids Channels");
    case C::Music: return QStringLiteral("Music Channels");
    }
    return {};
}

StreamAddress buildAddress(const ChannelRow& row, const Endpoint& endpoint)
{
    QString text = QLatin1String(row.scheme) + QStringLiteral("://") + endpoint.host;
    // A port fixed by the table wins; the endpoint's own port serves the rest.
    const int port = row.port != 0 ? row.port : endpoint.port;
    if (port != 0) text += u':' + QString::number(port);
    text += QLatin1String(row.path);
    if (row.pathEndsWithHost) text += endpoint.host;
    if (row.query) text += u'?' + QLatin1String(row.query);
    return text;
}

ChannelCatalogue::ChannelCatalogue(const EndpointTable& endpoints)
{
    m_channels.reserve(kChannelCount);
    for (const ChannelRow& row : channelRows()) {
        const QString number = QLatin1String(row.number);
        m_channels.push_back(Channel{number, QString::fromUtf8(row.caption), QLatin1String(row.button),
                                     row.category, buildAddress(row, endpoints.forChannel(number))});
    }
}

const ChannelCatalogue& ChannelCatalogue::standard()
{
    static const ChannelCatalogue catalogue = [] {
        EndpointTable table = EndpointTable::builtin();
        QStringList problems;
        table.overlay(EndpointTable::fromUserFile(&problems));
        for (const QString& problem : problems) std::fprintf(stderr, "vireon: %s\n", qPrintable(problem));
        return ChannelCatalogue(table);
    }();
    return catalogue;
}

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

void LookupChannelNumber(const QString& text, const ChannelCatalogue& catalogue, StreamPlayer& player)
{
    // All thirty comparisons run every time; numbers are unique, so at most one plays.
    for (const Channel& channel : catalogue.channels()) {
        if (text == channel.Number) player.PlayStream(channel.Address);
    }
}

void LookupChannelNumber(const QString& text, StreamPlayer& player)
{
    LookupChannelNumber(text, ChannelCatalogue::standard(), player);
}

}  // namespace vireon
