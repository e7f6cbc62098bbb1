#!/usr/bin/env bash
# Cross-builds EGL and OpenGL ES 2.0 for the Windows builds' GL tests and
# sample from Debian's mesa source package (the version the Linux builds
# use), with Debian's patches applied: the Gallium software rasteriser
# (softpipe; llvmpipe needs LLVM, which has no mingw build here), EGL on
# Windows, GLES2 and the shared glapi; no Vulkan, no hardware drivers, no X11.
# After Debian's patches come this project's fixes of the Windows parts, one
# file each in tools/mingw-mesa/ (each file says what it mends).
# Results, per architecture: bin/libEGL.dll, bin/libGLESv2.dll,
# bin/libglapi.dll and the driver bin/libgallium_wgl.dll. They link the GCC
# runtime and the threads library statically, so they need nothing but system
# DLLs and each other.
#
# A cache of its own beside the other libraries' prefixes (tools/mingw-libs.sh),
# so that neither's key changes the other's:
#   ${KLY_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kly-mingw}/mesa/<arch>-<key>
# and the link mesa/<arch> naming the current one. The key hashes the source
# version, the compiler, runtime and build tool versions and this script.
# Each architecture is built in a temporary folder and moved into place
# once complete; an interrupted run leaves no half prefix.
#
# Prints one line per architecture (built, cached, or failed with the step and
# its log) and exits non-zero when one fails.
#
# Test hook: KLY_MINGW_MESA_BUILDER names a program called as
#   BUILDER <arch> <prefix>
# instead of fetching and building (tools/tests/mingw_mesa_test.py).
set -uo pipefail

SCRIPT="$(readlink -f "${BASH_SOURCE[0]}")"
PATCHES="$(dirname "$SCRIPT")/mingw-mesa"
ROOT="${KLY_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kly-mingw}"
CACHE="$ROOT/mesa"
ARCHES=(x86_64-w64-mingw32 i686-w64-mingw32)
JOBS="$(nproc 2>/dev/null || echo 2)"
# The compile steps run at a lower priority: tools/setup.sh runs the library
# scripts side by side, and a configure step (one core, which the rest of its
# library waits for) then keeps its core among the other builds' compilers.
BUILD_NICE=(nice -n 10)
BUILDER="${KLY_MINGW_MESA_BUILDER:-}"
DLLS=(src/egl/libEGL.dll src/mapi/es2api/libGLESv2.dll src/mapi/shared-glapi/libglapi.dll
      src/gallium/targets/wgl/libgallium_wgl.dll)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

say() { echo "mingw-mesa: $*"; }

mkdir -p "$CACHE/logs" || { say "cannot create $CACHE"; exit 1; }
exec 9>"$CACHE/.lock"
flock 9

rm -rf "$CACHE"/.tmp-* "$CACHE"/.work-*
for d in "$CACHE"/*-w64-mingw32-*; do
  [ -d "$d" ] && [ ! -f "$d/.kly-complete" ] && rm -rf "$d"
done

if [ -n "$BUILDER" ]; then
  VERSION=test
else
  VERSION="$(dpkg-query -W -f='${source:Version}\n' "libegl-mesa0:$(dpkg --print-architecture)" 2>/dev/null | head -1)"
fi
if [ -z "$VERSION" ]; then
  say "mesa: failed (step: version, libegl-mesa0 is not installed: run tools/setup.sh)"
  exit 1
fi

arch_key() {
  local arch="$1" short="${1%%-*}"
  short="${short/_/-}"
  {
    echo "$arch mesa $VERSION"
    if [ -n "$BUILDER" ]; then
      echo "builder $BUILDER"
    else
      "$arch-gcc-posix" -dumpfullversion 2>/dev/null
      dpkg-query -W -f='${Version}\n' "gcc-mingw-w64-$short-posix" "g++-mingw-w64-$short-posix" "mingw-w64-$short-dev" \
        meson python3-mako bison flex 2>/dev/null
    fi
    cat "$SCRIPT" "$PATCHES"/*.patch
  } | sha256sum | cut -c1-16
}

NEED=()
declare -A KEY
for arch in "${ARCHES[@]}"; do
  KEY[$arch]="$(arch_key "$arch")"
  if [ -f "$CACHE/$arch-${KEY[$arch]}/.kly-complete" ]; then
    ln -sfn "$arch-${KEY[$arch]}" "$CACHE/.link-$arch" && mv -Tf "$CACHE/.link-$arch" "$CACHE/$arch"
    say "mesa $VERSION $arch: cached"
  else
    NEED+=("$arch")
  fi
done
if [ ${#NEED[@]} -eq 0 ]; then exit 0; fi

WORK="$(mktemp -d "$CACHE/.work-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# The source: through the deb-src entry (tools/deb-src.sh); apt's lists are
# refreshed when they do not know the version yet. The version the Linux
# build uses first; when the archive no longer serves it, the newest other
# version of the same upstream release. Format 1.0 source packages leave
# debian/patches unapplied: they go on in the series' order, then this
# project's.
fetch() {
  local log="$CACHE/logs/fetch.log" dir="$WORK/src" v p got=""
  : >"$log"
  mkdir -p "$dir"
  # A failed refresh is no failure yet: the versions apt knows are tried below.
  # shellcheck source=deb-src.sh
  . "$(dirname "$SCRIPT")/deb-src.sh" && kly_deb_src "mesa=$VERSION" >>"$log" 2>&1
  for v in "$VERSION" $(apt-cache showsrc mesa 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | uniq); do
    [ "${v%-*}" = "${VERSION%-*}" ] || continue
    rm -rf "${dir:?}"/*
    echo "== apt-get source mesa=$v" >>"$log"
    if (cd "$dir" && apt-get source -q "mesa=$v") >>"$log" 2>&1; then got="$v"; break; fi
  done
  [ -n "$got" ] || return 1
  SRC="$(find "$dir" -mindepth 1 -maxdepth 1 -type d -print -quit)"
  [ -n "$SRC" ] || return 1
  if [ -f "$SRC/debian/patches/series" ] && [ ! -d "$SRC/.pc" ]; then
    for p in $(grep -v '^\s*#' "$SRC/debian/patches/series"); do
      echo "== patch $p" >>"$log"
      patch -d "$SRC" -p1 -N <"$SRC/debian/patches/$p" >>"$log" 2>&1 || return 1
    done
  fi
  for p in "$PATCHES"/*.patch; do
    echo "== patch ${p##*/}" >>"$log"
    patch -d "$SRC" -p1 -N <"$p" >>"$log" 2>&1 || return 1
  done
}

