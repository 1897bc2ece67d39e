// The registry value reader and the System Info launcher over a fake registry,
// and the portable platform layer with programs on a private search path.

#include "fakeregistry.h"

#include "dialogs/sysinfo.h"
#include "dialogs/sysinfolauncher.h"
#include "platform/systemservices.h"
#include "shell/messagebox.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace vireon;
using vireon::testing::dword;
using vireon::testing::FakeRegistry;
using vireon::testing::FakeValue;
using vireon::testing::sz;

using RegistrySetup = std::function<void(vireon::testing::FakeRegistry&)>;
// A std::function is not a type Qt's meta-type system knows by itself. Without this declaration,
// at global scope, the "setup" column of launches_data() and the QFETCH in launches() would not
// compile.
Q_DECLARE_METATYPE(RegistrySetup)

namespace {

const std::string kTestKey = "SOFTWARE\\Vireon\\Test";
// Starts as non-empty text so that three outcomes can be told apart: replaced by the value,
// emptied by a failed read, or left alone for a type that is not converted.
const std::string kUntouched = "as passed";

// Passes the size along with the pointer, because the stored bytes may hold NULs and a plain C
// string conversion would stop at the first.
QByteArray bytesOf(const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())); }

// Collects the message boxes shown while it lives.
class MessageRecorder {
public:
    // The hook keeps a pointer to this object, so a recorder has to stay where it was built. It
    // must exist before the code under test runs. The hook answers Ok at once, as if the user had
    // dismissed the box.
    MessageRecorder()
    {
        MessageBox::setHook([this](const MessageBox::Shown& shown) {
            boxes.push_back(shown);
            return QMessageBox::Ok;
        });
    }
    // Takes the hook away before the list it writes to is destroyed. Being a destructor, it also
    // runs when a failed QCOMPARE returns early from a test.
    ~MessageRecorder() { MessageBox::clearHook(); }
    QList<MessageBox::Shown> boxes;
};

}  // namespace

// Qt Test runs the private slots in order and repeats a slot once for each row of its _data
// partner. The first three tests work on a FakeRegistry built afresh in the test body; the last
// one goes through the platform's own services, with programs it creates itself.
class TestSysInfo : public QObject {
    Q_OBJECT

private slots:
    void readsValue_data();
    void readsValue();
    void launches_data();
    void launches();
    void twoClicksReadAndStartTwice();
    void portableLayerStartsDesktopProgram_data();
    void portableLayerStartsDesktopProgram();
};

