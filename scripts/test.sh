#!/usr/bin/env bash
# Builds and runs every test: a debug build, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then a short run of each fuzz
# target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The MCP client tests' packages, exactly as the lockfile pins them.
npm ci --prefix tests/ide/mcp_client --no-audit --no-fund
jobs=$(nproc)
for preset in debug asan-ubsan; do
  echo "== $preset" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
# The fuzz targets, built with clang and libFuzzer, each run for a few seconds
# from its seed corpus (tests/fuzz/README.md has the long campaign).
echo "== fuzz" >&2
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
tests/fuzz/run.sh 5
