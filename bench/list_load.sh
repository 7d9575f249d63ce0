#!/usr/bin/env bash
# The licence endpoint's latency while an administrator reloads a big list.
#
#   [COMPUTERS=100000] [RELOADS=20] [LIST=/computers.html] \
#     bench/list_load.sh [BUILD_DIR] [DURATION_SECONDS] [CONNECTIONS]
#
# Sets up a throw-away installation (its own port, database and system root)
# with COMPUTERS stored computers and one current licence, signs in as the
# admin with a real POST /login.html, then runs wrk against /getlicense.html
# (requests for 1,000 of the stored computers, every one a hand-out) twice,
# DURATION seconds each: once with nothing else going on, and once while one
# client reloads LIST in a loop with the sign-in's cookies (one reload after
# the other, at most RELOADS, and none started after wrk ended). Prints the
# endpoint's requests/s and p50/p99 of both runs, and how long each list
# reload took and how many bytes it had. KEEP=1 leaves the installation folder
# in place (its path is printed) to look into afterwards.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
duration="${2:-15}"
connections="${3:-10}"
computers="${COMPUTERS:-100000}"
reloads="${RELOADS:-20}"
list="${LIST:-/computers.html}"
product="BenchProduct"
targets=1000

for tool in wrk curl sqlite3; do
  command -v "$tool" >/dev/null || { echo "list_load.sh: $tool is missing (scripts/setup installs it)" >&2; exit 2; }
done

# shellcheck source=bench/lib.sh
. "$here/bench/lib.sh"
bench_installation lslistbench "$build"

key="$(printf 'BENCH-KEY-0123-4567-89AB' | "$tmp/bin/lsctl" encode)"
control="$(printf 'BENCH-CONTROL-CDEF' | "$tmp/bin/lsctl" encode)"
"$tmp/bin/lsctl" init-db --db "$db" --user admin --password bench >/dev/null
# Computers as licence requests leave them: requests counted, a latest
# request date, created by the service's account.
sqlite3 "$db" "INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_FROM,
    VALID_TO, LICENSE_KEY, CONTROL, USERS) VALUES (1, '$product', 'Bench Registration Ltd',
    '2020-01-01 00:00:00.000', '2999-12-31 00:00:00.000', '$key', '$control', 0);
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $computers - 1)
  INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS,
      LATEST_REQUEST_DATE, CREATED, CREATED_BY)
    SELECT 'BENCH-PC-' || i, i % 50 = 7, 1 + i % 997,
      '2025-06-' || printf('%02d', 1 + i % 28) || ' 10:' || printf('%02d', i % 60) || ':00.000',
      '2025-01-01 08:00:00.000', 'lsservice' FROM n;"

echo "preparing $targets distinct licence requests..."
bench_licence_targets "$tmp/bin/lsctl" "$product" "$targets" "$((computers / targets))"

# The load's connections all come from 127.0.0.1: no cap per address.
export LS_HTTP_MAX_CONNECTIONS_PER_ADDRESS=0
"$tmp/bin/lsserver" -RUN >"$tmp/server.log" 2>&1 &
server_pid=$!
bench_stop_at_exit "$server_pid"
bench_wait_port "$port"

# One licence request first: the first group gives the rows written above
# their lookup keys, which is no part of what is measured.
curl -s -o /dev/null "http://127.0.0.1:$port$(head -1 "$tmp/targets")"

# The sign-in's cookies, for the list reloads.
curl -s -o /dev/null -c "$tmp/cookies" -d 'username=admin&password=bench' "http://127.0.0.1:$port/login.html"
first="$(curl -s -b "$tmp/cookies" -o "$tmp/list.html" -w '%{http_code} %{size_download} %{time_total}' \
  "http://127.0.0.1:$port$list")"
read -r code size seconds <<<"$first"
[ "$code" = 200 ] || { echo "list_load.sh: $list answered $code" >&2; exit 1; }
echo "lsserver pid $server_pid on port $port; $(nproc) cores; $computers computers;" \
  "$list is $size bytes ($(grep -o '<tr>' "$tmp/list.html" | wc -l) rows with the header), first load ${seconds}s"

# wrk for DURATION seconds; prints "RATE P50_MS P99_MS NON2XX".
load() {
  LS_TARGETS="$tmp/targets" wrk -t1 -c"$connections" -d"${duration}s" --timeout 60s --latency -s "$tmp/targets.lua" \
    "http://127.0.0.1:$port" >"$tmp/wrk.out" 2>&1
  python3 - "$tmp/wrk.out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def ms(p):
    m = re.search(r"%s%%\s+([\d.]+)(us|ms|s)\b" % p, text)
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
e = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
s = re.search(r"Socket errors: (.*)", text)
print("%.0f %.2f %.2f %d %s" % (rate, ms(50), ms(99), int(e.group(1)) if e else 0,
                               s.group(1).replace(" ", "") if s else "none"))
PY
}

sleep 1
read -r rate0 p500 p990 err0 sock0 < <(load)
echo "quiet:     $rate0 requests/s, p50 $p500 ms, p99 $p990 ms, non-2xx $err0, socket errors $sock0"

# The reloads: one after the other until wrk is done (the flag file), at most
# RELOADS of them.
touch "$tmp/loading"
(
  for _ in $(seq 1 "$reloads"); do
    [ -e "$tmp/loading" ] || break
    curl -s -b "$tmp/cookies" -o /dev/null -w '%{http_code} %{size_download} %{time_total}\n' \
      --max-time 120 "http://127.0.0.1:$port$list" || echo "failed 0 0"
  done
) >"$tmp/reloads" &
reload_pid=$!
bench_stop_at_exit "$reload_pid"
read -r rate1 p501 p991 err1 sock1 < <(load)
rm -f "$tmp/loading"
wait "$reload_pid" || true
echo "reloading: $rate1 requests/s, p50 $p501 ms, p99 $p991 ms, non-2xx $err1, socket errors $sock1"
python3 - "$tmp/reloads" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
ok = [float(t) for c, _, t in rows if c == "200"]
bad = len(rows) - len(ok)
if ok:
    ok.sort()
    print("list reloads: %d (%d not 200), %.2f s each (min %.2f, max %.2f)"
          % (len(rows), bad, sum(ok) / len(ok), ok[0], ok[-1]))
else:
    print("list reloads: %d, none answered 200" % len(rows))
PY

rows="$(sqlite3 "$db" 'SELECT COUNT(*) FROM LICENSE_ALLOCATION')"
users="$(sqlite3 "$db" 'SELECT USERS FROM LICENSES WHERE LICENSE_ID = 1')"
echo "stored: $rows hand-out rows, USERS $users"
[ "$rows" = "$users" ] || { echo "list_load.sh: USERS does not match the hand-out rows" >&2; exit 1; }
