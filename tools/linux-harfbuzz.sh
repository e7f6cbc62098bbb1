#!/usr/bin/env bash
# Builds the Linux builds' HarfBuzz from Debian's source package (the version
# of the installed libharfbuzz-dev, Debian's patches applied) with its
# allocator hooks on the memory manager: hb_malloc_impl, hb_calloc_impl,
# hb_realloc_impl and hb_free_impl name KlyCommon's
# kly_mem_malloc_zero_as_one, kly_mem_calloc_zero_as_one, kly_mem_realloc
# and kly_mem_free (tools/harfbuzz-common.sh). Debian's binary calls
# the C library's malloc and has no run-time hook. Only the static shaping
# library (position-independent code, over FreeType: no subsetter, tools,
# tests or documentation) and its public headers, for x86_64-linux-gnu with
# g++ and for arm-linux-gnueabihf with arm-linux-gnueabihf-g++ (meson cross
# file), side by side, optimised as Debian builds it (-O2). Every x86_64
# build (the sanitizer and fuzz builds too) links the one x86_64 copy: like
# Debian's binary before it, it is not instrumented, and it calls nothing of
# the C++ runtime, so the clang build links it as well.
#
# One prefix per architecture, outside the checkout:
#   ${KLY_HARFBUZZ_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kly-harfbuzz}/<arch>-<key>
# and the link <arch> beside it naming the current one
# (cmake/KlyTextBackend.cmake takes lib/libharfbuzz.a and include/harfbuzz/
# through it). The key hashes the source version, the compiler, FreeType and
# meson package versions, this script and tools/harfbuzz-common.sh (the
# build steps it shares with tools/mingw-libs.sh). Each architecture is
# built in a temporary folder and moved into place, marked .kly-complete,
# once it is installed, so an interrupted or failed run leaves no half
# prefix; a later run removes what an earlier one left and starts again.
#
# --native: the build machine's architecture only (the native setup).
# Prints one line per architecture (built, cached, or failed with the step
# and its log) and exits non-zero when one fails.
#
# Test hook: KLY_HARFBUZZ_BUILDER names a program called as
#   BUILDER harfbuzz <arch> <prefix>
# instead of fetching and building (tools/tests/linux_harfbuzz_test.py).
set -uo pipefail

SCRIPT="$(readlink -f "${BASH_SOURCE[0]}")"
COMMON="$(dirname "$SCRIPT")/harfbuzz-common.sh"
CACHE="${KLY_HARFBUZZ_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kly-harfbuzz}"
ARCHES=(x86_64-linux-gnu arm-linux-gnueabihf)
if [ "${1:-}" = "--native" ]; then ARCHES=(x86_64-linux-gnu); fi
JOBS="$(nproc 2>/dev/null || echo 2)"
# The compile steps run at a lower priority: tools/setup.sh runs the library
# scripts side by side, and a configure step (one core, which the rest of its
# library waits for) then keeps its core among the other builds' compilers.
BUILD_NICE=(nice -n 10)
BUILDER="${KLY_HARFBUZZ_BUILDER:-}"

# Debian's architecture and compiler of each triplet.
declare -A DEBARCH=([x86_64-linux-gnu]=amd64 [arm-linux-gnueabihf]=armhf)
declare -A CXX=([x86_64-linux-gnu]=g++ [arm-linux-gnueabihf]=arm-linux-gnueabihf-g++)
declare -A CXXPKG=([x86_64-linux-gnu]=g++ [arm-linux-gnueabihf]=g++-arm-linux-gnueabihf)

