#pragma once

// The few operating-system services the System Info launcher needs: the
// registry (with the Win32 status codes), a file-existence test and the start
// of a program. Plain C++ so that the launcher and this interface also build
// for Windows without Qt.
//
// Texts are byte strings in the system's ANSI code page, as the registry's
// ANSI entry points take and give them.

#include <cstdint>
#include <string>

namespace vireon::platform {

// Opaque key handle; 0 is "no key".
using RegKey = std::uintptr_t;

// Predefined root keys, as the 32-bit values the registry API defines.
inline constexpr std::uint32_t kHKeyCurrentUser = 0x80000001u;
inline constexpr std::uint32_t kHKeyLocalMachine = 0x80000002u;

// Access right to read values of a key, and nothing else.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001u;

// Win32 status codes the implementations give.
inline constexpr long kErrorSuccess = 0;
inline constexpr long kErrorFileNotFound = 2;
inline constexpr long kErrorAccessDenied = 5;
inline constexpr long kErrorInvalidHandle = 6;
inline constexpr long kErrorMoreData = 234;

// Value types.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

class SystemServices {
public:
    virtual ~SystemServices() = default;

    // RegOpenKeyEx: opens `path` below the predefined `root`. On success
    // stores the handle in `*key` and gives kErrorSuccess; otherwise leaves
    // `*key` alone and gives a Win32 status.
    virtual long regOpenKey(std::uint32_t root, const std::string& path, std::uint32_t options, std::uint32_t access,
                            RegKey* key) = 0;

    // RegQueryValueEx: on entry `*length` is the size of `data`. On success
    // stores the type, copies the data and sets `*length` to the number of
    // bytes stored. When the data does not fit, gives kErrorMoreData and sets
    // `*length` to the size needed.
    virtual long regQueryValue(RegKey key, const std::string& name, std::uint32_t* type, unsigned char* data,
                               std::uint32_t* length) = 0;

    virtual long regCloseKey(RegKey key) = 0;

    // True when `path` names an ordinary file: not a folder, not hidden, not a
    // system file. Wildcards match nothing.
    virtual bool fileExists(const std::string& path) = 0;

    // Starts the program at `path` (no arguments) shown normally, without
    // waiting for it. False when it could not be started.
    virtual bool startProgram(const std::string& path) = 0;
};

// The implementation for the platform this build targets.
SystemServices& systemServices();

}  // namespace vireon::platform
