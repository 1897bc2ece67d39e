#!/usr/bin/env bash
# Sets up the machine, builds Vireon and runs it on the local demo broadcast:
# every channel is served from 127.0.0.1, so no Internet is needed.
#
# The demo's endpoints file goes into a configuration folder of this run's
# own, given to Vireon alone as XDG_CONFIG_HOME; the user's own endpoints file
# stays untouched, and Vireon started by itself still uses it. Arguments are
# passed on to Vireon. The demo broadcast stops when Vireon ends.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VIREON_BUILD_DIR:-$here/build}

"$here/tools/setup.sh"
"$here/tools/build.sh" "$build"

run=$(mktemp -d "${TMPDIR:-/tmp}/vireon-run.XXXXXX")
demo_pid=""
app_pid=""
stop_all() {
  for pid in $app_pid $demo_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$run"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "run: starting the demo broadcast (the first start renders the channels, a few seconds)"
"$build/tools/demo-broadcast/vireon-demo-broadcast" --config-home "$run/config" >"$run/demo.log" 2>&1 &
demo_pid=$!
for ((i = 0; ; i++)); do
  if grep -q "ready:" "$run/demo.log"; then break; fi
  if ! kill -0 "$demo_pid" 2>/dev/null || ((i >= 1200)); then
    cat "$run/demo.log" >&2
    echo "run: the demo broadcast did not come up" >&2
    exit 1
  fi
  sleep 0.25
done
sed 's/^/run: /' "$run/demo.log"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run: no display found; on a machine without one, try: xvfb-run -a tools/run.sh" >&2
fi
# In the background and waited for, so that a signal to this script stops
# Vireon and the demo at once.
XDG_CONFIG_HOME="$run/config" "$build/src/app/vireon" "$@" &
app_pid=$!
status=0
wait "$app_pid" || status=$?
app_pid=""
exit "$status"
