#!/usr/bin/env bash
# Runs the fuzz targets of the fuzz build (cmake --preset fuzz && cmake --build
# --preset fuzz). Two modes:
#   tests/fuzz/run.sh [SECONDS] [TARGET...]
#       each target for SECONDS (default 5) from its seed corpus, in a scratch
#       corpus that is thrown away: the bounded run of scripts/test.sh;
#   tests/fuzz/run.sh --campaign RUNS [TARGET...]
#       a long campaign: RUNS executions per target, split over FUZZ_WORKERS
#       worker processes (default 2), the corpus kept in build/fuzz/corpus/TARGET and crashes in
#       build/fuzz/artifacts/; logs in build/fuzz/campaign/TARGET/.
# TARGET is a name such as json or http_request (default: all); FUZZ_FLAGS adds
# libFuzzer flags (e.g. -max_len=1024). A failure (a
# crash, a sanitizer report, a hang past the time-out) ends the script with a
# non-zero status and leaves the failing input in the artifacts folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
bin=$root/build/fuzz/tests/fuzz
seeds=$root/tests/fuzz/corpus

campaign=0
if [ "${1:-}" = "--campaign" ]; then
  campaign=1
  runs=${2:?"--campaign needs a number of runs"}
  shift 2
else
  seconds=${1:-5}
  [ $# -gt 0 ] && shift
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$seeds"/*/; do targets+=("$(basename "$d")"); done
fi

# The targets that talk over loopback sockets: their threads make
# libFuzzer's per-input leak check both slow and unattributable.
flags_for() {
  case "$1" in
    http_request | hub_frames | http_client) echo "-detect_leaks=0" ;;
  esac
}

artifacts=$root/build/fuzz/artifacts
mkdir -p "$artifacts"
status=0
for t in "${targets[@]}"; do
  exe=$bin/fuzz_$t
  [ -x "$exe" ] || { echo "fuzz: $exe is missing; build the fuzz preset first" >&2; exit 1; }
  # shellcheck disable=SC2206 # FUZZ_FLAGS: more libFuzzer flags, split at spaces
  common=(-timeout=30 -rss_limit_mb=2048 -artifact_prefix="$artifacts/$t-" $(flags_for "$t")
    ${FUZZ_FLAGS:-})
  if [ $campaign -eq 1 ]; then
    corpus=$root/build/fuzz/corpus/$t
    logs=$root/build/fuzz/campaign/$t
    mkdir -p "$corpus" "$logs"
    echo "== fuzz $t: campaign of $runs runs" >&2
    workers=${FUZZ_WORKERS:-2}
    share=$(( (runs + workers - 1) / workers ))
    rm -f "$logs"/fuzz-*.log
    (cd "$logs" && "$exe" "${common[@]}" -jobs="$workers" -workers="$workers" -runs="$share" \
      -print_final_stats=1 \
      "$corpus" "$seeds/$t") || status=1
    grep -h "stat::number_of_executed_units" "$logs"/fuzz-*.log >&2 || true
  else
    scratch=$(mktemp -d)
    echo "== fuzz $t: ${seconds}s" >&2
    "$exe" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 "$scratch" "$seeds/$t" \
      > "$scratch.log" 2>&1 || { status=1; tail -n 60 "$scratch.log" >&2; }
    grep -h "stat::number_of_executed_units" "$scratch.log" >&2 || true
    rm -rf "$scratch" "$scratch.log"
  fi
done
exit $status
