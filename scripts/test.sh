#!/usr/bin/env bash
# Sets up, builds and runs every test: ctest first, then the browser tests of the web interface
# (node's test runner, Chromium through playwright-core; they need root for their network
# namespaces). Each runner prints its own summary; the exit code is non-zero when either failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
# Asked for explicitly: a build folder first configured by run.sh, without the tests' packages,
# has them off. Without debug sections: the build is a fifth the size, which a clean clone on a
# crowded disk needs; a developer profiling builds with scripts/build.sh.
TESSIVAR_BUILD_TYPE="${TESSIVAR_BUILD_TYPE:-Release}" bash scripts/build.sh -DTESSIVAR_BUILD_TESTS=ON -DTESSIVAR_BUILD_BENCH=ON
status=0
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 900) || status=$?
# Each browser test file runs Chromium and its own server: two at a time on a small machine.
web_jobs=$(( $(nproc) < 4 ? 2 : 3 ))
node --test --test-concurrency="$web_jobs" tests/web/ || status=$?
exit "$status"
