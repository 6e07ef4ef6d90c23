#!/usr/bin/env bash
# One sync of the state database made to fail with EIO in the running program (a preloaded shim,
# bench/failed_sync_shim.c): a capture 3 s later must be stored, and after a restart every session
# answered 200 must be there. Prints each submit's answer and what the restart finds.
# Usage: bash bench/failed_sync_probe.sh   (from the repository root; needs Xvfb)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
exe="$build/src/tessivar"
work=$(mktemp -d /tmp/tessivar-failed-sync-XXXXXX)
trap 'kill $program $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT

cc -shared -fPIC -o "$work/shim.so" "$root/bench/failed_sync_shim.c" -ldl
exec 5< <(Xvfb -displayfd 1 -screen 0 1280x800x24 2>/dev/null)
xvfb=$!
read -r display <&5
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"

start() {  # start [preload]
  env DISPLAY=":$display" TESSIVAR_DATA_DIR="$work/data" HOME="$work" TESSIVAR_TEST_PORT=$port \
    TESSIVAR_TEST_NO_WINDOWS=1 NO_COLOR=1 FAILED_SYNC_TRIGGER="$work/fail-next-sync" ${1:+LD_PRELOAD=$1} \
    "$exe" >>"$work/program.log" 2>&1 &
  program=$!
  for _ in $(seq 600); do curl -sf "$base/api/v1/server/info" >/dev/null && return; sleep 0.1; done
  echo "the program did not start"; cat "$work/program.log"; exit 1
}
submit() {
  head -c 65536 /dev/urandom | base64 -w0 >"$work/shot"
  printf '{"screenshot":"data:image/png;base64,%s","comments":[],"bubbles":[],"texts":[]}' "$(cat "$work/shot")" >"$work/body"
  curl -s -o "$work/answer" -w '%{http_code}' -H "Origin: $base" -H 'Content-Type: application/json' \
    --data-binary @"$work/body" "$base/api/v1/sessions"
}

start "$work/shim.so"
acknowledged=()
status=$(submit); echo "before the failed sync: $status $(cat "$work/answer")"
[ "$status" = 200 ] && acknowledged+=("$(jq -r .session_id "$work/answer")")
# What the client page asks for meanwhile: the list, a search, the session and its thumbnail.
first=$(jq -r .session_id "$work/answer")
for target in "/api/v1/sessions?limit=50" "/api/v1/sessions/search?q=capture" "/api/v1/sessions/$first/meta" \
              "/api/v1/sessions/$first/thumbnail"; do
  curl -s -o /dev/null "$base$target"
done
touch "$work/fail-next-sync"
status=$(submit); echo "at the failed sync:     $status $(cat "$work/answer")"
[ "$status" = 200 ] && acknowledged+=("$(jq -r .session_id "$work/answer")")
sleep 3
status=$(submit); echo "3 s later:              $status $(cat "$work/answer")"
[ "$status" = 200 ] && acknowledged+=("$(jq -r .session_id "$work/answer")")
kill -INT $program; wait $program || true

start ""
lost=0
for id in "${acknowledged[@]}"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "$base/api/v1/sessions/$id/meta")
  [ "$code" = 200 ] || lost=$((lost + 1))
done
echo "after a restart: ${#acknowledged[@]} sessions answered 200, $lost lost"
grep -E "sync failed|opened again|could not be opened again" "$work/program.log" | sed 's/^/  log: /'
kill -INT $program; wait $program || true
