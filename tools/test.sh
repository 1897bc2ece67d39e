#!/usr/bin/env bash
# Sets up the machine, builds Vireon and runs the whole test suite twice: as
# built for users, then built with AddressSanitizer and UBSan (leak detection
# on; leaks inside system libraries are suppressed by tests/sanitizers/lsan.supp).
# In between it builds the Debian packages and checks them (packaging/check.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh"

echo "== build and test"
"$here/tools/build.sh" "$here/build"
(cd "$here/build" && ctest --output-on-failure --parallel 2 --timeout 900)

echo "== Debian packages: build in Release and check"
"$here/tools/package.sh" "$here/build-package"
"$here/packaging/check.sh" "$here/build-package"

echo "== build and test with AddressSanitizer and UBSan"
"$here/tools/build.sh" "$here/build-asan" -DVIREON_SANITIZE=ON -DVIREON_BUILD_BENCH=OFF
cd "$here/build-asan"
export LD_PRELOAD="$PWD/tests/sanitizers/libvireon_keep_modules.so"
export ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0:detect_stack_use_after_return=0
export LSAN_OPTIONS="suppressions=$here/tests/sanitizers/lsan.supp"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A test that fails here is run once more before the run counts as failed:
# under the sanitizers libVLC's playback is slow enough for rare timing misses.
ctest --output-on-failure --parallel 2 --timeout 1800 --repeat until-pass:2
