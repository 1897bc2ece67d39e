#pragma once

// The System Info launcher and the registry value reader behind it, written
// against the platform services only (no Qt), so the same code runs on every
// platform and in the tests with fake services.

#include "platform/sysinfokeys.h"
#include "platform/systemservices.h"

#include <cstdint>
#include <functional>
#include <string>

namespace vireon {

inline constexpr const char* kSysInfoUnavailable = "System Information Is Unavailable At This Time";
using platform::kSysInfoFolderKey;
using platform::kSysInfoFolderValue;
using platform::kSysInfoPathKey;
using platform::kSysInfoPathValue;
using platform::kSysInfoProgramName;

// Size of the buffer a value is read into; longer values are not read.
inline constexpr std::uint32_t kKeyValueBufferSize = 1024;

// Reads the value `valueName` of the key `keyPath` below `rootKey`.
// True when it was read: a REG_SZ becomes its text without a trailing NUL, a
// REG_DWORD becomes "&h" and its hexadecimal digits (see the .cpp), and any
// other type leaves `valueText` as it was. False, with `valueText` emptied,
// when the key or the value is missing, access is refused or the value is
// longer than kKeyValueBufferSize bytes.
bool GetKeyValue(platform::SystemServices& services, std::uint32_t rootKey, const std::string& keyPath,
                 const std::string& valueName, std::string& valueText);

// The same on the services of this platform.
bool GetKeyValue(std::uint32_t rootKey, const std::string& keyPath, const std::string& valueName,
                 std::string& valueText);

// Finds the system-information program through the registry and starts it.
// When that is not possible for any reason, `showMessage` is called once with
// kSysInfoUnavailable. Never throws.
void LaunchSysInfo(platform::SystemServices& services, const std::function<void(const std::string&)>& showMessage);

}  // namespace vireon
