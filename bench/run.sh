#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them all under an Xvfb server of
# their own, printing every figure as "name: value unit". The programs' own
# chatter (libVLC, ffmpeg, mpv) goes to <out>/stderr.log.
#
#   bench/run.sh [--quick]
#
# VIREON_BENCH_BUILD_DIR: build folder (default build-bench), VIREON_BENCH_OUT:
# where the figures and the log go (default <build>/bench-results).
# --quick: fewer zaps and start-ups, a 100-change soak, 10 s of jitter and 3 s
# of sound after the reserve is built, for trying things out.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VIREON_BENCH_BUILD_DIR:-$here/build-bench}
out=${VIREON_BENCH_OUT:-$build/bench-results}
zaps=15 runs=10 soak=500 warmup=50 seconds=30 after=10
if [ "${1:-}" = "--quick" ]; then zaps=5 runs=3 soak=100 warmup=20 seconds=10 after=3; fi

for tool in Xvfb ffmpeg xdotool; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing; see bench/README.md" >&2; exit 1; }
done
command -v vlc >/dev/null || echo "run.sh: vlc is missing (apt-get install vlc-bin vlc-plugin-qt): no VLC figures" >&2

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIREON_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target vireon vireon-demo-broadcast vireon-bench-zap vireon-bench-jitter vireon-bench-process \
  vireon-bench-board vireon-bench-channellist vireon-bench-feedcost vireon-bench-soak vireon-bench-hostile vireon-bench-audio >/dev/null

mkdir -p "$out"
log=$out/stderr.log
: >"$log"
bin=$build/bench
{
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$here/bench/xvfb.sh" "$bin/vireon-bench-zap" --zaps "$zaps" --server burst 2>>"$log"
  "$here/bench/xvfb.sh" "$bin/vireon-bench-zap" --zaps "$zaps" --server noburst 2>>"$log"
  "$here/bench/xvfb.sh" "$bin/vireon-bench-zap" --hls --zaps "$zaps" --no-intra 2>>"$log"
  "$here/bench/xvfb.sh" "$bin/vireon-bench-zap" --hls --zaps "$zaps" --no-intra --rtt-ms 40 2>>"$log"
  "$here/bench/xvfb.sh" "$bin/vireon-bench-zap" --cmaf --zaps "$zaps" --no-intra --rtt-ms 40 2>>"$log"
  "$here/bench/xvfb.sh" "$bin/vireon-bench-zap" --hls --aes --zaps "$zaps" --no-intra --rtt-ms 40 2>>"$log"
  "$here/bench/xvfb.sh" "$bin/vireon-bench-jitter" --seconds "$seconds" --paths even,jitter,hls_ladder,dash_ladder,cmaf_ladder 2>>"$log"
  "$here/bench/xvfb.sh" "$bin/vireon-bench-jitter" --seconds "$seconds" --paths hls_ladder,dash_ladder,cmaf_ladder \
    --ladder-kbit 6000 --ladder-rtt-ms 250 2>>"$log"
  "$here/bench/xvfb.sh" "$bin/vireon-bench-audio" --after "$after" 2>>"$log"
  "$here/bench/xvfb.sh" "$bin/vireon-bench-process" --vireon "$build/src/app/vireon" \
    --demo "$build/tools/demo-broadcast/vireon-demo-broadcast" --runs "$runs" 2>>"$log"
  "$bin/vireon-bench-board" 2>>"$log"
  "$bin/vireon-bench-channellist" 2>>"$log"
  "$bin/vireon-bench-feedcost" 2>>"$log"
  "$here/bench/xvfb.sh" "$bin/vireon-bench-soak" --demo "$build/tools/demo-broadcast/vireon-demo-broadcast" \
    --zaps "$soak" --warmup "$warmup" 2>>"$log"
  "$here/bench/xvfb.sh" "$bin/vireon-bench-hostile" 2>>"$log"
  echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$out/figures.txt"
