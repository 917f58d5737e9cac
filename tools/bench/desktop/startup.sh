#!/usr/bin/env bash
# Start-up time and peak memory of desktop mode. Runs the program N times under
# a fresh Xvfb (with a tray host), each time measuring the time from spawn to
# the log line "MCP HTTP server listening", then, after a settle period with a
# few tool calls, the peak resident set of the main process (VmHWM) and the
# resident set of it plus the web engine's helper processes. Reports; asserts
# nothing. Needs port 9877 free.
#
#   tools/bench/desktop/startup.sh [path/to/tamo-ide] [runs]
set -euo pipefail
app=${1:-build/release/src/ide/tamo-ide}
runs=${2:-5}
[ -x "$app" ] || { echo "no program at $app (build the release preset first)" >&2; exit 1; }
if (exec 3<>/dev/tcp/127.0.0.1/9877) 2>/dev/null; then
  echo "127.0.0.1:9877 is taken by another program; stop it first" >&2
  exit 1
fi
export QTWEBENGINE_DISABLE_SANDBOX=1  # the bench runs as root here; never set for users

tmp=$(mktemp -d)
cleanup() {
  [ -n "${app_pid:-}" ] && kill -9 "$app_pid" 2>/dev/null || true
  [ -n "${tray_pid:-}" ] && kill "$tray_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$tmp/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$tmp/display")"
trayer --edge top --align right --widthtype pixel --width 120 --height 24 >/dev/null 2>&1 &
tray_pid=$!
sleep 0.5

# Resident set (kB) of a process and all of its descendants.
tree_rss() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" 2>/dev/null) $(for c in $(pgrep -P "$1" 2>/dev/null); do pgrep -P "$c"; done); do
    local r
    r=$(awk '/^VmRSS:/{print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${r:-0}))
  done
  echo "$total"
}

call() {
  curl -s -X POST http://127.0.0.1:9877/mcp/call -d "$1" >/dev/null
}

printf '%-4s %14s %14s %16s\n' run "startup_ms" "main_peak_MB" "with_helpers_MB"
for i in $(seq "$runs"); do
  log="$tmp/app$i.log"
  start=$(date +%s%N)
  HOME="$tmp" TAMO_API_URL=http://127.0.0.1:9 "$app" >"$log" 2>&1 &
  app_pid=$!
  until grep -q "MCP HTTP server listening" "$log" 2>/dev/null; do
    kill -0 "$app_pid" 2>/dev/null || { echo "the program ended early:" >&2; cat "$log" >&2; exit 1; }
    sleep 0.005
  done
  ready=$(date +%s%N)
  sleep 1.5  # the panel's page loads and console capture is injected
  for _ in $(seq 20); do
    call '{"tool":"webview_list"}'
    call '{"tool":"webview_eval","params":{"code":"document.title"}}'
  done
  sleep 0.5
  hwm=$(awk '/^VmHWM:/{print $2}' "/proc/$app_pid/status")
  all=$(tree_rss "$app_pid")
  printf '%-4s %14d %14.1f %16.1f\n' "$i" $(((ready - start) / 1000000)) \
    "$(echo "$hwm / 1024" | bc -l)" "$(echo "$all / 1024" | bc -l)"
  kill -9 "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
  sleep 0.3
done
