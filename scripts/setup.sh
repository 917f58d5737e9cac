#!/usr/bin/env bash
# Installs, through the system package manager, every package that building,
# running and testing Tamo IDE needs and that this machine lacks. Idempotent:
# when everything is present it only queries dpkg and returns. Quiet: one line
# per step; the package manager's output goes to a log file, named when a step
# fails.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libyaml-cpp-dev libtomlplusplus-dev libfmt-dev
  libssl-dev  # HMAC signatures of webhook deliveries
  # desktop window shell
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev
  # service manager notifications (sd_notify)
  libsystemd-dev
  # packaging: Debian packages with computed dependencies, the manual page
  dpkg-dev
  file
  help2man
  # packaging tests: systemd-analyze verify, desktop-file-validate
  systemd
  desktop-file-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-client openssh-server procps
  xvfb xauth xdotool trayer wrk
  # Node.js for the MCP client tests (the npm packages come from tests/ide/mcp_client's lockfile)
  nodejs
  etcd-server  # a real etcd cluster for the coordination tests
  # fuzzing: clang 19 and its libFuzzer and sanitizer runtimes (the fuzz preset)
  clang-19
  libclang-rt-19-dev
)

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: this machine has no apt/dpkg; install these packages (Debian 12 names) by hand:" >&2
  printf '  %s\n' "${packages[@]}" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

# Debian's nodejs comes without npm, which is its own package there; other
# builds of nodejs (such as nodesource's) ship npm and conflict with it.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "setup: not root and no sudo; install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi

log=$(mktemp "${TMPDIR:-/tmp}/tamo-setup.XXXXXX.log")
# step DESCRIPTION COMMAND...: one line on standard error, the command's output
# in the log.
step() {
  local what=$1
  shift
  printf 'setup: %s ... ' "$what" >&2
  if "$@" >>"$log" 2>&1; then
    echo "ok" >&2
  else
    echo "failed; the package manager's output is in $log" >&2
    exit 1
  fi
}
export DEBIAN_FRONTEND=noninteractive
step "updating the package lists" "${sudo[@]}" apt-get update
step "installing ${missing[*]}" "${sudo[@]}" apt-get install -y "${missing[@]}"
rm -f "$log"
