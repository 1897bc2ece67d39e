#pragma once

namespace vireon {

namespace platform {
class SystemServices;
}

// Finds the system-information program through the registry and starts it, or
// tells the user it is unavailable. Returns normally in every case.
void StartSysInfo();

// The same on the given services (the tests pass fakes).
void StartSysInfo(platform::SystemServices& services);

}  // namespace vireon
