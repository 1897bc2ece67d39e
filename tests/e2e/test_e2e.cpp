// Vireon as its user meets it: the real program on the demo broadcast, on a
// virtual X server of the test's own, driven with real pointer and key events
// through xdotool. Each channel chosen must be asked of the demo, and a moving
// picture must appear in the player's video area.
//
// On a failure the screen, the demo's request log and both programs' output
// are kept in the working folder, named after the failing row.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <optional>

#include "catalogue/channelcatalogue.h"

using namespace vireon;

namespace {

constexpr int kLoopSeconds = 4;  // short clips: the first run renders them sooner
constexpr int kRequestTimeoutMs = 10'000;
constexpr int kPictureTimeoutMs = 12'000;

// Places in the main window's client area, in pixels.
const QPoint kExitButton(1032, 554);
const QPoint kShutDownButton(128, 108);       // in the "Shutting Down...." window
const QPoint kSearchBarEdge(83, 516);         // imgsbar, left of the box
const QPoint kSearchBox(192, 517);            // txtsbar
const QPoint kBareWindow(600, 40);            // navy, no control
const QRect kVideoSample(20, 150, 370, 240);  // well inside the player's video area

struct Page {
    const char* picture;  // the category picture that shows the page
    QPoint pictureCentre;
    int buttonLeft;  // channel buttons' left edge on the page
};

// The tab control's pages start at 752,80; the rows at 96 on the page, 24 apart.
const Page kPages[] = {
    {"imgnews", {582, 210}, 160}, {"imgentertainment", {582, 250}, 160}, {"imgsport", {582, 290}, 176},
    {"imgkids", {582, 330}, 112}, {"imgmusic", {582, 370}, 168},
};

QPoint channelButton(int page, int row) { return {752 + kPages[page].buttonLeft + 40, 80 + 96 + 24 * (row - 1) + 10}; }

struct Run {
    int exitCode = -1;
    QByteArray out;
};

Run xdotool(const QStringList& args, int timeoutMs = 5000)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(XDOTOOL_EXE), args);
    Run r;
    if (!p.waitForStarted(3000)) return r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        return r;
    }
    r.out = p.readAll();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

// The visible top-level windows named exactly `title`.
QStringList windowsNamed(const QString& title)
{
    const Run r = xdotool({"search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(title) + "$"});
    QStringList ids;
    for (const QByteArray& line : r.out.split('\n'))
        if (!line.trimmed().isEmpty()) ids.append(QString::fromLatin1(line.trimmed()));
    return ids;
}

std::optional<QString> waitForWindow(const QString& title, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    do {
        const QStringList ids = windowsNamed(title);
        if (ids.size() == 1) return ids.first();
        QTest::qWait(200);
    } while (clock.elapsed() < timeoutMs);
    return std::nullopt;
}

// The window's top left corner on the screen.
std::optional<QPoint> windowOrigin(const QString& id)
{
    const Run r = xdotool({"getwindowgeometry", "--shell", id});
    const QRegularExpressionMatch x =
        QRegularExpression(QStringLiteral("^X=(-?\\d+)$"), QRegularExpression::MultilineOption)
            .match(QString::fromLatin1(r.out));
    const QRegularExpressionMatch y =
        QRegularExpression(QStringLiteral("^Y=(-?\\d+)$"), QRegularExpression::MultilineOption)
            .match(QString::fromLatin1(r.out));
    if (r.exitCode != 0 || !x.hasMatch() || !y.hasMatch()) return std::nullopt;
    return QPoint(x.captured(1).toInt(), y.captured(1).toInt());
}

bool clickAt(const QString& window, QPoint at, int repeat = 1)
{
    return xdotool({"mousemove", "--window", window, QString::number(at.x()), QString::number(at.y()), "click",
                    "--repeat", QString::number(repeat), "--delay", "80", "1"})
               .exitCode == 0;
}

bool moveTo(const QString& window, QPoint at)
{
    return xdotool({"mousemove", "--window", window, QString::number(at.x()), QString::number(at.y())}).exitCode == 0;
}

// The connections to 127.0.0.1:`port` open now, by their local end, read
// from the kernel's table so that no tool is needed.
QSet<QByteArray> openConnectionsTo(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) return {};
    const QByteArray remote = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QSet<QByteArray> open;
    for (const QByteArray& line : table.readAll().split('\n').mid(1)) {
        // sl local_address rem_address st ...; st 01 is ESTABLISHED
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() > 3 && f[2] == remote && f[3] == "01") open.insert(f[1]);
    }
    return open;
}

