#!/usr/bin/env bash
# Runs a command under a fresh Xvfb server of its own (no window manager),
# then stops the server:  bench/xvfb.sh COMMAND [ARGS...]
set -euo pipefail
fifo=$(mktemp -u "${TMPDIR:-/tmp}/vireon-bench-xvfb.XXXXXX")
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; rm -f "$fifo"' EXIT
read -r -t 20 display <"$fifo" || { echo "xvfb.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
status=0
"$@" || status=$?
exit "$status"
