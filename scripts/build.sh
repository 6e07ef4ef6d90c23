#!/usr/bin/env bash
# Configures and builds into build/ (Release with debug info, or TESSIVAR_BUILD_TYPE). Extra arguments
# go to CMake.
# BUILD_TARGET names one target to build instead of everything.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${TESSIVAR_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build build -j"$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