// ---- what the screen shows

struct PictureCheck {
    int hues = 0;        // strong colours that each cover a fair part of the sample
    double changed = 0;  // share of pixels that changed since the sample before
    int movingInARow = 0;
};

QImage grabScreen(const QRect& rect)
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// How many of the six strong colours of the demo's colour bars (red, yellow,
// green, cyan, blue, magenta) cover at least 2% of the image each. Black, a
// grey frame of a decoder still waiting for a key frame, or a window
// background have none or one.
int strongHues(const QImage& image)
{
    if (image.isNull()) return 0;
    qint64 counts[6] = {};
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QColor c(line[x]);
            if (c.hsvSaturation() < 150 || c.value() < 120) continue;
            ++counts[((c.hsvHue() + 30) % 360) / 60];
        }
    }
    const qint64 needed = qint64(image.width()) * image.height() / 50;
    return int(std::count_if(std::begin(counts), std::end(counts), [&](qint64 n) { return n >= needed; }));
}

double changedShare(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull()) return 0;
    qint64 changed = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* la = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* lb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            if (std::abs(qRed(la[x]) - qRed(lb[x])) + std::abs(qGreen(la[x]) - qGreen(lb[x])) +
                    std::abs(qBlue(la[x]) - qBlue(lb[x])) >
                48)
                ++changed;
    }
    return double(changed) / double(qint64(a.width()) * a.height());
}

// The demo's clip is a moving picture over colour bars: playing means at least
// four of the bars' colours, and a part of the picture different in each of
// three samples in a row.
constexpr int kMinHues = 4;
constexpr double kMinChanged = 0.01;
constexpr int kMovingSamples = 2;

}  // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void channelButtonPlays_data();
    void channelButtonPlays();
    void typedNumberPlays_data();
    void typedNumberPlays();
    void crossingTheWindowDiscardsTypedDigits();
    void shutDownEndsTheProgram();

private:
    // The demo's request lines that arrived since `from` (a byte offset into the log).
    QList<QByteArray> requestsSince(qint64 from) const;
    qint64 requestLogSize() const { return QFileInfo(m_requestLog).size(); }
    // Waits until every target has been asked for since `from`.
    bool waitForRequests(qint64 from, const QList<QByteArray>& targets, QString* missing) const;
    // Waits for the colour bars, moving, in the video area.
    bool waitForMovingPicture(PictureCheck* last);
    struct Before {
        qint64 logSize = 0;
        QSet<QByteArray> streams;  // connections to the demo
    };
    Before before() const { return {requestLogSize(), openConnectionsTo(m_port)}; }
    void verifyChannelPlays(const QString& number, const Before& before);
    QList<QByteArray> expectedTargets(const QString& number) const;
    void saveEvidence(const QString& name);

    QTemporaryDir m_config;
    QString m_requestLog;
    QString m_appLog;
    quint16 m_port = 0;
    bool m_started = false;  // both programs up, the window found
    QProcess m_demo;
    QProcess m_app;
    QByteArray m_demoOutput;
    std::unique_ptr<ChannelCatalogue> m_catalogue;
    QString m_window;
    QPoint m_origin;
    QImage m_lastShot;
};

