/*
 * Renders a transport stream and an ASF clip per channel with ffmpeg and keeps them in a cache
 * folder. start() queues the clips that lack either file and launchMore() runs one process per
 * clip, at most two at a time. When a process ends well, its output is moved to the final names
 * and launchMore() is called again, until m_pending and m_running are both empty. finished then
 * reports success, while the first failure stops the other processes and reports an error instead.
 * The path functions work on the clips given to start(), so they are useful only after it.
 */
#include "renderer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace vireon::demo {
namespace {

// Raise when the rendering changes in a way the settings do not show, so old
// clips in users' caches are rendered again.
constexpr int kRenderVersion = 2;

// Escapes a value for a filter option inside an ffmpeg filter graph.
QString filterValue(const QString& text)
{
    QString out;
    for (QChar c : text) {
        if (c == u'\\' || c == u':' || c == u'\'' || c == u',' || c == u';' || c == u'[' || c == u']') out += u'\\';
        out += c;
    }
    return out;
}

}  // namespace

Renderer::Renderer(Settings settings, QObject* parent) : QObject(parent), m_settings(std::move(settings)) {}

Renderer::~Renderer() { cancel(); }

QString Renderer::baseName(const Clip& clip) const
{
    // The file name carries a digest of everything that shapes the clip.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    // Raising the version changes every digest, so start() finds none of the old names and renders
    // all clips again.
    hash.addData(QByteArray::number(kRenderVersion));
    // The output names are fixed words here, so the digest depends only on the settings and the
    // clip. The caption is added separately because the arguments name just the file that holds
    // it.
    hash.addData(arguments(clip, QStringLiteral("ts"), QStringLiteral("asf")).join(u'\n').toUtf8());
    hash.addData(clip.caption.toUtf8());
    return clip.number + u'-' + QString::fromLatin1(hash.result().toHex().left(12));
}

// Gives an empty string for a number that was not in the list passed to start(). The digest is
// computed anew on each call, so the settings must not change between rendering and lookup.
QString Renderer::transportStreamPath(const QString& number) const
{
    for (const Clip& clip : m_clips)
        if (clip.number == number) return QDir(m_settings.cacheDir).filePath(baseName(clip) + QStringLiteral(".ts"));
    return {};
}

QString Renderer::asfPath(const QString& number) const
{
    for (const Clip& clip : m_clips)
        if (clip.number == number) return QDir(m_settings.cacheDir).filePath(baseName(clip) + QStringLiteral(".asf"));
    return {};
}

