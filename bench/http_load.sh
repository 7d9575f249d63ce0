#!/usr/bin/env bash
# Load benchmark of the HTTP front end with wrk, against a static file and
# against the start page behind the sign-in gate, with nginx serving the same
# bytes on loopback in the same run as the reference.
#
#   [SERVER_CPUS=0 LOAD_CPUS=1] bench/http_load.sh [BUILD_DIR] [DURATION_SECONDS] [CONNECTIONS]
#
# SERVER_CPUS / LOAD_CPUS (taskset lists) pin both servers to the first and
# wrk to the second, so that the load generator does not take the servers'
# cores; nginx then runs one worker per server CPU.
#
# Sets up a throw-away installation (own port, database and system root),
# signs in as the admin of lsctl init-db with a real POST /login.html and
# sends the cookies it got with every start-page request. nginx serves the
# HTML folder and, for the start page, the page exactly as lsserver rendered
# it (a static file: nginx has no gate), with as many workers as lsserver has
# pool threads. Prints requests/s, p99 latency and the server's CPU per request
# (nginx: its workers summed) of each run, and the ratio.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
duration="${2:-15}"
connections="${3:-32}"
threads="${WRK_THREADS:-2}"

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
    echo "http_load.sh: $tool is missing (scripts/setup installs wrk and nginx-light)" >&2; exit 2; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
server_pin=()
load_pin=()
[ -n "${SERVER_CPUS:-}" ] && server_pin=(taskset -c "$SERVER_CPUS")
[ -n "${LOAD_CPUS:-}" ] && load_pin=(taskset -c "$LOAD_CPUS")

# shellcheck source=bench/lib.sh
. "$here/bench/lib.sh"
bench_installation lshttpbench "$build"
mkdir -p "$tmp/nginx/logs"
"$tmp/bin/lsctl" init-db --db "$db" --user admin --password bench >/dev/null

# The load's connections all come from 127.0.0.1: no cap per address.
export LS_HTTP_MAX_CONNECTIONS_PER_ADDRESS=0
"${server_pin[@]}" "$tmp/bin/lsserver" -RUN >"$tmp/server.log" 2>&1 &
server_pid=$!
bench_stop_at_exit "$server_pid"
bench_wait_port "$port"

# A real sign-in; its two cookies go with every gated request.
headers="$(curl -s -o /dev/null -D - --data 'username=admin&password=bench' \
  "http://127.0.0.1:$port/login.html")"
cookie="$(printf '%s' "$headers" | tr -d '\r' | sed -n 's/^Set-Cookie: \([^;]*\);.*/\1/p' |
  grep -E '^(LoginName|SessionToken)=' | paste -sd ';' - | sed 's/;/; /g')"
case "$cookie" in
  *SessionToken=*) ;;
  *) echo "http_load.sh: the sign-in gave no session cookie:" >&2; echo "$headers" >&2; exit 1 ;;
esac
curl -s -H "Cookie: $cookie" "http://127.0.0.1:$port/index.html" > "$tmp/index_rendered.html"
grep -q admin "$tmp/index_rendered.html" || { echo "http_load.sh: the start page is not behind the gate" >&2; exit 1; }

# nginx on the same files; the rendered start page stands for /index.html.
nport="$(bench_free_port)"
if [ -n "${SERVER_CPUS:-}" ]; then
  workers="$(taskset -c "$SERVER_CPUS" python3 -c 'import os; print(len(os.sched_getaffinity(0)))')"
else
  workers="$(python3 -c 'import os; print(max(2, os.cpu_count() or 1))')"
fi
cp "$tmp/index_rendered.html" "$tmp/nginx/index.html"
chmod -R a+rX "$tmp"
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/bin/HTML;
    location = /index.html { root $tmp/nginx; add_header Cache-Control no-cache; }
  }
}
CONF
"${server_pin[@]}" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' 2>"$tmp/nginx/stderr.log" &
nginx_pid=$!
bench_stop_at_exit "$nginx_pid"
bench_wait_port "$nport"

static="/images/logo.png"
cmp -s <(curl -s "http://127.0.0.1:$port$static") <(curl -s "http://127.0.0.1:$nport$static") ||
  { echo "http_load.sh: the two servers send different bytes for $static" >&2; exit 1; }

# CPU time (clock ticks) of a process and its children's threads so far:
# nginx's workers are children of the pid started here.
cpu_ticks() {
  local pid total=0 t
  for pid in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    t="$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)"
    total=$((total + t))
  done
  echo "$total"
}

# wrk's requests/s, p99 (in ms) and the server's CPU per request (us) of one run.
measure() {
  local pid="$1" url="$2"; shift 2
  local out c0 c1
  c0="$(cpu_ticks "$pid")"
  out="$("${load_pin[@]}" wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$@" "$url")"
  c1="$(cpu_ticks "$pid")"
  if printf '%s' "$out" | grep -qE 'Non-2xx|Socket errors'; then
    echo "http_load.sh: errors in the run against $url:" >&2
    printf '%s\n' "$out" >&2
  fi
  local rps p99
  rps="$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}')"
  p99="$(printf '%s\n' "$out" | awk '$1 == "99%" {v=$2;
      if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)}
      else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; printf "%.2f", v}')"
  local requests
  requests="$(printf '%s\n' "$out" | awk '/requests in/ {print $1}')"
  echo "$rps $p99 $(awk -v c=$((c1 - c0)) -v n="$requests" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.1f", (n > 0 ? c * 1e6 / hz / n : 0)}')"
}

echo "$(nproc) cores${SERVER_CPUS:+; servers on CPU $SERVER_CPUS}${LOAD_CPUS:+, wrk on CPU $LOAD_CPUS}; wrk -t$threads -c$connections -d${duration}s; lsserver pid $server_pid port $port; nginx ($workers workers) port $nport"
printf '%-34s %12s %10s %8s %12s %10s %8s %9s\n' target "ls req/s" "ls p99 ms" "ls cpu us" \
  "nginx req/s" "ng p99 ms" "ng cpu us" "ls/nginx"
for run in "static $static" "start page (gated) /index.html"; do
  label="${run% *}"
  path="${run##* }"
  extra=()
  [ "$path" = "/index.html" ] && extra=(-H "Cookie: $cookie")
  read -r ls_rps ls_p99 ls_cpu < <(measure "$server_pid" "http://127.0.0.1:$port$path" "${extra[@]}")
  read -r ng_rps ng_p99 ng_cpu < <(measure "$nginx_pid" "http://127.0.0.1:$nport$path")
  ratio="$(awk -v a="$ls_rps" -v b="$ng_rps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  printf '%-34s %12s %10s %8s %12s %10s %8s %9s\n' "$label $path" "$ls_rps" "$ls_p99" "$ls_cpu" \
    "$ng_rps" "$ng_p99" "$ng_cpu" "$ratio"
done
# The gated runs must really have passed the gate.
status="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$port/index.html")"
[ "$status" = 200 ] || { echo "http_load.sh: the session was lost during the run ($status)" >&2; exit 1; }
