#!/usr/bin/env bash
# Sets up, builds and runs the program. Arguments go to tessivar.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec ./build/src/tessivar "$@"
