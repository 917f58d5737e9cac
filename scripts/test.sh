#!/usr/bin/env bash
# Builds and runs every test: a debug build, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then, on a machine with at
# least 8 cores, under ThreadSanitizer, then a short run of each fuzz target.
# A TSan build and run takes about as long as the other two together; on fewer
# cores the three would not fit CI's budget (well under 45 minutes on 2 cores),
# so there TSan is run by hand
# (`cmake --preset tsan && cmake --build --preset tsan && ctest --preset tsan`).
# Compiler warnings fail the debug and asan-ubsan builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The MCP client tests' packages, exactly as the lockfile pins them.
npm ci --prefix tests/ide/mcp_client --no-audit --no-fund
jobs=$(nproc)
presets=(debug asan-ubsan)
if ((jobs >= 8)); then presets+=(tsan); fi
for preset in "${presets[@]}"; do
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
