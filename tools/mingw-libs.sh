#!/usr/bin/env bash
# Cross-builds the libraries of the Windows builds from Debian's source
# packages: libpng, libjpeg-turbo (TurboJPEG), FreeType, HarfBuzz and ICU,
# for x86_64-w64-mingw32 and i686-w64-mingw32, with the POSIX-thread mingw
# compilers the CMake toolchain files use. zlib is Debian's binary package
# libz-mingw-w64-dev (its static library, linked into libpng16.dll). The
# source versions are those of the libraries the Linux builds link (the
# installed binary packages tell them).
#
# One prefix per architecture, outside the checkout:
#   ${KLY_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kly-mingw}/<arch>-<key>
# and the link <arch> beside it naming the current one (the toolchain files
# point CMake at the link). It is put together from each library's own
# install, kept beside it for the next prefix:
#   .../kly-mingw/lib/<arch>-<library>-<library key>
# (hard links, so a library's files are on the disk once). A library's key
# hashes its source version, the compiler and runtime package versions and
# this script (its build options); HarfBuzz's also tools/harfbuzz-common.sh
# (the HarfBuzz steps it shares with tools/linux-harfbuzz.sh) and FreeType's
# key, as it is built against that FreeType. The prefix's key hashes its
# libraries' keys. So a change of the shared HarfBuzz steps builds HarfBuzz
# again and takes the other libraries as they are. A library is built in a
# temporary folder and moved into place once it is installed, and the
# prefix once every library is in it, each marked .kly-complete, so an
# interrupted or failed run leaves no half install; a later run removes what
# an earlier one left and builds only what is missing.
#
# Prints one line per library and architecture (built, cached, or failed with
# the step and its log) and exits non-zero when one fails.
#
# Test hook: KLY_MINGW_BUILDER names a program called as
#   BUILDER <library> <arch> <prefix>
# instead of fetching and building (tools/tests/mingw_libs_test.py).
set -uo pipefail

SCRIPT="$(readlink -f "${BASH_SOURCE[0]}")"
COMMON="$(dirname "$SCRIPT")/harfbuzz-common.sh"
CACHE="${KLY_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kly-mingw}"
ARCHES=(x86_64-w64-mingw32 i686-w64-mingw32)
LIBS=(libpng1.6 libjpeg-turbo freetype harfbuzz icu)
JOBS="$(nproc 2>/dev/null || echo 2)"
# The compile steps run at a lower priority: tools/setup.sh runs the library
# scripts side by side, and a configure step (one core, which the rest of its
# library waits for) then keeps its core among the other builds' compilers.
BUILD_NICE=(nice -n 10)
BUILDER="${KLY_MINGW_BUILDER:-}"

# Source package of each library and the Linux binary package whose source
# version it follows.
declare -A BINARY=(
  [libpng1.6]=libpng16-16 [libjpeg-turbo]=libturbojpeg0 [freetype]=libfreetype6
  [harfbuzz]=libharfbuzz0b [icu]=libicu72
)

