#!/usr/bin/env bash
# Configures and builds Vireon into build/ (or the folder given as $1, with
# any further arguments passed to CMake's configure step).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true
cmake -S "$here" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
