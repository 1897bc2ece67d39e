// vireon-bench-process: whole programs from the outside. Start-up (process
// start to its main window mapped) and resident memory (idle, and playing one
// of the demo broadcast's channels) of Vireon and of VLC's own Qt interface.
//
//   vireon-bench-process --vireon PATH --demo PATH [--vlc PATH] [--runs N]
//
// Run under an X server without a window manager (bench/run.sh starts Xvfb),
// so a window is on the screen the moment it is mapped. Both programs run
// with a fresh HOME of their own; when this runs as root they run as
// "nobody" (VLC refuses to run as root).

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include "benchutil.h"
#include "demochannels.h"

using namespace vireon;
using namespace vireon::bench;
using Clock = std::chrono::steady_clock;

namespace {

// The title must equal the window's name exactly; a part of it does not match.
struct Program {
    QString name;      // for the figures
    QStringList argv;  // program and arguments
    QString title;     // of its main window
};

// There are three outcomes. With a window, all fields are set. If the program ended early, pid is
// -1. If the wait ran out, pid is still a running process that the caller must finish, while
// mappedMs stays -1.
struct Launch {
    pid_t pid = -1;
    Window window = 0;
    double mappedMs = -1;
};

// Set once in main when it runs as root, then read in the forked child of spawn.
bool g_asNobody = false;
uid_t g_uid = 0;
gid_t g_gid = 0;

// Gives an empty string for a window without a name. Xlib allocates the property's value, so it is
// freed here once copied.
QString windowName(Display* d, Window w)
{
    XTextProperty prop;
    QString name;
    if (XGetWMName(d, w, &prop) && prop.value) {
        name = QString::fromUtf8(reinterpret_cast<const char*>(prop.value), int(prop.nitems));
        XFree(prop.value);
    }
    return name;
}

// A mapped top-level window (a child of the root) whose name matches.
Window findMapped(Display* d, const QString& title)
{
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    // Only direct children of the root are looked at. That is enough without a window manager,
    // which could put program windows inside frames of its own.
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
            windowName(d, children[i]) == title)
            found = children[i];
    }
    // The child list belongs to the caller of XQueryTree and is freed after the search, whether or
    // not a window matched.
    if (children) XFree(children);
    return found;
}

// Starts a program with its own home and settings folder and returns its process id, or -1 when
// the fork fails. Strings are converted before the fork, so the child only has to use the bytes.
// When changing user, the child sets the group first, because after setuid it would no longer have
// the right to do so. If either change fails, it exits with 126 and never runs the program as
// root.
pid_t spawn(const QStringList& argv, const QString& home, const QString& configHome)
{
    QList<QByteArray> args;
    for (const QString& a : argv) args.append(a.toLocal8Bit());
    const QByteArray homeBytes = home.toLocal8Bit(), configBytes = configHome.toLocal8Bit();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only async-signal-safe work from here on.
    if (g_asNobody && (setgid(g_gid) != 0 || setuid(g_uid) != 0)) _exit(126);
    setenv("HOME", homeBytes.constData(), 1);
    setenv("XDG_CONFIG_HOME", configBytes.constData(), 1);
    // Otherwise the program would inherit the runtime folder of the session that started the
    // benchmark.
    unsetenv("XDG_RUNTIME_DIR");
    // These pointers lead into `args`, which must stay alive and unchanged until execvp. The list
    // has to end in a null pointer.
    std::vector<char*> raw;
    for (QByteArray& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    // The program's output is dropped, so it cannot mix with the benchmark's own figures.
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
    }
    // execvp searches PATH, so the default plain "vlc" works. It returns only on failure; the
    // child then leaves by _exit, which skips the exit handlers copied from the parent, and launch
    // sees the process end.
    execvp(raw[0], raw.data());
    _exit(127);
}

