#!/usr/bin/env bash
# Installs every Debian package the four builds, the tests, the fuzzers and
# the benchmarks need. Idempotent and non-interactive: packages already
# present are skipped, so a second run costs a few seconds.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

NATIVE=(
  build-essential cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev
  # The Linux builds' linker (cmake/KlyLinker.cmake).
  lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libpng-dev libturbojpeg0-dev libfreetype-dev libharfbuzz-dev
  libicu-dev libprotobuf-dev protobuf-compiler libegl-dev libgles-dev
  android-liblog-dev genromfs file
  fonts-dejavu-core fonts-hosny-amiri fonts-lohit-deva fonts-paratype
  python3
)
ARMHF_TOOLS=(g++-arm-linux-gnueabihf qemu-user)
ARMHF_LIBS=(
  libc6:armhf libstdc++6:armhf libgtest-dev:armhf libgmock-dev:armhf zlib1g-dev:armhf libpng-dev:armhf
  libturbojpeg0-dev:armhf android-liblog-dev:armhf
  libfreetype-dev:armhf libicu-dev:armhf
)
WINDOWS=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64)
# The 32-bit Windows build's tests: wine's 32-bit loader and libraries, run
# under the qemu-i386 that tools/qemu-i386.sh (below) takes from backports.
WINDOWS+=(wine32:i386)
# wine32's Direct3D 11 draws through the X server's OpenGL: the 32-bit GLX
# and Mesa drivers (the 64-bit ones come with the native build's packages).
WINDOWS+=(libgl1:i386 libglx-mesa0:i386 libgl1-mesa-dri:i386)
# The Linux builds' HarfBuzz, built from Debian's source package with its
# allocator on the memory manager (tools/linux-harfbuzz.sh, below).
NATIVE+=(dpkg-dev meson xz-utils)
# The Windows builds' libraries: Debian's mingw zlib, and the tools that
# cross-build libpng, libjpeg-turbo, FreeType, HarfBuzz and ICU from Debian's
# source packages (tools/mingw-libs.sh, below).
WINDOWS+=(libz-mingw-w64-dev nasm make)
# EGL and OpenGL ES for the Windows builds' GL tests and sample, cross-built
# from Debian's mesa source package (tools/mingw-mesa.sh, below).
WINDOWS+=(python3-mako bison flex patch)
# OpenGL ES back-end: Mesa (llvmpipe) for the GL tests, Xvfb for the window
# test, and the EGL and GLES link libraries of the device build.
NATIVE+=(xvfb libx11-dev libegl-mesa0 libgl1-mesa-dri)
ARMHF_LIBS+=(libegl-dev:armhf libgles-dev:armhf)
# IPC: the lite runtime on the device build, and python3's protobuf for the
# tests' golden frames.
NATIVE+=(python3-protobuf)
ARMHF_LIBS+=(libprotobuf-dev:armhf)
# Vector graphics layer (OpenVG and EGL over cairo). The Windows builds'
# cairo, pixman and protobuf lite runtime are cross-built from Debian's source
# packages (tools/mingw-extra.sh, below).
NATIVE+=(libcairo2-dev)
ARMHF_LIBS+=(libcairo2-dev:armhf)
# Profiling the benchmarks' hot paths (perf record -g; callgrind for
# instruction counts where the machine has no hardware counters).
NATIVE+=(linux-perf valgrind)

missing() {
  local out=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
      out+=("$p")
    fi
  done
  echo "${out[@]:-}"
}

if [ "${1:-}" != "--native" ]; then
  for arch in armhf i386; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      $SUDO dpkg --add-architecture "$arch"
    fi
  done
fi

# --native: only what the native build needs (the main job); the device and
# Windows builds' packages and libraries are left for a full setup.
NATIVE_ONLY=0
if [ "${1:-}" = "--native" ]; then NATIVE_ONLY=1; fi

if [ $NATIVE_ONLY -eq 1 ]; then
  TODO="$(missing "${NATIVE[@]}")"
else
  TODO="$(missing "${NATIVE[@]}" "${ARMHF_TOOLS[@]}" "${ARMHF_LIBS[@]}" "${WINDOWS[@]}")"
fi
if [ -n "$TODO" ]; then
  echo "setup: installing $TODO"
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $TODO
else
  echo "setup: every package is installed"
fi

# The Linux builds' HarfBuzz (x86_64, and armhf on a full setup) and the
# Windows builds' libraries, built once per source version, compiler and
# options into caches outside the checkout.
TOOLS="$(dirname "${BASH_SOURCE[0]}")"
if [ $NATIVE_ONLY -eq 1 ]; then
  bash "$TOOLS/linux-harfbuzz.sh" --native
  exit
fi

# The library scripts and the emulator's need nothing of each other (each
# builds from its own sources into its own cache; the deb-src entry they
# share is made under apt's lists lock, tools/deb-src.sh), so they run side
# by side: one script's configure steps and links, which use one core, overlap
# the others' compiling. Each keeps its own result lines, printed whole as
# they come (each starts with the script's name); a script that fails is
# named at the end with its failure lines, which name the step and its log
# (or its last line).
# The last, qemu-i386.sh, fetches the emulator of the 32-bit Windows build's
# tests and checks its binfmt_misc entry on every run (the entry goes when
# the machine restarts).
STEPS=(linux-harfbuzz mingw-libs mingw-mesa mingw-extra qemu-i386)
OUT="$(mktemp -d "${TMPDIR:-/tmp}/kly-setup-XXXXXX")"
trap 'rm -rf "$OUT"' EXIT
declare -A PID
for step in "${STEPS[@]}"; do
  { bash "$TOOLS/$step.sh" 2>&1 | while IFS= read -r line; do
      printf '%s\n' "$line"; printf '%s\n' "$line" >>"$OUT/$step"; done
    exit "${PIPESTATUS[0]}"; } &
  PID[$step]=$!
done
FAILED=0
for step in "${STEPS[@]}"; do
  if wait "${PID[$step]}"; then continue; else rc=$?; fi
  FAILED=1
  echo "setup: tools/$step.sh failed (exit $rc)"
  { grep -F ': failed' "$OUT/$step" || tail -n 1 "$OUT/$step"; } 2>/dev/null | sed 's/^/setup:   /' || true
done
exit $FAILED
