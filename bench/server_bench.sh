#!/usr/bin/env bash
# Requests per second and p99 latency of GET /api/v1/server/info (wrk: 2 threads, 64 connections)
# beside nginx serving a static file with the same bytes, on loopback, in the same run. With
# OLD_BUILD naming the build folder of an earlier revision (bench/old_build.sh REVISION DIR
# server_bench_host), that build runs too; the servers take turns, round by round.
# Usage: [OLD_BUILD=DIR] bash bench/server_bench.sh [seconds] [server threads] [rounds]
set -euo pipefail

secs=${1:-10}
threads=${2:-2}
rounds=${3:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
port_app=19500
port_nginx=19501

command -v wrk >/dev/null || apt-get install -y -q wrk
command -v nginx >/dev/null || apt-get install -y -q nginx-light
[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" server_bench_host >/dev/null

work=$(mktemp -d)
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_app() {  # build
  TESSIVAR_LOG=warn "$1/bench/server_bench_host" "$port_app" "$threads" &
  app_pid=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port_app/api/v1/server/info" -o /dev/null && return 0
    sleep 0.05
  done
  echo "the server did not start" >&2
  exit 1
}
stop_app() {
  kill "$app_pid"
  while kill -0 "$app_pid" 2>/dev/null; do sleep 0.05; done
  app_pid=
}
start_app "$build"

mkdir -p "$work/www/api/v1/server" "$work/tmp"
chmod 755 "$work"  # nginx's workers run as another user
curl -sf "http://127.0.0.1:$port_app/api/v1/server/info" -o "$work/www/api/v1/server/info"
chmod -R a+rX "$work/www"
cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
daemon on;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  default_type application/json;
  server {
    listen 127.0.0.1:$port_nginx;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port_nginx/api/v1/server/info" -o /dev/null && break
  sleep 0.05
done
curl -sf "http://127.0.0.1:$port_nginx/api/v1/server/info" -o /dev/null || { echo "nginx does not serve the file" >&2; exit 1; }
cmp <(curl -s "http://127.0.0.1:$port_app/api/v1/server/info") "$work/www/api/v1/server/info"

run() {  # url -> "requests/s p99"
  local out rps p99
  out=$(wrk -t2 -c64 -d"${secs}s" --latency "$1")
  if grep -q 'Non-2xx' <<<"$out"; then echo "wrk saw failed answers from $1" >&2; exit 1; fi
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}
stop_app

bytes=$(stat -c %s "$work/www/api/v1/server/info")
echo "GET /api/v1/server/info, ${bytes}-byte JSON, wrk -t2 -c64 -d${secs}s, $threads server threads / nginx workers"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %-6s %14s %10s %8s\n' server round requests/s p99 /nginx
builds=("new:$build")
[ -n "${OLD_BUILD:-}" ] && builds=("old:$OLD_BUILD" "new:$build")
for round in $(seq "$rounds"); do
  read -r ngx_rps ngx_p99 < <(run "http://127.0.0.1:$port_nginx/api/v1/server/info")
  printf '%-10s %-6s %14s %10s\n' nginx "$round" "$ngx_rps" "$ngx_p99"
  for entry in "${builds[@]}"; do
    name=${entry%%:*}
    start_app "${entry#*:}"
    read -r app_rps app_p99 < <(run "http://127.0.0.1:$port_app/api/v1/server/info")
    stop_app
    printf '%-10s %-6s %14s %10s %8s\n' "tessivar-$name" "$round" "$app_rps" "$app_p99" \
      "$(awk -v a="$app_rps" -v n="$ngx_rps" 'BEGIN { printf "%.2f", a / n }')"
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