// Ends a program and reaps it, so it is gone before the next start is timed. It gets 300 checks 10
// ms apart, about three seconds, to close by itself before it is killed.
void finish(pid_t pid)
{
    // Covers launches that left no process. It also matters for kill, where 0 means the whole
    // process group and -1 every process it may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Starts the program and waits for its main window to be mapped.
Launch launch(Display* d, const Program& p, const QString& home, const QString& configHome,
              const QStringList& extra = {})
{
    Launch l;
    // Selecting this on the root reports the mapping of its children, whichever program owns them.
    // It must be in place before the program starts, or an early map goes unseen.
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, True);  // forget older events
    // Taken before the fork, so the figure includes creating the process and loading the program.
    const Clock::time_point t0 = Clock::now();
    l.pid = spawn(p.argv + extra, home, configHome);
    const int fd = ConnectionNumber(d);
    // Gives up after 30 seconds. The result then has no window but still carries the process id.
    while (std::chrono::duration<double>(Clock::now() - t0).count() < 30) {
        // Takes every event already queued before sleeping again, since select below sees only new
        // data on the connection, not events Xlib has read already.
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MapNotify && windowName(d, e.xmap.window) == p.title) {
                l.window = e.xmap.window;
                l.mappedMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                return l;
            }
        }
        // The name may come after the map: look at what is mapped now and then.
        if (Window w = findMapped(d, p.title)) {
            l.window = w;
            l.mappedMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            return l;
        }
        // A program that ends before showing its window, for instance because it could not be
        // executed, stops the wait at once. This call has reaped it, so the id is cleared and
        // finish will not signal a process that may since have got the same number.
        if (waitpid(l.pid, nullptr, WNOHANG) == l.pid) {
            l.pid = -1;
            return l;
        }
        // Sleeps until the X server sends something, at most 2 ms. A map event is thus timed
        // almost at once, and a window named late is found by the next search. The set and the
        // timeout are filled anew each round because select may change both.
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        timeval tv{0, 2000};
        select(fd + 1, &fds, nullptr, nullptr, &tv);
    }
    return l;
}

void sleepMs(int ms) { QThread::msleep(ulong(ms)); }

// True when some process has an established TCP connection to `port` on 127.0.0.1.
bool connectedTo(pid_t pid, int port)
{
    // The kernel lists here the TCP sockets of the whole network namespace the process is in, not
    // just its own.
    QFile f(QStringLiteral("/proc/%1/net/tcp").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return false;
    // Ports stand in this table as four upper-case hex digits: 8080 becomes ":1F90" and 80 becomes
    // ":0050".
    const QString rem = QStringLiteral(":%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> cols = line.simplified().split(' ');
        // Column 2 is the remote address and port, column 3 the state, where 01 is established.
        // The size check passes over the empty piece after the last newline.
        if (cols.size() > 3 && cols[2].endsWith(rem.toLatin1()) && cols[3] == "01") return true;
    }
    return false;
}

// The libVLC plugins a process has mapped, and the plugin folder next to the
// libvlccore it loaded (where libVLC looks for its cache, plugins.dat).
struct VlcPlugins {
    int mapped = 0;
    QString folder;
};

VlcPlugins vlcPlugins(pid_t pid)
{
    VlcPlugins result;
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly)) return result;
    // A library usually has several lines in the map, one per segment, so a set is used to count
    // each file once.
    QSet<QByteArray> plugins;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        // Lines without a slash are memory with no file behind it, such as the heap.
        if (slash < 0) continue;
        const QByteArray path = line.mid(slash);
        if (path.contains("/vlc/plugins/") && path.endsWith(".so")) plugins.insert(path);
        // For "/usr/lib/x/libvlccore.so.9" the part before the match is "/usr/lib/x", which gives
        // "/usr/lib/x/vlc/plugins". The first match decides, and the folder stays empty when the
        // process has not loaded libvlccore.
        const qsizetype core = path.indexOf("/libvlccore.so");
        if (core > 0 && result.folder.isEmpty())
            result.folder = QString::fromLocal8Bit(path.left(core)) + QStringLiteral("/vlc/plugins");
    }
    result.mapped = int(plugins.size());
    return result;
}

