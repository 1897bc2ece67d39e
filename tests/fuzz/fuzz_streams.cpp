// Runs the parsers of untrusted bytes (fuzztargets.h) on mutated forms of
// real inputs: transport streams, program streams, ASF and MMS-over-HTTP
// answers made with ffmpeg, and playlists, manifests, channel lists and
// endpoints files written here. Built with the sanitizers (tools/test.sh), a
// read out of bounds or undefined behaviour stops the run too.
//
//   fuzz_streams [--iterations N] [--seed S]   mutate and run (default 4000, a seed from the clock)
//   fuzz_streams --write-seeds DIR             the seeds as files, each tagged with its target, for libFuzzer
//   fuzz_streams --replay FILE...              run tagged inputs (libFuzzer's crash files, say)
//
// When a run breaks, the input that broke it is written to
// fuzz-failure-<seed>-<iteration>.bin (tagged, for --replay) in the
// current folder, where the sanitizer runtime lets it.

#include "fuzztargets.h"

#include "support/clips.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <vector>

using namespace vireon::fuzz;

extern "C" void __sanitizer_set_death_callback(void (*)()) __attribute__((weak));

namespace {

constexpr qsizetype kMaxSeedBytes = 256 * 1024;

struct Seed {
    Target target;
    QByteArray bytes;  // without the settings bytes
};

// --- seeds -------------------------------------------------------------------

bool g_clipMissing = false;

QByteArray clip(const QString& dir, const QString& name, const QStringList& codecs, const QString& format)
{
    QByteArray bytes = vireon::test::makeClip(dir, name, QStringLiteral("160x96"), codecs, format, 3);
    if (bytes.isEmpty()) {
        std::fprintf(stderr, "fuzz_streams: ffmpeg could not make %s\n", qPrintable(name));
        g_clipMissing = true;
    }
    return bytes.left(kMaxSeedBytes);
}

QByteArray textSeed(const char* text) { return QByteArray(text); }

std::vector<Seed> makeSeeds(const QString& dir)
{
    std::vector<Seed> seeds;
    const auto add = [&](Target t, const QByteArray& bytes) {
        if (!bytes.isEmpty()) seeds.push_back({t, bytes});
    };
    const QStringList h264 = {"-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-bf", "2", "-c:a", "aac"};
    const QStringList intra = {"-c:v", "libx264", "-preset", "veryfast", "-x264-params", "intra-refresh=1:keyint=25",
                               "-c:a", "mp2"};
    const QStringList mpeg2 = {"-c:v", "mpeg2video", "-b:v", "400k", "-g", "12", "-c:a", "mp2"};
    const QStringList hevc = {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none:keyint=25",
                              "-c:a", "ac3"};
    const QStringList wm = {"-c:v", "wmv2", "-b:v", "400k", "-c:a", "wmav2"};
    const QByteArray tsH264 = clip(dir, "h264.ts", h264, "mpegts");
    const QByteArray tsIntra = clip(dir, "intra.ts", intra, "mpegts");
    const QByteArray tsMpeg2 = clip(dir, "mpeg2.ts", mpeg2, "mpegts");
    const QByteArray tsHevc = clip(dir, "hevc.ts", hevc, "mpegts");
    const QByteArray ps = clip(dir, "clip.mpg", mpeg2, "vob");
    const QByteArray asf = clip(dir, "clip.asf", wm, "asf");
    const QByteArray mmsh = clip(dir, "clip.mmsh", wm, "asf_stream");
    for (const QByteArray* ts : {&tsH264, &tsIntra, &tsMpeg2, &tsHevc}) {
        add(Target::Join, *ts);
        add(Target::Join, ts->mid(ts->size() / 3 / 188 * 188 + 188 * 5));  // joined mid-way
        add(Target::Timeline, *ts);
        add(Target::Timeline, *ts + ts->mid(ts->size() / 2 / 188 * 188));  // its clock back half-way
        add(Target::Meter, *ts);
    }
    add(Target::Meter, ps);
    add(Target::Meter, asf);
    add(Target::Mmsh, mmsh);

    add(Target::WmPlaylist,
        textSeed("<ASX version=\"3.0\">\n<Title>News</Title>\n"
                 "<Entry><Ref href=\"mms://127.0.0.1/live\"/><Ref HREF=http://127.0.0.1/b.asf></Entry>\n"
                 "<entry><ref href='relative/c.wmv' /></entry>\n"
                 "<EntryRef href=\"http://127.0.0.1/more.asx\"/>\n<base href=\"http://127.0.0.1/x/\">\n"
                 "<Entry><Ref href=\"file:///etc/passwd\"/><Ref href=\"\\\\server\\share\\a\"/></Entry>\n"
                 "</ASX>\n"));
    add(Target::WmPlaylist,
        textSeed("[Reference]\nRef1=http://127.0.0.1/a.asf?MSWMExt=.asf\nRef2=mms://127.0.0.1/b\n"));
    add(Target::WmPlaylist, textSeed("ASF http://127.0.0.1/a.asf\r\nASF mms://127.0.0.1:1755/b\r\n"));
    add(Target::WmPlaylist, textSeed("<?wpl version=\"1.0\"?><smil><body><seq>"
                                     "<media src=\"http://127.0.0.1/a.wmv\"/><media src=\"C:\\a.wmv\"/>"
                                     "</seq></body></smil>"));

    add(Target::Dash,
        textSeed("<?xml version=\"1.0\"?>\n"
                 "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\" minimumUpdatePeriod=\"PT2S\" "
                 "availabilityStartTime=\"2026-01-01T00:00:00Z\" profiles=\"urn:mpeg:dash:profile:isoff-live:2011\">\n"
                 "<BaseURL>http://127.0.0.1/live/</BaseURL>\n<Period id=\"1\" start=\"PT0S\">\n"
                 "<AdaptationSet mimeType=\"video/mp4\" contentType=\"video\">\n"
                 "<SegmentTemplate timescale=\"90000\" initialization=\"init-$RepresentationID$.m4s\" "
                 "media=\"chunk-$RepresentationID$-$Time$.m4s\">\n<SegmentTimeline><S t=\"0\" d=\"180000\" r=\"5\"/>"
                 "<S d=\"90000\"/></SegmentTimeline></SegmentTemplate>\n"
                 "<Representation id=\"v0\" bandwidth=\"800000\" width=\"640\" height=\"360\"/>\n"
                 "<Representation id=\"v1\" bandwidth=\"3000000\" width=\"1280\" height=\"720\"/>\n"
                 "</AdaptationSet>\n<AdaptationSet mimeType=\"audio/mp4\" contentType=\"audio\">\n"
                 "<Representation id=\"a0\" bandwidth=\"64000\"><SegmentTemplate timescale=\"48000\" "
                 "startNumber=\"7\" duration=\"96000\" initialization=\"a/init.mp4\" media=\"a/$Number%05d$.m4s\"/>"
                 "</Representation>\n</AdaptationSet>\n</Period>\n</MPD>\n"));
    add(Target::Dash, textSeed("<MPD type=\"static\" mediaPresentationDuration=\"PT1M2.5S\"><Period><AdaptationSet "
                               "mimeType=\"video/mp4\"><Representation id=\"1\" bandwidth=\"1\"><SegmentTemplate "
                               "duration=\"2\" media=\"$Bandwidth$/$Number$.m4s\"/></Representation></AdaptationSet>"
                               "</Period></MPD>"));

    add(Target::ChannelList,
        textSeed("#EXTM3U x-tvg-url=\"http://127.0.0.1/epg.xml\"\n"
                 "#EXTINF:-1 tvg-chno=\"101\" tvg-name=\"Sky News\" group-title=\"News\",Sky News HD\n"
                 "#EXTVLCOPT:http-user-agent=Mozilla/5.0\n#EXTVLCOPT:http-referrer=http://127.0.0.1/\n"
                 "http://127.0.0.1:8080/news/index.m3u8\n"
                 "#EXTINF:-1 tvg-name=\"BBC News\",BBC-News\nhttps://127.0.0.1/bbc.m3u8|User-Agent=x\n"
                 "#EXTINF:0,ERT TV\nrtsp://127.0.0.1/ert\n#EXTINF:-1,Local\nfile:///etc/passwd\n"
                 "#EXTINF:-1 tvg-chno=\"204\",Greek\nmms://127.0.0.1/greek\n"));
    add(Target::Endpoints, textSeed("[endpoints]\ndefault=127.0.0.1:8080\n101=[::1]:9000\n"
                                    "204=http://127.0.0.1/greek.ts\n305=mms://127.0.0.1/x\n"
                                    "playlist=/home/user/channels.m3u\n502=file:///etc/passwd\nbad key=1\n"));
    add(Target::Hls,
        textSeed("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\naudio/index.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
                 "mid/index.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=20000000\nhttps://127.0.0.1/high.m3u8\n"));
    add(Target::Hls, textSeed("\xef\xbb\xbf#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n"
                              "#EXT-X-MEDIA-SEQUENCE:2680\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\","
                              "IV=0x000102030405060708090a0b0c0d0e0f\n#EXTINF:6.006,\nseg2680.ts\n"
                              "#EXT-X-KEY:METHOD=NONE\n#EXTINF:5.5,title\n/live/seg2681.ts?token=1\n"
                              "#EXTINF:6,\nhttp://127.0.0.1:8080/seg2682.ts\n#EXT-X-ENDLIST\n"));
    add(Target::Hls,
        textSeed("#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,"
                 "AUTOSELECT=YES,URI=\"audio/en.m3u8\"\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Main\"\n"
                 "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Deutsch\",LANGUAGE=\"deu\",AUTOSELECT=YES,"
                 "URI=\"audio/de.m3u8\"\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401e,mp4a.40.2\",AUDIO=\"aac\"\nlow.m3u8\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=3000000,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"aac\"\nhigh.m3u8\n"));
    // A packed-audio segment's start: an ID3v2.4 tag with its time, then ADTS.
    add(Target::Hls, QByteArray("ID3\x04\x00\x00\x00\x00\x00\x3f"
                                "PRIV\x00\x00\x00\x35\x00\x00"
                                "com.apple.streaming.transportStreamTimestamp\x00"
                                "\x00\x00\x00\x00\x00\x01\xec\x30"
                                "\xff\xf1\x50\x80\x02\x1f\xfc",
                                10 + 10 + 45 + 8 + 7));
    add(Target::Hls, textSeed("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n"
                              "#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:2.0,\nseg7.m4s\n#EXT-X-DISCONTINUITY\n"
                              "#EXT-X-MAP:URI=\"https://127.0.0.1/ad/init.mp4\"\n#EXTINF:2,\n/ad/seg1.m4s\n"));
    return seeds;
}

// --- mutation ----------------------------------------------------------------

class Mutator {
public:
    explicit Mutator(quint64 seed) : m_rng(seed) {}
    quint32 below(quint32 n) { return n ? quint32(m_rng() % n) : 0; }