QStringList Renderer::arguments(const Clip& clip, const QString& tsPart, const QString& asfPart) const
{
    const Settings& s = m_settings;
    const QString font = filterValue(s.fontFile);
    const QString duration = QString::number(s.seconds);
    // The same value goes to -g and -keyint_min, and scene-cut detection is off, so x264 spaces
    // its key frames evenly. MediaLoop builds its join points from key frames, so a longer gap
    // would make new clients start further back.
    const QString gop = QString::number(s.fps);  // a key frame every second
    // The number large in the middle, the caption in a box below it. The
    // caption comes from a file so no character of it needs escaping.
    const QString graph =
        QStringLiteral(
            "[0:v]drawtext=fontfile=%1:text=%2:fontsize=%3:fontcolor=white:borderw=3:bordercolor=black:"
            "x=(w-tw)/2:y=h/2-th-6,"
            "drawtext=fontfile=%1:textfile=%4:fontsize=%5:fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=6:"
            "x=(w-tw)/2:y=h/2+12,split[vt][va];[1:a]asplit[at][aa]")
            .arg(font, clip.number, QString::number(s.height / 4), clip.number + QStringLiteral(".caption.txt"),
                 QString::number(std::max(12, s.height / 12)));
    // Order matters: ffmpeg applies output options to the next output name, so those before
    // `tsPart` shape the transport stream and those after it the ASF. Both formats are given with
    // -f, since a name ending in ".part" does not reveal them. -y lets a part file left by an
    // interrupted run be overwritten.
    return {
        QStringLiteral("-nostdin"),
        QStringLiteral("-hide_banner"),
        QStringLiteral("-loglevel"),
        QStringLiteral("error"),
        QStringLiteral("-y"),
        QStringLiteral("-f"),
        QStringLiteral("lavfi"),
        QStringLiteral("-i"),
        QStringLiteral("testsrc2=size=%1x%2:rate=%3:duration=%4").arg(s.width).arg(s.height).arg(s.fps).arg(duration),
        QStringLiteral("-f"),
        QStringLiteral("lavfi"),
        QStringLiteral("-i"),
        // The tone stops a little short of the picture: the encoder's priming
        // samples come on top, and the sound of one pass must not run into the next.
        QStringLiteral("sine=frequency=%1:sample_rate=48000:duration=%2").arg(clip.toneHz).arg(s.seconds - 0.05),
        QStringLiteral("-filter_complex"),
        graph,
        QStringLiteral("-map"),
        QStringLiteral("[vt]"),
        QStringLiteral("-map"),
        QStringLiteral("[at]"),
        QStringLiteral("-c:v"),
        QStringLiteral("libx264"),
        QStringLiteral("-preset"),
        QStringLiteral("ultrafast"),
        QStringLiteral("-threads"),
        QStringLiteral("1"),
        QStringLiteral("-pix_fmt"),
        QStringLiteral("yuv420p"),
        QStringLiteral("-g"),
        gop,
        QStringLiteral("-keyint_min"),
        gop,
        QStringLiteral("-sc_threshold"),
        QStringLiteral("0"),
        QStringLiteral("-b:v"),
        QStringLiteral("350k"),
        QStringLiteral("-maxrate"),
        QStringLiteral("350k"),
        QStringLiteral("-bufsize"),
        QStringLiteral("350k"),
        QStringLiteral("-c:a"),
        QStringLiteral("aac"),
        QStringLiteral("-b:a"),
        QStringLiteral("64k"),
        QStringLiteral("-f"),
        QStringLiteral("mpegts"),
        tsPart,
        QStringLiteral("-map"),
        QStringLiteral("[va]"),
        QStringLiteral("-map"),
        QStringLiteral("[aa]"),
        QStringLiteral("-c:v"),
        QStringLiteral("wmv2"),
        QStringLiteral("-threads"),
        QStringLiteral("1"),
        QStringLiteral("-g"),
        gop,
        QStringLiteral("-b:v"),
        QStringLiteral("350k"),
        QStringLiteral("-c:a"),
        QStringLiteral("wmav2"),
        QStringLiteral("-b:a"),
        QStringLiteral("64k"),
        QStringLiteral("-f"),
        QStringLiteral("asf_stream"),
        asfPart,
    };
}

// finished can be emitted before this returns, either for an error or because everything is
// cached, so it must be connected beforehand.
void Renderer::start(const QList<Clip>& clips)
{
    // Set first, because the path functions used below search this list.
    m_clips = clips;
    m_pending.clear();
    m_rendered = 0;
    m_failed = false;
    if (!QDir().mkpath(m_settings.cacheDir)) {
        fail(QStringLiteral("cannot create the cache folder %1").arg(m_settings.cacheDir));
        return;
    }
    // Checked even if all clips are already rendered.
    if (!QFile::exists(m_settings.fontFile)) {
        fail(QStringLiteral("font %1 not found (Debian package fonts-dejavu-core)").arg(m_settings.fontFile));
        return;
    }
    for (const Clip& clip : clips) {
        // One run writes both files, so a single missing one queues the whole clip.
        if (!QFile::exists(transportStreamPath(clip.number)) || !QFile::exists(asfPath(clip.number)))
            m_pending.append(clip);
    }
    if (m_pending.isEmpty()) {
        emit finished(true, {});
        return;
    }
    launchMore();
}