build_arch() {
  local arch="$1" tmp="$CACHE/.tmp-$1" final="$CACHE/$1-${KEY[$1]}" bld="$WORK/build-$1"
  local log="$CACHE/logs/$1.log"
  : >"$log"
  mkdir -p "$bld" && rm -rf "$tmp" && mkdir -p "$tmp/bin"
  if [ -n "$BUILDER" ]; then
    STEP=build
    "$BUILDER" "$arch" "$tmp" >>"$log" 2>&1 || return 1
  else
    build_mesa "$arch" "$tmp" "$bld" "$log" || return 1
  fi
  echo "mesa $VERSION $arch" >"$tmp/.kly-complete"
  rm -rf "$final" && mv "$tmp" "$final" &&
    ln -sfn "$arch-${KEY[$arch]}" "$CACHE/.link-$arch" && mv -Tf "$CACHE/.link-$arch" "$CACHE/$arch" || return 1
  local old
  for old in "$CACHE/$arch"-*; do
    [ "$old" != "$final" ] && [ -d "$old" ] && [ ! -L "$old" ] && rm -rf "$old"
  done
  return 0
}

# Configures, builds and installs Mesa for one architecture into its
# temporary prefix.
build_mesa() {
  local arch="$1" tmp="$2" bld="$3" log="$4" cpu mcpu
  case "$arch" in x86_64-*) cpu=x86_64; mcpu=x86_64 ;; *) cpu=x86; mcpu=i686 ;; esac
  cat >"$WORK/$arch.meson" <<EOF
[binaries]
c = '$arch-gcc-posix'
cpp = '$arch-g++-posix'
ar = '$arch-ar'
strip = '$arch-strip'
windres = '$arch-windres'
pkgconfig = 'false'

[host_machine]
system = 'windows'
cpu_family = '$cpu'
cpu = '$mcpu'
endian = 'little'
EOF
  STEP=configure
  # Debian's python3 (the one with mako) before any other on PATH.
  PATH="/usr/bin:/bin:$PATH" meson setup "$bld" "$SRC" --cross-file "$WORK/$arch.meson" --wrap-mode nodownload \
    -Dbuildtype=release -Dgallium-drivers=swrast -Dvulkan-drivers= -Dllvm=disabled -Dplatforms=windows \
    -Degl=enabled -Dgles2=enabled -Dgles1=disabled -Dshared-glapi=enabled \
    -Dzlib=disabled -Dzstd=disabled \
    -Dc_link_args=-static -Dcpp_link_args=-static >>"$log" 2>&1 || return 1
  STEP=build
  PATH="/usr/bin:/bin:$PATH" "${BUILD_NICE[@]}" ninja -C "$bld" -j "$JOBS" "${DLLS[@]}" >>"$log" 2>&1 || return 1
  STEP=install
  local d
  for d in "${DLLS[@]}"; do cp "$bld/$d" "$tmp/bin/" || return 1; done
  "$arch-strip" --strip-unneeded "$tmp"/bin/*.dll || return 1
  # GetProcAddress finds a name by binary search: a DLL whose export names
  # are out of order hides some of its functions.
  STEP=exports
  local f
  for f in "$tmp"/bin/*.dll; do
    "$arch-objdump" -p "$f" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' >"$bld/exports.txt" &&
      LC_ALL=C sort -c "$bld/exports.txt" >>"$log" 2>&1 || { echo "${f##*/}: export names out of order" >>"$log"; return 1; }
  done
}

if [ -z "$BUILDER" ] && ! fetch; then
  say "mesa $VERSION: failed (step: apt-get source, log: $CACHE/logs/fetch.log)"
  exit 1
fi
# The architectures side by side, each from the one patched source into a
# build folder of its own: the configure steps and the links, which use one
# core each, overlap the other's compiling. Each writes its result line to
# $WORK/result-<arch>.
build_one() {
  local arch="$1" line
  STEP=none
  if build_arch "$arch"; then
    line="mesa $VERSION $arch: built"
  else
    line="mesa $VERSION $arch: failed (step: $STEP, log: $CACHE/logs/$arch.log)"
    rm -rf "$CACHE/.tmp-$arch"
  fi
  rm -rf "$WORK/build-$arch"
  echo "$line" >"$WORK/result-$arch"
}
for arch in "${NEED[@]}"; do build_one "$arch" & done
wait
STATUS=0
for arch in "${NEED[@]}"; do
  line="$(cat "$WORK/result-$arch" 2>/dev/null || echo "mesa $VERSION $arch: failed (step: none ran)")"
  say "$line"
  case "$line" in *": failed"*) STATUS=1 ;; esac
done
exit $STATUS
