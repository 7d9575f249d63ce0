#!/usr/bin/env bash
# The licence endpoint over PostgreSQL, one instance and two, beside SQLite,
# in one run: wrk at CONNECTIONS keep-alive connections (two instances: half
# of them on each), requests for COMPUTERS distinct stored computers and one
# current licence, every request a hand-out.
#
#   [COMPUTERS=500] bench/pg_load.sh [BUILD_DIR] [DURATION_SECONDS] [CONNECTIONS]
#
# PostgreSQL is Debian's server started for the run by tests/system/pgserver.py
# (its own folder and port, as an unprivileged account) with its durable
# defaults (fsync, synchronous_commit on), so both backends acknowledge a
# hand-out only once it is on disk. Prints requests/s and p99 of each setup
# and checks afterwards that USERS equals the hand-out rows.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
duration="${2:-30}"
connections="${3:-50}"
computers="${COMPUTERS:-500}"
product="BenchProduct"

for f in "$build/bin/lsserver" "$build/bin/lsctl"; do
  [ -x "$f" ] || { echo "pg_load.sh: $f is missing; build first" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "pg_load.sh: wrk is missing (scripts/setup installs it)" >&2; exit 2; }

# shellcheck source=bench/lib.sh
. "$here/bench/lib.sh"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/lspgbench-XXXXXX")"
chmod 755 "$tmp"
pids=()
pg_pid=""
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  if [ -n "$pg_pid" ]; then
    exec {pg_in}>&- || true   # pgserver.py stops PostgreSQL when its input closes
    wait "$pg_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# PostgreSQL for the run.