// The rows fix three rules: a failed read gives false and empty text, a string or dword replaces
// the text, and the other types tried give true but leave the text as it was passed. A true result
// alone therefore does not mean that the text was set.
void TestSysInfo::readsValue_data()
{
    QTest::addColumn<int>("setup");  // 0 value stored, 1 no key, 2 key without the value, 3 access refused
    QTest::addColumn<uint>("type");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("expectedResult");
    QTest::addColumn<QByteArray>("expectedText");

    const QByteArray untouched = bytesOf(kUntouched);
    const auto dw = [](std::uint32_t v) { return bytesOf(dword(v).bytes); };
    const QByteArray a1023(1023, 'a');

    // The path has 14 characters; the explicit length of 15 takes in the literal's closing NUL,
    // which the reader has to drop.
    QTest::newRow("sz with its nul") << 0 << uint(platform::kRegSz) << QByteArray("C:\\Tools\\x.exe", 15) << true
                                     << QByteArray("C:\\Tools\\x.exe");
    QTest::newRow("sz without nul") << 0 << uint(platform::kRegSz) << QByteArray("C:\\Tools\\x.exe") << true
                                    << QByteArray("C:\\Tools\\x.exe");
    // Four bytes are stored and three expected: one trailing NUL goes, the one before it counts as
    // data. Trimming all trailing NULs would fail here.
    QTest::newRow("sz only one of two nuls dropped")
        << 0 << uint(platform::kRegSz) << QByteArray("ab\0\0", 4) << true << QByteArray("ab\0", 3);
    QTest::newRow("sz nul inside kept") << 0 << uint(platform::kRegSz) << QByteArray("a\0b", 3) << true
                                        << QByteArray("a\0b", 3);
    // 1023 letters and a NUL fill the 1024-byte buffer exactly. The limit applies to the stored
    // bytes including the NUL, so the next two rows keep all 1024 when there is no NUL and refuse
    // 1025.
    QTest::newRow("sz 1024 bytes with nul")
        << 0 << uint(platform::kRegSz) << (a1023 + QByteArray(1, '\0')) << true << a1023;
    QTest::newRow("sz 1024 bytes without nul")
        << 0 << uint(platform::kRegSz) << QByteArray(1024, 'b') << true << QByteArray(1024, 'b');
    QTest::newRow("sz 1025 bytes refused")
        << 0 << uint(platform::kRegSz) << QByteArray(1025, 'c') << false << QByteArray();
    QTest::newRow("sz empty data") << 0 << uint(platform::kRegSz) << QByteArray() << true << QByteArray();
    QTest::newRow("sz only a nul") << 0 << uint(platform::kRegSz) << QByteArray(1, '\0') << true << QByteArray();
    QTest::newRow("sz high bytes kept") << 0 << uint(platform::kRegSz) << QByteArray("C:\\Caf\xe9\0", 8) << true
                                        << QByteArray("C:\\Caf\xe9");

    // The trailing NUL is dropped before the type is looked at, so dwords lose a byte too. 0x1234
    // is stored as 34 12 00 00; without the last zero, 34 12 00 remains, and printing from the
    // last byte to the first gives 001234, six digits instead of eight.
    QTest::newRow("dword 0x1234") << 0 << uint(platform::kRegDword) << dw(0x1234) << true << QByteArray("&h001234");
    QTest::newRow("dword 0x12") << 0 << uint(platform::kRegDword) << dw(0x12) << true << QByteArray("&h000012");
    // The highest byte, 0x12, is stored last and is not zero, so nothing is dropped and all eight
    // digits appear. The same holds for 0x80000000 below.
    QTest::newRow("dword 0x12345678") << 0 << uint(platform::kRegDword) << dw(0x12345678) << true
                                      << QByteArray("&h12345678");
    QTest::newRow("dword 0x80000000") << 0 << uint(platform::kRegDword) << dw(0x80000000u) << true
                                      << QByteArray("&h80000000");
    QTest::newRow("dword 0xABCDEF upper case")
        << 0 << uint(platform::kRegDword) << dw(0xABCDEF) << true << QByteArray("&hABCDEF");
    // Of the four zero bytes one is dropped and three are printed, hence six zeros.
    QTest::newRow("dword 0") << 0 << uint(platform::kRegDword) << dw(0) << true << QByteArray("&h000000");
    QTest::newRow("dword no data") << 0 << uint(platform::kRegDword) << QByteArray() << true << QByteArray("&h");

    QTest::newRow("expand_sz left as passed")
        << 0 << uint(platform::kRegExpandSz) << QByteArray("%SystemRoot%\\x.exe", 19) << true << untouched;
    QTest::newRow("binary left as passed")
        << 0 << uint(platform::kRegBinary) << QByteArray("\x01\x02\x00", 3) << true << untouched;
    QTest::newRow("multi_sz left as passed")
        << 0 << uint(platform::kRegMultiSz) << QByteArray("a\0b\0\0", 5) << true << untouched;
    // The size limit comes before the type: a binary value that is too long fails and empties the
    // text, although a short one leaves it untouched.
    QTest::newRow("binary over 1024 refused")
        << 0 << uint(platform::kRegBinary) << QByteArray(2000, 'x') << false << QByteArray();

    // For these three rows the stored bytes never reach the registry, since readsValue() stores a
    // value only for setup 0. They are there to fill the column.
    QTest::newRow("missing key") << 1 << uint(platform::kRegSz) << QByteArray("x") << false << QByteArray();
    QTest::newRow("missing value") << 2 << uint(platform::kRegSz) << QByteArray("x") << false << QByteArray();
    QTest::newRow("access refused") << 3 << uint(platform::kRegSz) << QByteArray("x") << false << QByteArray();
}

