#!/usr/bin/env bash
# The unpacked packages' programs on the X server in $DISPLAY, as a user meets
# them (packaging/check.sh runs this under xvfb-run):
#
#   play-check.sh ROOT DEB TREE...
#
# ROOT holds both packages unpacked; DEB is the program's package, whose
# dependencies are checked; nothing may be read from the folders TREE (the
# source and build trees). The demo broadcast from ROOT serves the channels,
# and Vireon from ROOT gets their numbers typed into its search box, as in
# bench/process.cpp. A channel plays when the player's video area shows the
# demo's coloured picture, moving. While it plays, the libVLC modules Vireon
# has mapped must all come from packages its package depends on.
#
# VIREON_SCREENSHOT=FILE.png also saves the main window while the first
# channel plays (the picture packaging/*.metainfo.xml refers to).
set -euo pipefail
root=$(realpath "$1") deb=$(realpath "$2")
shift 2
trees=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/vireon-play-check.XXXXXX")
demo_pid=""
app_pid=""
stop_all() {
  for pid in $app_pid $demo_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_all EXIT

fail() {
  echo "check: $*" >&2
  for log in "$work/demo.log" "$work/vireon.log"; do
    [ -s "$log" ] && { echo "--- $(basename "$log"):"; tail -n 20 "$log"; } >&2
  done
  exit 1
}

# A home of its own, empty, to see what the programs write there; no sound
# server and ALSA's null device, so no sound card is needed; no session bus
# (as the tests: libdbus would otherwise start one).
mkdir -p "$work/home" "$work/config" "$work/runtime"
chmod 700 "$work/runtime"
printf 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n' >"$work/alsa.conf"
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime ALSA_CONFIG_PATH=$work/alsa.conf
export PULSE_SERVER=unix:$work/no-pulse DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus QT_QPA_PLATFORM=xcb
unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME WAYLAND_DISPLAY
cd "$work"

"$root/usr/bin/vireon-demo-broadcast" --config-home "$work/config" --cache "$work/demo-cache" \
  --loop-seconds 4 --no-port-100 --log-requests "$work/requests.log" >"$work/demo.log" 2>&1 &
demo_pid=$!
for ((i = 0; ; i++)); do
  grep -qs "ready:" "$work/demo.log" && break
  kill -0 "$demo_pid" 2>/dev/null && ((i < 480)) || fail "the demo broadcast did not come up"
  sleep 0.25
done
echo "check: $(grep -o 'ready:.*' "$work/demo.log")"

XDG_CONFIG_HOME=$work/config "$root/usr/bin/vireon" >"$work/vireon.log" 2>&1 &
app_pid=$!
window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Vireon$' | head -n 1) ||
  fail "no window named Vireon within 30 s"
geometry=$(xdotool getwindowgeometry --shell "$window")
x=$(sed -n 's/^X=//p' <<<"$geometry")
y=$(sed -n 's/^Y=//p' <<<"$geometry")
echo "check: main window $window at $x,$y"

# Six grabs of the video area (the rectangle tests/e2e samples, well inside
# it), 0.2 s apart, one line each: the mean saturation (0 for black or grey,
# about 90 for the demo's colour bars) and the mean change of brightness from
# the grab before (0 for a still picture).
sample() {
  ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -framerate 5 -video_size 370x240 \
    -i "$DISPLAY+$((x + 20)),$((y + 150))" -frames:v 6 -vf signalstats,metadata=print:file=- -f null - |
    awk -F= '/SATAVG=/ { sat = $2 } /YDIF=/ { print sat, $2 }'
}
summary() {
  awk 'NR == 1 || $1 < low { low = $1 } NR > 1 { change += $2 }
       END { printf "saturation at least %.0f, mean change %.1f", low, (NR > 1 ? change / (NR - 1) : 0) }' <<<"$1"
}
# Playing: colour in every grab, and change in most of the five after the first.
playing() {
  awk 'NR == 1 { n = 0; coloured = 1 } { if ($1 < 40) coloured = 0 } NR > 1 && $2 >= 1 { n++ }
       END { exit !(NR == 6 && coloured && n >= 3) }' <<<"$1"
}

before=$(sample)
[ -n "$before" ] || fail "ffmpeg grabbed nothing from $DISPLAY"
awk '$1 >= 10 { exit 1 }' <<<"$before" || fail "the video area shows colour before any channel was chosen: $(summary "$before")"

# 102: an HTTP transport stream (the engine joins it and feeds libVLC); 101:
# MMS over HTTP (libVLC's own access); 501: a Windows Media playlist.
first=1
for channel in 102 101 501; do
  asked=$(wc -l <"$work/requests.log")
  xdotool mousemove --window "$window" 83 516
  sleep 0.2
  xdotool mousemove --window "$window" 192 517 click --repeat 2 --delay 80 1
  sleep 0.2
  xdotool type --delay 120 "$channel"
  start=$SECONDS
  while :; do
    kill -0 "$app_pid" 2>/dev/null || fail "Vireon ended while channel $channel was chosen"
    shot=$(sample)
    requests=$(($(wc -l <"$work/requests.log") - asked))
    ((requests > 0)) && playing "$shot" && break
    ((SECONDS - start < 20)) ||
      fail "channel $channel: no moving picture within 20 s ($requests requests to the demo; last grabs: $(summary "$shot"))"
  done
  echo "check: channel $channel plays after $((SECONDS - start)) s ($(summary "$shot"))"
  if ((first)) && [ -n "${VIREON_SCREENSHOT:-}" ]; then
    size="$(sed -n 's/^WIDTH=//p' <<<"$geometry")x$(sed -n 's/^HEIGHT=//p' <<<"$geometry")"
    ffmpeg -nostdin -hide_banner -loglevel error -y -f x11grab -draw_mouse 0 -video_size "$size" \
      -i "$DISPLAY+$x,$y" -frames:v 1 "$VIREON_SCREENSHOT"
    echo "check: screenshot in $VIREON_SCREENSHOT"
  fi
  first=0
done

# What the program has open and mapped: nothing from the source or build trees.
files=$( (grep -o '/.*' "/proc/$app_pid/maps" || true; find "/proc/$app_pid/fd" -type l -printf '%l\n' 2>/dev/null) | sort -u)
for tree in "${trees[@]}"; do
  from_tree=$(grep -F "$(cd "$tree" && pwd -P)/" <<<"$files" || true)
  [ -z "$from_tree" ] || fail "Vireon has files of $tree open: $from_tree"
done

# libVLC's modules are found at run time; each one mapped must come from a
# package the program's package depends on.
depends=$(dpkg-deb -f "$deb" Depends) || fail "cannot read the dependencies of $deb"
depends=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g')
modules=$(grep '/vlc/plugins/.*\.so$' <<<"$files" || true)
[ -n "$modules" ] || fail "Vireon has no libVLC module mapped while playing"
packages=$(dpkg -S $modules | cut -d: -f1 | sort -u) ||
  fail "a libVLC module Vireon maps belongs to no package: $(dpkg -S $modules 2>&1 >/dev/null)"
for package in $packages; do
  grep -q -x -F "$package" <<<"$depends" || fail "Vireon maps libVLC modules of $package, which its package does not depend on"
done
echo "check: libVLC modules mapped: $(wc -l <<<"$modules"), from $(tr '\n' ' ' <<<"$packages")- all depended on"

kill -TERM "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
written=$(find "$HOME" -mindepth 1 | sed "s#^$HOME/#~/#")
[ -z "$written" ] || fail "Vireon (or the demo) wrote into their home: $written"
echo "check: Vireon wrote nothing into its home"
