// vireon-demo-broadcast: plays all thirty channels of Vireon's catalogue from
// the loopback address, so the program shows a picture without the Internet.
//
//   vireon-demo-broadcast --config-home DIR [--port N] [--cache DIR]
//   XDG_CONFIG_HOME=DIR vireon

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "broadcastserver.h"
#include "demochannels.h"
#include "renderer.h"

using namespace vireon::demo;

namespace {

// Index 0 is the read end that main() watches and index 1 the write end used by onSignal(). The
// pair is global because a signal handler receives nothing but the signal number. Both stay -1
// until main() creates the sockets, which it does before it installs the handler.
int g_signalPipe[2] = {-1, -1};

// Only write() is called here, because a handler may interrupt any code and may use only
// async-signal-safe functions. Qt calls, allocation and printf do not qualify.
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &c, 1);
}

// Flushing after each line matters when stdout is a pipe or a file: it is then fully buffered, and
// a script waiting for the "ready" line would not see it in time.
void say(const QString& text)
{
    std::fprintf(stdout, "vireon-demo-broadcast: %s\n", qPrintable(text));
    std::fflush(stdout);
}

void complain(const QString& text)
{
    std::fprintf(stderr, "vireon-demo-broadcast: %s\n", qPrintable(text));
    std::fflush(stderr);
}

