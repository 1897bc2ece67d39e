/*
 * Turns clip files into live HLS channels on loopback. One ffmpeg process per clip writes a
 * rolling playlist into its own subfolder of a temporary folder, and a single stream server hands
 * the folders out. start() listens first, then launches each process and records its address, and
 * last polls the playlists on disk until they can be joined. The processes keep running until the
 * destructor ends them.
 */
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

bool HlsChannels::start(const QStringList& clips, QString* error)
{
    if (!m_dir->isValid() || !m_server->listen()) {
        *error = QStringLiteral("cannot make a folder or listen on 127.0.0.1");
        return false;
    }
    for (int i = 0; i < clips.size(); ++i) {
        const QString name = QStringLiteral("hls%1").arg(i + 1);
        const QString folder = m_dir->filePath(name);
        QDir().mkpath(folder);
        auto* ffmpeg = new QProcess(this);
        ffmpeg->setWorkingDirectory(folder);
        ffmpeg->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        ffmpeg->start(QStringLiteral("ffmpeg"), {"-nostdin",
                                                 "-hide_banner",
                                                 "-loglevel",
                                                 "error",
                                                 "-re",
                                                 "-stream_loop",
                                                 "-1",
                                                 "-i",
                                                 clips[i],
                                                 "-c",
                                                 "copy",
                                                 "-f",
                                                 "hls",
                                                 "-hls_time",
                                                 "1",
                                                 "-hls_list_size",
                                                 "5",
                                                 "-hls_flags",
                                                 "delete_segments",
                                                 "live.m3u8"});
        // Listed before the start is checked, so the destructor covers this process on the failure
        // path too.
        m_ffmpeg.append(ffmpeg);
        if (!ffmpeg->waitForStarted(10000)) {
            *error = QStringLiteral("cannot start ffmpeg");
            return false;
        }
        m_server->addDirectory(QLatin1Char('/') + name, folder);
        m_urls << m_server->url(QStringLiteral("/%1/live.m3u8").arg(name));
    }
    // Three segments listed: a player can join at the live edge.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        bool ready = true;
        // A playlist not written yet fails to open and counts as not ready. With no clips, ready
        // stays true and start() succeeds at once.
        for (int i = 0; i < clips.size(); ++i) {
            QFile list(m_dir->filePath(QStringLiteral("hls%1/live.m3u8").arg(i + 1)));
            ready = ready && list.open(QIODevice::ReadOnly) && list.readAll().count("#EXTINF") >= 3;
        }
        if (ready) return true;
        if (clock.elapsed() > 30000) {
            *error = QStringLiteral("ffmpeg wrote no live playlist within 30 s");
            return false;
        }
        // A local event loop instead of a sleep keeps Qt events running between polls.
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
