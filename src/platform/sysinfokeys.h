#pragma once

// Where the registry says the system-information program is: the launcher
// reads these, and the registry of systems without one presents them.
namespace vireon::platform {

inline constexpr const char* kSysInfoPathKey = "SOFTWARE\\Microsoft\\Shared Tools\\MSINFO";
inline constexpr const char* kSysInfoPathValue = "PATH";
inline constexpr const char* kSysInfoFolderKey = "SOFTWARE\\Microsoft\\Shared Tools Location";
inline constexpr const char* kSysInfoFolderValue = "MSINFO";
inline constexpr const char* kSysInfoProgramName = "\\MSINFO32.EXE";

}  // namespace vireon::platform
