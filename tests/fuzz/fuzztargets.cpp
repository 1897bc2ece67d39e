#include "fuzztargets.h"

#include "catalogue/channellist.h"
#include "catalogue/endpoints.h"
#include "player/source/dashmanifest.h"
#include "player/source/hlsplaylist.h"
#include "player/source/hlsreader.h"
#include "player/source/mmsh.h"
#include "player/source/reservemeter.h"
#include "player/source/tsjoin.h"
#include "player/source/tstimeline.h"
#include "player/source/wmplaylist.h"

#include <QStringList>
#include <QUrl>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace vireon::fuzz {

namespace {

[[noreturn]] void broken(Target target, const char* what, long long a = 0, long long b = 0)
{
    std::fprintf(stderr, "fuzz %s: %s (%lld, %lld)\n", nameOf(target), what, a, b);
    std::abort();
}

#define EXPECT(cond, ...)                                               \
    do {                                                                \
        if (!(cond)) broken(kTarget, #cond __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// Cuts the input into pieces of sizes drawn from a small generator seeded by
// the input's settings: mostly small (a network read's worth), sometimes
// single bytes, sometimes large.
class Pieces {
public:
    Pieces(quint32 seed, const QByteArray& bytes) : m_state(seed | 1u), m_bytes(bytes) {}
    bool atEnd() const { return m_at >= m_bytes.size(); }
    QByteArray next()
    {
        const quint32 r = step();
        qsizetype n;
        switch (r % 8) {
        case 0:
            n = 1;
            break;
        case 1:
            n = 1 + qsizetype(r >> 8) % 7;
            break;
        case 2:
            n = 188 * (1 + qsizetype(r >> 8) % 4);
            break;
        case 3:
            n = 1 + qsizetype(r >> 8) % 65536;
            break;
        default:
            n = 1 + qsizetype(r >> 8) % 1500;
            break;
        }
        n = std::min(n, m_bytes.size() - m_at);
        const QByteArray piece = m_bytes.mid(m_at, n);
        m_at += n;
        return piece;
    }
    quint32 step()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }

private:
    quint32 m_state;
    const QByteArray& m_bytes;
    qsizetype m_at = 0;
};

quint32 settings(const QByteArray& input, int n)
{
    quint32 v = 0;
    for (int i = 0; i < n && i < input.size(); ++i) v = (v << 8) | uchar(input[i]);
    return v;
}

bool webScheme(const QUrl& url)
{
    const QString s = url.scheme();
    return s == QLatin1String("http") || s == QLatin1String("https");
}

// --- TsJoin ------------------------------------------------------------------

JoinOutcomes g_joinOutcomes;

void runJoin(const QByteArray& input)
{
    constexpr Target kTarget = Target::Join;
    // Settings: 4 bytes of piece seed, 1 byte of limits and time.
    const quint32 seed = settings(input, 4);
    const int mode = input.size() > 4 ? uchar(input[4]) : 0;
    const QByteArray stream = input.mid(5);
    const qsizetype maxHeld = (mode & 1) ? 16 * 1024 : 256 * 1024;
    const bool timed = mode & 2;        // a wall clock, so the burst wait is used
    const bool giveUpEarly = mode & 4;  // the owner's time limit, part-way
    TsJoin join(maxHeld);
    ReserveMeter meter(ReserveMeter::Format::TransportStream);
    Pieces pieces(seed, stream);
    qint64 now = 0, in = 0, out = 0, lastRun = 0;
    bool gaveUp = false;
    QByteArray head;  // the first packet passed on
    while (!pieces.atEnd()) {
        const QByteArray piece = pieces.next();
        in += piece.size();
        const TsJoin::State before = join.state();
        QByteArray passed = join.push(piece, timed ? now : -1);
        now += 1 + pieces.step() % 60;
        if (before == TsJoin::State::GaveUp) EXPECT(passed == piece);  // once given up, as it comes
        if (giveUpEarly && !gaveUp && in >= stream.size() / 2) {
            passed += join.giveUp();
            gaveUp = true;
            EXPECT(join.state() != TsJoin::State::Searching);
        }
        out += passed.size();
        if (head.size() < TsJoin::kPacketSize) head += passed.left(TsJoin::kPacketSize - head.size());
        // What is held is bounded: the search by maxHeld (and the tables and
        // the unit being looked at), a joined stream by what may wait for
        // the key frame's end and the sound.
        EXPECT(in - out <= maxHeld + 6 * 1024 * 1024 + 188 * 4, in - out, maxHeld);
        if (join.state() == TsJoin::State::Joined) {
            // Once joined, whole packets only.
            if (before == TsJoin::State::Joined) EXPECT(passed.size() % TsJoin::kPacketSize == 0, passed.size());
        }
        meter.passedOn(passed);
        EXPECT(meter.clockRunMs() >= lastRun, meter.clockRunMs(), lastRun);
        lastRun = meter.clockRunMs();
        EXPECT(meter.passedOnMs() >= -1, meter.passedOnMs());
    }
    const QByteArray rest = join.giveUp();
    out += rest.size();
    EXPECT(join.state() != TsJoin::State::Searching);
    EXPECT(join.giveUp().isEmpty() || join.state() == TsJoin::State::Joined);
    // Nothing is made up: at most the tables are sent again ahead of what was held.
    EXPECT(out <= in + 2 * 1024 * 188, out, in);
    EXPECT(join.skipped() >= 0 && join.skipped() <= in, join.skipped(), in);
    ++(join.state() == TsJoin::State::Joined ? g_joinOutcomes.joined : g_joinOutcomes.gaveUp);
    // Joined, the player is given the programme tables first.
    if (join.state() == TsJoin::State::Joined) {
        EXPECT(head.size() == TsJoin::kPacketSize, head.size());
        EXPECT(uchar(head[0]) == 0x47 && (uchar(head[1]) & 0x5f) == 0x40 && head[2] == 0, uchar(head[1]),
               uchar(head[2]));
    }
}

// --- TsTimeline --------------------------------------------------------------

long g_timelineBreaks = 0;

void runTimeline(const QByteArray& input)
{
    constexpr Target kTarget = Target::Timeline;
    // Settings: 4 bytes of piece seed, 1 byte of mode.
    const quint32 seed = settings(input, 4);
    const bool segmented = input.size() > 4 && (uchar(input[4]) & 1);
    const QByteArray stream = input.mid(5);
    TsTimeline timeline;
    Pieces pieces(seed, stream);
    qint64 in = 0, out = 0;
    const auto take = [&](const QByteArray& passed) {
        // Whole packets, each starting with the sync byte.
        EXPECT(passed.size() % 188 == 0, passed.size());
        for (qsizetype at = 0; at < passed.size(); at += 188) EXPECT(uchar(passed[at]) == 0x47, at);
        out += passed.size();
    };
    if (segmented) timeline.beginSegment(false);
    while (!pieces.atEnd()) {
        const QByteArray piece = pieces.next();
        in += piece.size();
        take(timeline.push(piece));
        EXPECT(timeline.held() <= TsTimeline::kMaxHeldBytes + 188, timeline.held());
        EXPECT(in - out >= timeline.held(), in - out, timeline.held());
        const quint32 r = pieces.step();
        if (segmented && r % 8 == 0) {
            take(timeline.endSegment());
            EXPECT(timeline.held() == 0, timeline.held());
            timeline.beginSegment(r & 0x100);
        }
    }
    take(segmented ? timeline.endSegment() : timeline.release());
    EXPECT(timeline.held() < 188, timeline.held());
    // Nothing is made up; a break needs a packet.
    EXPECT(out <= in, out, in);
    EXPECT(timeline.breaks() <= in / 188, timeline.breaks(), in);
    EXPECT(timeline.shift() >= 0 && timeline.shift() < (qint64(1) << 33), timeline.shift());
    if (timeline.breaks() > 0) ++g_timelineBreaks;
}

// --- ReserveMeter ------------------------------------------------------------

void runMeter(const QByteArray& input)
{
    constexpr Target kTarget = Target::Meter;
    const quint32 seed = settings(input, 4);
    const auto format = ReserveMeter::Format((input.size() > 4 ? uchar(input[4]) : 0) % 4);
    const QByteArray stream = input.mid(5);
    (void)ReserveMeter::formatOf(stream);

    ReserveMeter whole(format);
    whole.passedOn(stream);
    ReserveMeter cut(format);
    Pieces pieces(seed, stream);
    qint64 lastRun = 0, now = 0;
    while (!pieces.atEnd()) {
        const QByteArray piece = pieces.next();
        cut.passedOn(piece);
        cut.arrived(piece.size(), now);
        now += pieces.step() % 100;
        EXPECT(cut.clockRunMs() >= lastRun, cut.clockRunMs(), lastRun);
        lastRun = cut.clockRunMs();
        EXPECT(cut.passedOnMs() >= -1);
        EXPECT(cut.streamBitrate() >= -1);
        EXPECT(cut.arrivalBitrate(now) >= -1);
    }
    // The same bytes tell the same time however they were cut.
    EXPECT(whole.passedOnBytes() == stream.size());
    EXPECT(cut.passedOnBytes() == stream.size());
    EXPECT(whole.clockRunMs() == cut.clockRunMs(), whole.clockRunMs(), cut.clockRunMs());
    EXPECT(whole.passedOnMs() == cut.passedOnMs(), whole.passedOnMs(), cut.passedOnMs());
    // A step of the clock counts at most about a second, so the time read
    // is bounded by the number of packets that could carry one.
    EXPECT(whole.clockRunMs() <= (stream.size() / 8 + 1) * 1100, whole.clockRunMs(), stream.size());
}

// --- MMS over HTTP -----------------------------------------------------------

void runMmsh(const QByteArray& input)
{
    constexpr Target kTarget = Target::Mmsh;
    const quint32 seed = settings(input, 4);
    const QByteArray answer = input.mid(4);
    mmsh::Deframer whole;
    const QByteArray all = whole.push(answer);
    mmsh::Deframer cut;
    QByteArray pieced;
    Pieces pieces(seed, answer);
    while (!pieces.atEnd()) {
        pieced += cut.push(pieces.next());
        EXPECT(cut.packetSize() >= 0 && cut.packetSize() <= mmsh::Deframer::kMaxPacket, cut.packetSize());
    }
    EXPECT(whole.state() == cut.state(), int(whole.state()), int(cut.state()));
    EXPECT(all == pieced, all.size(), pieced.size());
    // A packet shorter than its size is padded, never beyond the largest size.
    EXPECT(all.size() <= answer.size() * (qint64(mmsh::Deframer::kMaxPacket) / 4 + 1), all.size(), answer.size());
    (void)mmsh::packetSizeOf(answer);
    ReserveMeter meter(ReserveMeter::Format::Asf);
    meter.passedOn(all);
    EXPECT(meter.clockRunMs() >= 0);
}

// --- Windows Media playlists -------------------------------------------------

bool followableScheme(const QUrl& url)
{
    const QString s = url.scheme();
    return webScheme(url) || s == QLatin1String("mms") || s == QLatin1String("mmsh");
}

void runWmPlaylist(const QByteArray& input)
{
    constexpr Target kTarget = Target::WmPlaylist;
    const QUrl base(QStringLiteral("http://127.0.0.1:8080/list/channel.asx"));
    for (qsizetype n : {qsizetype(0), qsizetype(1), qsizetype(16), input.size() / 2, input.size()})
        for (bool complete : {false, true}) (void)wmplaylist::classify(input.left(n), complete);
    const wmplaylist::Parsed parsed = wmplaylist::parse(input, base);
    EXPECT(parsed.refused >= 0);
    for (const wmplaylist::Entry& e : parsed.entries) {
        EXPECT(e.url.isValid());
        EXPECT(followableScheme(e.url));
        EXPECT(!e.url.host().isEmpty());
        EXPECT(!e.url.isLocalFile());
    }
    // Each line, taken as a reference on its own.
    int lines = 0;
    for (const QByteArray& line : input.split('\n')) {
        if (++lines > 64) break;
        const QUrl url = wmplaylist::followable(QString::fromUtf8(line), base);
        if (url.isEmpty()) continue;
        EXPECT(followableScheme(url));
        EXPECT(!url.host().isEmpty());
    }
    (void)wmplaylist::namesPlaylist(QUrl(QString::fromUtf8(input.left(2048))));
}

// --- MPEG-DASH ---------------------------------------------------------------

void runDash(const QByteArray& input)
{
    constexpr Target kTarget = Target::Dash;
    constexpr int kMaxSegments = 64;
    const QUrl url(QStringLiteral("http://127.0.0.1:8080/live/manifest.mpd"));
    const dash::Manifest m = dash::parse(input, url, 8'000'000, kMaxSegments);
    (void)dash::parseDurationMs(QString::fromUtf8(input.left(256)));
    if (!m.invalid.isEmpty() || !m.unsupported.isEmpty()) return;
    EXPECT(m.minimumUpdateMs >= 0, m.minimumUpdateMs);
    // The video's ladder: at most kMaxRungs, lowest first, the video last.
    EXPECT(m.videoLadder.size() <= dash::kMaxRungs, m.videoLadder.size());
    EXPECT(m.video.present == !m.videoLadder.isEmpty());
    if (!m.videoLadder.isEmpty()) EXPECT(m.videoLadder.last().id == m.video.id);
    for (qsizetype i = 1; i < m.videoLadder.size(); ++i)
        EXPECT(m.videoLadder[i - 1].bandwidth < m.videoLadder[i].bandwidth, m.videoLadder[i].bandwidth);
    QList<const dash::Track*> tracks{&m.audio};
    for (const dash::Track& rung : m.videoLadder) tracks.append(&rung);
    for (const dash::Track* t : tracks) {
        if (!t->present) continue;
        EXPECT(t->segments.size() <= kMaxSegments, t->segments.size());
        EXPECT(t->timescale > 0, t->timescale);
        // Every address the reader may ask for is one the caller checks.
        if (t->init.isValid()) EXPECT(m.addresses.contains(t->init));
        for (const dash::Segment& s : t->segments) EXPECT(m.addresses.contains(s.url));
        if (t->byClock) {
            const QUrl first = t->segmentUrl(t->startNumber, 0);
            EXPECT(m.addresses.contains(first));
            // Later numbers name the same server by the same scheme.
            EXPECT(t->segmentMs() >= 0, t->segmentMs());
            for (qint64 k : {qint64(1), qint64(1000), qint64(1) << 40}) {
                qint64 time = 0;
                if (__builtin_mul_overflow(k, t->duration, &time)) time = 0;  // as the reader does
                const QUrl later = t->segmentUrl(t->startNumber + k, time);
                EXPECT(later.scheme() == first.scheme());
                EXPECT(later.host() == first.host());
                EXPECT(later.port() == first.port());
            }
        }
    }
}

// --- Channel lists and the endpoints file -----------------------------------

void runChannelList(const QByteArray& input)
{
    constexpr Target kTarget = Target::ChannelList;
    const ChannelList list = ChannelList::match(input, QStringLiteral("fuzz.m3u"));
    EXPECT(list.problems.size() <= ChannelList::kMaxProblemsListed + 1, list.problems.size());
    EXPECT(list.entries >= 0 && list.entries <= ChannelList::kMaxEntries, list.entries);
    for (const auto& [number, address] : list.addresses) {
        EXPECT(number.size() == 3);
        QString normalized;
        const QString fault = checkStreamAddress(address, allowedStreamSchemes(), &normalized);
        if (!fault.isEmpty() || normalized != address)
            std::fprintf(stderr, "address %s: %s\n", qPrintable(address.left(200)), qPrintable(fault));
        EXPECT(fault.isEmpty());
        EXPECT(normalized == address);
    }
    (void)list.summary();
    (void)list.messages();
}

void runEndpoints(const QByteArray& input)
{
    constexpr Target kTarget = Target::Endpoints;
    QStringList problems;
    const EndpointTable table = EndpointTable::parse(QString::fromUtf8(input), QStringLiteral("fuzz.ini"), &problems);
    for (const char* number : {"101", "204", "206", "305", "502", "999"}) {
        const Endpoint e = table.forChannel(QString::fromLatin1(number));
        EXPECT(e.port >= 0 && e.port <= 65535, e.port);
        if (!e.address.isEmpty()) {
            QString normalized;
            const QString fault = checkStreamAddress(e.address, allowedStreamSchemes(), &normalized);
            if (!fault.isEmpty())
                std::fprintf(stderr, "address %s: %s\n", qPrintable(e.address.left(200)), qPrintable(fault));
            EXPECT(fault.isEmpty());
        }
        EXPECT(!e.host.contains(QLatin1Char('/')) && !e.host.contains(QLatin1Char(' ')));
    }
    const QString playlist = table.playlist();
    if (!playlist.isEmpty()) {
        const QUrl u(playlist);
        EXPECT(playlist.startsWith(QLatin1Char('/')) || webScheme(u));
    }
}

// --- HLS playlists -------------------------------------------------------------

void runHls(const QByteArray& input)
{
    constexpr Target kTarget = Target::Hls;
    constexpr int kMaxSegments = 200, kMaxVariants = 20;
    // Settings: 1 byte, whether the playlist came over https and whether the channel was asked for so.
    const int mode = input.isEmpty() ? 0 : uchar(input[0]);
    const bool overHttps = mode & 1, secure = mode & 2;
    const QUrl base(overHttps ? QStringLiteral("https://127.0.0.1:8443/live/index.m3u8")
                              : QStringLiteral("http://127.0.0.1:8080/live/index.m3u8"));
    const hls::Playlist p = hls::parse(input.mid(1), base, secure, kMaxSegments, kMaxVariants);
    // The same bytes as a packed-audio segment's start.
    qsizetype tagEnd = -1;
    const qint64 time = hls::packedTimestamp(input.mid(1), &tagEnd);
    EXPECT(time >= -1 && time < (qint64(1) << 33), time);
    EXPECT(tagEnd == 0 || (tagEnd >= 10 && input.mid(1).startsWith("ID3")), tagEnd);
    EXPECT(time < 0 || tagEnd > 0);
    hls::adtsAt(input.mid(1), tagEnd);
    const auto followable = [&](const QUrl& url) {
        if (!webScheme(url) || url.host().isEmpty()) return false;
        return !((overHttps || secure) && url.scheme() == QLatin1String("http"));
    };
    switch (p.kind) {
    case hls::Playlist::Kind::Invalid:
        EXPECT(p.variants.isEmpty() && p.segments.isEmpty());
        break;
    case hls::Playlist::Kind::Master: {
        EXPECT(p.variants.size() <= kMaxVariants, p.variants.size());
        EXPECT(p.renditions.size() <= kMaxVariants, p.renditions.size());
        for (const hls::Variant& v : p.variants) EXPECT(followable(v.url));
        for (const hls::Rendition& r : p.renditions) EXPECT(r.url.isEmpty() || followable(r.url));
        const int chosen = HlsReader::chooseVariant(p.variants, 8'000'000);
        EXPECT(chosen >= -1 && chosen < p.variants.size(), chosen);
        EXPECT(chosen >= 0 || p.variants.isEmpty());
        if (chosen >= 0) {
            // The ladder a reader goes among: the chosen one last, none above it.
            const QList<int> rungs = HlsReader::ladderOf(p.variants, chosen, chosen);
            EXPECT(!rungs.isEmpty() && rungs.last() < p.variants.size());
            for (int i : rungs) EXPECT(i >= 0 && p.variants[i].bandwidth <= p.variants[chosen].bandwidth, i);
            for (const QStringList& languages : {QStringList{}, QStringList{"de-DE", "de", "en"}})
                if (const hls::Rendition* sound = hls::audioRendition(p, p.variants[chosen], languages))
                    EXPECT(followable(sound->url) && sound->group == p.variants[chosen].audioGroup);
        }
        break;
    }
    case hls::Playlist::Kind::Media:
        EXPECT(p.segments.size() <= kMaxSegments, p.segments.size());
        EXPECT(p.targetMs >= 0 && p.targetMs <= 3'600'000, p.targetMs);
        EXPECT(p.firstSequence >= 0 && p.firstSequence <= hls::kMaxSequence, p.firstSequence);
        for (qsizetype i = 0; i < p.segments.size(); ++i) {
            const hls::Segment& s = p.segments[i];
            EXPECT(s.sequence == p.firstSequence + i, s.sequence, i);
            EXPECT(std::isfinite(s.duration) && s.duration >= 0);
            EXPECT(followable(s.url));
            EXPECT(s.keyUrl.isEmpty() || followable(s.keyUrl));
            // Fragmented MP4 throughout, or not at all.
            EXPECT(s.map.isEmpty() == p.segments.first().map.isEmpty());
            EXPECT(s.map.isEmpty() || followable(s.map));
            EXPECT(s.iv.isEmpty() || s.iv.size() == 16, s.iv.size());
        }
        break;
    }
}

// By Target: its name, its settings bytes, and the run.
struct TargetRow {
    const char* name;
    int settings;
    void (*run)(const QByteArray& input);
};
constexpr TargetRow kTargets[] = {
    {"join", 5, runJoin},           {"meter", 5, runMeter},
    {"mmsh", 4, runMmsh},           {"wmplaylist", 0, runWmPlaylist},
    {"dash", 0, runDash},           {"channellist", 0, runChannelList},
    {"endpoints", 0, runEndpoints}, {"hls", 1, runHls},
    {"timeline", 5, runTimeline},
};
static_assert(std::size(kTargets) == size_t(Target::Count));

const TargetRow* rowOf(Target target) { return target < Target::Count ? &kTargets[size_t(target)] : nullptr; }

}  // namespace

JoinOutcomes joinOutcomes() { return g_joinOutcomes; }

long timelineBreaks() { return g_timelineBreaks; }

int settingsBytes(Target target) { return rowOf(target) ? rowOf(target)->settings : 0; }

const char* nameOf(Target target) { return rowOf(target) ? rowOf(target)->name : "?"; }

void run(Target target, const QByteArray& input)
{
    if (const TargetRow* row = rowOf(target)) row->run(input);
}

void runTagged(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return;
    const auto target = Target(data[0] % std::uint8_t(Target::Count));
    run(target, QByteArray(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1)));
}

}  // namespace vireon::fuzz
