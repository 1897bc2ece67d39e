#!/usr/bin/env bash
# Sets up the machine and builds Vireon's Debian packages in Release into
# build-package/ (or the folder given as $1) with CPack:
#
#   vireon_<version>_<arch>.deb       the program (install this one)
#   vireon-demo_<version>_<arch>.deb  the local demo broadcast
#
# What they hold and depend on: packaging/CMakeLists.txt. packaging/check.sh
# checks them (tools/test.sh runs it).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-package}
"$here/tools/setup.sh"

# Debian's own compiler and linker flags, with every hardening feature
# (fortified functions, stack protector, read-only relocations bound at
# start); no debugging information, as the binaries are stripped anyway.
# --as-needed: a library linked but not used is no dependency.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS) -Wl,--as-needed"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVIREON_BUILD_TESTS=OFF -DVIREON_BUILD_BENCH=OFF -DVIREON_BUILD_TOOLS=ON \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
rm -f "$build"/*.deb
if ! (cd "$build" && cpack -G DEB >cpack.log 2>&1); then
  cat "$build/cpack.log" >&2
  echo "package: cpack failed" >&2
  exit 1
fi
for deb in "$build"/*.deb; do echo "package: $deb"; done
