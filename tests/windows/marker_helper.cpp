// Stands in for the system-information program under Wine: writes the command
// line it was started with to a file named after itself with ".ran" added.

#include <windows.h>

#include <cstdio>

int main()
{
    char self[MAX_PATH] = {};
    if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return 1;
    char marker[MAX_PATH + 8] = {};
    std::snprintf(marker, sizeof marker, "%s.ran", self);
    std::FILE* out = std::fopen(marker, "wb");
    if (!out) return 1;
    std::fputs(GetCommandLineA(), out);
    std::fclose(out);
    return 0;
}
