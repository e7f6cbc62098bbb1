#!/usr/bin/env bash
# The main job: sets the machine up for the native build, builds the CMake target KlyMainJob of
# the native configuration (the start program, the plug-ins, trace output,
# sample host, sample model and IPC client that the run needs, no tests) and
# runs KlyStartup on the generated sample model twice: with the OpenVG
# configuration, then with the OpenGL ES one and the sample IPC client
# beside it. It ends with the run's exit status (0). What the run shows and
# how to watch it is described in README.md.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash tools/setup.sh --native
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
cmake --preset linux-x86_64 >/dev/null
cmake --build --preset linux-x86_64 -j "$(nproc)" --target KlyMainJob
# EGL on the X display when there is one, else surfaceless (pbuffer).
if [ -n "${DISPLAY:-}" ]; then
    export EGL_PLATFORM=x11
else
    export EGL_PLATFORM=surfaceless
fi
export LP_NUM_THREADS="${LP_NUM_THREADS:-2}"
# Plug-ins and trace outputs are found relative to the working directory.
cd build/linux-x86_64/bin
MODEL="$ROOT/build/linux-x86_64/samples/model"
./KlyStartup "$MODEL/klyStartup-openvg.cfg"
# The IPC client talks to the service port 55555 while the main run lasts.
./KlySampleIPCClient 55555 "$MODEL" &
client=$!
status=0
./KlyStartup "$MODEL" || status=$?
wait "$client" || status=$?
exit "$status"
