#!/usr/bin/env bash
# Load benchmark of /getlicense.html against a real server on loopback.
#
#   [HISTORY=N] [COMPUTERS=N] [SEATS=N] [NO_TIME_INDEX=1] [SERVER_CPUS=0 LOAD_CPUS=1] bench/licence_load.sh [BUILD_DIR] [DURATION_SECONDS] [CONNECTIONS]
#
# Sets up a throw-away installation (its own port, database and system root),
# stores one current licence and the computers that will ask (so that the
# server and the commit bound look them up in tables of the same size from
# the start), starts lsserver -RUN and runs bench/licence_load: 10-second
# windows of load, each after a slice of the codec bound and of the commit
# bound (on a second database beside the server's, so on the same disk), with
# the server's RSS after each window. HISTORY gives the licence earlier
# hand-outs. SEATS caps every licence at that many seats (with SEATS at least
# COMPUTERS every request is a holder's or takes a free seat, so the run
# measures the seat check itself, not denials). NO_TIME_INDEX=1 drops the
# reports' index over the hand-out times first. SERVER_CPUS / LOAD_CPUS (taskset lists) pin the server and the
# load generator (with its bound slices) to cores of their own.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
duration="${2:-60}"
connections="${3:-50}"
computers="${COMPUTERS:-5000}"
product="BenchProduct"

[ -x "$build/bench/licence_load" ] || { echo "licence_load.sh: $build/bench/licence_load is missing; build first" >&2; exit 2; }
# shellcheck source=bench/lib.sh
. "$here/bench/lib.sh"
bench_installation lsbench "$build"
scratch="$tmp/docs/Kestrix/LicensingServer/scratch.db"

key="$(printf 'BENCH-KEY-0123-4567-89AB' | "$tmp/bin/lsctl" encode)"
control="$(printf 'BENCH-CONTROL-CDEF' | "$tmp/bin/lsctl" encode)"
history="${HISTORY:-0}"  # earlier hand-outs of the licence, as a long-serving installation has
seats="${SEATS:-0}"
case "$seats" in ''|*[!0-9]*) echo "licence_load.sh: SEATS must be a whole number" >&2; exit 2 ;; esac
for d in "$db" "$scratch"; do
  "$tmp/bin/lsctl" init-db --db "$d" --user admin --password bench >/dev/null
  sqlite3 "$d" "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_FROM,
      VALID_TO, LICENSE_KEY, CONTROL, USERS) VALUES (1, '$product', 'Bench Registration Ltd',
      '2020-01-01 00:00:00.000', '2999-12-31 00:00:00.000', '$key', '$control', $history);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $history)
    INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME, OS_USER,
      REQUEST_DATE) SELECT 1, i, 'OLD-PC-' || (i % 500), 'user', '2025-01-01 00:00:00.000'
      FROM n WHERE $history > 0;
    UPDATE ID_GENERATOR SET ID = $history * 10000 WHERE ID_TYPE = 10000;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $computers - 1)
    INSERT INTO COMPUTERS (COMPUTER_NAME, NUMBER_OF_REQUESTS, CREATED, CREATED_BY)
      SELECT 'BENCH-PC-' || i, 0, '2025-01-01 00:00:00.000', 'bench' FROM n;"
  # NO_TIME_INDEX=1: without the usage reports' index over the hand-out
  # times, to measure what keeping it costs every hand-out.
  if [ -n "${NO_TIME_INDEX:-}" ]; then
    sqlite3 "$d" "DROP INDEX IF EXISTS LICENSE_ALLOCATION_REQUEST_DATE;"
  fi
  # Only with SEATS: a build from before seats has no such table.
  if [ "$seats" -gt 0 ]; then
    sqlite3 "$d" "INSERT INTO LICENSE_SEATS (LICENSE_ID, SEATS, LEASE_DAYS)
      SELECT LICENSE_ID, $seats, NULL FROM LICENSES;"
  fi
done

server_pin=()
load_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "${LOAD_CPUS:-}" ] && load_pin=(taskset -c "$LOAD_CPUS")
# The load's connections all come from 127.0.0.1: no cap per address.
export LS_HTTP_MAX_CONNECTIONS_PER_ADDRESS=0
"${server_pin[@]}" "$tmp/bin/lsserver" -RUN >"$tmp/server.log" 2>&1 &
server_pid=$!
bench_stop_at_exit "$server_pid"
bench_wait_port "$port"

echo "lsserver pid $server_pid on port $port; $(nproc) cores; load at $connections connections for ${duration}s"
status=0
"${load_pin[@]}" "$build/bench/licence_load" --url "http://127.0.0.1:$port" --scratch-db "$scratch" \
  --product "$product" --connections "$connections" --duration "$duration" \
  --computers "$computers" --pid "$server_pid" || status=$?

rows="$(sqlite3 "$db" 'SELECT COUNT(*) FROM LICENSE_ALLOCATION')"
users="$(sqlite3 "$db" 'SELECT USERS FROM LICENSES WHERE LICENSE_ID = 1')"
echo "stored:       $rows hand-out rows, USERS $users"
if [ "$seats" -gt 0 ]; then
  holders="$(sqlite3 "$db" 'SELECT COUNT(*) FROM SEAT_HOLDERS')"
  denials="$(sqlite3 "$db" 'SELECT COUNT(*) FROM DENIALS')"
  echo "seats:        $seats per licence, $holders holders, $denials denials"
fi
[ "$rows" = "$users" ] || { echo "licence_load.sh: USERS does not match the hand-out rows" >&2; status=1; }
exit "$status"