// One comment line on the plugin cache, the first time a program has libVLC loaded.
void notePluginCache(const VlcPlugins& plugins)
{
    // Shared by both programs, so the note appears once per run. A call with an empty folder does
    // not use it up, which is why this can be tried again after playing starts.
    static bool noted = false;
    if (noted || plugins.folder.isEmpty()) return;
    noted = true;
    const QFileInfo cache(plugins.folder + QStringLiteral("/plugins.dat"));
    note(cache.exists() ? QStringLiteral("libVLC plugin cache: %1, written %2")
                              .arg(cache.filePath(), cache.lastModified().toUTC().toString(Qt::ISODate))
                        : QStringLiteral("libVLC plugin cache: %1 missing (package libvlc-bin writes it): libVLC opens "
                                         "every plugin at each start")
                              .arg(cache.filePath()));
    if (!qEnvironmentVariableIsEmpty("VLC_PLUGIN_PATH"))
        note(QStringLiteral("VLC_PLUGIN_PATH is set: libVLC also loads plugins from %1")
                 .arg(qEnvironmentVariable("VLC_PLUGIN_PATH")));
}

// Waits for xdotool to end, so each input step has been sent before the next begins.
void xdotool(const QStringList& args) { QProcess::execute(QStringLiteral("xdotool"), args); }

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser cli;
    cli.addHelpOption();
    const QCommandLineOption vireonOption(QStringLiteral("vireon"), QStringLiteral("The vireon program."),
                                          QStringLiteral("path"));
    const QCommandLineOption demoOption(QStringLiteral("demo"), QStringLiteral("The vireon-demo-broadcast program."),
                                        QStringLiteral("path"));
    const QCommandLineOption vlcOption(QStringLiteral("vlc"),
                                       QStringLiteral("VLC (Debian packages vlc-bin, vlc-plugin-qt)."),
                                       QStringLiteral("path"), QStringLiteral("vlc"));
    const QCommandLineOption runsOption(QStringLiteral("runs"),
                                        QStringLiteral("Start-ups per program (after one warm-up)."),
                                        QStringLiteral("n"), QStringLiteral("10"));
    cli.addOptions({vireonOption, demoOption, vlcOption, runsOption});
    cli.process(app);
    if (!cli.isSet(vireonOption) || !cli.isSet(demoOption)) {
        note(QStringLiteral("--vireon and --demo are needed"));
        return 2;
    }
    // Text that is not a number reads as 0 and becomes 1, so there is at least one counted start.
    const int runs = std::max(1, cli.value(runsOption).toInt());

    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        note(QStringLiteral("no X display"));
        return 1;
    }
    if (geteuid() == 0) {
        if (const passwd* pw = getpwnam("nobody")) {
            g_asNobody = true;
            g_uid = pw->pw_uid;
            g_gid = pw->pw_gid;
        }
    }
    QTemporaryDir work;
    work.setAutoRemove(true);
    // Makes a program's home below the work folder. As root, it is handed to nobody, or the
    // program could not write its settings there.
    auto makeHome = [&](const QString& name) {
        const QString path = work.filePath(name);
        QDir().mkpath(path + QStringLiteral("/.config"));
        if (g_asNobody)
            QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("nobody:"), path});
        return path;
    };
    // A temporary folder is open to its owner only. Others need to read and enter it, because the
    // programs may run as another user with their homes inside.
    QFile::setPermissions(work.path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);

    // The demo broadcast, for the "playing" figures.
    const QString demoConfig = work.filePath(QStringLiteral("demo-config"));
    QProcess demo;
    // With both outputs merged, the ready line is found whichever of them it is printed on.
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.start(cli.value(demoOption), {QStringLiteral("--config-home"), demoConfig, QStringLiteral("--no-port-100")});
    int demoPort = 0;
    const QRegularExpression ready(QStringLiteral("ready: .*http://127\\.0\\.0\\.1:(\\d+)/"));
    QByteArray demoLog;
    // Each round waits at most 250 ms, so 2400 rounds allow up to ten minutes. The loop ends early
    // when the port is known or the demo has stopped.
    for (int i = 0; i < 2400 && !demoPort && demo.state() != QProcess::NotRunning; ++i) {
        demo.waitForReadyRead(250);
        // The log is collected and searched as a whole, since the ready line may be split over two
        // reads.
        demoLog += demo.readAll();
        const auto m = ready.match(QString::fromUtf8(demoLog));
        if (m.hasMatch()) demoPort = m.captured(1).toInt();
    }
    if (!demoPort) {
        note(QStringLiteral("the demo broadcast did not come up: %1").arg(QString::fromUtf8(demoLog).trimmed()));
        return 1;
    }
    // Lets nobody read the settings the demo has written so far, which Vireon is later started
    // with. The capital X adds the execute right to folders but not to plain files.
    if (g_asNobody)
        QProcess::execute(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("a+rX"), work.path()});
    // The first plain transport-stream channel on the demo's main port.
    demo::DemoChannel channel;
    for (const demo::DemoChannel& c : demo::demoChannels(QStringLiteral("127.0.0.1"), demoPort)) {
        if (c.delivery == demo::Delivery::TransportStream && c.port == demoPort) {
            channel = c;
            break;
        }
    }
    note(
        QStringLiteral("playing channel %1 (%2)%3")
            .arg(channel.number, channel.address, g_asNobody ? QStringLiteral("; programs run as nobody") : QString()));

    // The names are also the prefixes of the figure keys that the ratios at the end look up. VLC's
    // last option keeps its first-start question from showing in a fresh home before the main
    // window.
    const QList<Program> programs = {
        {QStringLiteral("vireon"), {cli.value(vireonOption)}, QStringLiteral("Vireon")},
        {QStringLiteral("vlc"),
         {cli.value(vlcOption), QStringLiteral("-I"), QStringLiteral("qt"), QStringLiteral("--no-qt-privacy-ask")},
         QStringLiteral("VLC media player")},
    };

    QHash<QString, double> figures;
    for (const Program& p : programs) {
        const QString home = makeHome(p.name);
        // Start-up: the first run makes the program's settings and warms the
        // file cache; it is not counted.
        QList<double> times;
        pid_t lastPid = -1;
        // Runs one more time than asked: with 10 runs there are 11 starts, of which the first is
        // left out. The last one is kept running for the idle figures.
        for (int i = 0; i <= runs; ++i) {
            const Launch l = launch(d, p, home, home + QStringLiteral("/.config"));
            if (l.mappedMs < 0) {
                note(QStringLiteral("%1 showed no window \"%2\"").arg(p.name, p.title));
                // Does nothing if the program has already ended, and stops one that ran but never
                // showed the window.
                finish(l.pid);
                break;
            }
            if (i > 0) times.append(l.mappedMs);
            if (i < runs)
                finish(l.pid);
            else
                lastPid = l.pid;
            sleepMs(300);
        }
        // Without a single time the program is left out altogether. Its keys stay missing from
        // `figures`, read as 0 below, and so suppress the ratios.
        if (times.isEmpty()) continue;
        figure(p.name + QStringLiteral("_startup_median"), median(times), QStringLiteral("ms"));
        figure(p.name + QStringLiteral("_startup_max"), maximum(times), QStringLiteral("ms"));
        figures.insert(p.name + QStringLiteral("_startup"), median(times));

        // Idle memory: the last start-up, left alone for three seconds.
        sleepMs(3000);
        const double idle = double(residentKb(lastPid)) / 1024.0;
        const VlcPlugins idlePlugins = vlcPlugins(lastPid);
        notePluginCache(idlePlugins);
        figure(p.name + QStringLiteral("_rss_idle"), idle, QStringLiteral("MB"));
        figure(p.name + QStringLiteral("_plugins_idle"), idlePlugins.mapped, QStringLiteral("files"), 0);
        figures.insert(p.name + QStringLiteral("_rss_idle"), idle);
        // The idle copy must be gone before the playing one starts, so that two are never measured
        // side by side.
        finish(lastPid);
        sleepMs(300);

        // Playing: Vireon is given the channel's number in its search box
        // (with the demo's endpoints), VLC the channel's address.
        pid_t pid = -1;
        if (p.name == QLatin1String("vireon")) {
            // The demo's folder takes the place of the usual settings folder, while HOME stays the
            // one warmed up above.
            const Launch l = launch(d, p, home, demoConfig);
            pid = l.pid;
            // Without a window there is nothing to type into; the connection check below then
            // reports that no channel plays.
            if (l.window) {
                const QString w = QString::number(l.window);
                sleepMs(500);
                // Over the search picture the search box appears; a double-click empties it.
                xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), w, QStringLiteral("190"),
                         QStringLiteral("516")});
                sleepMs(200);
                // The click lands where the pointer was just moved, so these steps must keep their
                // order, and the position holds only while the window's layout stays the same.
                xdotool(
                    {QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("1")});
                sleepMs(200);
                xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("50"), channel.number});
            }
        } else {
            // VLC needs no input: the address goes after its other arguments, and it plays that
            // from the start.
            pid = launch(d, p, home, home + QStringLiteral("/.config"), {channel.address}).pid;
        }
        sleepMs(5000);
        // An open connection to the demo is taken as the sign of playing. Without this check, the
        // memory of an idle program could be reported as its playing figure.
        const bool playing = pid > 0 && connectedTo(pid, demoPort);
        const double rss = double(residentKb(pid)) / 1024.0;
        const VlcPlugins playingPlugins = vlcPlugins(pid);
        if (playing) {
            notePluginCache(playingPlugins);
            figure(p.name + QStringLiteral("_rss_playing"), rss, QStringLiteral("MB"));
            figure(p.name + QStringLiteral("_plugins_playing"), playingPlugins.mapped, QStringLiteral("files"), 0);
            figures.insert(p.name + QStringLiteral("_rss_playing"), rss);
        } else {
            // No figure is stored in this case, so the playing ratio is left out as well.
            note(QStringLiteral("%1 is not connected to the demo broadcast: no playing figure").arg(p.name));
        }
        finish(pid);
        sleepMs(300);
    }
    // Ratios are Vireon's value over VLC's, so below 1 means Vireon needs less: 300 ms against 600
    // ms gives 0.50. Both values must be above 0, which also prevents a division by zero.
    if (figures.value(QStringLiteral("vlc_startup")) > 0 && figures.value(QStringLiteral("vireon_startup")) > 0)
        figure(QStringLiteral("startup_vs_peer"),
               figures.value(QStringLiteral("vireon_startup")) / figures.value(QStringLiteral("vlc_startup")),
               QStringLiteral("x"), 2);
    if (figures.value(QStringLiteral("vlc_rss_idle")) > 0 && figures.value(QStringLiteral("vireon_rss_idle")) > 0)
        figure(QStringLiteral("rss_idle_vs_peer"),
               figures.value(QStringLiteral("vireon_rss_idle")) / figures.value(QStringLiteral("vlc_rss_idle")),
               QStringLiteral("x"), 2);
    if (figures.value(QStringLiteral("vlc_rss_playing")) > 0 && figures.value(QStringLiteral("vireon_rss_playing")) > 0)
        figure(QStringLiteral("rss_playing_vs_peer"),
               figures.value(QStringLiteral("vireon_rss_playing")) / figures.value(QStringLiteral("vlc_rss_playing")),
               QStringLiteral("x"), 2);
    // Asks the demo to stop and gives it five seconds; if it is still running when the QProcess
    // object goes, Qt kills it.
    demo.terminate();
    demo.waitForFinished(5000);
    XCloseDisplay(d);
    return 0;
}