void TestEndToEnd::initTestCase()
{
    QVERIFY(m_config.isValid());
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    m_requestLog = QDir::current().absoluteFilePath(QStringLiteral("e2e-requests.log"));
    QFile::remove(m_requestLog);

    // The demo broadcast, on a free port; channels 204 and 206 (port 100) are not used here.
    m_demo.setProgram(QStringLiteral(DEMO_BROADCAST_EXE));
    m_demo.setProcessChannelMode(QProcess::MergedChannels);
    m_demo.setArguments({"--config-home", m_config.path(), "--cache", E2E_DEMO_CACHE, "--loop-seconds",
                         QString::number(kLoopSeconds), "--no-port-100", "--log-requests", m_requestLog});
    m_demo.start();
    QVERIFY2(m_demo.waitForStarted(5000), qPrintable(m_demo.errorString()));
    QElapsedTimer clock;
    clock.start();
    // The first run renders every clip; later runs find them in the cache.
    while (!m_demoOutput.contains("ready:") && m_demo.state() == QProcess::Running && clock.elapsed() < 400'000) {
        m_demo.waitForReadyRead(200);
        m_demoOutput += m_demo.readAll();
    }
    QVERIFY2(m_demoOutput.contains("ready:"), m_demoOutput.constData());
    const QRegularExpressionMatch port = QRegularExpression(QStringLiteral("ready: .*http://127\\.0\\.0\\.1:(\\d+)/"))
                                             .match(QString::fromUtf8(m_demoOutput));
    QVERIFY2(port.hasMatch(), m_demoOutput.constData());
    m_port = quint16(port.captured(1).toUInt());
    qInfo("demo broadcast ready after %.1f s", double(clock.elapsed()) / 1000.0);

    // The catalogue as Vireon builds it from the demo's endpoints file.
    QFile endpoints(m_config.filePath(QStringLiteral("vireon/endpoints.ini")));
    QVERIFY2(endpoints.open(QIODevice::ReadOnly), qPrintable(endpoints.fileName()));
    QStringList problems;
    EndpointTable table = EndpointTable::builtin();
    table.overlay(EndpointTable::parse(QString::fromUtf8(endpoints.readAll()), endpoints.fileName(), &problems));
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    m_catalogue = std::make_unique<ChannelCatalogue>(table);

    // Vireon itself, with the demo's endpoints as the user's own.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_config.path());
    // Sound goes nowhere: no sound server, and ALSA's default device is its
    // null device, so each channel's tone is played without a sound card and
    // never reaches the speakers of a machine that has one.
    const QString alsaConfig = m_config.filePath(QStringLiteral("alsa.conf"));
    QFile alsa(alsaConfig);
    QVERIFY(alsa.open(QIODevice::WriteOnly));
    alsa.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
    alsa.close();
    env.insert(QStringLiteral("ALSA_CONFIG_PATH"), alsaConfig);
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + m_config.filePath(QStringLiteral("no-pulse")));
    m_app.setProcessEnvironment(env);
    m_appLog = QDir::current().absoluteFilePath(QStringLiteral("e2e-vireon.log"));
    m_app.setProcessChannelMode(QProcess::MergedChannels);
    m_app.setStandardOutputFile(m_appLog);
    m_app.setProgram(QStringLiteral(VIREON_EXE));
    m_app.start();
    QVERIFY2(m_app.waitForStarted(5000), qPrintable(m_app.errorString()));

    const std::optional<QString> window = waitForWindow(QStringLiteral("Vireon"), 15'000);
    QVERIFY2(window, "no window named Vireon appeared");
    m_window = *window;
    const std::optional<QPoint> origin = windowOrigin(m_window);
    QVERIFY(origin);
    m_origin = *origin;
    // Nothing plays yet: the video area is black.
    QTest::qWait(500);
    m_lastShot = grabScreen(kVideoSample.translated(m_origin));
    QVERIFY2(strongHues(m_lastShot) == 0, "the video area shows colours before any channel was chosen");
    m_started = true;
}

void TestEndToEnd::cleanup()
{
    if (QTest::currentTestFailed())
        saveEvidence(QString::fromLatin1(QTest::currentTestFunction()) + u'-' +
                     QString::fromLatin1(QTest::currentDataTag() ? QTest::currentDataTag() : "all"));
}

void TestEndToEnd::cleanupTestCase()
{
    if (!m_started) saveEvidence(QStringLiteral("initTestCase"));
    for (QProcess* p : {&m_app, &m_demo}) {
        if (p->state() == QProcess::NotRunning) continue;
        ::kill(pid_t(p->processId()), SIGTERM);
        if (!p->waitForFinished(5000)) {
            p->kill();
            p->waitForFinished(2000);
        }
    }
}

QList<QByteArray> TestEndToEnd::requestsSince(qint64 from) const
{
    QFile file(m_requestLog);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(from)) return {};
    QList<QByteArray> lines;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // "<ms> GET /target HTTP/1.x"
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() == 4) lines.append(parts[2]);
    }
    return lines;
}

bool TestEndToEnd::waitForRequests(qint64 from, const QList<QByteArray>& targets, QString* missing) const
{
    QElapsedTimer clock;
    clock.start();
    QList<QByteArray> left = targets;
    do {
        const QList<QByteArray> seen = requestsSince(from);
        left.removeIf([&](const QByteArray& t) { return seen.contains(t); });
        if (left.isEmpty()) return true;
        QTest::qWait(100);
    } while (clock.elapsed() < kRequestTimeoutMs);
    *missing = QString::fromLatin1(left.join(", "));
    return false;
}

