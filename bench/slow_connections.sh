#!/usr/bin/env bash
# The licence endpoint's latency while many slow connections are held open,
# with the open-file limits a service gets from systemd by default.
#
#   [SOFT=1024 HARD=524288 MODE=slow|idle ADDRESSES=20] \
#     bench/slow_connections.sh [BUILD_DIR] [SECONDS] [SLOW] [CONNECTIONS]
#
# Sets up a throw-away installation (its own port, database and system root)
# with one current licence and 500 stored computers, and starts lsserver -RUN
# under prlimit with the soft and hard open-file limits SOFT and HARD
# (systemd's defaults: the server is to raise the soft one itself). Then wrk
# sends licence requests (each a hand-out, for the 500 computers in turn) at
# CONNECTIONS keep-alive connections for SECONDS, first alone, then again
# while bench/slow_clients.py holds SLOW slow connections open from ADDRESSES
# source addresses (MODE slow: a request header that never ends; idle: a
# kept-alive connection that went quiet). Prints requests/s, p50 and p99 of
# both runs, the server's open descriptors and connections, and checks that
# USERS equals the hand-out rows.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
duration="${2:-20}"
slow="${3:-1000}"
connections="${4:-50}"
soft="${SOFT:-1024}"
hard="${HARD:-524288}"
mode="${MODE:-slow}"
addresses="${ADDRESSES:-20}"
computers=500
product="BenchProduct"

for tool in wrk prlimit sqlite3; do
  command -v "$tool" >/dev/null || { echo "slow_connections.sh: $tool is missing" >&2; exit 2; }
done
# The slow clients need a descriptor each, in this shell's process tree.
ulimit -Sn "$(( slow + 512 > $(ulimit -Hn) ? $(ulimit -Hn) : slow + 512 ))"

# shellcheck source=bench/lib.sh
. "$here/bench/lib.sh"
bench_installation lsslowbench "$build"
"$tmp/bin/lsctl" init-db --db "$db" --user admin --password bench >/dev/null
key="$(printf 'BENCH-KEY-0123-4567-89AB' | "$tmp/bin/lsctl" encode)"
control="$(printf 'BENCH-CONTROL-CDEF' | "$tmp/bin/lsctl" encode)"
sqlite3 "$db" "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_FROM,
    VALID_TO, LICENSE_KEY, CONTROL, USERS) VALUES (1, '$product', 'Bench Registration Ltd',
    '2020-01-01 00:00:00.000', '2999-12-31 00:00:00.000', '$key', '$control', 0);
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $computers - 1)
  INSERT INTO COMPUTERS (COMPUTER_NAME, NUMBER_OF_REQUESTS, CREATED, CREATED_BY)
    SELECT 'BENCH-PC-' || i, 0, '2025-01-01 00:00:00.000', 'bench' FROM n;"

bench_licence_targets "$tmp/bin/lsctl" "$product" "$computers"

# Raising a hard limit needs CAP_SYS_RESOURCE (a container often lacks it):
# then the hard limit is this shell's own, and the run says so.
if ! prlimit --nofile="$soft:$hard" -- true 2>/dev/null; then
  echo "slow_connections.sh: cannot set a hard limit of $hard here; using this shell's $(ulimit -Hn)" >&2
  hard="$(ulimit -Hn)"
fi
prlimit --nofile="$soft:$hard" -- "$tmp/bin/lsserver" -RUN >"$tmp/server.log" 2>&1 &
server_pid=$!
bench_stop_at_exit "$server_pid"
bench_wait_port "$port"
limits="$(awk '/^Max open files/ {print $4 " / " $5}' "/proc/$server_pid/limits")"

# The server's open descriptors and its open-connections gauge.
server_state() {
  local fds conns
  fds="$(ls "/proc/$server_pid/fd" | wc -l)"
  conns="$(curl -s --interface 127.0.0.250 "http://127.0.0.1:$port/metrics" |
    awk '$1 == "lsserver_http_open_connections" {print $2}')"
  echo "$fds descriptors, $conns connections"
}

# wrk's "RATE P50_MS P99_MS ERRORS" of one run.
measure() {
  LS_TARGETS="$tmp/targets" wrk -t1 -c"$connections" -d"${duration}s" --latency \
    -s "$tmp/targets.lua" "http://127.0.0.1:$port" >"$tmp/wrk.out" 2>&1 || true
  python3 - "$tmp/wrk.out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def ms(p):
    m = re.search(r"\b%s%%\s+([\d.]+)(us|ms|s)\b" % p, text)
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)] if m else -1
rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", text))
e = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
errors += int(e.group(1)) if e else 0
print("%.0f %.2f %.2f %d" % (float(rate.group(1)) if rate else 0, ms(50), ms(99), errors))
PY
}

echo "lsserver pid $server_pid port $port, started with open files $soft / $hard, runs with $limits;" \
  "$(nproc) cores; wrk $connections connections, ${duration}s; $slow $mode connections from $addresses addresses"
read -r base_rate base_p50 base_p99 base_errors < <(measure)
echo "alone:             $base_rate requests/s, p50 $base_p50 ms, p99 $base_p99 ms, errors $base_errors; $(server_state)"

python3 "$here/bench/slow_clients.py" "$port" "$slow" "$((duration + 45))" --mode "$mode" \
  --addresses "$addresses" >"$tmp/slow.out" 2>&1 &
slow_pid=$!
bench_stop_at_exit "$slow_pid"
for _ in $(seq 1 400); do
  grep -q '^ready' "$tmp/slow.out" && break
  sleep 0.1
done
echo "slow clients:      $(grep '^ready' "$tmp/slow.out" || echo 'not ready'); server: $(server_state)"
read -r slow_rate slow_p50 slow_p99 slow_errors < <(measure)
echo "with $slow $mode:   $slow_rate requests/s, p50 $slow_p50 ms, p99 $slow_p99 ms, errors $slow_errors; $(server_state)"
kill -TERM "$slow_pid" 2>/dev/null || true
wait "$slow_pid" 2>/dev/null || true
grep -E '^(open|summary)' "$tmp/slow.out" | tail -3 | sed 's/^/  slow clients: /'

rows="$(sqlite3 "$db" 'SELECT COUNT(*) FROM LICENSE_ALLOCATION')"
users="$(sqlite3 "$db" 'SELECT USERS FROM LICENSES WHERE LICENSE_ID = 1')"
echo "stored:            $rows hand-out rows, USERS $users"
[ "$rows" = "$users" ] || { echo "slow_connections.sh: USERS does not match the hand-out rows" >&2; exit 1; }
