// vireon-bench-channellist: how long a 5,000-entry M3U channel list takes to
// be read and matched to the thirty channels, as the program does it at start.
//
// The list is made up like a large IPTV list: every entry has tvg-id,
// tvg-name, tvg-logo, group-title and a title, every tenth an #EXTVLCOPT
// line, and https addresses with a token. The thirty captions are spread
// over the list with quality tags and punctuation (the last ones near its
// end), so every channel's match is looked up the long way.
//
//   read_match: readChannelListFile() on the calling thread (read, decode,
//     parse, match), 50 runs after one warm-up;
//   loader: CatalogueLoader from start() until current() holds the list,
//     the list read on a pool thread (what the program's start does);
//   loader_start_on_caller: the part of that spent on the calling thread,
//     which at start is the GUI thread.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include "benchutil.h"
#include "catalogue/catalogueloader.h"
#include "catalogue/channelcatalogue.h"
#include "catalogue/channellist.h"

using namespace vireon;
using namespace vireon::bench;

namespace {

constexpr int kEntries = 5000;
constexpr int kRuns = 50;

QByteArray makeList()
{
    static const char* const kTags[] = {"", " HD", " FHD", " (720p)", "", " 1080p", "", " SD"};
    const auto& rows = channelRows();
    QByteArray list = "#EXTM3U x-tvg-url=\"https://epg.example.net/guide.xml.gz\"\n";
    for (int i = 0; i < kEntries; ++i) {
        // One of the thirty every 166 entries, the first at 100 and the last near the end.
        const int slot = i - 100;
        const bool ours = slot >= 0 && slot % 166 == 0 && slot / 166 < kChannelCount;
        const QByteArray name = ours ? QByteArray(rows[size_t(slot / 166)].caption) + kTags[(slot / 166) % 8]
                                     : "Channel " + QByteArray::number(i) + kTags[i % 8];
        const QByteArray id = "ch" + QByteArray::number(i) + ".example";
        list += "#EXTINF:-1 tvg-id=\"" + id + "\" tvg-name=\"" + name + "\" tvg-logo=\"https://logos.example.net/" +
                id + ".png\" group-title=\"Group " + QByteArray::number(i % 40) + "\"," + name + '\n';
        if (i % 10 == 0) list += "#EXTVLCOPT:http-user-agent=Mozilla/5.0\n";
        list += "https://cdn" + QByteArray::number(i % 7) + ".example.net/live/" + id +
                "/index.m3u8?token=" + QByteArray::number(quint64(i) * 2654435761u, 16) + '\n';
    }
    return list;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        note(QStringLiteral("no temporary folder"));
        return 1;
    }
    const QString listPath = dir.filePath(QStringLiteral("list.m3u"));
    const QString iniPath = dir.filePath(QStringLiteral("endpoints.ini"));
    QFile list(listPath);
    QFile ini(iniPath);
    if (!list.open(QIODevice::WriteOnly) || !ini.open(QIODevice::WriteOnly)) {
        note(QStringLiteral("cannot write the list"));
        return 1;
    }
    const QByteArray bytes = makeList();
    list.write(bytes);
    list.close();
    ini.write("[endpoints]\nplaylist=" + listPath.toUtf8() + '\n');
    ini.close();

    // Check once that the list is what it claims to be.
    const ChannelList check = readChannelListFile(listPath);
    if (check.entries != kEntries || check.addresses.size() != size_t(kChannelCount) || !check.problems.isEmpty()) {
        note(QStringLiteral("unexpected list: %1 entries, %2 matched, %3 problems")
                 .arg(check.entries)
                 .arg(check.addresses.size())
                 .arg(check.problems.size()));
        return 1;
    }
    figure(QStringLiteral("channellist_entries"), kEntries, QStringLiteral("entries"), 0);
    figure(QStringLiteral("channellist_size"), double(bytes.size()) / 1024, QStringLiteral("KiB"));

    QList<double> readMatch;
    for (int i = 0; i < kRuns + 1; ++i) {
        QElapsedTimer clock;
        clock.start();
        const ChannelList result = readChannelListFile(listPath);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        if (result.addresses.size() != size_t(kChannelCount)) return 1;
        if (i > 0) readMatch.append(ms);  // the first warms the page cache and the allocator
    }
    figure(QStringLiteral("channellist_read_match_median"), median(readMatch), QStringLiteral("ms"), 2);
    figure(QStringLiteral("channellist_read_match_max"), maximum(readMatch), QStringLiteral("ms"), 2);

    QList<double> total;
    QList<double> onCaller;
    for (int i = 0; i < kRuns + 1; ++i) {
        CatalogueLoader loader(iniPath, {}, {});
        QElapsedTimer clock;
        clock.start();
        loader.start();
        const double callerMs = double(clock.nsecsElapsed()) / 1e6;
        while (loader.listPending()) loader.current(1000);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        if (loader.current().origin(*loader.current().byNumber(QStringLiteral("502"))) != AddressOrigin::ChannelList)
            return 1;
        if (i > 0) {
            total.append(ms);
            onCaller.append(callerMs);
        }
    }
    figure(QStringLiteral("channellist_loader_median"), median(total), QStringLiteral("ms"), 2);
    figure(QStringLiteral("channellist_loader_max"), maximum(total), QStringLiteral("ms"), 2);
    figure(QStringLiteral("channellist_loader_start_on_caller_median"), median(onCaller), QStringLiteral("ms"), 2);
    figure(QStringLiteral("channellist_loader_start_on_caller_max"), maximum(onCaller), QStringLiteral("ms"), 2);
    return 0;
}
