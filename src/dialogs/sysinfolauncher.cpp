#include "dialogs/sysinfolauncher.h"

#include <array>

namespace vireon {

bool GetKeyValue(platform::SystemServices& services, std::uint32_t rootKey, const std::string& keyPath,
                 const std::string& valueName, std::string& valueText)
{
    platform::RegKey key = 0;
    bool opened = false;

    const auto fail = [&] {
        valueText.clear();
        if (opened) services.regCloseKey(key);
        return false;
    };

    // Read access only: asking for more on HKEY_LOCAL_MACHINE is refused to a
    // standard user, and reading is all this does.
    if (services.regOpenKey(rootKey, keyPath, 0, platform::kKeyQueryValue, &key) != platform::kErrorSuccess)
        return fail();
    opened = true;

    std::array<unsigned char, kKeyValueBufferSize> buffer{};
    std::uint32_t length = kKeyValueBufferSize;
    std::uint32_t type = platform::kRegNone;
    if (services.regQueryValue(key, valueName, &type, buffer.data(), &length) != platform::kErrorSuccess) return fail();
    // A length beyond the buffer cannot come from a working registry; do not
    // read past the buffer on its word.
    if (length > buffer.size()) return fail();

    // Drop the last byte only when it is a NUL: a string stored with its
    // terminator loses it, one stored without is used whole.
    std::size_t kept = length;
    if (kept >= 1 && buffer[kept - 1] == 0) --kept;

    if (type == platform::kRegSz) {
        valueText.assign(reinterpret_cast<const char*>(buffer.data()), kept);
    } else if (type == platform::kRegDword) {
        // The kept bytes from the last to the first (most significant first
        // for the little-endian number), two upper-case digits each:
        // 0x1234 -> "&h001234". The text is kept as it is, not turned into
        // the decimal number it denotes; nothing reads a DWORD here anyway.
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string text = "&h";
        for (std::size_t i = kept; i > 0; --i) {
            text += kDigits[buffer[i - 1] >> 4];
            text += kDigits[buffer[i - 1] & 0x0F];
        }
        valueText = text;
    }
    // Any other type leaves valueText as it was passed.

    services.regCloseKey(key);
    return true;
}

bool GetKeyValue(std::uint32_t rootKey, const std::string& keyPath, const std::string& valueName,
                 std::string& valueText)
{
    return GetKeyValue(platform::systemServices(), rootKey, keyPath, valueName, valueText);
}

namespace {

// True when the program was started.
bool findAndStart(platform::SystemServices& services)
{
    std::string programPath;
    if (!GetKeyValue(services, platform::kHKeyLocalMachine, kSysInfoPathKey, kSysInfoPathValue, programPath)) {
        // The full path is not recorded; try the folder that holds the
        // program, and only if the program is really in it.
        if (!GetKeyValue(services, platform::kHKeyLocalMachine, kSysInfoFolderKey, kSysInfoFolderValue, programPath))
            return false;
        const std::string candidate = programPath + kSysInfoProgramName;
        if (!services.fileExists(candidate)) return false;
        programPath = candidate;
    }
    // The path read from PATH is not tested: a missing program fails to start.
    // An empty path (an empty value, or a type that is not text) is no program.
    if (programPath.empty()) return false;
    return services.startProgram(programPath);
}

}  // namespace

void LaunchSysInfo(platform::SystemServices& services, const std::function<void(const std::string&)>& showMessage)
{
    bool started = false;
    try {
        started = findAndStart(services);
    } catch (...) {
        // Whatever went wrong, the user gets the one message below.
        started = false;
    }
    if (!started) showMessage(kSysInfoUnavailable);
}

}  // namespace vireon
