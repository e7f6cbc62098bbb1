#!/usr/bin/env bash
# Cross-builds the Windows builds' IPC and vector graphics libraries from
# Debian's source packages (the versions the Linux builds link, as the
# installed binary packages tell), with Debian's patches applied:
#   pixman   meson, static libpixman-1.a; no tests, demos, GTK or libpng.
#   cairo    its autotools build, static libcairo.a with the image and
#            Win32 surface backends only: no X11, fontconfig, FreeType, PNG,
#            PDF/PS/SVG, script or GObject. Users define
#            CAIRO_WIN32_STATIC_BUILD (cairo.pc says so); cairo's locks are
#            then set up by its first calls instead of a DllMain.
#   protobuf CMake, static libprotobuf-lite.a and the headers only: no protoc,
#            no libprotoc, no tests. The generated code comes from the Linux
#            protoc (Debian's protobuf-compiler), which must be of the same
#            version as the runtime built here: this script checks it.
# cairo and pixman allocate with the C library's allocator, as on Linux.
# For x86_64-w64-mingw32 and i686-w64-mingw32, with the POSIX-thread mingw
# compilers the CMake toolchain files use.
#
# A cache of its own beside the other libraries' prefixes (tools/mingw-libs.sh,
# tools/mingw-mesa.sh), so that neither's key changes the other's:
#   ${KLY_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kly-mingw}/extra/<arch>-<key>
# and the link extra/<arch> naming the current one: include/ (cairo/,
# pixman-1/, google/protobuf/), lib/ (libcairo.a, libpixman-1.a,
# libprotobuf-lite.a) and lib/pkgconfig/. The key hashes the source versions,
# the compiler and build tool package versions and this script. Each
# architecture is built in a temporary folder and moved into place once every
# library of it is installed (the mark .kly-complete last), so an interrupted
# or failed run leaves no half prefix. The two architectures build side by
# side.
#
# Prints one line per library and architecture (built, cached, or failed with
# the step and its log) and exits non-zero when one fails.
#
# Test hook: KLY_MINGW_EXTRA_BUILDER names a program called as
#   BUILDER <library> <arch> <prefix>
# instead of fetching and building (tools/tests/mingw_extra_test.py).
# KLY_MINGW_JOBS caps the compile jobs of each library (default: every core).
set -uo pipefail

SCRIPT="$(readlink -f "${BASH_SOURCE[0]}")"
ROOT="${KLY_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kly-mingw}"
CACHE="$ROOT/extra"
ARCHES=(x86_64-w64-mingw32 i686-w64-mingw32)
LIBS=(pixman cairo protobuf)
JOBS="${KLY_MINGW_JOBS:-$(nproc 2>/dev/null || echo 2)}"
# The compile steps run at a lower priority: tools/setup.sh runs the library
# scripts side by side, and a configure step (one core, which the rest of its
# library waits for) then keeps its core among the other builds' compilers.
BUILD_NICE=(nice -n 10)
BUILDER="${KLY_MINGW_EXTRA_BUILDER:-}"

# The Linux binary package whose source version each library follows.
declare -A BINARY=([pixman]=libpixman-1-0 [cairo]=libcairo2 [protobuf]=libprotobuf-lite32)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

say() { echo "mingw-extra: $*"; }

mkdir -p "$CACHE/logs" || { say "cannot create $CACHE"; exit 1; }
exec 9>"$CACHE/.lock"
flock 9

