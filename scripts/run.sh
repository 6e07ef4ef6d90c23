#!/usr/bin/env bash
# Sets up, builds and runs the program. Arguments go to tessivar. Without a reachable display the
# program runs inside a virtual X server (with a window manager and a session bus).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh  # what the program needs; test.sh adds the tests' packages
BUILD_TARGET=tessivar bash scripts/build.sh  # the program alone: tests and benchmarks wait for test.sh
if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
  exec ./build/src/tessivar "$@"
fi
echo "No display reachable: running inside a virtual X server (xvfb-run); the client page is http://127.0.0.1:9500/client"
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  bash -c 'openbox >/dev/null 2>&1 & exec ./build/src/tessivar "$@"' tessivar "$@"
