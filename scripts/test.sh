#!/usr/bin/env bash
# Sets up, builds and runs every test: ctest first, then the browser tests of the web interface
# (node's test runner, Chromium through playwright-core; they need root for their network
# namespaces). Each runner prints its own summary; the exit code is non-zero when either failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
status=0
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 900) || status=$?
node --test --test-concurrency=3 tests/web/ || status=$?
exit "$status"
