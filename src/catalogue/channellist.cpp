#include "catalogue/channellist.h"

#include <QHash>
#include <QStringTokenizer>
#include <vector>

#include "catalogue/channelcatalogue.h"
#include "catalogue/endpoints.h"
#include "catalogue/localfile.h"

namespace vireon {
namespace {

struct Entry {
    int line = 0;     // of the address
    QString title;    // as written, for messages
    QString address;  // as written; checked only when the entry matches a channel
};

// One #EXTINF line: the attributes the matching uses and the title.
struct ExtInf {
    QString chno;
    QString name;
    QString title;
    QString fault;
};

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

// "#EXTINF:<duration> key="value" key=value ...,<title>". The title is
// everything after the first comma outside quotes. Every attribute but the
// two used here is skipped unread.
ExtInf parseExtInf(QStringView rest)
{
    ExtInf out;
    const qsizetype n = rest.size();
    qsizetype i = 0;
    while (i < n && !isBlank(rest[i]) && rest[i] != u',') ++i;  // the duration
    for (;;) {
        while (i < n && isBlank(rest[i])) ++i;
        if (i >= n) {
            out.fault = QStringLiteral("#EXTINF has no ',' before the title");
            return out;
        }
        if (rest[i] == u',') {
            out.title = rest.sliced(i + 1).trimmed().toString();
            return out;
        }
        const qsizetype keyStart = i;
        while (i < n && rest[i] != u'=' && rest[i] != u',' && !isBlank(rest[i])) ++i;
        const QStringView key = rest.sliced(keyStart, i - keyStart);
        QStringView value;
        if (i < n && rest[i] == u'=') {
            ++i;
            if (i < n && rest[i] == u'"') {
                const qsizetype close = rest.indexOf(u'"', i + 1);
                if (close < 0) {
                    out.fault = QStringLiteral("unclosed '\"' in the #EXTINF attributes");
                    return out;
                }
                value = rest.sliced(i + 1, close - i - 1);
                i = close + 1;
            } else {
                const qsizetype valueStart = i;
                while (i < n && rest[i] != u',' && !isBlank(rest[i])) ++i;
                value = rest.sliced(valueStart, i - valueStart);
            }
        }
        if (key.compare(u"tvg-chno", Qt::CaseInsensitive) == 0)
            out.chno = value.trimmed().toString();
        else if (key.compare(u"tvg-name", Qt::CaseInsensitive) == 0)
            out.name = value.trimmed().toString();
    }
}

class Problems {
public:
    Problems(QString source, QStringList* out) : m_source(std::move(source)), m_out(out) {}
    void add(int line, const QString& what)
    {
        if (++m_count <= ChannelList::kMaxProblemsListed)
            m_out->append(QStringLiteral("%1:%2: %3").arg(m_source).arg(line).arg(what));
    }
    void finish()
    {
        if (m_count > ChannelList::kMaxProblemsListed)
            m_out->append(QStringLiteral("%1: %2 more problems not listed")
                              .arg(m_source)
                              .arg(m_count - ChannelList::kMaxProblemsListed));
    }

private:
    QString m_source;
    QStringList* m_out;
    int m_count = 0;
};

}  // namespace

QString channelNameKey(QStringView name)
{
    QString key;
    key.reserve(name.size());
    for (QChar c : name) {
        if (c.isLetterOrNumber()) key += c.toLower();
    }
    // Longest first, so "fhd" goes whole rather than as "hd".
    static constexpr QStringView kTags[] = {u"1080p", u"720p", u"fhd", u"uhd", u"hd", u"sd", u"4k"};
    for (QStringView tag : kTags) {
        if (key.size() > tag.size() && key.endsWith(tag)) {
            key.chop(tag.size());
            break;
        }
    }
    return key;
}

ChannelList ChannelList::failed(const QString& source, const QString& why)
{
    ChannelList list;
    list.source = source;
    list.failure = why;
    return list;
}

ChannelList ChannelList::match(const QByteArray& bytes, const QString& source)
{
    if (bytes.size() > kMaxBytes) return failed(source, QStringLiteral("is larger than %1").arg(sizeText(kMaxBytes)));
    QString text;
    // Lists are UTF-8; a stray byte of another encoding only spoils its own title.
    if (const QString fault = decodeUtf8Text(bytes, false, &text); !fault.isEmpty()) return failed(source, fault);

    ChannelList list;
    list.source = source;
    Problems problems(source, &list.problems);

    // Pass 1: the entries, with indexes by number and by name key (first
    // occurrence first). Addresses wait until an entry matches a channel.
    std::vector<Entry> entries;
    QHash<QString, QList<int>> byNumber;
    QHash<QString, QList<int>> byName;
    enum class Pending { None, Entry, Broken };
    Pending pending = Pending::None;
    ExtInf info;
    int infoLine = 0;
    int lineNo = 0;
    bool full = false;
    for (QStringView line : QStringTokenizer(text, u'\n')) {
        ++lineNo;
        line = line.trimmed();
        if (line.isEmpty()) continue;
        const bool isExtInf = line.startsWith(u"#EXTINF:", Qt::CaseInsensitive);
        if (isExtInf && pending == Pending::Entry)
            problems.add(infoLine, QStringLiteral("#EXTINF without an address; entry ignored"));
        if (line.size() > kMaxLineChars) {
            problems.add(lineNo, QStringLiteral("line longer than %1 characters; ignored").arg(kMaxLineChars));
            // An over-long #EXTINF spoils its entry; an over-long address ends it.
            if (isExtInf)
                pending = Pending::Broken;
            else if (!line.startsWith(u'#'))
                pending = Pending::None;
            continue;
        }
        if (isExtInf) {
            info = parseExtInf(line.sliced(8));
            infoLine = lineNo;
            pending = Pending::Entry;
            if (!info.fault.isEmpty()) {
                problems.add(lineNo, info.fault + QStringLiteral("; entry ignored"));
                pending = Pending::Broken;
            }
            continue;
        }
        // #EXTM3U, #EXTVLCOPT (player options: never passed on), #EXTGRP,
        // #KODIPROP and plain comments carry nothing the matching uses.
        if (line.startsWith(u'#')) continue;

        // An address line ends the entry it belongs to; one without a
        // #EXTINF has no name or number to match and is passed over.
        const Pending was = pending;
        pending = Pending::None;
        if (was != Pending::Entry) continue;
        if (int(entries.size()) >= kMaxEntries) {
            full = true;
            break;
        }
        const int index = int(entries.size());
        entries.push_back(Entry{lineNo, info.title, line.toString()});
        if (!info.chno.isEmpty()) byNumber[info.chno].append(index);
        const QString nameKey = channelNameKey(info.name);
        const QString titleKey = channelNameKey(info.title);
        if (!nameKey.isEmpty()) byName[nameKey].append(index);
        if (!titleKey.isEmpty() && titleKey != nameKey) byName[titleKey].append(index);
    }
    if (pending == Pending::Entry) problems.add(infoLine, QStringLiteral("#EXTINF without an address; entry ignored"));
    if (full)
        problems.add(lineNo, QStringLiteral("more than %1 entries; the rest of the list is ignored").arg(kMaxEntries));
    list.entries = int(entries.size());

    // Pass 2: each channel's first matching entry whose address is good. An
    // entry refused once is not reported again for another channel.
    std::vector<bool> refused(entries.size(), false);
    auto firstGood = [&](const QList<int>& candidates) -> QString {
        for (int index : candidates) {
            if (refused[size_t(index)]) continue;
            QString address;
            const QString fault = checkStreamAddress(entries[size_t(index)].address, allowedStreamSchemes(), &address);
            if (fault.isEmpty()) return address;
            refused[size_t(index)] = true;
            problems.add(entries[size_t(index)].line, QStringLiteral("entry '%1': %2; entry ignored")
                                                          .arg(printableExcerpt(entries[size_t(index)].title), fault));
        }
        return {};
    };
    auto find = [&](const ChannelRow& row) {
        QString address = firstGood(byNumber.value(QLatin1String(row.number)));
        if (address.isEmpty()) address = firstGood(byName.value(channelNameKey(QString::fromUtf8(row.caption))));
        return address;
    };
    const auto& rows = channelRows();
    for (const ChannelRow& row : rows) {
        const QString number = QLatin1String(row.number);
        if (number == u"206") continue;  // set with 204
        QString address = find(row);
        if (number == u"204") {
            // One address for both: 204's own match, else 206's.
            if (address.isEmpty()) {
                for (const ChannelRow& other : rows) {
                    if (QLatin1String(other.number) == u"206") address = find(other);
                }
            }
            if (!address.isEmpty()) list.addresses[QStringLiteral("206")] = address;
        }
        if (!address.isEmpty()) list.addresses[number] = address;
    }
    problems.finish();
    return list;
}

QString ChannelList::summary() const
{
    if (!failure.isEmpty()) return QStringLiteral("%1: %2; channel list ignored").arg(source, failure);
    QStringList missing;
    for (const ChannelRow& row : channelRows()) {
        if (!addresses.count(QLatin1String(row.number)))
            missing.append(QLatin1String(row.number) + u' ' + QString::fromUtf8(row.caption));
    }
    if (missing.isEmpty()) return QStringLiteral("%1: all %2 channels matched").arg(source).arg(kChannelCount);
    return QStringLiteral("%1: %2 of %3 channels matched; not matched: %4")
        .arg(source)
        .arg(kChannelCount - missing.size())
        .arg(kChannelCount)
        .arg(missing.join(QStringLiteral(", ")));
}

QStringList ChannelList::messages() const { return QStringList(problems) << summary(); }

ChannelList readChannelListFile(const QString& path)
{
    const LocalFile file = readLocalFile(path, ChannelList::kMaxBytes);
    switch (file.status) {
    case LocalFile::Status::Missing:
        return ChannelList::failed(path, QStringLiteral("no such file"));
    case LocalFile::Status::Refused:
        return ChannelList::failed(path, file.fault);
    case LocalFile::Status::Read:
        break;
    }
    return ChannelList::match(file.bytes, path);
}

}  // namespace vireon