    // `packets`: the input is a transport stream; most of its mutations then
    // keep the 188-byte packets in place, so that the join gets past its
    // check of the packet boundaries.
    QByteArray mutate(const QByteArray& in, const std::vector<Seed>& seeds, bool packets)
    {
        QByteArray b = in;
        const bool aligned = packets && below(4) != 0;
        static constexpr std::array<int, 6> kAlignedOps = {0, 1, 2, 5, 8, 6};
        const int ops = 1 + int(below(8));
        for (int i = 0; i < ops; ++i) {
            qsizetype at = b.isEmpty() ? 0 : below(quint32(b.size()));
            const int op = aligned ? kAlignedOps[below(kAlignedOps.size())] : int(below(11));
            switch (op) {
            case 0:
                if (!b.isEmpty()) b[at] = char(b[at] ^ (1 << below(8)));
                break;
            case 1:
                if (!b.isEmpty()) b[at] = char(below(256));
                break;
            case 2: {
                static constexpr std::array<uchar, 8> kInteresting = {0x00, 0xFF, 0x47, 0x7F, 0x80, 0x01, 0x10, 0x1F};
                if (!b.isEmpty()) b[at] = char(kInteresting[below(kInteresting.size())]);
                break;
            }
            case 3:  // a run of one value, as a broken sender writes
                b.insert(at, qsizetype(1 + below(600)), char(below(2) ? 0xFF : 0x00));
                break;
            case 4:
                b.remove(at, 1 + below(2000));
                break;
            case 5: {  // a packet's worth repeated, or cut out, at a packet boundary
                const qsizetype p = at / 188 * 188;
                if (below(2))
                    b.insert(p, b.mid(p, 188 * (1 + below(20))));
                else
                    b.remove(p, 188 * (1 + below(20)));
                break;
            }
            case 6: {  // a piece of another input (whole packets of another stream)
                const QByteArray& other = seeds[below(quint32(seeds.size()))].bytes;
                if (!other.isEmpty()) {
                    qsizetype from = below(quint32(other.size()));
                    qsizetype n = 1 + below(4000);
                    if (aligned) {
                        at = at / 188 * 188;
                        from = from / 188 * 188;
                        n = 188 * (1 + below(20));
                    }
                    b.insert(at, other.mid(from, n));
                }
                break;
            }
            case 7:
                b.truncate(at);
                break;
            case 8:  // a 32-bit value in either order: sizes, lengths, counts
                if (at + 4 <= b.size()) {
                    const quint32 v = below(3) == 0 ? 0xFFFFFFFFu : below(3) == 0 ? 0x7FFFFFFFu : quint32(m_rng());
                    for (int k = 0; k < 4; ++k) b[at + k] = char(v >> (8 * k));
                }
                break;
            case 9: {  // a decimal number in text made large, negative or odd
                static const char* const kNumbers[] = {"0",     "-1",  "99999999999999999999", "4294967296",
                                                       "1e308", "nan", "-9223372036854775808", "PT9999999999H"};
                b.insert(at, kNumbers[below(8)]);
                break;
            }
            default:  // the whole input repeated: a looped clip
                if (b.size() < 4 * kMaxSeedBytes) b = b + b.mid(below(quint32(std::max<qsizetype>(b.size(), 1))));
                break;
            }
        }
        return b;
    }

