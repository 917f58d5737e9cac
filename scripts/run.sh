#!/usr/bin/env bash
# Builds the program and runs it; arguments are passed on (e.g. --headless, --dry-run).
# Headless, with no forge configured anywhere, it first starts the forge simulator
# on loopback with a demo project and points the program at it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tamo-ide forge-sim

headless=0
[ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && headless=1
for a in "$@"; do [ "$a" = "--headless" ] && headless=1; done

# Whether ~/.tamo/config.yaml (or its environment override) names a forge URL.
forge_in_config() {
  [ -n "${TAMO_CONFIG_FORGE_URL:-}" ] && return 0
  local f="${HOME:-}/.tamo/config.yaml"
  [ -f "$f" ] || return 1
  awk '/^[Ff][Oo][Rr][Gg][Ee][ \t]*:/ {in_forge=1; next}
       /^[^ \t#]/ {in_forge=0}
       in_forge && /^[ \t]+[Uu][Rr][Ll][ \t]*:[ \t]*[^ \t#]/ {found=1}
       END {exit found ? 0 : 1}' "$f"
}

if [ "$headless" = 1 ] && [ -z "${FORGE_URL:-}" ] && ! forge_in_config; then
  out=$(mktemp)
  build/release/tools/forge_sim/forge-sim --fixture tools/forge_sim/demo.json >"$out" &
  sim=$!
  trap 'kill $sim 2>/dev/null; rm -f "$out"' EXIT
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.1; done
  FORGE_URL=$(head -n 1 "$out")
  [ -n "$FORGE_URL" ] || { echo "run: the forge simulator did not start" >&2; exit 1; }
  export FORGE_URL FORGE_TOKEN=demo-token TAMO_REPOS=demo/app
  echo "run: no forge configured; using the forge simulator at $FORGE_URL with the demo project demo/app" >&2
  # Run in the background so that a signal sent to this script reaches the
  # program too; the simulator stops with the script.
  build/release/src/ide/tamo-ide "$@" &
  prog=$!
  trap 'kill -TERM $prog 2>/dev/null' INT TERM
  status=0
  wait "$prog" || status=$?
  # A trapped signal interrupts the first wait; wait for the orderly shutdown.
  if kill -0 "$prog" 2>/dev/null; then wait "$prog" || status=$?; fi
  exit "$status"
fi
exec build/release/src/ide/tamo-ide "$@"
