#!/usr/bin/env bash
# Builds an earlier revision beside the working tree, for the benchmarks that run the old and the
# new build in one run. The revision's sources are exported (not checked out) to DIR/src, the
# working tree's bench/ folder is laid over them, so both builds run the same benchmark programs,
# and the named targets are built in DIR/build with ccache.
# Usage: bash bench/old_build.sh REVISION DIR TARGET...   (from the repository root)
set -euo pipefail

rev=$1
dir=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse "$rev^{commit}")

if [ "$(cat "$dir/commit" 2>/dev/null)" != "$commit" ]; then
  rm -rf "$dir/src"
  mkdir -p "$dir/src"
  git -C "$root" archive "$commit" | tar -x -C "$dir/src"
  echo "$commit" >"$dir/commit"
fi
rm -rf "$dir/src/bench"
cp -r "$root/bench" "$dir/src/bench"
if [ ! -f "$dir/build/build.ninja" ]; then
  cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSIVAR_BUILD_TESTS=OFF \
    -DTESSIVAR_BUILD_BENCH=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
fi
nice cmake --build "$dir/build" -j3 --target "$@" >/dev/null
echo "$dir/build"
