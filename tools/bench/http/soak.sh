#!/usr/bin/env bash
# soak.sh TAMO_IDE FORGE_SIM FIXTURE [minutes] [connections]
# Headless tamo-ide in dry-run (inside a private network namespace, so port 9877
# clashes with nothing) under wrk for the given minutes (10) at the given
# connections (64), alternating GET /mcp/tools and POST /mcp/call (job_status).
# Every 10 s it prints the elapsed time, the RSS and the thread count of the
# process; at the end the RSS after the first minute, the last RSS and their
# ratio, and the lowest and highest thread counts. Needs wrk (Debian package).
set -u
if [ -z "${IN_NS:-}" ]; then exec unshare -n env IN_NS=1 bash "$0" "$@"; fi
ip link set lo up
bin=$1 sim=$2 fixture=$3 mins=${4:-10} conns=${5:-64}
tmp=$(mktemp -d)
"$sim" --fixture "$fixture" >"$tmp/sim" 2>/dev/null & simpid=$!
for _ in $(seq 100); do [ -s "$tmp/sim" ] && break; sleep 0.1; done
url=$(head -n 1 "$tmp/sim")
HOME=$tmp FORGE_URL=$url FORGE_TOKEN=${FORGE_TOKEN:-demo-token} TAMO_REPOS=${TAMO_REPOS:-demo/app} \
  TAMO_API_URL=http://127.0.0.1:9 "$bin" --headless --dry-run >"$tmp/log" 2>&1 & tamo=$!
for _ in $(seq 50); do curl -s -o /dev/null 127.0.0.1:9877/mcp && break; sleep 0.1; done
cat >"$tmp/mixed.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  if n % 2 == 0 then
    return wrk.format("GET", "/mcp/tools")
  end
  return wrk.format("POST", "/mcp/call", {["Content-Type"] = "application/json"},
                    '{"tool":"job_status"}')
end
LUA
secs=$((mins * 60))
wrk -t4 -c"$conns" -d"${secs}s" --latency -s "$tmp/mixed.lua" http://127.0.0.1:9877/ >"$tmp/wrk" 2>&1 &
wrkpid=$!
rss() { awk '/VmRSS/ {print $2}' /proc/$tamo/status; }
threads() { awk '/Threads/ {print $2}' /proc/$tamo/status; }
echo "t_s rss_kB threads"
first=""; minth=""; maxth=0; last=0
for t in $(seq 10 10 "$secs"); do
  sleep 10
  r=$(rss); th=$(threads); last=$r
  echo "$t $r $th"
  [ "$t" -eq 60 ] && first=$r
  [ -z "$minth" ] || [ "$th" -lt "$minth" ] && minth=$th
  [ "$th" -gt "$maxth" ] && maxth=$th
done
wait $wrkpid
grep -E "Requests/sec|^ +99%" "$tmp/wrk"
[ -n "$first" ] && echo "rss after 1 min: $first kB, at end: $last kB, end/1min: $(echo "$last / $first" | bc -l | cut -c1-6)"
echo "threads: min $minth, max $maxth"
kill $tamo $simpid 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"
