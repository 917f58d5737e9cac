#!/usr/bin/env bash
# Builds the Debian packages (tamo-ide, tamo-ide-desktop) from a clean tree: an
# export of the checked-out commit, configured and built afresh (release, no
# tests), then packed by CPack. Local changes are not packed.
#
#   [JOBS=N] scripts/package.sh [output folder, default build/packages]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
out=$(realpath -m "${1:-build/packages}")
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
git archive --format=tar HEAD | tar -x -C "$tree"
# The export is no git checkout: name its revision explicitly.
revision=$(git describe --always --abbrev=12)
echo "package: building $revision in a clean tree" >&2
cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMO_TESTS=OFF \
  -DTAMO_REVISION="$revision" >"$tree/configure.log" 2>&1 ||
  { cat "$tree/configure.log" >&2; exit 1; }
cmake --build "$tree/build" -j "${JOBS:-$(nproc)}" >"$tree/build.log" 2>&1 || { tail -50 "$tree/build.log" >&2; exit 1; }
mkdir -p "$out"
(cd "$tree/build" && cpack -G DEB -B "$out" >"$tree/cpack.log" 2>&1) || { cat "$tree/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
ls -1 "$out"/*.deb
