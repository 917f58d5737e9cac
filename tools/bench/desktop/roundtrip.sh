#!/usr/bin/env bash
# Round-trip time of the read-back tools: webview_eval (a script's value) and
# webview_screenshot (a PNG of the 380 x 480 panel), each through the tool
# server on 127.0.0.1:9877, under a fresh Xvfb. Each request's time is curl's
# time_total (connect to last byte); reports median, 90th percentile and mean.
# Reports; asserts nothing. Needs port 9877 free.
#
#   tools/bench/desktop/roundtrip.sh [path/to/tamo-ide] [evals] [screenshots]
set -euo pipefail
app=${1:-build/release/src/ide/tamo-ide}
evals=${2:-300}
shots=${3:-100}
. "$(dirname "$0")/lib.sh"
start_display
start_app "$tmp/app.log"

call() {
  curl -s -o "$tmp/reply" -w '%{time_total}\n' -X POST http://127.0.0.1:9877/mcp/call -d "$1"
}
# Waits until the panel's page answers scripts.
for _ in $(seq 100); do
  call '{"tool":"webview_eval","params":{"code":"1+1"}}' >/dev/null
  grep -q '"result":"2"' "$tmp/reply" && break
  sleep 0.1
done

# Prints "name n median_ms p90_ms mean_ms" from seconds, one a line, on stdin.
summary() {
  sort -n | awk -v name="$1" '{ t[NR] = $1 * 1000; s += $1 * 1000 }
    END { printf "%-20s %6d %10.2f %10.2f %10.2f\n", name, NR, t[int((NR + 1) / 2)],
          t[int(NR * 0.9 + 0.5)], s / NR }'
}

printf '%-20s %6s %10s %10s %10s\n' tool calls median_ms p90_ms mean_ms
for _ in $(seq "$evals"); do
  call '{"tool":"webview_eval","params":{"code":"document.title.length+1"}}'
done | summary webview_eval
grep -q '"result"' "$tmp/reply" || { echo "webview_eval failed: $(cat "$tmp/reply")" >&2; exit 1; }
for _ in $(seq "$shots"); do
  call '{"tool":"webview_screenshot"}'
done | summary webview_screenshot
grep -q '"data"' "$tmp/reply" || { echo "webview_screenshot failed: $(head -c 200 "$tmp/reply")" >&2; exit 1; }
echo "screenshot reply: $(wc -c <"$tmp/reply") bytes"
