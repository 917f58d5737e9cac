#!/usr/bin/env bash
# ratio.sh BUILD_DIR [rounds] [gohub_dir] [clients] [messages]
# The hub's flood fan-out against the gorilla/websocket twin, alternating, in
# one private network namespace: per round hub_bench --mode flood and gohub with
# the same clients (1000) and messages (1000), then each one's delivered/s and
# share, and the ratio; at the end the median ratio. Needs golang-go and
# golang-github-gorilla-websocket-dev (Debian packages); the twin is built from
# gohub_dir (default ../shared/bench/gohub).
set -u
if [ -z "${IN_NS:-}" ]; then exec unshare -n env IN_NS=1 bash "$0" "$@"; fi
ip link set lo up
build=$1 rounds=${2:-10}
root=$(cd "$(dirname "$0")/../../.." && pwd)
twin=${3:-$root/../shared/bench/gohub}
clients=${4:-1000} messages=${5:-1000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -r "$twin" "$tmp/gohub"
(cd "$tmp/gohub" && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=$tmp/gocache go build -o gohub .) || exit 1
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%5s | %12s %7s | %12s %7s | %6s\n" round tamo/s share go/s share ratio
ratios=()
for r in $(seq "$rounds"); do
  read -r tr ts < <("$build/tools/bench/hub/hub_bench" --mode flood --sizes "$clients" \
    --messages "$messages" --procs 8 | awk 'END {print $3, $4}')
  read -r gr gs < <("$tmp/gohub/gohub" -clients "$clients" -messages "$messages" |
    sed 's/.*delivered=[0-9]* (\([0-9.]*%\)).*rate=\([0-9]*\).*/\2 \1/')
  ratio=$(echo "$tr / $gr" | bc -l)
  ratios+=("$ratio")
  printf "%5s | %12s %7s | %12s %7s | %6.2f\n" "$r" "$tr" "$ts" "$gr" "$gs" "$ratio"
done
printf "median ratio: %.2f\n" "$(printf "%s\n" "${ratios[@]}" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}')"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