rm -rf "$CACHE"/.tmp-* "$CACHE"/.work-*
for d in "$CACHE"/*-w64-mingw32-*; do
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

# The generated code and the runtime must be of one protobuf release.
if [ -z "$BUILDER" ]; then
  PROTOC="$(protoc --version 2>/dev/null | sed -n 's/^libprotoc //p')"
  if [ "$PROTOC" != "${VERSION[protobuf]%%-*}" ]; then
    say "protobuf ${VERSION[protobuf]}: failed (step: version, protoc is '${PROTOC:-missing}': install protobuf-compiler of the same version)"
    exit 1
  fi
fi

arch_key() {
  local arch="$1" short="${1%%-*}"
  short="${short/_/-}"
  {
    echo "$arch"
    for lib in "${LIBS[@]}"; do echo "$lib ${VERSION[$lib]}"; done
    if [ -n "$BUILDER" ]; then
      echo "builder $BUILDER"
    else
      "$arch-gcc-posix" -dumpfullversion 2>/dev/null
      dpkg-query -W -f='${Version}\n' "gcc-mingw-w64-$short-posix" "g++-mingw-w64-$short-posix" "mingw-w64-$short-dev" \
        cmake meson make 2>/dev/null
    fi
    cat "$SCRIPT"
  } | sha256sum | cut -c1-16
}

NEED=()
declare -A KEY
for arch in "${ARCHES[@]}"; do
  KEY[$arch]="$(arch_key "$arch")"
  mark="$CACHE/$arch-${KEY[$arch]}/.kly-complete"
  if [ -f "$mark" ]; then
    ln -sfn "$arch-${KEY[$arch]}" "$CACHE/.link-$arch" && mv -Tf "$CACHE/.link-$arch" "$CACHE/$arch"
    for lib in "${LIBS[@]}"; do
      say "$(sed -n "s/^$lib: //p" "$mark" | head -1 | grep . || echo "$lib ${VERSION[$lib]} $arch"): cached"
    done
  else
    NEED+=("$arch")
  fi
done
if [ ${#NEED[@]} -eq 0 ]; then exit 0; fi

WORK="$(mktemp -d "$CACHE/.work-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# ---------------------------------------------------------------- sources --

# Through the deb-src entry (tools/deb-src.sh); apt's lists are refreshed
# when they do not know a version yet.
ensure_sources() {
  local lib wants=()
  for lib in "${LIBS[@]}"; do wants+=("$lib=${VERSION[$lib]}"); done
  # shellcheck source=deb-src.sh
  . "$(dirname "$SCRIPT")/deb-src.sh" && kly_deb_src "${wants[@]}"
}

# Fetches one source package into $WORK/src/<lib>: the version the Linux build
# links first; when the archive no longer serves that one, the newest other
# version of the same upstream release. Format 1.0 packages leave
# debian/patches unapplied: they go on in the series' order.
fetch() {
  local lib="$1" want="${VERSION[$1]}" log="$2" dir="$WORK/src/$1" v upstream src p
  mkdir -p "$dir"
  upstream="${want%-*}"
  for v in "$want" $(apt-cache showsrc "$lib" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | uniq); do
    [ "${v%-*}" = "$upstream" ] || continue
    rm -rf "${dir:?}"/*
    echo "== apt-get source $lib=$v" >>"$log"
    if (cd "$dir" && apt-get source -q "$lib=$v") >>"$log" 2>&1; then
      src="$(find "$dir" -mindepth 1 -maxdepth 1 -type d -print -quit)"
      [ -n "$src" ] || continue
      if [ -f "$src/debian/patches/series" ] && [ ! -d "$src/.pc" ]; then
        for p in $(grep -v '^\s*#' "$src/debian/patches/series" | awk '{print $1}'); do
          echo "== patch $p" >>"$log"
          patch -d "$src" -p1 -N <"$src/debian/patches/$p" >>"$log" 2>&1 || return 1
        done
      fi
      echo "$src" >"$dir.path"
      echo "$v" >"$dir.version"
      return 0
    fi
  done
  # The archive serves the upstream tarball but not Debian's diff of the
  # version wanted (apt checked what it fetched against the archive's
  # index): the unpatched upstream source, and the result line says so.
  local orig
  orig="$(find "$dir" -maxdepth 1 -name "${lib}_${upstream#*:}.orig.tar.*" -print -quit)"
  if [ -n "$orig" ] && tar -xf "$orig" -C "$dir" >>"$log" 2>&1; then
    src="$(find "$dir" -mindepth 1 -maxdepth 1 -type d -print -quit)"
    [ -n "$src" ] || return 1
    echo "$src" >"$dir.path"
    echo "$want" >"$dir.version"
    echo "the archive does not serve Debian's diff: upstream ${upstream#*:} unpatched" >"$dir.note"
    return 0
  fi
  return 1
}

# ------------------------------------------------------------------ builds --

write_cross_files() {
  local arch="$1" out="$2" cpu mcpu
  case "$arch" in x86_64-*) cpu=x86_64; mcpu=x86_64 ;; *) cpu=x86; mcpu=i686 ;; esac
  cat >"$out/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $cpu)
set(CMAKE_C_COMPILER $arch-gcc-posix)
set(CMAKE_CXX_COMPILER $arch-g++-posix)
set(CMAKE_RC_COMPILER $arch-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$arch)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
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

build_pixman() {
  local arch="$1" src="$2" bld="$3" prefix="$4"
  step=configure
  PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" \
  meson setup "$bld" "$src" --cross-file "$bld/../cross.meson" --prefix "$prefix" --libdir lib \
    --buildtype release --default-library static --wrap-mode nodownload \
    -Dtests=disabled -Dgtk=disabled -Dlibpng=disabled -Dopenmp=disabled || return 1
  step=build; "${BUILD_NICE[@]}" ninja -C "$bld" -j "$JOBS" || return 1
  step=install; meson install -C "$bld" --no-rebuild || return 1
}

build_cairo() {
  local arch="$1" src="$2" bld="$3" prefix="$4" f
  # Debian's patches touch configure.ac and Makefile.am for its own packaging
  # (maintainer mode, the performance tools, the shared library's exports);
  # the shipped configure and Makefile.in serve this build, so they stay
  # newer than their sources and make does not regenerate them.
  for f in aclocal.m4 configure config.h.in; do touch "$src/$f"; done
  find "$src" -name Makefile.in -exec touch {} +
  mkdir -p "$bld"
  step=configure
  (cd "$bld" && PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" \
    CC="$arch-gcc-posix" CFLAGS="-O2 -DCAIRO_WIN32_STATIC_BUILD" \
    "$src/configure" --host="$arch" --prefix="$prefix" --enable-static --disable-shared \
    --enable-win32=yes --disable-win32-font --disable-xlib --disable-xlib-xrender --disable-xcb \
    --disable-xlib-xcb --disable-xcb-shm --disable-qt --disable-quartz --disable-quartz-font \
    --disable-quartz-image --disable-os2 --disable-beos --disable-drm --disable-gallium --disable-png \
    --disable-gl --disable-glesv2 --disable-glesv3 --disable-cogl --disable-directfb --disable-vg \
    --disable-egl --disable-glx --disable-wgl --disable-script --disable-ft --disable-fc --disable-ps \
    --disable-pdf --disable-svg --disable-test-surfaces --disable-tee --disable-xml --disable-pthread \
    --disable-gobject --disable-trace --disable-interpreter --disable-symbol-lookup --disable-gtk-doc \
    --without-x) || return 1
  # Only the library, its headers and pkg-config files.
  step=build; "${BUILD_NICE[@]}" make -C "$bld/src" -j "$JOBS" libcairo.la || return 1
  step=install
  make -C "$bld/src" install-libLTLIBRARIES install-cairoincludeHEADERS install-nodist_cairoincludeHEADERS \
    install-pkgconfigDATA || return 1
  rm -f "$prefix"/lib/libcairo.la
  # Users of the static library say so (no dllimport, no DllMain)
  # and link the Win32 libraries the surface calls.
  sed -i -e 's/^Cflags: \(.*\)$/Cflags: \1 -DCAIRO_WIN32_STATIC_BUILD/' \
    -e 's/^Libs.private:.*$/Libs.private: -lgdi32 -lmsimg32/' "$prefix/lib/pkgconfig/cairo.pc" || return 1
  [ -f "$prefix/lib/libcairo.a" ] && [ -f "$prefix/include/cairo/cairo-win32.h" ]
}

build_protobuf() {
  local arch="$1" src="$2" bld="$3" prefix="$4"
  step=configure
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$bld/../toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF \
    -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_EXAMPLES=OFF || return 1
  step=build; "${BUILD_NICE[@]}" cmake --build "$bld" -j "$JOBS" --target libprotobuf-lite || return 1
  # The lite runtime, the headers and its pkg-config file; not the full
  # library nor the CMake package files (they name the full library).
  step=install
  cmake --install "$bld" --component libprotobuf-lite &&
    cmake --install "$bld" --component protobuf-headers &&
    mkdir -p "$prefix/lib/pkgconfig" && cp "$bld/protobuf-lite.pc" "$prefix/lib/pkgconfig/" || return 1
  [ -f "$prefix/lib/libprotobuf-lite.a" ] && [ -f "$prefix/include/google/protobuf/message_lite.h" ]
}

# Builds one library for one architecture; writes its result line to
# $WORK/result/<arch>-<lib>.
build_one() {
  local lib="$1" arch="$2" prefix="$3" log="$CACHE/logs/$2-$1.log" step=build result
  local res="$WORK/result/$arch-$lib"
  : >"$log"
  if [ -n "$BUILDER" ]; then
    if "$BUILDER" "$lib" "$arch" "$prefix" >>"$log" 2>&1; then result=ok; else result=fail; fi
  else
    local src bld="$WORK/build-$arch/$lib"
    src="$(cat "$WORK/src/$lib.path")"
    mkdir -p "$bld"
    if "build_$lib" "$arch" "$src" "$bld" "$prefix" >>"$log" 2>&1; then result=ok; else result=fail; fi
  fi
  if [ $result = ok ]; then
    local v="${VERSION[$lib]}" got
    got="$(cat "$WORK/src/$lib.version" 2>/dev/null || echo "$v")"
    [ "$got" != "$v" ] && v="$v (source $got: the archive does not serve $v)"
    [ -f "$WORK/src/$lib.note" ] && v="$v ($(cat "$WORK/src/$lib.note"))"
    echo "$lib $v $arch: built" >"$res"
  else
    echo "$lib ${VERSION[$lib]} $arch: failed (step: $step, log: $log)" >"$res"
  fi
}

build_arch() {
  local arch="$1" tmp="$CACHE/.tmp-$1" final="$CACHE/$1-${KEY[$1]}"
  rm -rf "$tmp"; mkdir -p "$tmp" "$WORK/build-$arch"
  write_cross_files "$arch" "$WORK/build-$arch"
  # pixman then cairo (which links it), and protobuf beside them.
  { build_one pixman "$arch" "$tmp"
    if grep -q ': built' "$WORK/result/$arch-pixman"; then
      build_one cairo "$arch" "$tmp"
    else
      echo "cairo ${VERSION[cairo]} $arch: failed (step: pixman)" >"$WORK/result/$arch-cairo"
    fi; } &
  build_one protobuf "$arch" "$tmp" &
  wait
  if grep -q ': failed' "$WORK/result/$arch"-*; then rm -rf "$tmp"; return 1; fi
  # Installed text files (pkg-config) name the final place; the mark goes
  # last.
  grep -rlI -F "$tmp" "$tmp" | while read -r f; do sed -i "s|$tmp|$final|g" "$f"; done
  { echo "key ${KEY[$arch]}"
    for lib in "${LIBS[@]}"; do echo "$lib: $(sed 's/: built$//' "$WORK/result/$arch-$lib")"; done; } >"$tmp/.kly-complete"
  rm -rf "$final" && mv "$tmp" "$final" &&
    ln -sfn "$arch-${KEY[$arch]}" "$CACHE/.link-$arch" && mv -Tf "$CACHE/.link-$arch" "$CACHE/$arch" || return 1
  local old
  for old in "$CACHE/$arch"-*; do
    [ "$old" != "$final" ] && [ -d "$old" ] && [ ! -L "$old" ] && rm -rf "$old"
  done
  return 0
}

mkdir -p "$WORK/result" "$WORK/src"
if [ -z "$BUILDER" ]; then
  ensure_sources >"$CACHE/logs/apt.log" 2>&1 || { say "apt lists: failed (step: apt-get update, log: $CACHE/logs/apt.log)"; exit 1; }
  FETCH_FAILED=0
  for lib in "${LIBS[@]}"; do
    log="$CACHE/logs/fetch-$lib.log"; : >"$log"
    fetch "$lib" "$log" &
  done
  wait
  for lib in "${LIBS[@]}"; do
    if [ ! -f "$WORK/src/$lib.path" ]; then
      say "$lib ${VERSION[$lib]}: failed (step: apt-get source, log: $CACHE/logs/fetch-$lib.log)"
      FETCH_FAILED=1
    fi
  done
  [ $FETCH_FAILED -eq 0 ] || exit 1
fi

# The architectures side by side: cairo's configure, which uses one core
# for a minute, and each library's links overlap the other's compiling.
for arch in "${NEED[@]}"; do
  { build_arch "$arch"; rm -rf "$WORK/build-$arch"; } &
done
wait
STATUS=0
for arch in "${NEED[@]}"; do
  for lib in "${LIBS[@]}"; do
    line="$(cat "$WORK/result/$arch-$lib" 2>/dev/null || echo "$lib ${VERSION[$lib]} $arch: failed (step: none ran)")"
    say "$line"
    case "$line" in *": failed"*) STATUS=1 ;; esac
  done
  if [ ! -f "$CACHE/$arch-${KEY[$arch]}/.kly-complete" ]; then STATUS=1; fi
done
exit $STATUS
