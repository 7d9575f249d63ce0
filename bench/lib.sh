# Shared by the bench scripts (sourced): a throw-away installation of a
# build's lsserver and lsctl with its own port, database and system root,
# the processes a run starts stopped when it ends, and waiting for a port.
#
#   bench_installation NAME BUILD_DIR   sets tmp, port and db; exports the
#                                       installation's environment
#   bench_stop_at_exit PID              stops PID when the script ends
#   bench_wait_port PORT                until something listens on PORT
#   bench_free_port                     a free port of 127.0.0.1
# KEEP=1 leaves the installation folder for a look afterwards.

bench_here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench_pids=()

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ -n "${tmp:-}" ]; then
    if [ -n "${KEEP:-}" ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
  fi
}

bench_stop_at_exit() {
  # The last started is stopped first (a load before the server it loads).
  bench_pids=("$1" "${bench_pids[@]}")
}

bench_free_port() {
  (cd "$bench_here/tests/system" && python3 -c 'import lsharness; print(lsharness.free_port())')
}

bench_wait_port() {
  local _
  for _ in $(seq 1 200); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$(basename "$0"): nothing listens on port $1" >&2
  return 1
}

bench_installation() {  # NAME BUILD_DIR
  local name="$1" build="$2" f
  for f in "$build/bin/lsserver" "$build/bin/lsctl"; do
    [ -x "$f" ] || { echo "$(basename "$0"): $f is missing; build first" >&2; exit 2; }
  done
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/$name-XXXXXX")"
  trap bench_cleanup EXIT INT TERM
  mkdir -p "$tmp/bin/Settings" "$tmp/docs" "$tmp/appdata" "$tmp/root"
  cp "$build/bin/lsserver" "$build/bin/lsctl" "$tmp/bin/"
  cp -r "$build/bin/HTML" "$tmp/bin/HTML"
  port="$(bench_free_port)"
  printf '%s' "$port" > "$tmp/bin/Settings/port.ini"
  export LS_COMMON_DOCUMENTS="$tmp/docs" LS_COMMON_APPDATA="$tmp/appdata" LS_SYSTEM_ROOT="$tmp/root"
  export LC_ALL=C
  unset NOTIFY_SOCKET
  db="$tmp/docs/Kestrix/LicensingServer/LS.db"
}

# COUNT licence requests for BENCH-PC-0, BENCH-PC-STRIDE, ... of PRODUCT,
# encoded by LSCTL, one a line in $tmp/targets, and $tmp/targets.lua, with
# which wrk sends them in turn (LS_TARGETS names the file).
bench_licence_targets() {  # LSCTL PRODUCT COUNT [STRIDE]
  local lsctl="$1" product="$2" count="$3" stride="${4:-1}" i
  for i in $(seq 0 $((count - 1))); do
    printf '/getlicense.html?PARAMETER=%s\n' \
      "$(printf 'BENCH-PC-%d;bench;%s' "$((i * stride))" "$product" | "$lsctl" encode)"
  done >"$tmp/targets"
  cat >"$tmp/targets.lua" <<'LUA'
local paths = {}
for line in io.lines(os.getenv("LS_TARGETS")) do paths[#paths + 1] = line end
local i = math.random(#paths)
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
LUA
}
