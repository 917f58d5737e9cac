#!/usr/bin/env bash
# ratio.sh BUILD_DIR [seconds] [gotwin_dir]
# Both tool servers against the Go standard-library twin, back to back in one
# run inside a private network namespace: headless tamo-ide (dry-run, against
# the forge simulator) on 9877, the desktop tool server's routes
# (desktop_tool_server) and the twin (built from gotwin_dir, default
# ../shared/bench/gotwin). wrk drives each in turn at 1, 16 and 64 keep-alive
# connections on GET /mcp/tools and POST /mcp/call (job_status). Prints req/s and
# p99 of each and the ratios tamo/go. Needs wrk, bc, curl, golang-go.
set -u
if [ -z "${IN_NS:-}" ]; then exec unshare -n env IN_NS=1 bash "$0" "$@"; fi
ip link set lo up
build=$1 secs=${2:-5}
root=$(cd "$(dirname "$0")/../../.." && pwd)
twin=${3:-$root/../shared/bench/gotwin}
tmp=$(mktemp -d)
(cd "$twin" && GOFLAGS=-mod=mod GOPROXY=off GOCACHE=$tmp/gocache go build -o "$tmp/gotwin" .) || exit 1
"$build/tools/forge_sim/forge-sim" --fixture "$root/tools/forge_sim/demo.json" >"$tmp/sim" 2>/dev/null &
simpid=$!
for _ in $(seq 100); do [ -s "$tmp/sim" ] && break; sleep 0.1; done
url=$(head -n 1 "$tmp/sim")
HOME=$tmp FORGE_URL=$url FORGE_TOKEN=demo-token TAMO_REPOS=demo/app TAMO_API_URL=http://127.0.0.1:9 \
  "$build/src/ide/tamo-ide" --headless --dry-run >"$tmp/log" 2>&1 &
tamo=$!
"$build/tools/bench/http/desktop_tool_server" 127.0.0.1:19879 >"$tmp/desk" 2>&1 &
desk=$!
"$tmp/gotwin" -port 19877 >/dev/null 2>&1 &
go=$!
for _ in $(seq 100); do
  curl -s -o /dev/null 127.0.0.1:9877/mcp && curl -s -o /dev/null 127.0.0.1:19877/mcp &&
    curl -s -o /dev/null 127.0.0.1:19879/mcp && break
  sleep 0.1
done
cat >"$tmp/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"tool":"job_status"}'
wrk.headers["Content-Type"] = "application/json"
LUA
one() { # port conns path [lua]
  local extra=""
  [ -n "${4:-}" ] && extra="-s $4"
  wrk -t$(($2 < 4 ? 1 : 4)) -c$2 -d${secs}s --latency $extra "http://127.0.0.1:$1$3" 2>/dev/null |
    awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} END {print r, p}'
}
ms() { case $1 in *us) echo "${1%us} / 1000" | bc -l ;; *ms) echo "${1%ms}" ;; *s) echo "${1%s} * 1000" | bc -l ;; esac; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-8s %-10s %5s | %10s %9s | %10s %9s | %6s %6s\n" server route conns tamo_rps tamo_p99 go_rps go_p99 "rps×" "p99×"
for path in /mcp/tools /mcp/call; do
  lua=""
  [ "$path" = /mcp/call ] && lua=$tmp/post.lua
  for c in 1 16 64; do
    read -r hr hp < <(one 9877 $c $path $lua)
    read -r gr gp < <(one 19877 $c $path $lua)
    read -r dr dp < <(one 19879 $c $path $lua)
    for row in "headless $hr $hp" "desktop $dr $dp"; do
      set -- $row
      printf "%-8s %-10s %5s | %10s %9s | %10s %9s | %6.2f %6.2f\n" $1 $path $c $2 $3 $gr $gp \
        "$(echo "$2 / $gr" | bc -l)" "$(echo "$(ms $3) / $(ms $gp)" | bc -l)"
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
kill $tamo $desk $go $simpid 2>/dev/null
wait 2>/dev/null
rm -rf "$tmp"