bool TestEndToEnd::waitForMovingPicture(PictureCheck* last)
{
    QElapsedTimer clock;
    clock.start();
    QImage previous = grabScreen(kVideoSample.translated(m_origin));
    do {
        QTest::qWait(300);
        const QImage shot = grabScreen(kVideoSample.translated(m_origin));
        last->hues = strongHues(shot);
        last->changed = changedShare(previous, shot);
        const bool moving = last->hues >= kMinHues && last->changed >= kMinChanged;
        last->movingInARow = moving ? last->movingInARow + 1 : 0;
        m_lastShot = shot;
        previous = shot;
        if (last->movingInARow >= kMovingSamples) return true;
    } while (clock.elapsed() < kPictureTimeoutMs);
    return false;
}

// What the demo must be asked for when `number` is chosen: the channel's own
// address and, for a playlist, the stream its entry names.
QList<QByteArray> TestEndToEnd::expectedTargets(const QString& number) const
{
    const Channel* channel = m_catalogue->byNumber(number);
    if (!channel) return {};
    const QString& address = channel->Address;
    const qsizetype hostStart = address.indexOf(QStringLiteral("://")) + 3;
    QList<QByteArray> targets{address.mid(address.indexOf(u'/', hostStart)).toUtf8()};
    if (address.startsWith(QStringLiteral("http://")) &&
        (number == u"208" || number == u"401" || number == u"402" || number == u"501" || number == u"502"))
        targets.append("/demo/" + number.toLatin1() + ".ts");
    return targets;
}

void TestEndToEnd::verifyChannelPlays(const QString& number, const Before& before)
{
    const qint64 logFrom = before.logSize;
    const QList<QByteArray> targets = expectedTargets(number);
    QVERIFY2(!targets.isEmpty(), qPrintable(number));
    QString missing;
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(waitForRequests(logFrom, targets, &missing),
             qPrintable(QStringLiteral("channel %1: the demo was not asked for %2 within %3 s; it was asked for: %4")
                            .arg(number, missing)
                            .arg(kRequestTimeoutMs / 1000)
                            .arg(QString::fromLatin1(requestsSince(logFrom).join(' ')))));
    const qint64 requestMs = clock.elapsed();
    // The stream of the channel before is closed; from then on only the new
    // one can put a picture on the screen.
    QElapsedTimer closing;
    closing.start();
    while (openConnectionsTo(m_port).intersects(before.streams) && closing.elapsed() < kRequestTimeoutMs)
        QTest::qWait(50);
    QVERIFY2(!openConnectionsTo(m_port).intersects(before.streams),
             qPrintable(QStringLiteral("channel %1: the stream played before is still open %2 s later")
                            .arg(number)
                            .arg(kRequestTimeoutMs / 1000)));
    PictureCheck check;
    QVERIFY2(
        waitForMovingPicture(&check),
        qPrintable(QStringLiteral("channel %1: no moving picture within %2 s (last sample: %3 colours, %4 changed)")
                       .arg(number)
                       .arg(kPictureTimeoutMs / 1000)
                       .arg(check.hues)
                       .arg(check.changed)));
    const qint64 playingMs = clock.elapsed();
    // One stream, the new one: the old channel's stream is closed, and so is
    // every look the player took at the address before it handed it to libVLC.
    QElapsedTimer settle;
    settle.start();
    qsizetype open = openConnectionsTo(m_port).size();
    while (open != 1 && settle.elapsed() < 3000) {
        QTest::qWait(100);
        open = openConnectionsTo(m_port).size();
    }
    QVERIFY2(
        open == 1,
        qPrintable(QStringLiteral("channel %1: %2 connections open to the demo while it plays").arg(number).arg(open)));
    qInfo("channel %s: asked for after %.1f s, playing after %.1f s", qPrintable(number), double(requestMs) / 1000.0,
          double(playingMs) / 1000.0);
    QCOMPARE(m_app.state(), QProcess::Running);
}

void TestEndToEnd::saveEvidence(const QString& name)
{
    QString base = name;
    base.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]+")), QStringLiteral("_"));
    base = QStringLiteral("e2e-failure-") + base;
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    screen.save(base + QStringLiteral("-screen.png"));
    if (!m_lastShot.isNull()) m_lastShot.save(base + QStringLiteral("-video.png"));
    QFile::remove(base + QStringLiteral("-requests.log"));
    if (!m_requestLog.isEmpty()) QFile::copy(m_requestLog, base + QStringLiteral("-requests.log"));
    m_demoOutput += m_demo.readAll();
    QFile demo(base + QStringLiteral("-demo.log"));
    if (demo.open(QIODevice::WriteOnly)) demo.write(m_demoOutput);
    QFile::remove(base + QStringLiteral("-vireon.log"));
    if (!m_appLog.isEmpty()) QFile::copy(m_appLog, base + QStringLiteral("-vireon.log"));
    qWarning("kept %s-*", qPrintable(QDir::current().absoluteFilePath(base)));
}