void TestSysInfo::readsValue()
{
    QFETCH(int, setup);
    QFETCH(uint, type);
    QFETCH(QByteArray, stored);
    QFETCH(bool, expectedResult);
    QFETCH(QByteArray, expectedText);

    FakeRegistry registry;
    // Indexing the map creates the key with no values. Setup 3 gets the key as well, so that its
    // failure comes from the refusal and not from a missing key.
    if (setup != 1) registry.keys[kTestKey];
    if (setup == 0) registry.keys[kTestKey]["Value"] = FakeValue{type, stored.toStdString()};
    if (setup == 3) registry.refusedKeys.insert(kTestKey);

    std::string text = kUntouched;
    const bool result = GetKeyValue(registry, platform::kHKeyLocalMachine, kTestKey, "Value", text);

    QCOMPARE(result, expectedResult);
    QCOMPARE(bytesOf(text), expectedText);
    // Opened read-only, every opened key closed and nothing else closed.
    QCOMPARE(registry.openAccess, std::vector<std::uint32_t>{platform::kKeyQueryValue});
    QCOMPARE(registry.liveHandles, 0);
    QCOMPARE(registry.badCloses, 0);
    // A query takes place only if the key could be opened, which includes the row where the value
    // is missing. The reader must offer its whole buffer as the length.
    if (setup != 1 && setup != 3) QCOMPARE(registry.lastQueryLength, kKeyValueBufferSize);
}

namespace {

const std::string kPathKey = kSysInfoPathKey;
const std::string kFolderKey = kSysInfoFolderKey;
const std::string kProgram = "C:\\Program Files\\Common Files\\Microsoft Shared\\MSInfo\\msinfo32.exe";
const std::string kFolder = "C:\\Program Files\\Common Files\\Microsoft Shared\\MSInfo";
// Same folder as kProgram but with the file name in capitals, so the recorded start shows which of
// the two keys supplied the path.
const std::string kFolderProgram = kFolder + "\\MSINFO32.EXE";

}  // namespace

void TestSysInfo::launches_data()
{
    // A function filling the fake registry, so each row states its world.
    using Setup = RegistrySetup;
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QStringList>("expectedStarts");
    QTest::addColumn<QStringList>("expectedKeysOpened");
    QTest::addColumn<int>("expectedMessages");

    // Lists the keys in the order they are asked for. An attempt counts even if the key is missing
    // or refused, as the "neither key" row shows.
    const auto both = QStringList{QString::fromStdString(kPathKey), QString::fromStdString(kFolderKey)};
    const auto first = QStringList{QString::fromStdString(kPathKey)};
    // The second key, fully usable: rows that must not fall back to it have it.
    const auto usableFolder = [](FakeRegistry& r) {
        r.keys[kFolderKey]["MSINFO"] = sz(kFolder);
        r.files.insert(kFolderProgram);
        r.programs.insert(kFolderProgram);
    };

    QTest::newRow("PATH present: started, second key not read") << Setup([=](FakeRegistry& r) {
        r.keys[kPathKey]["PATH"] = sz(kProgram);
        r.programs.insert(kProgram);
        usableFolder(r);
    }) << QStringList{QString::fromStdString(kProgram)} << first << 0;
    QTest::newRow("PATH missing, folder holds MSINFO32.EXE")
        << Setup(usableFolder) << QStringList{QString::fromStdString(kFolderProgram)} << both << 0;
    QTest::newRow("PATH key without the value, folder holds MSINFO32.EXE") << Setup([=](FakeRegistry& r) {
        r.keys[kPathKey]["Other"] = sz("x");
        usableFolder(r);
    }) << QStringList{QString::fromStdString(kFolderProgram)} << both << 0;
    QTest::newRow("PATH key refused, folder holds MSINFO32.EXE") << Setup([=](FakeRegistry& r) {
        r.keys[kPathKey]["PATH"] = sz(kProgram);
        r.refusedKeys.insert(kPathKey);
        usableFolder(r);
    }) << QStringList{QString::fromStdString(kFolderProgram)} << both
                                                                 << 0;
    // Too long to read, so this counts as a failed read and the second key is used. The later rows
    // differ: there PATH is read successfully, and that alone rules out the second key, whatever
    // its text is worth.
    QTest::newRow("PATH over 1024 bytes, folder holds MSINFO32.EXE") << Setup([=](FakeRegistry& r) {
        r.keys[kPathKey]["PATH"] = sz(std::string(1100, 'p'));
        usableFolder(r);
    }) << QStringList{QString::fromStdString(kFolderProgram)} << both << 0;
    // The fake keeps apart the files a search can find and the programs that can be started. Here
    // only the second is filled, so a launcher that skipped the search would start the program and
    // fail the row.
    QTest::newRow("folder without MSINFO32.EXE") << Setup([=](FakeRegistry& r) {
        r.keys[kFolderKey]["MSINFO"] = sz(kFolder);
        r.programs.insert(kFolderProgram);  // would start, but the search does not find it
    }) << QStringList{} << both << 1;
    QTest::newRow("neither key") << Setup([](FakeRegistry&) {}) << QStringList{} << both << 1;
    QTest::newRow("PATH names a missing file: second key not tried") << Setup([=](FakeRegistry& r) {
        r.keys[kPathKey]["PATH"] = sz("C:\\Gone\\msinfo32.exe");
        usableFolder(r);
    }) << QStringList{} << first << 1;
    QTest::newRow("empty PATH: second key not tried") << Setup([=](FakeRegistry& r) {
        r.keys[kPathKey]["PATH"] = sz("");
        r.programs.insert("");
        usableFolder(r);
    }) << QStringList{} << first << 1;
    // The read succeeds but stores no text for this type. The program is registered as startable,
    // so a start would show up if the launcher used the unexpanded value.
    QTest::newRow("REG_EXPAND_SZ PATH: second key not tried") << Setup([=](FakeRegistry& r) {
        r.keys[kPathKey]["PATH"] = FakeValue{platform::kRegExpandSz, kProgram + std::string(1, '\0')};
        r.programs.insert(kProgram);
        usableFolder(r);
    }) << QStringList{} << first << 1;
    // The dword is read as the text "&h001234", which is not among the startable programs, so the
    // outcome is the message.
    QTest::newRow("REG_DWORD PATH is no program")
        << Setup([=](FakeRegistry& r) { r.keys[kPathKey]["PATH"] = dword(0x1234); }) << QStringList{} << first << 1;
}