// Returns false if the folder, the open, the write or the commit fails. `path` is set once the
// folder exists, so it can be filled in even when the result is false. With "/tmp/demo" as
// `configHome` it becomes "/tmp/demo/vireon/endpoints.ini".
bool writeEndpoints(const QString& configHome, const QByteArray& text, QString* path)
{
    const QDir dir(QDir(configHome).filePath(QStringLiteral("vireon")));
    if (!QDir().mkpath(dir.path())) return false;
    *path = dir.filePath(QStringLiteral("endpoints.ini"));
    // QSaveFile writes to a temporary file and renames it in commit(), so a reader finds either
    // the old file or the complete new one. If the write falls short, commit() is skipped and the
    // old file stays.
    QSaveFile file(*path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

}  // namespace

// Options are checked first, then the signal handling and the main port are set up, and rendering
// is started. The rest of the start-up sits in the handler for Renderer::finished. Bad options
// return 2, a failed set-up step returns 1.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vireon-demo-broadcast"));

    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral(
        "Serves every channel of Vireon's catalogue on 127.0.0.1: a test picture with the channel's number and "
        "caption and a tone, rendered once with ffmpeg and then played out like a live broadcast.\n"
        "Run Vireon with XDG_CONFIG_HOME set to the --config-home folder to watch it."));
    cli.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("TCP port for the channels (0: any free port)."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption configOption(
        QStringLiteral("config-home"),
        QStringLiteral("Write the endpoints file for Vireon to <dir>/vireon/endpoints.ini."), QStringLiteral("dir"));
    const QCommandLineOption cacheOption(
        QStringLiteral("cache"), QStringLiteral("Folder for the rendered clips (default: <cache folder>/vireon-demo)."),
        QStringLiteral("dir"));
    const QCommandLineOption secondsOption(QStringLiteral("loop-seconds"),
                                           QStringLiteral("Length of each channel's clip."), QStringLiteral("seconds"),
                                           QStringLiteral("10"));
    const QCommandLineOption jobsOption(QStringLiteral("jobs"), QStringLiteral("ffmpeg runs at a time, 1 or 2."),
                                        QStringLiteral("n"), QStringLiteral("2"));
    const QCommandLineOption ffmpegOption(QStringLiteral("ffmpeg"), QStringLiteral("The ffmpeg program."),
                                          QStringLiteral("path"), QStringLiteral("ffmpeg"));
    const QCommandLineOption fontOption(QStringLiteral("font"), QStringLiteral("Font file for the captions."),
                                        QStringLiteral("path"),
                                        QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    const QCommandLineOption noFixedPortOption(QStringLiteral("no-port-100"),
                                               QStringLiteral("Do not try port 100, which channels 204 and 206 use."));
    const QCommandLineOption logOption(QStringLiteral("log-requests"),
                                       QStringLiteral("Append every request line, with the time since the start in "
                                                      "milliseconds, to <file>."),
                                       QStringLiteral("file"));
    const QCommandLineOption renderOnlyOption(QStringLiteral("render-only"),
                                              QStringLiteral("Render the clips into the cache and exit."));
    cli.addOptions({portOption, configOption, cacheOption, secondsOption, jobsOption, ffmpegOption, fontOption,
                    noFixedPortOption, logOption, renderOnlyOption});
    // process() ends the program itself for --help and for unknown options, so the code below
    // deals only with the values of known ones.
    cli.process(app);

    bool ok = false;
    // `ok` has to be tested as well as the range: toInt() gives 0 for text such as "abc", and 0 is
    // a valid port here.
    const int port = cli.value(portOption).toInt(&ok);
    if (!ok || port < 0 || port > 65535) {
        complain(QStringLiteral("--port wants a number from 0 to 65535"));
        return 2;
    }
    // The lower limit also keeps the clip's period above zero, which MediaLoop::joinPosition()
    // divides by.
    const int seconds = cli.value(secondsOption).toInt(&ok);
    if (!ok || seconds < 2 || seconds > 60) {
        complain(QStringLiteral("--loop-seconds wants a number from 2 to 60"));
        return 2;
    }
    const int jobs = cli.value(jobsOption).toInt(&ok);
    if (!ok || jobs < 1 || jobs > 2) {
        complain(QStringLiteral("--jobs wants 1 or 2"));
        return 2;
    }
    const bool renderOnly = cli.isSet(renderOnlyOption);
    // A render-only run writes no endpoints file, so it is the one case that can do without the
    // folder.
    if (!renderOnly && !cli.isSet(configOption)) {
        complain(QStringLiteral("--config-home is needed: the folder to write Vireon's endpoints file into"));
        return 2;
    }

    // SIGINT and SIGTERM end the event loop through a pipe, outside the handler.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
        complain(QStringLiteral("cannot create the signal pipe"));
        return 1;
    }
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
        char c;
        // The byte must be taken out of the socket. While it is unread the socket stays readable
        // and the notifier would fire again.
        [[maybe_unused]] const auto n = ::read(g_signalPipe[0], &c, 1);
        QCoreApplication::exit(0);
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal carry on instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    // Installed only after the socket pair exists, so the handler has a real descriptor to write
    // to. A signal that comes before the event loop runs is not lost, as its byte waits in the
    // socket.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // The log and the clock are declared before the server because the requestReceived handler
    // refers to both. Locals are destroyed in reverse order, so they outlive the server that emits
    // the signal.
    QFile requestLog;
    QElapsedTimer runClock;
    runClock.start();
    BroadcastServer server;
    QString error;
    if (cli.isSet(logOption)) {
        requestLog.setFileName(cli.value(logOption));
        // Unbuffered puts each line in the file as it is written, so the log can be followed
        // during the run. Append keeps the lines of earlier runs, whose times also count from
        // their own start.
        if (!requestLog.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
            complain(QStringLiteral("cannot open %1: %2").arg(requestLog.fileName(), requestLog.errorString()));
            return 1;
        }
        QObject::connect(&server, &BroadcastServer::requestReceived, &server, [&](const QByteArray& line) {
            requestLog.write(QByteArray::number(runClock.elapsed()) + ' ' + line + '\n');
        });
    }
    if (!renderOnly) {
        // Listen first, so the port is known and a busy port fails before any rendering.
        if (!server.listen(quint16(port), &error)) {
            complain(QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(error));
            return 1;
        }
    }
    // Asked from the server rather than taken from `port`, which may be 0 for any free port. A
    // render-only run does not listen, and it uses only the channels' numbers and captions.
    const quint16 mainPort = renderOnly ? 0 : server.ports().constFirst();
    const QList<DemoChannel> channels = demoChannels(QStringLiteral("127.0.0.1"), mainPort);

    Renderer::Settings settings;
    // GenericCacheLocation does not add the application name, so the folder name is appended here.
    settings.cacheDir = cli.isSet(cacheOption)
                            ? cli.value(cacheOption)
                            : QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
                                  .filePath(QStringLiteral("vireon-demo"));
    settings.ffmpeg = cli.value(ffmpegOption);
    settings.fontFile = cli.value(fontOption);
    settings.jobs = jobs;
    settings.seconds = seconds;
    Renderer renderer(settings);
    QList<Renderer::Clip> clips;
    // Each channel gets its own tone by its place in the list: 330 Hz for the first, 350 Hz for
    // the second, 910 Hz for the thirtieth. The tone is part of the digest in the clip's file
    // name, so inserting a channel in the middle shifts the tones after it and renders those clips
    // again.
    for (int i = 0; i < channels.size(); ++i) clips.append({channels[i].number, channels[i].caption, 330 + 20 * i});

    QElapsedTimer renderClock;
    renderClock.start();
    // Set by the handler below through a reference. It is kept apart from the exit code of the
    // event loop so that a failure still counts if the loop ends with 0.
    int status = 0;
    QObject::connect(&renderer, &Renderer::finished, &app, [&](bool rendered, const QString& why) {
        if (!rendered) {
            complain(why);
            status = 1;
            QCoreApplication::exit(1);
            return;
        }
        // Nothing is said when every clip came from the cache.
        if (renderer.renderedCount() > 0)
            say(QStringLiteral("rendered %1 channels in %2 s into %3")
                    .arg(renderer.renderedCount())
                    .arg(double(renderClock.elapsed()) / 1000.0, 0, 'f', 1)
                    .arg(settings.cacheDir));
        if (renderOnly) {
            QCoreApplication::exit(0);
            return;
        }

        // All loops are loaded before any is given to the server, so one unreadable clip stops the
        // start instead of leaving a channel without media.
        QList<BroadcastServer::ChannelMedia> media;
        // Has to match the length the clips were rendered with, since each lap is moved on by
        // exactly this much. For 10 seconds it is 10,000,000.
        const qint64 periodUs = qint64(seconds) * 1'000'000;
        for (const DemoChannel& c : channels) {
            BroadcastServer::ChannelMedia m{c, nullptr, nullptr};
            // The flag travels with the path and picks both the loader and the member that
            // receives the loop.
            for (const auto& [path, isTs] : {std::pair{renderer.transportStreamPath(c.number), true},
                                             std::pair{renderer.asfPath(c.number), false}}) {
                QFile file(path);
                MediaLoop loop;
                QString problem;
                const bool loaded = file.open(QIODevice::ReadOnly) &&
                                    (isTs ? MediaLoop::loadTransportStream(file.readAll(), periodUs, &loop, &problem)
                                          : MediaLoop::loadAsfStream(file.readAll(), periodUs, &loop, &problem));
                if (!loaded) {
                    // A damaged clip goes, so the next start renders it again.
                    file.remove();
                    complain(QStringLiteral("%1: %2").arg(path, problem.isEmpty() ? file.errorString() : problem));
                    status = 1;
                    QCoreApplication::exit(1);
                    return;
                }
                (isTs ? m.ts : m.asf) = std::make_shared<const MediaLoop>(std::move(loop));
            }
            // The loops are held by shared pointer, so this copies no clip data.
            media.append(m);
        }
        server.setChannels(media, mainPort);

        // Channels 204 and 206 fix port 100 in their address.
        bool fixedPortServed = false;
        // Failing here costs only the two channels, so it is reported without touching `status`.
        // Ports below 1024 often need extra rights on Linux.
        if (!cli.isSet(noFixedPortOption)) {
            QString portError;
            fixedPortServed = server.listen(100, &portError);
            if (!fixedPortServed)
                complain(QStringLiteral("channels 204 and 206 need 127.0.0.1:100, which cannot be taken here (%1); "
                                        "the other channels are served")
                             .arg(portError));
        }

        QString endpointsPath;
        // Written only after the clips are loaded and the port is known. The file names the main
        // port that was actually taken.
        if (!writeEndpoints(cli.value(configOption), endpointsIni(QStringLiteral("127.0.0.1"), mainPort),
                            &endpointsPath)) {
            complain(QStringLiteral("cannot write the endpoints file under %1").arg(cli.value(configOption)));
            status = 1;
            QCoreApplication::exit(1);
            return;
        }
        server.start();
        say(QStringLiteral("endpoints for Vireon in %1").arg(endpointsPath));
        // Without port 100 two channels are left out of the count, so thirty become 28.
        say(QStringLiteral("ready: %1 channels on http://127.0.0.1:%2/%3")
                .arg(channels.size() - (fixedPortServed ? 0 : 2))
                .arg(mainPort)
                .arg(fixedPortServed ? QStringLiteral(" and port 100") : QString()));
    });
    // Printed before start(), which can emit finished before it returns when all clips are cached.
    // The "ready" line would otherwise come first.
    say(QStringLiteral("preparing %1 channels (cache %2)").arg(channels.size()).arg(settings.cacheDir));
    renderer.start(clips);

    const int code = app.exec();
    // A signal can end the loop while ffmpeg is still running. cancel() kills those processes and
    // emits no finished, so the handler above does not run again.
    renderer.cancel();
    server.stop();
    if (code == 0 && status == 0 && !renderOnly) say(QStringLiteral("stopped"));
    return status != 0 ? status : code;
}
