#pragma once
// The checks of the small test programs run under Wine: each prints its
// outcome; the program's status says whether any failed.

#include <cstdio>
#include <string>

namespace wincheck {

inline int failures = 0;

inline void check(bool ok, const std::string& what)
{
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what.c_str());
    if (!ok) ++failures;
}

inline int finish()
{
    std::printf("%s: %d failure(s)\n", failures ? "FAILED" : "OK", failures);
    return failures ? 1 : 0;
}

}  // namespace wincheck