# shellcheck source=harfbuzz-common.sh
. "$COMMON" || { echo "linux-harfbuzz: cannot read $COMMON"; exit 1; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

say() { echo "linux-harfbuzz: $*"; }

mkdir -p "$CACHE/logs" || { say "cannot create $CACHE"; exit 1; }
exec 9>"$CACHE/.lock"
flock 9

# Whatever an interrupted run left: its temporary folders, and a prefix
# without the mark of completion.
rm -rf "$CACHE"/.tmp-* "$CACHE"/.work-*
for d in "$CACHE"/*-linux-gnu*-*; do
  [ -d "$d" ] && [ ! -L "$d" ] && [ ! -f "$d/.kly-complete" ] && rm -rf "$d"
done

if [ -n "$BUILDER" ]; then
  VERSION="test"
else
  VERSION="$(dpkg-query -W -f='${source:Version}\n' "libharfbuzz-dev:$(dpkg --print-architecture)" 2>/dev/null | head -1)"
fi
if [ -z "$VERSION" ]; then
  say "harfbuzz: failed (step: version, libharfbuzz-dev is not installed: run tools/setup.sh)"
  exit 1
fi

arch_key() {
  local arch="$1" tools
  if [ -n "$BUILDER" ]; then
    tools="builder $BUILDER"
  else
    tools="$("${CXX[$arch]}" -dumpfullversion 2>/dev/null) $(dpkg-query -W -f='${Version} ' \
      "${CXXPKG[$arch]}" "libfreetype-dev:${DEBARCH[$arch]}" meson 2>/dev/null)"
  fi
  { echo "$arch $tools"; echo "harfbuzz $VERSION"; cat "$SCRIPT" "$COMMON"; } | sha256sum | cut -c1-16
}

NEED=()
declare -A KEY
for arch in "${ARCHES[@]}"; do
  KEY[$arch]="$(arch_key "$arch")"
  mark="$CACHE/$arch-${KEY[$arch]}/.kly-complete"
  if [ -f "$mark" ]; then
    ln -sfn "$arch-${KEY[$arch]}" "$CACHE/.link-$arch" && mv -Tf "$CACHE/.link-$arch" "$CACHE/$arch"
    say "$(sed -n 's/^harfbuzz: //p' "$mark" | head -1 | grep . || echo "harfbuzz $VERSION $arch"): cached"
  else
    NEED+=("$arch")
  fi
done
if [ ${#NEED[@]} -eq 0 ]; then exit 0; fi

WORK="$(mktemp -d "$CACHE/.work-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# Fetches and unpacks the source package into $WORK/src: the version the
# installed package has first; when the archive no longer serves that one,
# the newest other version of the same upstream release it lists.
fetch() {
  local log="$1" dir="$WORK/src" v upstream="${VERSION%-*}"
  mkdir -p "$dir"
  for v in "$VERSION" $(apt-cache showsrc harfbuzz 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | uniq); do
    [ "${v%-*}" = "$upstream" ] || continue
    rm -rf "${dir:?}"/*
    echo "== apt-get source harfbuzz=$v" >>"$log"
    if (cd "$dir" && apt-get source -q "harfbuzz=$v") >>"$log" 2>&1; then
      find "$dir" -mindepth 1 -maxdepth 1 -type d -print -quit >"$WORK/src.path"
      echo "$v" >"$WORK/src.version"
      return 0
    fi
  done
  return 1
}

# The compilers of one architecture: a meson native file for the build
# machine's, a cross file for the device's (FreeType found through the
# armhf pkg-config files).
write_machine_file() {
  local arch="$1" out="$2"
  case "$arch" in
    x86_64-linux-gnu)
      cat >"$out" <<EOF
[binaries]
c = 'gcc'
cpp = 'g++'
ar = 'ar'
strip = 'strip'
pkgconfig = 'pkg-config'
EOF
      ;;
    arm-linux-gnueabihf)
      cat >"$out" <<EOF
[binaries]
c = 'arm-linux-gnueabihf-gcc'
cpp = 'arm-linux-gnueabihf-g++'
ar = 'arm-linux-gnueabihf-ar'
strip = 'arm-linux-gnueabihf-strip'
pkgconfig = 'pkg-config'

[properties]
pkg_config_libdir = ['/usr/lib/arm-linux-gnueabihf/pkgconfig', '/usr/share/pkgconfig']

[host_machine]
system = 'linux'
cpu_family = 'arm'
cpu = 'armv7hl'
endian = 'little'
EOF
      ;;
  esac
}

build_harfbuzz() {
  local arch="$1" src="$2" bld="$3" prefix="$4" machine nm=nm
  write_machine_file "$arch" "$bld.machine"
  machine="--native-file"
  [ "$arch" = x86_64-linux-gnu ] || { machine="--cross-file"; nm="$arch-nm"; }
  step=configure
  meson setup "$bld" "$src" "$machine" "$bld.machine" --prefix "$prefix" --libdir lib \
    --buildtype release -Doptimization=2 --default-library static -Db_staticpic=true --wrap-mode nodownload \
    -Dcpp_args="$HARFBUZZ_HOOKS" "${HARFBUZZ_FEATURES[@]}" || return 1
  step=build; "${BUILD_NICE[@]}" ninja -C "$bld" -j "$JOBS" src/libharfbuzz.a || return 1
  # The hooks took, and nothing calls the C library's allocator any more.
  step=hooks; harfbuzz_check_hooks "$nm" "$bld/src/libharfbuzz.a" "" malloc calloc realloc free || return 1
  step=install; harfbuzz_install "$src" "$bld" "$prefix"
}

# Builds one architecture in its temporary folder and moves it into place;
# writes its result line to $WORK/result-<arch>.
build_arch() {
  local arch="$1" tmp="$CACHE/.tmp-$1" final="$CACHE/$1-${KEY[$1]}" log="$CACHE/logs/$1.log"
  local res="$WORK/result-$arch" step=build result=fail
  rm -rf "$tmp"; mkdir -p "$tmp"
  : >"$log"
  if [ -n "$BUILDER" ]; then
    if "$BUILDER" harfbuzz "$arch" "$tmp" >>"$log" 2>&1; then result=ok; fi
  else
    if build_harfbuzz "$arch" "$(cat "$WORK/src.path")" "$WORK/build-$arch" "$tmp" >>"$log" 2>&1; then result=ok; fi
  fi
  if [ $result != ok ]; then
    rm -rf "$tmp"
    echo "harfbuzz $VERSION $arch: failed (step: $step, log: $log)" >"$res"
    return 1
  fi
  local v="$VERSION" got
  got="$(cat "$WORK/src.version" 2>/dev/null || echo "$v")"
  [ "$got" != "$v" ] && v="$v (source $got: the archive does not serve $v)"
  { echo "key ${KEY[$arch]}"; echo "harfbuzz: harfbuzz $v $arch"; } >"$tmp/.kly-complete"
  if ! { rm -rf "$final" && mv "$tmp" "$final" &&
         ln -sfn "$arch-${KEY[$arch]}" "$CACHE/.link-$arch" && mv -Tf "$CACHE/.link-$arch" "$CACHE/$arch"; }; then
    echo "harfbuzz $VERSION $arch: failed (step: move into place, log: $log)" >"$res"
    return 1
  fi
  echo "harfbuzz $v $arch: built" >"$res"
  # Prefixes of other keys (older sources, compilers or options) go.
  local old
  for old in "$CACHE/$arch"-*; do
    [ "$old" != "$final" ] && [ -d "$old" ] && [ ! -L "$old" ] && rm -rf "$old"
  done
  return 0
}

if [ -z "$BUILDER" ]; then
  # shellcheck source=deb-src.sh
  . "$(dirname "$SCRIPT")/deb-src.sh" && kly_deb_src harfbuzz >"$CACHE/logs/apt.log" 2>&1 || { say "deb-src entry: failed (step: apt-get update, log: $CACHE/logs/apt.log)"; exit 1; }
  log="$CACHE/logs/fetch.log"; : >"$log"
  fetch "$log" || { say "harfbuzz $VERSION: failed (step: apt-get source, log: $log)"; exit 1; }
fi

for arch in "${NEED[@]}"; do build_arch "$arch" & done
wait
STATUS=0
for arch in "${NEED[@]}"; do
  line="$(cat "$WORK/result-$arch" 2>/dev/null || echo "harfbuzz $VERSION $arch: failed (step: none ran)")"
  say "$line"
  case "$line" in *": failed"*) STATUS=1 ;; esac
  if [ ! -f "$CACHE/$arch-${KEY[$arch]}/.kly-complete" ]; then STATUS=1; fi
done
exit $STATUS