mkfifo "$tmp/pg_in" "$tmp/pg_out"
LS_PG_DURABLE=1 python3 "$here/tests/system/pgserver.py" <"$tmp/pg_in" >"$tmp/pg_out" &
pg_pid=$!
exec {pg_in}>"$tmp/pg_in"
read -r conninfo <"$tmp/pg_out"
admin_conninfo="$conninfo"
psql_bin="$(dirname "$(ls /usr/lib/postgresql/*/bin/psql | sort -V | tail -1)")/psql"

export LC_ALL=C
unset NOTIFY_SOCKET

# One installation folder per server process.
install() {  # NAME -> prints the folder
  local dir="$tmp/$1"
  mkdir -p "$dir/bin/Settings" "$dir/docs" "$dir/appdata" "$dir/root"
  cp "$build/bin/lsserver" "$build/bin/lsctl" "$dir/bin/"
  cp -r "$build/bin/HTML" "$dir/bin/HTML"
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1], end="")' \
    >"$dir/bin/Settings/port.ini"
  echo "$dir"
}

start() {  # DIR [CONNINFO]
  local dir="$1" port
  port="$(cat "$dir/bin/Settings/port.ini")"
  LS_COMMON_DOCUMENTS="$dir/docs" LS_COMMON_APPDATA="$dir/appdata" LS_SYSTEM_ROOT="$dir/root" \
    LS_DATABASE_POSTGRES="${2:-}" LS_HTTP_MAX_CONNECTIONS_PER_ADDRESS=0 "$dir/bin/lsserver" -RUN >"$dir/server.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null && return
    sleep 0.05
  done
  echo "pg_load.sh: the server in $dir did not start" >&2
  exit 1
}

stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  pids=()
}

key="$(printf 'BENCH-KEY-0123-4567-89AB' | "$build/bin/lsctl" encode)"
control="$(printf 'BENCH-CONTROL-CDEF' | "$build/bin/lsctl" encode)"
seed_sql="INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_FROM, VALID_TO,
    LICENSE_KEY, CONTROL, USERS) VALUES (1, '$product', 'Bench Registration Ltd',
    '2020-01-01 00:00:00.000', '2999-12-31 00:00:00.000', '$key', '$control', 0);"

# The request targets, one a line; wrk picks them in turn.
echo "preparing $computers distinct requests..."
bench_licence_targets "$build/bin/lsctl" "$product" "$computers"

# Runs wrk against each port at once (connections split evenly); prints
# "RATE P99_MS" summed (rate) and worst (p99) over the ports.
load() {
  local n=$# each=$((connections / $#)) k=0 wrks=()
  for port in "$@"; do
    k=$((k + 1))
    LS_TARGETS="$tmp/targets" wrk -t1 -c"$each" -d"${duration}s" --latency -s "$tmp/targets.lua" \
      "http://127.0.0.1:$port" >"$tmp/wrk.$k" 2>&1 &
    wrks+=($!)
  done
  wait "${wrks[@]}"
  python3 - "$tmp" "$n" <<'PY'
import re, sys
tmp, n = sys.argv[1], int(sys.argv[2])
rate, p99, errors = 0.0, 0.0, 0
for k in range(1, n + 1):
    text = open("%s/wrk.%d" % (tmp, k)).read()
    rate += float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", text)
    v = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    p99 = max(p99, v)
    e = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    errors += int(e.group(1)) if e else 0
print("%.0f %.1f %d" % (rate, p99, errors))
PY
}

computers_sql="INSERT INTO COMPUTERS (COMPUTER_NAME, NUMBER_OF_REQUESTS, CREATED, CREATED_BY)
  SELECT 'BENCH-PC-' || i, 0, '2025-01-01 00:00:00.000', 'bench'"

results=()
run() {  # LABEL
  local label="$1"; shift
  sleep 1
  read -r rate p99 errors < <(load "$@")
  results+=("$(printf '%-28s %8s requests/s   p99 %7s ms   non-2xx %s' "$label" "$rate" "$p99" "$errors")")
  echo "${results[-1]}"
}

# 1. SQLite, one instance.
a="$(install sqlite)"
db="$a/docs/Kestrix/LicensingServer/LS.db"
"$a/bin/lsctl" init-db --db "$db" --password bench >/dev/null
sqlite3 "$db" "$seed_sql WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $computers - 1)
  $computers_sql FROM n;"
start "$a"
run "SQLite, 1 instance" "$(cat "$a/bin/Settings/port.ini")"
stop_all
rows="$(sqlite3 "$db" 'SELECT COUNT(*) FROM LICENSE_ALLOCATION')"
users="$(sqlite3 "$db" 'SELECT USERS FROM LICENSES')"
echo "  stored: $rows hand-outs, USERS $users"
[ "$rows" = "$users" ] || { echo "pg_load.sh: USERS does not match the hand-out rows" >&2; exit 1; }

# 2. and 3. PostgreSQL, one instance and two, each over a fresh database.
for instances in 1 2; do
  name="bench$instances"
  "$psql_bin" -X -q -d "$admin_conninfo" -c "CREATE DATABASE $name"
  db_conninfo="${admin_conninfo/dbname=postgres/dbname=$name}"
  "$build/bin/lsctl" init-db --postgres "$db_conninfo" --password bench >/dev/null
  "$psql_bin" -X -q -d "$db_conninfo" -c "$seed_sql $computers_sql FROM generate_series(0, $computers - 1) i;"
  ports=()
  for k in $(seq 1 "$instances"); do
    d="$(install "pg$instances-$k")"
    start "$d" "$db_conninfo"
    ports+=("$(cat "$d/bin/Settings/port.ini")")
  done
  run "PostgreSQL, $instances instance(s)" "${ports[@]}"
  stop_all
  read -r rows users < <("$psql_bin" -X -q -A -t -F ' ' -d "$db_conninfo" -c \
    "SELECT (SELECT count(*) FROM LICENSE_ALLOCATION), (SELECT USERS FROM LICENSES)")
  ids="$("$psql_bin" -X -q -A -t -d "$db_conninfo" -c \
    "SELECT count(DISTINCT LICENSE_ALOCATION_ID) = count(*) AND max(LICENSE_ALOCATION_ID) = count(*) FROM LICENSE_ALLOCATION")"
  echo "  stored: $rows hand-outs, USERS $users, identifiers 1..n unique: $ids"
  [ "$rows" = "$users" ] && [ "$ids" = t ] || { echo "pg_load.sh: the stored counts do not add up" >&2; exit 1; }
done

echo
echo "$(nproc) cores, $connections connections, ${duration}s each, $computers computers:"
printf '%s\n' "${results[@]}"
