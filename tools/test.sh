#!/usr/bin/env bash
# Sets up the machine, builds Vireon and runs the whole test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh"
"$here/tools/build.sh" "$here/build"
cd "$here/build"
ctest --output-on-failure --parallel 2 --timeout 900
