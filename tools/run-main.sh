#!/usr/bin/env bash
# The main job: set the machine up, build the native configuration and run
# what the project has so far. The runtime frame (start program and bundled
# sample) is not built yet, so this runs the base library's own test
# programs on linux-x86_64.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash tools/setup.sh
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
cmake --preset linux-x86_64 >/dev/null
cmake --build --preset linux-x86_64 -j "$(nproc)"
ctest --preset linux-x86_64
