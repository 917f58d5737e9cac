#!/usr/bin/env bash
# Builds the bench server (release), starts it on a free port and drives it with
# wrk at 1, 16 and 64 keep-alive connections. Usage: run.sh [seconds] [io_threads]
set -euo pipefail
cd "$(dirname "$0")/../../.."
secs=${1:-10}
io=${2:-2}
cmake --preset release >/dev/null
cmake --build --preset release --target http_bench_server >/dev/null
out=$(mktemp)
build/release/tools/bench/http/http_bench_server 127.0.0.1:0 "$io" >"$out" &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 50); do [ -s "$out" ] && break; sleep 0.1; done
addr=$(head -1 "$out")
for c in 1 16 64; do
  t=$(( c < 2 ? 1 : 2 ))
  echo "== $c connections"
  wrk -t"$t" -c"$c" -d"${secs}s" --latency "http://$addr/json" | grep -E "Requests/sec|^ +(50|99)%"
done
