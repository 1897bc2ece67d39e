#pragma once

namespace vireon {

// Finds the system-information program through the registry and starts it, or
// tells the user it is unavailable. Returns normally in every case.
void StartSysInfo();

}  // namespace vireon
