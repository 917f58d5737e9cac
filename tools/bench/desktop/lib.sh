# Sourced by the desktop benches, with $app set: checks the program and that
# port 9877 is free, makes $tmp (removed on exit, with the processes started
# below killed), and defines start_display and start_app.
[ -x "$app" ] || { echo "no program at $app (build the release preset first)" >&2; exit 1; }
if (exec 3<>/dev/tcp/127.0.0.1/9877) 2>/dev/null; then
  echo "127.0.0.1:9877 is taken by another program; stop it first" >&2
  exit 1
fi
export QTWEBENGINE_DISABLE_SANDBOX=1  # the bench runs as root here; never set for users

tmp=$(mktemp -d)
cleanup() {
  [ -n "${app_pid:-}" ] && kill -9 "$app_pid" 2>/dev/null || true
  [ -n "${tray_pid:-}" ] && kill "$tray_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# start_display [tray]: a fresh Xvfb, its DISPLAY exported; with "tray", a tray
# host on it as well.
start_display() {
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$tmp/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -1 "$tmp/display")"
  if [ "${1:-}" = tray ]; then
    trayer --edge top --align right --widthtype pixel --width 120 --height 24 >/dev/null 2>&1 &
    tray_pid=$!
    sleep 0.5
  fi
}

# start_app LOG: starts the program (pid in $app_pid) with $tmp as its HOME and
# its output in LOG, and returns once its tool server's line is there.
start_app() {
  HOME="$tmp" TAMO_API_URL=http://127.0.0.1:9 "$app" >"$1" 2>&1 &
  app_pid=$!
  until grep -q "MCP HTTP server listening" "$1" 2>/dev/null; do
    kill -0 "$app_pid" 2>/dev/null || { echo "the program ended early:" >&2; cat "$1" >&2; exit 1; }
    sleep 0.005
  done
}
