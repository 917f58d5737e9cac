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
. "$(dirname "$0")/lib.sh"
start_display tray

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
  start_app "$log"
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