void TestSysInfo::launches()
{
    QFETCH(RegistrySetup, setup);
    QFETCH(QStringList, expectedStarts);
    QFETCH(QStringList, expectedKeysOpened);
    QFETCH(int, expectedMessages);

    FakeRegistry registry;
    setup(registry);
    // Has to be in place before StartSysInfo(), or a real message box would open and wait for a
    // click.
    MessageRecorder messages;

    StartSysInfo(registry);

    QStringList starts;
    for (const auto& s : registry.started) starts << QString::fromStdString(s);
    QStringList opened;
    for (const auto& k : registry.openedKeys) opened << QString::fromStdString(k);
    QCOMPARE(starts, expectedStarts);
    QCOMPARE(opened, expectedKeysOpened);
    QCOMPARE(messages.boxes.size(), expectedMessages);
    for (const auto& box : messages.boxes) {
        QCOMPARE(box.caption, QStringLiteral("Vireon 1.00"));
        QCOMPARE(box.text, QStringLiteral("System Information Is Unavailable At This Time"));
        QCOMPARE(box.icon, QMessageBox::NoIcon);
        // QCOMPARE wants the same type on both sides, so the single button is wrapped in the flags
        // type.
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
    QCOMPARE(registry.liveHandles, 0);
    QCOMPARE(registry.badCloses, 0);
}

// Guards against remembering the path or the outcome between clicks: each call has to open the key
// again and start what it finds there now.
void TestSysInfo::twoClicksReadAndStartTwice()
{
    FakeRegistry registry;
    registry.keys[kPathKey]["PATH"] = sz(kProgram);
    registry.programs.insert(kProgram);
    MessageRecorder messages;

    StartSysInfo(registry);
    // Between the clicks the recorded path changes: the second click must see it.
    const std::string moved = "D:\\Moved\\msinfo32.exe";
    registry.keys[kPathKey]["PATH"] = sz(moved);
    registry.programs.insert(moved);
    StartSysInfo(registry);

    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    QCOMPARE(registry.started, (std::vector<std::string>{kProgram, moved}));
    QCOMPARE(registry.openedKeys, (std::vector<std::string>{kPathKey, kPathKey}));
    QVERIFY(messages.boxes.isEmpty());
}

// The order of preference is hardinfo2, hardinfo, kinfocenter. Two rows list the installed names
// in another order, so that the order of creation cannot decide the result.
void TestSysInfo::portableLayerStartsDesktopProgram_data()
{
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QString>("expectedRun");  // empty: none, the message

    QTest::newRow("hardinfo") << QStringList{"hardinfo"} << "hardinfo";
    QTest::newRow("hardinfo2 before hardinfo") << QStringList{"hardinfo", "hardinfo2", "kinfocenter"} << "hardinfo2";
    QTest::newRow("hardinfo before kinfocenter") << QStringList{"kinfocenter", "hardinfo"} << "hardinfo";
    QTest::newRow("kinfocenter") << QStringList{"kinfocenter"} << "kinfocenter";
    QTest::newRow("none") << QStringList{} << QString();
}

void TestSysInfo::portableLayerStartsDesktopProgram()
{
#ifdef Q_OS_WIN
    QSKIP("the portable layer is not built on Windows");
#endif
    QFETCH(QStringList, installed);
    QFETCH(QString, expectedRun);

    QTemporaryDir bin;
    // Kept apart from the programs, so the marker files never lie on the search path under a
    // program's name.
    QTemporaryDir markers;
    QVERIFY(bin.isValid() && markers.isValid());
    // A file of the right name that is not executable does not count.
    if (!installed.contains("hardinfo2")) {
        QFile decoy(bin.filePath("hardinfo2"));
        QVERIFY(decoy.open(QIODevice::WriteOnly));
        decoy.write("#!/bin/sh\necho 0 > '" + markers.filePath("hardinfo2").toLocal8Bit() + "'\n");
        decoy.close();
        // Leaves out the execute permission. The decoy has the most preferred name, so a search
        // that looked at names alone would pick it and fail the path comparison below.
        decoy.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    for (const QString& name : installed) {
        QFile script(bin.filePath(name));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Only shell built-ins: the search path holds nothing else.
        script.write("#!/bin/sh\necho \"$#\" > '" + markers.filePath(name).toLocal8Bit() + "'\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QByteArray savedPath = qgetenv("PATH");
    // Replaces the search path instead of adding to it, so programs installed on the test machine
    // cannot affect the result.
    qputenv("PATH", QFile::encodeName(bin.path()));
    // Runs on every way out of the function, including the early return for the "none" row and
    // failed checks, so later rows and tests get the original path back.
    const auto restorePath = qScopeGuard([&] { qputenv("PATH", savedPath); });

    // The first key's PATH is the program's full path; the second key is absent.
    std::string text;
    // This overload takes no services object and uses the platform's, as does StartSysInfo()
    // without an argument below.
    const bool found = GetKeyValue(platform::kHKeyLocalMachine, kSysInfoPathKey, kSysInfoPathValue, text);
    QCOMPARE(found, !expectedRun.isEmpty());
    if (found) QCOMPARE(QFile::decodeName(QByteArray::fromStdString(text)), bin.filePath(expectedRun));
    QVERIFY(!GetKeyValue(platform::kHKeyLocalMachine, kSysInfoFolderKey, kSysInfoFolderValue, text));

    MessageRecorder messages;
    StartSysInfo();

    if (expectedRun.isEmpty()) {
        QCOMPARE(messages.boxes.size(), 1);
        QCOMPARE(messages.boxes.front().text, QStringLiteral("System Information Is Unavailable At This Time"));
        return;
    }
    QVERIFY(messages.boxes.isEmpty());
    const QString marker = markers.filePath(expectedRun);
    // The script runs as a separate process, so its marker appears some time after the call
    // returns. The shell creates the file before echo writes to it; waiting for a size above zero
    // avoids reading it while still empty.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker) && QFileInfo(marker).size() > 0, 10000);
    QFile ran(marker);
    QVERIFY(ran.open(QIODevice::ReadOnly));
    QCOMPARE(ran.readAll().trimmed(), QByteArray("0"));  // started with no arguments
    // The others on the path were not started.
    for (const QString& name : installed)
        if (name != expectedRun) QVERIFY2(!QFile::exists(markers.filePath(name)), qPrintable(name));
}

// Supplies main() with a Qt application object and runs the slots. The moc include after it is
// needed because the Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(TestSysInfo)
#include "test_sysinfo.moc"
