#!/usr/bin/env bash
# Idle resident memory of headless mode beside the Go twin of its control
# server, in a private network namespace (the fixed ports never clash). The
# program polls the forge simulator's demo project in dry-run mode (as
# shared/bench/http_ratio.sh runs it); its figures are read once the first
# cycle is done and the process has idled for 3 s.
# Also prints what is mapped (the largest resident mappings, whether any Qt
# library is among them) and the floor that libcurl alone sets (curl_floor).
# Reports; asserts nothing.
#
#   tools/bench/idle/idle_rss.sh TAMO_IDE FORGE_SIM [GOTWIN] [CURL_FLOOR]
set -u
if [ -z "${IN_NS:-}" ]; then exec unshare -n env IN_NS=1 bash "$0" "$@"; fi
ip link set lo up
bin=$1 sim=$2 go=${3:-} floor=${4:-}
fixture=${FIXTURE:-$(dirname "$0")/../../forge_sim/demo.json}
tmp=$(mktemp -d)
trap 'kill $tamo ${gopid:-} $simpid 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
"$sim" --fixture "$fixture" >"$tmp/sim" 2>/dev/null & simpid=$!
for _ in $(seq 100); do [ -s "$tmp/sim" ] && break; sleep 0.1; done
url=$(head -n 1 "$tmp/sim")
HOME=$tmp FORGE_URL=$url FORGE_TOKEN=demo-token TAMO_REPOS=demo/app TAMO_API_URL=http://127.0.0.1:9 \
  "$bin" --headless --dry-run >"$tmp/log" 2>&1 & tamo=$!
if [ -n "$go" ]; then "$go" -port 19877 >/dev/null 2>&1 & gopid=$!; fi
for _ in $(seq 100); do grep -q "polled source" "$tmp/log" && break; sleep 0.1; done
curl -s -o /dev/null 127.0.0.1:9877/mcp
sleep 3

kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
mb() { echo "scale=1; $1 / 1024" | bc; }
printf '%-10s %8s %8s %8s %8s %8s\n' process RSS_MB anon_MB file_MB peak_MB threads
for p in tamo-ide:$tamo ${gopid:+gotwin:$gopid}; do
  name=${p%%:*} pid=${p##*:}
  printf '%-10s %8s %8s %8s %8s %8s\n' "$name" "$(mb "$(kb "$pid" VmRSS)")" \
    "$(mb "$(kb "$pid" RssAnon)")" "$(mb "$(kb "$pid" RssFile)")" "$(mb "$(kb "$pid" VmHWM)")" \
    "$(kb "$pid" Threads)"
done
echo "tamo-ide maps $(awk '$6 ~ /\.so/ {print $6}' "/proc/$tamo/maps" | sort -u | wc -l) shared objects;" \
  "Qt libraries among them: $(awk '$6 ~ /libQt/ {print $6}' "/proc/$tamo/maps" | sort -u | wc -l)"
echo "largest resident mappings of tamo-ide (kB, all segments of a file together):"
awk '/^[0-9a-f]+-/ {name = $6 == "" ? "[anonymous]" : $6} /^Rss:/ {rss[name] += $2}
     END {for (n in rss) printf "  %6d %s\n", rss[n], n}' "/proc/$tamo/smaps" | sort -rn | head -12
if [ -n "$floor" ]; then
  echo "libcurl's floor (curl_floor): loaded $("$floor" | awk '{print $2}') kB," \
    "initialised $("$floor" init | awk '{print $2}') kB," \
    "after one request $("$floor" request "$url/api/v1/version" | awk '{print $2}') kB"
fi
