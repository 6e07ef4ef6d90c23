#!/usr/bin/env bash
# The long form of the stop test: the real program stopped under load by each of its ways out (a
# console interrupt, the shutdown request, the tray's Quit, the replacement by another build), ten
# rounds each; prints, for each way, the sessions answered 200, those lost and the unclean opens.
# With OLD_EXE set (another build's program), that build runs the same rounds first.
# Usage: bash bench/stop_rounds.sh [rounds]   (from the repository root; default 10)
set -uo pipefail

rounds=${1:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
ninja -C "$build" shell_display_tests tessivar >/dev/null
run() {  # run LABEL EXE
  echo "== $1 ($2)"
  TESSIVAR_STOP_EXE=$2 TESSIVAR_STOP_ROUNDS=$rounds "$build/tests/shell_display_tests" \
    --gtest_filter='Ways/StopRounds.*' --gtest_brief=1 2>&1 | grep -E '^stop rounds|^\[  (PASSED|FAILED)'
}
[ -n "${OLD_EXE:-}" ] && run "old build" "$OLD_EXE"
run "this build" "$build/src/tessivar"
