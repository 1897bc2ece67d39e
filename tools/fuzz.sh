#!/usr/bin/env bash
# Coverage-guided fuzzing of the parsers of untrusted bytes (the transport
# stream join, the reserve meter, MMS over HTTP, Windows Media playlists,
# HLS playlists, MPEG-DASH manifests, channel lists, the endpoints file) with clang's
# libFuzzer, AddressSanitizer and UBSan. Not part of the test run, which
# runs the same targets on random mutations (tests/fuzz).
#
#   tools/fuzz.sh [seconds] [jobs]     default 600 s on all processors but one
#
# Builds into build-fuzz/, keeps its corpus in build-fuzz/fuzz-corpus/ (seeded
# with ffmpeg-made streams and written playlists), and leaves any failing
# input in build-fuzz/fuzz-artifacts/; run one again with
#   build-fuzz/tests/fuzz/fuzz_streams --replay FILE
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
jobs=${2:-$(($(nproc) > 1 ? $(nproc) - 1 : 1))}
build=$here/build-fuzz

"$here/tools/setup.sh"
if ! command -v clang++ >/dev/null; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get install -y --no-install-recommends clang
fi

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DVIREON_FUZZ=ON \
  -DVIREON_BUILD_BENCH=OFF -DVIREON_BUILD_TOOLS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target fuzz_streams fuzz_streams_libfuzzer

corpus=$build/fuzz-corpus
artifacts=$build/fuzz-artifacts
mkdir -p "$corpus" "$artifacts"
if [ -z "$(ls -A "$corpus")" ]; then
  "$build/tests/fuzz/fuzz_streams" --write-seeds "$corpus"
fi
cd "$build"
# The largest seed is a 256 KiB stream; the mutations may make it longer.
status=0
timeout --signal=INT "$((seconds + 30))" "$build/tests/fuzz/fuzz_streams_libfuzzer" \
  -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" -max_len=524288 \
  -rss_limit_mb=3000 -timeout=20 -artifact_prefix="$artifacts/" "$corpus" || status=$?
found=$(find "$artifacts" -type f | wc -l)
echo "fuzz: $found failing inputs in $artifacts"
[ "$found" -eq 0 ] && [ "$status" -eq 0 ]
