#!/usr/bin/env bash
# The long form of the SIGKILL test: the real program under its own load, killed and started again
# for many rounds; prints the rounds run, the sessions answered 200 and the sessions lost.
# Usage: bash bench/sigkill_rounds.sh [rounds]   (from the repository root; default 30)
set -euo pipefail

rounds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
ninja -C "$build" sessions_display_tests tessivar >/dev/null
TESSIVAR_SIGKILL_ROUNDS=$rounds "$build/tests/sessions_display_tests" \
  --gtest_filter='SigkillRounds.*' --gtest_brief=1