void TestEndToEnd::channelButtonPlays_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("number");
    // One channel on each page, each way the demo delivers: MMS over HTTP, a
    // transport stream over HTTP, and Windows Media playlists.
    QTest::newRow("news: 101 Sky News, mms") << 0 << 1 << "101";
    QTest::newRow("entertainment: 208 Nasa TV, playlist without extension") << 1 << 8 << "208";
    QTest::newRow("sport: 306 Sportal, http") << 2 << 6 << "306";
    QTest::newRow("kids: 402 Smiley of a Child, asx") << 3 << 2 << "402";
    QTest::newRow("music: 502 e-Music, wvx") << 4 << 2 << "502";
}

void TestEndToEnd::channelButtonPlays()
{
    QFETCH(int, page);
    QFETCH(int, row);
    QFETCH(QString, number);
    const Before was = before();
    QVERIFY(clickAt(m_window, kPages[page].pictureCentre));
    QTest::qWait(300);
    QVERIFY(clickAt(m_window, channelButton(page, row)));
    verifyChannelPlays(number, was);
}

void TestEndToEnd::typedNumberPlays_data()
{
    QTest::addColumn<QString>("number");
    QTest::newRow("501 MAD TV, asx") << "501";
    QTest::newRow("211 4E TV, mms with a query") << "211";
    QTest::newRow("301 Online Racing, http") << "301";
}

void TestEndToEnd::typedNumberPlays()
{
    QFETCH(QString, number);
    const Before was = before();
    // The box shows while the pointer is over the search bar; a double-click empties it.
    QVERIFY(moveTo(m_window, kSearchBarEdge));
    QTest::qWait(200);
    QVERIFY(clickAt(m_window, kSearchBox, 2));
    QTest::qWait(200);
    QVERIFY(xdotool({"type", "--delay", "120", number}).exitCode == 0);
    verifyChannelPlays(number, was);
}

void TestEndToEnd::crossingTheWindowDiscardsTypedDigits()
{
    const Before was = before();
    QCOMPARE(was.streams.size(), 1);
    // Two digits typed into the emptied box; then the pointer crosses the bare
    // window, which hides the box and gives it its prompt back, and returns
    // over the bar, which shows it again. The third digit joins the prompt,
    // not the two digits, and so names no channel.
    QVERIFY(moveTo(m_window, kSearchBarEdge));
    QTest::qWait(200);
    QVERIFY(clickAt(m_window, kSearchBox, 2));
    QTest::qWait(200);
    QVERIFY(xdotool({"type", "--delay", "120", "10"}).exitCode == 0);
    QVERIFY(moveTo(m_window, kBareWindow));
    QTest::qWait(200);
    QVERIFY(moveTo(m_window, kSearchBarEdge));
    QTest::qWait(200);
    QVERIFY(clickAt(m_window, kSearchBox));
    QVERIFY(xdotool({"key", "End"}).exitCode == 0);
    QVERIFY(xdotool({"type", "1"}).exitCode == 0);
    QTest::qWait(2500);
    const QList<QByteArray> asked = requestsSince(was.logSize);
    QVERIFY2(asked.isEmpty(), asked.join(' ').constData());
    // The channel chosen before plays on, on the same stream.
    QCOMPARE(openConnectionsTo(m_port), was.streams);
    PictureCheck check;
    QVERIFY2(waitForMovingPicture(&check), "the channel chosen before stopped playing");
}

void TestEndToEnd::shutDownEndsTheProgram()
{
    QVERIFY(clickAt(m_window, kExitButton));
    const std::optional<QString> confirm = waitForWindow(QStringLiteral("Shutting Down...."), 5000);
    QVERIFY2(confirm, "the shut-down window did not appear");
    QVERIFY(clickAt(*confirm, kShutDownButton));
    QVERIFY2(m_app.waitForFinished(10'000), "Vireon is still running 10 s after Shut Down");
    QCOMPARE(m_app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_app.exitCode(), 0);

    // The demo had clients until a moment ago; it still stops cleanly.
    ::kill(pid_t(m_demo.processId()), SIGTERM);
    QVERIFY(m_demo.waitForFinished(5000));
    m_demoOutput += m_demo.readAll();
    QCOMPARE(m_demo.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_demo.exitCode(), 0);
    QVERIFY2(m_demoOutput.trimmed().endsWith("stopped"), m_demoOutput.right(400).constData());
}

QTEST_MAIN(TestEndToEnd)
#include "test_e2e.moc"
