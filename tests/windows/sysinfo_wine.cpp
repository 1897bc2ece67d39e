// The registry value reader and the System Info launcher on the real Windows
// services (advapi32, FindFirstFileA, CreateProcessA), run under Wine by
// run-wine-test.sh, which has seeded the registry and placed the stand-in
// program (marker_helper.exe) in folders whose names hold blanks.

#include "dialogs/sysinfolauncher.h"
#include "platform/systemservices.h"

#include <windows.h>

#include "wincheck.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

using namespace vireon;

namespace {

using wincheck::check;

const char* kTestKey = "SOFTWARE\\Vireon Test";
const char* kProgram = "C:\\Program Files\\Vireon Test Tools\\sys info.exe";
const char* kFolder = "C:\\Vireon Folder With Blank";
// Placed by the script: what a bare command line would start instead.
const char* kDecoy = "C:\\Program Files\\Vireon.exe";

bool fileExistsPlain(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Waits up to ten seconds for the stand-in program's marker and gives the
// command line it recorded, or "(not started)".
std::string waitForMarker(const std::string& program)
{
    const std::string marker = program + ".ran";
    for (int i = 0; i < 100; ++i) {
        if (fileExistsPlain(marker)) {
            Sleep(100);  // let it finish writing
            std::ifstream in(marker, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }
        Sleep(100);
    }
    return "(not started)";
}

void removeMarkers()
{
    DeleteFileA((std::string(kProgram) + ".ran").c_str());
    DeleteFileA((std::string(kFolder) + "\\MSINFO32.EXE.ran").c_str());
}

void setValue(const char* key, const char* name, DWORD type, const std::string& bytes)
{
    HKEY h = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) != 0) {
        check(false, std::string("create key ") + key);
        return;
    }
    RegSetValueExA(h, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()), DWORD(bytes.size()));
    RegCloseKey(h);
}

void deleteValue(const char* key, const char* name)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &h) == 0) {
        RegDeleteValueA(h, name);
        RegCloseKey(h);
    }
}

std::string shown(const std::string& text)
{
    return text.size() <= 40 ? text : text.substr(0, 20) + "...(" + std::to_string(text.size()) + " bytes)";
}

void read(const char* key, const char* name, bool expectedResult, const std::string& expectedText)
{
    std::string text = "as passed";
    const bool result = GetKeyValue(platform::kHKeyLocalMachine, key, name, text);
    check(result == expectedResult && text == expectedText,
          std::string("read ") + key + " " + name + ": got " + (result ? "true" : "false") + " \"" + shown(text) +
              "\", expected " + (expectedResult ? "true" : "false") + " \"" + shown(expectedText) + "\"");
}

// One click on System Info: gives how many messages it showed.
int click()
{
    int messages = 0;
    LaunchSysInfo(platform::systemServices(), [&](const std::string& text) {
        check(text == "System Information Is Unavailable At This Time", "message text");
        ++messages;
    });
    return messages;
}

}  // namespace

int main()
{
    // Values seeded with "wine reg add" (which stores a REG_SZ with its NUL).
    read(kTestKey, "Text", true, "hello world");
    read(kTestKey, "Dword1234", true, "&h001234");
    read(kTestKey, "Dword12", true, "&h000012");
    read(kTestKey, "Dword12345678", true, "&h12345678");
    read(kTestKey, "Dword80000000", true, "&h80000000");
    read(kTestKey, "Expand", true, "as passed");
    read(kTestKey, "Binary", true, "as passed");
    read(kTestKey, "Multi", true, "as passed");
    read(kTestKey, "Long", false, "");
    read(kTestKey, "Missing", false, "");
    read("SOFTWARE\\Vireon Test Missing", "Text", false, "");

    // Values only the API can store: lengths at the edges and no NUL.
    setValue(kTestKey, "NoNul", REG_SZ, "abc");
    setValue(kTestKey, "Empty", REG_SZ, "");
    setValue(kTestKey, "Exact1024", REG_SZ, std::string(1023, 'x') + '\0');
    setValue(kTestKey, "Over1024", REG_SZ, std::string(1024, 'y') + '\0');
    read(kTestKey, "NoNul", true, "abc");
    read(kTestKey, "Empty", true, "");
    read(kTestKey, "Exact1024", true, std::string(1023, 'x'));
    read(kTestKey, "Over1024", false, "");

    // The launcher. PATH names the stand-in in a folder with a blank.
    removeMarkers();
    check(click() == 0, "PATH present: no message");
    check(waitForMarker(kProgram) == std::string("\"") + kProgram + "\"",
          "PATH present: the program started, its whole path quoted on its command line");
    check(!fileExistsPlain(std::string(kFolder) + "\\MSINFO32.EXE.ran"), "PATH present: the folder not used");
    check(!fileExistsPlain(kDecoy + std::string(".ran")), "PATH present: not cut at the first blank");

    // PATH missing: the folder from the second key, which holds MSINFO32.EXE.
    removeMarkers();
    deleteValue("SOFTWARE\\Microsoft\\Shared Tools\\MSINFO", "PATH");
    check(click() == 0, "PATH missing: no message");
    const std::string folderProgram = std::string(kFolder) + "\\MSINFO32.EXE";
    check(waitForMarker(folderProgram) == "\"" + folderProgram + "\"",
          "PATH missing: MSINFO32.EXE in the folder started");

    // A folder without the program, with a folder by that name, with a
    // hidden file by that name: none counts.
    const char* withoutFolders[] = {"C:\\Vireon Empty Folder", "C:\\Vireon Folder With Dir",
                                    "C:\\Vireon Folder With Hidden"};
    for (const char* folder : withoutFolders) {
        setValue("SOFTWARE\\Microsoft\\Shared Tools Location", "MSINFO", REG_SZ, std::string(folder) + '\0');
        check(click() == 1, std::string("MSINFO naming ") + folder + ": the message, once");
    }

    // PATH naming a missing file: the start fails, the message; the second
    // key (now usable again) is not tried.
    removeMarkers();
    setValue("SOFTWARE\\Microsoft\\Shared Tools Location", "MSINFO", REG_SZ, std::string(kFolder) + '\0');
    setValue("SOFTWARE\\Microsoft\\Shared Tools\\MSINFO", "PATH", REG_SZ, std::string("C:\\Gone\\msinfo32.exe") + '\0');
    check(click() == 1, "PATH naming a missing file: the message, once");
    Sleep(1000);
    check(!fileExistsPlain(folderProgram + ".ran"), "PATH naming a missing file: second key not tried");

    // Neither key.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Shared Tools\\MSINFO");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Shared Tools Location");
    std::string gone;
    check(!GetKeyValue(platform::kHKeyLocalMachine, kSysInfoFolderKey, kSysInfoFolderValue, gone),
          "neither key: both keys deleted");
    check(click() == 1, "neither key: the message, once");

    return wincheck::finish();
}
