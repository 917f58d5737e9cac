#!/usr/bin/env bash
# Builds the program and runs it; arguments are passed on (e.g. --headless, --dry-run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tamo-ide
exec build/release/src/ide/tamo-ide "$@"
