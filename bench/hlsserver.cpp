#include "hlsserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include "streamserver.h"

namespace vireon::bench {

HlsChannels::HlsChannels(QObject* parent)
    : QObject(parent), m_dir(std::make_unique<QTemporaryDir>()), m_server(new streamserver::StreamServer(this))
{
    m_server->setKeepAlive(true);  // as HLS servers and CDNs keep their connections
}

HlsChannels::~HlsChannels()
{
    // The clips loop without end, so ffmpeg would not finish by itself. Each process is waited for
    // here because m_dir goes after this body, and a running ffmpeg would still be writing into
    // the folder.
    for (QProcess* p : m_ffmpeg) {
        p->kill();
        p->waitForFinished(5000);
    }
}

bool HlsChannels::start(const QStringList& clips, QString* error, Form form)
{
    if (!ready(error)) return false;
    QStringList playlists;
    for (int i = 0; i < clips.size(); ++i) {
        const QString name = QStringLiteral("hls%1").arg(i + 1);
        const QString folder = m_dir->filePath(name);
        QString clip = clips[i];
        if (form == Form::Cmaf) {
            // Into MP4 once: the sound from ADTS to MP4's own form, which
            // ffmpeg then copies round the loop as it is, and each stream's
            // rate known, for the master playlist's BANDWIDTH (without it
            // ffmpeg lists no variant).
            clip = m_dir->filePath(name + QStringLiteral(".mp4"));
            QProcess convert;
            convert.start(QStringLiteral("ffmpeg"), {"-nostdin", "-loglevel", "error", "-y", "-i", clips[i], "-c",
                                                     "copy", "-bsf:a", "aac_adtstoasc", clip});
            if (!convert.waitForFinished(30000) || convert.exitCode() != 0) {
                *error = QStringLiteral("ffmpeg could not copy %1 to MP4").arg(clips[i]);
                return false;
            }
        }
        const QStringList input{"-re", "-stream_loop", "-1", "-i", clip};
        // clang-format off
        const QStringList output = form != Form::Cmaf
            ? QStringList{"-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_list_size", "5", "-hls_flags",
                          "delete_segments"} +
                  (form == Form::EncryptedTransportStream
                       ? QStringList{"-hls_enc", "1", "-hls_enc_key", "0123456789abcdef"} : QStringList{}) +
                  QStringList{"live.m3u8"}
            : QStringList{"-map", "0:v", "-map", "0:a", "-c", "copy", "-f", "hls", "-hls_time", "1",
                          "-hls_list_size", "5", "-hls_flags", "delete_segments", "-hls_segment_type", "fmp4",
                          "-hls_fmp4_init_filename", "init.mp4", "-master_pl_name", "live.m3u8",
                          "-var_stream_map", "v:0,agroup:aac a:0,agroup:aac", "-hls_segment_filename",
                          "v%v_%05d.m4s", "v%v.m3u8"};
        // clang-format on
        if (!startFfmpeg(folder, input + output, error)) return false;
        m_server->addDirectory(QLatin1Char('/') + name, folder);
        m_urls << m_server->url(QStringLiteral("/%1/live.m3u8").arg(name));
        playlists << folder + (form != Form::Cmaf ? QStringLiteral("/live.m3u8") : QStringLiteral("/v0.m3u8"));
        if (form == Form::Cmaf) playlists << folder + QStringLiteral("/v1.m3u8");
    }
    return waitForSegments(playlists, error);
}

namespace {

// The ladder's picture and sound, coded at 2 Mbit/s and, at half its width
// and height, 0.3 Mbit/s; `maps` names the outputs' streams in order.
QStringList ladderCoding(const QString& bandColour, const QStringList& maps)
{
    QStringList args{"-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                     "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
    args << QStringLiteral("-filter_complex")
         << QStringLiteral(
                "[0:v]drawbox=x=0:y=0:w=iw:h=48:color=%1@1:t=fill,noise=alls=12:allf=t,"
                "split=2[a][b];[b]scale=iw/2:ih/2[b2]")
                .arg(bandColour);
    // clang-format off
    return args + maps + QStringList{
        "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
        "-pix_fmt", "yuv420p", "-b:v:0", "2000k", "-maxrate:v:0", "2000k", "-bufsize:v:0", "2000k",
        "-b:v:1", "300k", "-maxrate:v:1", "300k", "-bufsize:v:1", "300k", "-x264-params", "nal-hrd=cbr",
        "-c:a", "aac", "-b:a", "64k"};
    // clang-format on
}

}  // namespace

bool HlsChannels::startLadder(const QString& bandColour, QString* error)
{
    if (!ready(error)) return false;
    const QString folder = m_dir->filePath(QStringLiteral("ladder"));
    if (!startFfmpeg(folder,
                     ladderCoding(bandColour, {"-map", "[a]", "-map", "1:a", "-map", "[b2]", "-map", "1:a"}) +
                         QStringList{"-f", "hls", "-hls_time", "1", "-hls_list_size", "5", "-hls_flags",
                                     "delete_segments", "-master_pl_name", "master.m3u8", "-var_stream_map",
                                     "v:0,a:0 v:1,a:1", "-hls_segment_filename", "v%v_%05d.ts", "v%v.m3u8"},
                     error))
        return false;
    m_server->addDirectory(QStringLiteral("/ladder"), folder);
    m_urls << m_server->url(QStringLiteral("/ladder/master.m3u8"));
    return waitForSegments({folder + QStringLiteral("/v0.m3u8"), folder + QStringLiteral("/v1.m3u8")}, error);
}

bool HlsChannels::startCmafLadder(const QString& bandColour, QString* error)
{
    if (!ready(error)) return false;
    const QString folder = m_dir->filePath(QStringLiteral("cmaf-ladder"));
    // clang-format off
    if (!startFfmpeg(folder,
                     ladderCoding(bandColour, {"-map", "[a]", "-map", "[b2]", "-map", "1:a"}) +
                         QStringList{"-f", "hls", "-hls_time", "1", "-hls_list_size", "5", "-hls_flags",
                                     "delete_segments", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename",
                                     "init.mp4", "-master_pl_name", "master.m3u8", "-var_stream_map",
                                     "v:0,agroup:aac v:1,agroup:aac a:0,agroup:aac", "-hls_segment_filename",
                                     "v%v_%05d.m4s", "v%v.m3u8"},
                     error))
        return false;
    // clang-format on
    m_server->addDirectory(QStringLiteral("/cmaf-ladder"), folder);
    m_urls << m_server->url(QStringLiteral("/cmaf-ladder/master.m3u8"));
    return waitForSegments({folder + QStringLiteral("/v0.m3u8"), folder + QStringLiteral("/v1.m3u8")}, error);
}

bool HlsChannels::startDashLadder(const QString& bandColour, QString* error)
{
    if (!ready(error)) return false;
    const QString folder = m_dir->filePath(QStringLiteral("dash-ladder"));
    if (!startFfmpeg(folder,
                     ladderCoding(bandColour, {"-map", "[a]", "-map", "[b2]", "-map", "1:a"}) +
                         QStringList{"-f", "dash", "-seg_duration", "1", "-window_size", "5", "-extra_window_size", "5",
                                     "-use_template", "1", "-use_timeline", "1", "-streaming", "0", "-adaptation_sets",
                                     "id=0,streams=v id=1,streams=a", "live.mpd"},
                     error))
        return false;
    m_server->addDirectory(QStringLiteral("/dash-ladder"), folder);
    m_urls << m_server->url(QStringLiteral("/dash-ladder/live.mpd"));
    // Three segments of each video representation: a player can join at
    // the live edge.
    QElapsedTimer clock;
    clock.start();
    while (!QFile::exists(folder + QStringLiteral("/chunk-stream0-00003.m4s")) ||
           !QFile::exists(folder + QStringLiteral("/chunk-stream1-00003.m4s"))) {
        if (clock.elapsed() > 30000) {
            *error = QStringLiteral("ffmpeg wrote no live DASH within 30 s");
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

quint16 HlsChannels::port() const { return m_server->port(); }

bool HlsChannels::ready(QString* error)
{
    if (m_dir->isValid() && (m_server->port() != 0 || m_server->listen())) return true;
    *error = QStringLiteral("cannot make a folder or listen on 127.0.0.1");
    return false;
}

QProcess* HlsChannels::startFfmpeg(const QString& folder, const QStringList& arguments, QString* error)
{
    QDir().mkpath(folder);
    auto* ffmpeg = new QProcess(this);
    ffmpeg->setWorkingDirectory(folder);
    ffmpeg->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg->start(QStringLiteral("ffmpeg"), QStringList{"-nostdin", "-hide_banner", "-loglevel", "error"} + arguments);
    m_ffmpeg.append(ffmpeg);
    if (!ffmpeg->waitForStarted(10000)) {
        *error = QStringLiteral("cannot start ffmpeg");
        return nullptr;
    }
    return ffmpeg;
}

bool HlsChannels::waitForSegments(const QStringList& playlists, QString* error)
{
    // Three segments listed: a player can join at the live edge.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        bool ready = true;
        for (const QString& path : playlists) {
            QFile list(path);
            ready = ready && list.open(QIODevice::ReadOnly) && list.readAll().count("#EXTINF") >= 3;
        }
        if (ready) return true;
        if (clock.elapsed() > 30000) {
            *error = QStringLiteral("ffmpeg wrote no live playlist within 30 s");
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

QString hlsFigureLine(const QString& line)
{
    // "zap_median: 12.5 ms" becomes "hls_zap_median: 12.5 ms"; a second word after the number
    // prevents a match.
    static const QRegularExpression figure(QStringLiteral("^\\w+: [-0-9.]+ \\S+$"));
    return figure.match(line).hasMatch() ? QStringLiteral("hls_") + line : line;
}

}  // namespace vireon::bench