# shellcheck source=harfbuzz-common.sh
. "$COMMON" || { echo "mingw-libs: cannot read $COMMON"; exit 1; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

say() { echo "mingw-libs: $*"; }

mkdir -p "$CACHE/logs" || { say "cannot create $CACHE"; exit 1; }
exec 9>"$CACHE/.lock"
flock 9

# Whatever an interrupted run left: its temporary folders, and a prefix or
# a library's install without the mark of completion (never made by this
# script, but a copy or a crash of the file system could).
LIBDIR="$CACHE/lib"
mkdir -p "$LIBDIR" || { say "cannot create $LIBDIR"; exit 1; }
rm -rf "$CACHE"/.tmp-* "$CACHE"/.work-* "$LIBDIR"/.tmp-*
for d in "$CACHE"/*-w64-mingw32-* "$LIBDIR"/*-w64-mingw32-*; do
  [ -d "$d" ] && [ ! -f "$d/.kly-complete" ] && rm -rf "$d"
done

src_version() {
  if [ -n "$BUILDER" ]; then echo "test"; return; fi
  dpkg-query -W -f='${source:Version}\n' "${BINARY[$1]}:$(dpkg --print-architecture)" 2>/dev/null | head -1
}

declare -A VERSION
for lib in "${LIBS[@]}"; do
  VERSION[$lib]="$(src_version "$lib")"
  if [ -z "${VERSION[$lib]}" ]; then
    say "$lib: failed (step: version, ${BINARY[$lib]} is not installed: run tools/setup.sh)"
    exit 1
  fi
done

# What every library's build of the architecture reads beside its source.
arch_tools() {
  local arch="$1"
  if [ -n "$BUILDER" ]; then
    echo "builder $BUILDER"
  else
    local short="${arch%%-*}"; short="${short/_/-}"
    echo "$("$arch-gcc-posix" -dumpfullversion 2>/dev/null) $(dpkg-query -W -f='${Version}' \
      "gcc-mingw-w64-$short-posix" "mingw-w64-$short-dev" libz-mingw-w64-dev cmake meson nasm 2>/dev/null)"
  fi
}

# lib_key ARCH LIBRARY TOOLS: what that library's build reads (FreeType's
# key for HarfBuzz, so LKEY must hold it first).
lib_key() {
  local arch="$1" lib="$2" tools="$3"
  {
    echo "$arch $tools"
    echo "$lib ${VERSION[$lib]}"
    cat "$SCRIPT"
    if [ "$lib" = harfbuzz ]; then cat "$COMMON"; echo "freetype ${LKEY[$arch-freetype]}"; fi
  } | sha256sum | cut -c1-16
}

# stage_of ARCH LIBRARY: the folder of that library's install.
stage_of() { echo "$LIBDIR/$1-$2-${LKEY[$1-$2]}"; }

STATUS=0
NEED=()
declare -A KEY LKEY BUILD
for arch in "${ARCHES[@]}"; do
  tools="$(arch_tools "$arch")"
  for lib in "${LIBS[@]}"; do LKEY[$arch-$lib]="$(lib_key "$arch" "$lib" "$tools")"; done
  KEY[$arch]="$(for lib in "${LIBS[@]}"; do echo "$lib ${LKEY[$arch-$lib]}"; done | sha256sum | cut -c1-16)"
  mark="$CACHE/$arch-${KEY[$arch]}/.kly-complete"
  if [ -f "$mark" ]; then
    ln -sfn "$arch-${KEY[$arch]}" "$CACHE/.link-$arch" && mv -Tf "$CACHE/.link-$arch" "$CACHE/$arch"
    for lib in "${LIBS[@]}"; do
      say "$(sed -n "s/^$lib: //p" "$mark" | head -1 | grep . || echo "$lib ${VERSION[$lib]} $arch"): cached"
    done
  else
    NEED+=("$arch")
    for lib in "${LIBS[@]}"; do
      [ -f "$(stage_of "$arch" "$lib")/.kly-complete" ] || BUILD[$lib]+=" $arch"
    done
  fi
done
if [ ${#NEED[@]} -eq 0 ]; then exit 0; fi

WORK="$(mktemp -d "$CACHE/.work-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# ---------------------------------------------------------------- sources --

# Fetches (and unpacks, applying Debian's patches) one source package into
# $WORK/src/<lib>. The version the Linux build links first; when the archive
# no longer serves that one, the newest other version of the same upstream
# release it lists.
fetch() {
  local lib="$1" want="${VERSION[$1]}" log="$2" dir="$WORK/src/$1" v upstream
  mkdir -p "$dir"
  upstream="${want%-*}"
  for v in "$want" $(apt-cache showsrc "$lib" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | uniq); do
    [ "${v%-*}" = "$upstream" ] || continue
    rm -rf "${dir:?}"/*
    echo "== apt-get source $lib=$v" >>"$log"
    if (cd "$dir" && apt-get source -q "$lib=$v") >>"$log" 2>&1; then
      find "$dir" -mindepth 1 -maxdepth 1 -type d -print -quit >"$dir.path"
      echo "$v" >"$dir.version"
      return 0
    fi
  done
  return 1
}

# ------------------------------------------------------------------ builds --

# A CMake toolchain file and a meson cross file for one architecture.
write_cross_files() {
  local arch="$1" out="$2" cpu
  case "$arch" in x86_64-*) cpu=x86_64 ;; *) cpu=x86 ;; esac
  cat >"$out/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $cpu)
set(CMAKE_C_COMPILER $arch-gcc-posix)
set(CMAKE_CXX_COMPILER $arch-g++-posix)
set(CMAKE_RC_COMPILER $arch-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)
set(CMAKE_FIND_ROOT_PATH /usr/$arch)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
  local mcpu="$cpu"; [ "$cpu" = x86 ] && mcpu=i686
  cat >"$out/cross.meson" <<EOF
[binaries]
c = '$arch-gcc-posix'
cpp = '$arch-g++-posix'
ar = '$arch-ar'
strip = '$arch-strip'
windres = '$arch-windres'
pkgconfig = 'pkg-config'

[host_machine]
system = 'windows'
cpu_family = '$cpu'
cpu = '$mcpu'
endian = 'little'
EOF
}

# The DLLs link the GCC runtime and the threads library statically: they
# need nothing but system DLLs and each other beside the programs.
DLL_LDFLAGS="-static"

cmake_lib() {
  local arch="$1" src="$2" bld="$3" prefix="$4"; shift 4
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$bld/../toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_SHARED_LINKER_FLAGS="$DLL_LDFLAGS" "$@"
}

build_libpng1.6() {
  local arch="$1" src="$2" bld="$3" prefix="$4"
  step=configure
  cmake_lib "$arch" "$src" "$bld" "$prefix" -DPNG_SHARED=ON -DPNG_STATIC=OFF -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_EXECUTABLES=ON -DSKIP_INSTALL_FILES=ON \
    -DZLIB_INCLUDE_DIR="/usr/$arch/include" -DZLIB_LIBRARY="/usr/$arch/lib/libz.a" || return 1
  step=build; "${BUILD_NICE[@]}" cmake --build "$bld" -j "$JOBS" || return 1
  step=install; cmake --install "$bld" || return 1
}

build_libjpeg-turbo() {
  local arch="$1" src="$2" bld="$3" prefix="$4"
  step=configure
  cmake_lib "$arch" "$src" "$bld" "$prefix" -DENABLE_SHARED=ON -DENABLE_STATIC=OFF -DWITH_TURBOJPEG=ON \
    -DWITH_JAVA=OFF -DWITH_12BIT=OFF -DREQUIRE_SIMD=ON || return 1
  # Only the TurboJPEG library: the codec programs and tests stay unbuilt.
  step=build; "${BUILD_NICE[@]}" cmake --build "$bld" -j "$JOBS" --target turbojpeg || return 1
  step=install
  mkdir -p "$prefix/include" "$prefix/lib" "$prefix/bin" &&
    cp "$src/turbojpeg.h" "$prefix/include/" &&
    cp "$bld/libturbojpeg.dll.a" "$prefix/lib/" &&
    cp "$bld/libturbojpeg.dll" "$prefix/bin/"
}

build_freetype() {
  local arch="$1" src="$2" bld="$3" prefix="$4"
  # TrueType and OpenType fonts read from files: no compressed fonts, no
  # PNG bitmaps, no auto-hinter help from HarfBuzz.
  step=configure
  cmake_lib "$arch" "$src" "$bld" "$prefix" -DBUILD_SHARED_LIBS=OFF -DFT_DISABLE_ZLIB=ON \
    -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON || return 1
  step=build; "${BUILD_NICE[@]}" cmake --build "$bld" -j "$JOBS" || return 1
  step=install; cmake --install "$bld" || return 1
}

build_harfbuzz() {
  local arch="$1" src="$2" bld="$3" prefix="$4"
  step=configure
  # Against the FreeType of its key.
  PKG_CONFIG_LIBDIR="$(stage_of "$arch" freetype)/lib/pkgconfig" PKG_CONFIG_PATH="" \
  meson setup "$bld" "$src" --cross-file "$bld/../cross.meson" --prefix "$prefix" --libdir lib \
    --buildtype release --default-library static --wrap-mode nodownload \
    -Dcpp_args="$HARFBUZZ_HOOKS" "${HARFBUZZ_FEATURES[@]}" || return 1
  # Only the shaping library (not the subsetter), and its public headers.
  step=build; "${BUILD_NICE[@]}" ninja -C "$bld" -j "$JOBS" src/libharfbuzz.a || return 1
  # i686 names carry a leading underscore.
  step=hooks; harfbuzz_check_hooks "$arch-nm" "$bld/src/libharfbuzz.a" "_?" || return 1
  step=install; harfbuzz_install "$src" "$bld" "$prefix"
}

build_icu() {
  local arch="$1" src="$2" bld="$3" prefix="$4"
  mkdir -p "$bld"
  step=configure
  (cd "$bld" && CC="$arch-gcc-posix" CXX="$arch-g++-posix" CFLAGS="-O2" CXXFLAGS="-O2" \
    "$src/source/configure" --host="$arch" --with-cross-build="$HOST_ICU" --prefix="$prefix" \
    --enable-static --disable-shared --disable-tools --disable-tests --disable-samples \
    --disable-extras --disable-icuio --disable-layoutex --disable-dyload --with-data-packaging=static) || return 1
  step=build
  mkdir -p "$bld/lib" "$bld/bin" &&
    "${BUILD_NICE[@]}" make -C "$bld/stubdata" -j "$JOBS" && "${BUILD_NICE[@]}" make -C "$bld/common" -j "$JOBS" || return 1
  step=install
  make -C "$bld/stubdata" install && make -C "$bld/common" install || return 1
}

host_icu() {
  local src="$1" bld="$2"
  mkdir -p "$bld"
  (cd "$bld" && "$src/source/configure" --disable-tests --disable-samples --disable-extras \
    --disable-icuio --disable-layoutex) && make -C "$bld" config/icucross.mk config/icucross.inc
}

# The host configuration ICU's cross build reads, made once for both
# architectures beside the other libraries' builds (its configure uses one
# core for a minute or two): it writes $HOST_ICU.result ("ok" or "failed")
# when done.
start_host_icu() {
  { if host_icu "$(cat "$WORK/src/icu.path")" "$HOST_ICU" >"$CACHE/logs/host-icu.log" 2>&1; then
      echo ok >"$HOST_ICU.result.new"
    else
      echo failed >"$HOST_ICU.result.new"
    fi
    mv "$HOST_ICU.result.new" "$HOST_ICU.result"; } &
  HOST_ICU_PID=$!
}

# Waits for the host configuration; fails unless it was made.
wait_host_icu() {
  [ -n "$BUILDER" ] && return 0
  while [ ! -f "$HOST_ICU.result" ] && kill -0 "$HOST_ICU_PID" 2>/dev/null; do sleep 1; done
  [ "$(cat "$HOST_ICU.result" 2>/dev/null)" = ok ]
}

# rewrite_paths FOLDER FROM TO: installed text files (pkg-config, CMake
# package files) of FOLDER that name FROM name TO. sed writes each as a new
# file, so a hard link's other names keep the old text.
rewrite_paths() {
  grep -rlI --exclude=.kly-complete -F "$2" "$1" | while read -r f; do sed -i "s|$2|$3|g" "$f"; done
}

# Builds one library for one architecture into its own install, moved into
# place when it is complete (other keys' installs of it go); writes its
# result line to $WORK/result/<arch>-<lib>.
build_one() {
  local lib="$1" arch="$2" log="$CACHE/logs/$2-$1.log" step=build result
  local res="$WORK/result/$arch-$lib" tmp="$LIBDIR/.tmp-$2-$1" final
  final="$(stage_of "$arch" "$lib")"
  rm -rf "$tmp"; mkdir -p "$tmp"
  : >"$log"
  if [ -n "$BUILDER" ]; then
    if "$BUILDER" "$lib" "$arch" "$tmp" >>"$log" 2>&1; then result=ok; else result=fail; fi
  else
    local src bld="$WORK/build-$arch/$lib"
    src="$(cat "$WORK/src/$lib.path")"
    mkdir -p "$bld"
    if "build_$lib" "$arch" "$src" "$bld" "$tmp" >>"$log" 2>&1; then result=ok; else result=fail; fi
  fi
  local v="${VERSION[$lib]}" got
  got="$(cat "$WORK/src/$lib.version" 2>/dev/null || echo "$v")"
  [ "$got" != "$v" ] && v="$v (source $got: the archive does not serve $v)"
  if [ $result = ok ]; then
    { echo "key ${LKEY[$arch-$lib]}"; echo "$lib: $lib $v $arch"; } >"$tmp/.kly-complete"
    rewrite_paths "$tmp" "$tmp" "$final"
    if rm -rf "$final" && mv "$tmp" "$final"; then
      echo "$lib $v $arch: built" >"$res"
      local old
      for old in "$LIBDIR/$arch-$lib"-????????????????; do
        [ "$old" != "$final" ] && [ -d "$old" ] && rm -rf "$old"
      done
      return 0
    fi
    step="move into place"
  fi
  rm -rf "$tmp"
  echo "$lib ${VERSION[$lib]} $arch: failed (step: $step, log: $log)" >"$res"
}

# The result line of a library whose install is there already.
cached_one() {
  echo "$(sed -n "s/^$1: //p" "$(stage_of "$2" "$1")/.kly-complete" | head -1): cached" >"$WORK/result/$2-$1"
}

# Builds what the architecture lacks, then puts its prefix together.
build_arch() {
  local arch="$1" tmp="$CACHE/.tmp-$1" final="$CACHE/$1-${KEY[$1]}" lib
  rm -rf "$tmp"; mkdir -p "$WORK/build-$arch"
  write_cross_files "$arch" "$WORK/build-$arch"
  for lib in "${LIBS[@]}"; do
    case " ${BUILD[$lib]:-} " in *" $arch "*) ;; *) cached_one "$lib" "$arch" ;; esac
  done
  needs() { case " ${BUILD[$1]:-} " in *" $arch "*) return 0 ;; esac; return 1; }
  # libpng, TurboJPEG, FreeType then HarfBuzz, and ICU (once the host
  # configuration is made) side by side.
  if needs libpng1.6; then build_one libpng1.6 "$arch" & fi
  if needs libjpeg-turbo; then build_one libjpeg-turbo "$arch" & fi
  { if needs freetype; then build_one freetype "$arch"; fi
    if needs harfbuzz; then
      if grep -q ': \(built\|cached\)$' "$WORK/result/$arch-freetype"; then
        build_one harfbuzz "$arch"
      else
        echo "harfbuzz ${VERSION[harfbuzz]} $arch: failed (step: freetype)" >"$WORK/result/$arch-harfbuzz"
      fi
    fi; } &
  if needs icu; then
    { if wait_host_icu; then
        build_one icu "$arch"
      else
        echo "icu ${VERSION[icu]} $arch: failed (step: host build, log: $CACHE/logs/host-icu.log)" >"$WORK/result/$arch-icu"
      fi; } &
  fi
  wait
  if grep -q ': failed' "$WORK/result/$arch"-*; then return 1; fi
  # The prefix: every library's files, linked; it names its key and
  # versions, and then moves into place whole.
  mkdir -p "$tmp" || return 1
  for lib in "${LIBS[@]}"; do
    if ! cp -al "$(stage_of "$arch" "$lib")/." "$tmp/"; then rm -rf "$tmp"; return 1; fi
    rm -f "$tmp/.kly-complete"
    rewrite_paths "$tmp" "$(stage_of "$arch" "$lib")" "$final"
  done
  { echo "key ${KEY[$arch]}"
    for lib in "${LIBS[@]}"; do echo "$lib: $(sed 's/: \(built\|cached\)$//' "$WORK/result/$arch-$lib")"; done; } >"$tmp/.kly-complete"
  rm -rf "$final" && mv "$tmp" "$final" &&
    ln -sfn "$arch-${KEY[$arch]}" "$CACHE/.link-$arch" && mv -Tf "$CACHE/.link-$arch" "$CACHE/$arch" || return 1
  # Prefixes of other keys (older sources, compilers or options) go.
  local old
  for old in "$CACHE/$arch"-*; do
    [ "$old" != "$final" ] && [ -d "$old" ] && [ ! -L "$old" ] && rm -rf "$old"
  done
  return 0
}

mkdir -p "$WORK/result" "$WORK/src"
# The sources of the libraries to build.
FETCH=()
for lib in "${LIBS[@]}"; do [ -n "${BUILD[$lib]:-}" ] && FETCH+=("$lib"); done
if [ -z "$BUILDER" ] && [ ${#FETCH[@]} -gt 0 ]; then
  # shellcheck source=deb-src.sh
  . "$(dirname "$SCRIPT")/deb-src.sh" && kly_deb_src "${FETCH[@]}" >"$CACHE/logs/apt.log" 2>&1 || { say "deb-src entry: failed (step: apt-get update, log: $CACHE/logs/apt.log)"; exit 1; }
  FETCH_FAILED=0
  for lib in "${FETCH[@]}"; do
    log="$CACHE/logs/fetch-$lib.log"; : >"$log"
    fetch "$lib" "$log" &
  done
  wait
  for lib in "${FETCH[@]}"; do
    if [ ! -f "$WORK/src/$lib.path" ]; then
      say "$lib ${VERSION[$lib]}: failed (step: apt-get source, log: $CACHE/logs/fetch-$lib.log)"
      FETCH_FAILED=1
    fi
  done
  [ $FETCH_FAILED -eq 0 ] || exit 1
  if [ -n "${BUILD[icu]:-}" ]; then
    HOST_ICU="$WORK/host-icu"
    start_host_icu
  fi
fi

for arch in "${NEED[@]}"; do build_arch "$arch" & done
wait
for arch in "${NEED[@]}"; do
  for lib in "${LIBS[@]}"; do
    line="$(cat "$WORK/result/$arch-$lib" 2>/dev/null || echo "$lib ${VERSION[$lib]} $arch: failed (step: none ran)")"
    say "$line"
    case "$line" in *": failed"*) STATUS=1 ;; esac
  done
  if [ ! -f "$CACHE/$arch-${KEY[$arch]}/.kly-complete" ]; then STATUS=1; fi
done
exit $STATUS