// Fills the free places and returns without waiting. It is called by start() and again after each
// clip that succeeds.
void Renderer::launchMore()
{
    const int jobs = std::clamp(m_settings.jobs, 1, 2);
    while (!m_failed && !m_pending.isEmpty() && m_running.size() < jobs) {
        const Clip clip = m_pending.takeFirst();
        const QDir dir(m_settings.cacheDir);
        QFile caption(dir.filePath(clip.number + QStringLiteral(".caption.txt")));
        if (!caption.open(QIODevice::WriteOnly | QIODevice::Truncate) || caption.write(clip.caption.toUtf8()) < 0) {
            fail(QStringLiteral("cannot write %1").arg(caption.fileName()));
            return;
        }
        // Closing flushes the text to disk before ffmpeg opens the file.
        caption.close();
        const QString tsPart = clip.number + QStringLiteral(".ts.part");
        const QString asfPart = clip.number + QStringLiteral(".asf.part");

        auto* process = new QProcess(this);
        // The caption file and the part files are passed to ffmpeg as bare names, which resolve
        // against this folder.
        process->setWorkingDirectory(m_settings.cacheDir);
        process->setProcessChannelMode(QProcess::MergedChannels);
        // Added before start(), so that if the program cannot be started, cancel() finds the
        // process in the list.
        m_running.append(process);
        connect(process, &QProcess::finished, this,
                [this, process, clip, tsPart, asfPart](int code, QProcess::ExitStatus status) {
                    m_running.removeOne(process);
                    // deleteLater() is needed because this runs inside a signal of the same
                    // process, whose output is still read below.
                    process->deleteLater();
                    if (m_failed) return;
                    const QDir dir(m_settings.cacheDir);
                    if (status != QProcess::NormalExit || code != 0) {
                        fail(QStringLiteral("ffmpeg failed for channel %1: %2")
                                 .arg(clip.number, QString::fromLocal8Bit(process->readAll()).trimmed()));
                        return;
                    }
                    // A final name appears only after ffmpeg has ended well, and that is why
                    // start() may take an existing file for a finished clip.
                    for (const auto& [part, final] : {std::pair{tsPart, transportStreamPath(clip.number)},
                                                      std::pair{asfPart, asfPath(clip.number)}}) {
                        // QFile::rename() does not overwrite, so an older file of that name has to
                        // go first.
                        QFile::remove(final);
                        if (!QFile::rename(dir.filePath(part), final)) {
                            fail(QStringLiteral("cannot move %1 into place").arg(part));
                            return;
                        }
                    }
                    QFile::remove(dir.filePath(clip.number + QStringLiteral(".caption.txt")));
                    ++m_rendered;
                    // With two jobs the queue can be empty while the other process still runs.
                    // launchMore() then does nothing, and the last process to end reports success.
                    if (m_pending.isEmpty() && m_running.isEmpty())
                        emit finished(true, {});
                    else
                        launchMore();
                });
        connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
            // Only this error is handled here, because QProcess does not emit finished for it. A
            // crash does lead to finished and is caught there by the exit status.
            if (error == QProcess::FailedToStart)
                fail(QStringLiteral("cannot start %1 (Debian package ffmpeg): %2")
                         .arg(m_settings.ffmpeg, process->errorString()));
        });
        process->start(m_settings.ffmpeg, arguments(clip, tsPart, asfPart));
    }
}

// Stops everything without emitting finished. It can be called repeatedly, as both lists are then
// empty.
void Renderer::cancel()
{
    m_pending.clear();
    const auto running = m_running;
    m_running.clear();
    for (QProcess* process : running) {
        // Disconnected before the kill, so that the end of the process does not reach the handlers
        // and get reported as an ffmpeg failure.
        process->disconnect(this);
        process->kill();
        // Waits up to two seconds for each process, so this call can block for a moment.
        process->waitForFinished(2000);
        process->deleteLater();
    }
}

void Renderer::fail(const QString& error)
{
    // Only the first error is reported. The flag also ends the loop in launchMore() when a start
    // fails inside it, and finished is emitted last, after the other processes have been stopped.
    if (m_failed) return;
    m_failed = true;
    cancel();
    emit finished(false, error);
}

}  // namespace vireon::demo