    QByteArray settings(Target target)
    {
        QByteArray s(settingsBytes(target), '\0');
        for (char& c : s) c = char(below(256));
        return s;
    }

private:
    std::mt19937_64 m_rng;
};

// --- failure report ----------------------------------------------------------

QByteArray g_current;  // tagged
char g_failurePath[256];

void writeCurrent()
{
    const int fd = ::open(g_failurePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    const ssize_t n = ::write(fd, g_current.constData(), size_t(g_current.size()));
    (void)n;
    ::close(fd);
    static const char kSaid[] = "fuzz_streams: the failing input is in ";
    (void)!::write(2, kSaid, sizeof kSaid - 1);
    (void)!::write(2, g_failurePath, strlen(g_failurePath));
    (void)!::write(2, "\n", 1);
}

void onSignal(int sig)
{
    writeCurrent();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void runOne(Target target, const QByteArray& input, quint64 seed, long iteration)
{
    g_current = char(target) + input;
    std::snprintf(g_failurePath, sizeof g_failurePath, "fuzz-failure-%llu-%ld.bin", (unsigned long long)seed,
                  iteration);
    run(target, input);
}

int writeSeeds(const std::vector<Seed>& seeds, const QString& dir)
{
    QDir().mkpath(dir);
    int n = 0;
    for (const Seed& s : seeds) {
        QFile f(QStringLiteral("%1/%2-%3.bin").arg(dir, QString::fromLatin1(nameOf(s.target))).arg(n++));
        if (!f.open(QIODevice::WriteOnly)) return 1;
        // Settings of zero: the input in one piece.
        f.write(char(s.target) + QByteArray(settingsBytes(s.target), '\0') + s.bytes);
    }
    std::printf("fuzz_streams: %d seeds in %s\n", n, qPrintable(dir));
    return 0;
}

int replay(const QStringList& files)
{
    for (const QString& path : files) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "fuzz_streams: cannot read %s\n", qPrintable(path));
            return 1;
        }
        const QByteArray data = f.readAll();
        std::printf("fuzz_streams: %s\n", qPrintable(path));
        std::fflush(stdout);
        runTagged(reinterpret_cast<const std::uint8_t*>(data.constData()), size_t(data.size()));
    }
    std::printf("fuzz_streams: %lld inputs, no fault\n", (long long)files.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    long iterations = 4000;
    quint64 seed = quint64(QDateTime::currentMSecsSinceEpoch());
    QString seedsOut;
    if (!args.isEmpty() && args.first() == QLatin1String("--replay")) return replay(args.mid(1));
    for (int i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--iterations"))
            iterations = args[i + 1].toLong();
        else if (args[i] == QLatin1String("--seed"))
            seed = args[i + 1].toULongLong();
        else if (args[i] == QLatin1String("--write-seeds"))
            seedsOut = args[i + 1];
    }

    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    const std::vector<Seed> seeds = makeSeeds(dir.path());
    // Every target has inputs of its own, and every stream was made.
    std::array<int, size_t(Target::Count)> perTarget{};
    for (const Seed& s : seeds) ++perTarget[size_t(s.target)];
    for (size_t t = 0; t < perTarget.size(); ++t)
        if (perTarget[t] == 0) {
            std::fprintf(stderr, "fuzz_streams: no seed for %s\n", nameOf(Target(t)));
            return 1;
        }
    if (g_clipMissing) return 1;
    if (!seedsOut.isEmpty()) return writeSeeds(seeds, seedsOut);

    std::signal(SIGABRT, onSignal);
    std::signal(SIGSEGV, onSignal);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(writeCurrent);

    std::printf("fuzz_streams: seed %llu, %ld iterations\n", (unsigned long long)seed, iterations);
    std::fflush(stdout);
    QElapsedTimer clock;
    clock.start();
    Mutator mutator(seed);
    // Each seed once as it is, then mutated forms, the targets in turn.
    long iteration = 0;
    for (const Seed& s : seeds)
        runOne(s.target, QByteArray(settingsBytes(s.target), '\0') + s.bytes, seed, iteration++);
    std::vector<std::vector<const Seed*>> byTarget(static_cast<size_t>(Target::Count));
    for (const Seed& s : seeds) byTarget[size_t(s.target)].push_back(&s);
    for (; iteration < iterations; ++iteration) {
        const auto& pool = byTarget[size_t(iteration) % byTarget.size()];
        const Seed& s = *pool[mutator.below(quint32(pool.size()))];
        const bool packets = s.bytes.startsWith(char(0x47));
        runOne(s.target, mutator.settings(s.target) + mutator.mutate(s.bytes, seeds, packets), seed, iteration);
    }
    const JoinOutcomes joins = joinOutcomes();
    std::printf(
        "fuzz_streams: %ld inputs in %.1f s, no fault; the join joined %ld of its %ld; the timeline found "
        "a break in %ld\n",
        iteration, double(clock.elapsed()) / 1000.0, joins.joined, joins.joined + joins.gaveUp, timelineBreaks());
    return 0;
}
