#!/usr/bin/env bash
# The session list beside nginx, for an old and a new build in one run, at each corpus size:
#   - one page (GET /api/v1/sessions/list?limit=50): the first after a start, then the median of
#     20 one after another, on one kept-alive connection;
#   - requests per second and p99 with wrk (2 threads, 64 connections) beside nginx serving the
#     same answer bytes as a file (nginx with as many workers as the server has threads);
#   - resident memory at start, before 100 list requests (8 at a time) and after them;
#   - at the smallest size, the cheap routes (GET /api/v1/server/info and /api/v1/settings, each
#     probed every 2 ms) while 16 clients load the list: p50, p99 and the worst time.
# Builds take turns, round by round. The old build runs the same benchmark programs; make it with
#   bash bench/old_build.sh REVISION DIR session_list_host     (prints DIR/build)
# The old build at 100,000 sessions or more takes seconds per page and gigabytes per request:
# there it answers one page after another only (no wrk, memory after 8 requests one at a time).
# Usage: OLD_BUILD=DIR bash bench/session_list_bench.sh [sizes] [seconds] [threads] [rounds]
#   sizes as "10000,100000"; the generated databases stay in $DATA (default /tmp/tessivar-list-bench).
set -euo pipefail

sizes=${1:-10000,100000}
secs=${2:-10}
threads=${3:-2}
rounds=${4:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
new_build=${BUILD_DIR:-$root/build}
old_build=${OLD_BUILD:?set OLD_BUILD to the old build folder (bench/old_build.sh)}
data=${DATA:-/tmp/tessivar-list-bench}
port=19530
port_nginx=19531

command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx is needed (apt-get install nginx-light)" >&2; exit 1; }
ninja -C "$new_build" session_list_host >/dev/null

work=$(mktemp -d)
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

list="/api/v1/sessions/list?limit=50"
url="http://127.0.0.1:$port"

start_host() {  # build corpus-folder
  TESSIVAR_LOG=warn "$1/bench/session_list_host" serve "$2" "$port" "$threads" >>"$work/host.log" 2>&1 &
  host_pid=$!
  for _ in $(seq 600); do
    curl -sf "$url/api/v1/server/info" -o /dev/null && return 0
    sleep 0.1
  done
  echo "the server did not start" >&2
  exit 1
}
stop_host() {
  kill "$host_pid"
  while kill -0 "$host_pid" 2>/dev/null; do sleep 0.1; done
  host_pid=
}
rss_mb() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$host_pid/status"; }
wrk_run() {  # url connections -> "requests/s p99"
  local out
  out=$(wrk -t2 -c"$2" -d"${secs}s" --timeout 30s --latency "$1")
  if grep -q 'Non-2xx' <<<"$out"; then echo "wrk saw failed answers from $1" >&2; exit 1; fi
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(awk '$1 == "99%" {print $2}' <<<"$out")"
}

mkdir -p "$work/www/api/v1/sessions" "$work/tmp"
chmod 755 "$work"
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

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
IFS=, read -ra size_list <<<"$sizes"
smallest=${size_list[0]}
for n in "${size_list[@]}"; do
  corpus="$data/$n"
  if [ ! -f "$corpus/tessivar.ymradb" ]; then
    echo "making $n sessions in $corpus ..."
    rm -rf "$corpus"
    TESSIVAR_LOG=warn "$new_build/bench/session_list_host" make "$corpus" "$n" 2>/dev/null
  fi
  echo
  echo "== $n sessions, GET $list, $threads server threads, wrk -t2 -c64 -d${secs}s =="
  printf '%-6s %-5s %10s %10s %12s %10s %9s %9s %9s\n' build round "first ms" "page ms" requests/s p99 "MB start" "MB before" "MB after"
  for round in $(seq "$rounds"); do
    for which in old new; do
      build=$new_build
      [ "$which" = old ] && build=$old_build
      start_host "$build" "$corpus"
      at_start=$(rss_mb)
      slow=0
      [ "$which" = old ] && [ "$n" -ge 100000 ] && slow=1
      read -r first page < <("$new_build/bench/session_list_host" page "$port" "$([ "$slow" = 1 ] && echo 4 || echo 21)" "$list")
      curl -s -o "$work/answer-$which.json" "$url$list"
      if [ "$slow" = 1 ]; then
        rps="-"; p99="-"
        before=$(rss_mb)
        for _ in $(seq 8); do curl -s -o /dev/null "$url$list"; done
        after="$(rss_mb) (8 one at a time)"
      else
        read -r rps p99 < <(wrk_run "$url$list" 64)
        sleep 1
        before=$(rss_mb)
        seq 100 | xargs -P8 -I{} curl -s -o /dev/null "$url$list"
        sleep 1
        after=$(rss_mb)
      fi
      printf '%-6s %-5s %10s %10s %12s %10s %9s %9s %9s\n' "$which" "$round" "$first" "$page" "$rps" "$p99" "$at_start" "$before" "$after"
      if [ "$n" = "$smallest" ] && [ "$round" = 1 ]; then
        # The cheap routes while 16 clients load the list.
        (wrk -t2 -c16 -d"$((secs + 2))s" "$url$list" >/dev/null &)
        sleep 1
        "$new_build/bench/session_list_host" probe "$port" "$secs" /api/v1/server/info /api/v1/settings >"$work/probe-$which.txt"
        sleep 2
      fi
      stop_host
    done
    cmp -s "$work/answer-old.json" "$work/answer-new.json" || { echo "the builds answer differently" >&2; exit 1; }
  done
  cp "$work/answer-new.json" "$work/www/api/v1/sessions/list"
  chmod -R a+rX "$work/www"
  curl -sf "http://127.0.0.1:$port_nginx$list" -o "$work/nginx.json"
  cmp "$work/nginx.json" "$work/answer-new.json"
  read -r ngx_rps ngx_p99 < <(wrk_run "http://127.0.0.1:$port_nginx$list" 64)
  printf '%-6s %-5s %10s %10s %12s %10s   (%s-byte answer)\n' nginx - - - "$ngx_rps" "$ngx_p99" "$(stat -c %s "$work/nginx.json")"
  if [ "$n" = "$smallest" ]; then
    echo
    echo "cheap routes while 16 clients load the list ($n sessions): requests, p50, p99, worst (ms)"
    for which in old new; do sed "s/^/$which  /" "$work/probe-$which.txt"; done
  fi
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
