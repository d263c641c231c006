# Sourced, not run: a private X display for the scripts that need one.
#
# xvfb_start [SCREEN]  starts Xvfb (SCREEN as WxHxD, default 1280x1024x24) on
# a display number the server picks itself (-displayfd), so that runs side by
# side never take the same one, and exports DISPLAY only once the server
# accepts connections. The server is stopped when the script exits: call it
# after the script sets its own EXIT trap, which it keeps.

xvfb_start() {
  local screen=${1:-1280x1024x24} dir number previous
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tomeshift-xvfb.XXXXXX")
  mkfifo "$dir/display"
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" >"$dir/log" 2>&1 &
  _xvfb_pid=$!
  # Xvfb writes the number once it listens; EOF means it ended first.
  read -r -t 30 number <"$dir/display" || number=""
  if [[ ! $number =~ ^[0-9]+$ ]]; then
    echo "Xvfb did not start:" >&2
    cat "$dir/log" >&2
    kill "$_xvfb_pid" 2>/dev/null || true
    rm -rf "$dir"
    return 1
  fi
  rm -rf "$dir"
  export DISPLAY=:$number
  previous=$(trap -p EXIT)
  previous=${previous#trap -- }
  eval "previous=${previous% EXIT}"
  trap -- "xvfb_stop; ${previous:-:}" EXIT
}

xvfb_stop() {
  [ -n "${_xvfb_pid:-}" ] || return 0
  kill "$_xvfb_pid" 2>/dev/null || true
  wait "$_xvfb_pid" 2>/dev/null || true
  _xvfb_pid=""
}
