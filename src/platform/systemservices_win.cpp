// Windows: the registry through advapi32's ANSI entry points, the existence
// test through FindFirstFileA and the start through CreateProcessA.

#include "platform/systemservices.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <vector>

namespace vireon::platform {
namespace {

// The predefined keys are sign-extended 32-bit values: HKEY_LOCAL_MACHINE is
// 0xFFFFFFFF80000002 on 64-bit Windows, so go through LONG, as <winreg.h> does.
HKEY rootHandle(std::uint32_t root)
{
    return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(root))));
}

HKEY keyHandle(RegKey key) { return reinterpret_cast<HKEY>(key); }

class WindowsServices final : public SystemServices {
public:
    long regOpenKey(std::uint32_t root, const std::string& path, std::uint32_t options, std::uint32_t access,
                    RegKey* key) override
    {
        HKEY opened = nullptr;
        const LONG status = RegOpenKeyExA(rootHandle(root), path.c_str(), options, access, &opened);
        if (status == ERROR_SUCCESS) *key = reinterpret_cast<RegKey>(opened);
        return status;
    }

    long regQueryValue(RegKey key, const std::string& name, std::uint32_t* type, unsigned char* data,
                       std::uint32_t* length) override
    {
        DWORD valueType = REG_NONE;
        DWORD size = *length;
        const LONG status = RegQueryValueExA(keyHandle(key), name.c_str(), nullptr, &valueType, data, &size);
        *type = valueType;
        *length = size;
        return status;
    }

    long regCloseKey(RegKey key) override { return RegCloseKey(keyHandle(key)); }

    bool fileExists(const std::string& path) override
    {
        // FindFirstFileA takes a pattern; a name with wildcards is no file name.
        if (path.empty() || path.find_first_of("*?") != std::string::npos) return false;
        WIN32_FIND_DATAA found{};
        HANDLE search = FindFirstFileA(path.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return false;
        FindClose(search);
        const DWORD excluded = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        return (found.dwFileAttributes & excluded) == 0;
    }

    bool startProgram(const std::string& path) override
    {
        if (path.empty()) return false;
        // The path goes in as the application name, so a blank in it is part
        // of the name and not the end of it. The command line repeats it,
        // quoted, as the program's own first argument.
        std::string commandLine = "\"" + path + "\"";
        std::vector<char> commandBuffer(commandLine.begin(), commandLine.end());
        commandBuffer.push_back('\0');

        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_SHOWNORMAL;
        PROCESS_INFORMATION process{};
        if (!CreateProcessA(path.c_str(), commandBuffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &process))
            return false;
        // Not waited for and not kept.
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return true;
    }
};

}  // namespace

SystemServices& systemServices()
{
    static WindowsServices services;
    return services;
}

}  // namespace vireon::platform
