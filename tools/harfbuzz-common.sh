# shellcheck shell=bash
# What the static HarfBuzz of the Linux builds (tools/linux-harfbuzz.sh) and
# of the Windows builds (tools/mingw-libs.sh) have alike: its allocator
# hooks, its features, the check that the hooks took and the install of the
# library and its public headers. Both scripts source this file, and each
# one's cache key hashes it, so a change here rebuilds both.

# HarfBuzz allocates through the memory manager: its compile-time hooks name
# KlyCommon's exported C functions, which every module that links this
# library links after it (meson splits a compiler-argument option at blanks,
# not at commas). HarfBuzz takes a null from malloc or calloc for out of
# memory, also for a zero size (a layout table without lookups asks for an
# array of none, and the table is dropped when that gives null), so those
# two hooks name the functions that answer a zero size with a one-byte
# block, as the C library answers it with a block of its own, where
# kly_mem_malloc and kly_mem_calloc answer null. realloc and free are the
# memory manager's own: HarfBuzz resizes only to eight elements or more, and
# a zero-size realloc frees the block and gives null as the C library's does.
HARFBUZZ_HOOKS="-Dhb_malloc_impl=kly_mem_malloc_zero_as_one -Dhb_calloc_impl=kly_mem_calloc_zero_as_one"
HARFBUZZ_HOOKS="$HARFBUZZ_HOOKS -Dhb_realloc_impl=kly_mem_realloc -Dhb_free_impl=kly_mem_free"
HARFBUZZ_HOOKED=(kly_mem_malloc_zero_as_one kly_mem_calloc_zero_as_one kly_mem_realloc kly_mem_free)

# Shaping over FreeType only: no other font or graphics library, no tests,
# introspection, documentation or benchmarks.
# shellcheck disable=SC2034  # used by the scripts that source this file
HARFBUZZ_FEATURES=(
  -Dfreetype=enabled -Dglib=disabled -Dgobject=disabled -Dcairo=disabled -Dchafa=disabled
  -Dicu=disabled -Dgraphite2=disabled -Dgdi=disabled -Ddirectwrite=disabled -Dcoretext=disabled
  -Dtests=disabled -Dintrospection=disabled -Ddocs=disabled -Dbenchmark=disabled
)

# harfbuzz_check_hooks NM LIBRARY SYMBOL-PREFIX [FORBIDDEN...]
# Without the hooks HarfBuzz would take the C library's malloc unnoticed:
# fails unless the archive's undefined symbols (as the architecture's NM
# lists them, each name after SYMBOL-PREFIX, an extended regular expression
# such as "_?" where the object format may add an underscore) hold the four
# functions the hooks name, and neither kly_mem_malloc nor kly_mem_calloc
# (whose null for a zero size HarfBuzz would take for out of memory) nor
# any of the FORBIDDEN names.
harfbuzz_check_hooks() {
  local nm="$1" lib="$2" under="$3" f undefined
  shift 3
  undefined="$("$nm" "$lib")" || return 1
  for f in "${HARFBUZZ_HOOKED[@]}"; do
    grep -Eq " U $under$f\$" <<<"$undefined" || { echo "${lib##*/} does not call $f"; return 1; }
  done
  for f in kly_mem_malloc kly_mem_calloc "$@"; do
    if grep -Eq " U $under$f\$" <<<"$undefined"; then echo "${lib##*/} still calls $f"; return 1; fi
  done
}

# harfbuzz_install SOURCE BUILD PREFIX
# The shaping library (not the subsetter) into PREFIX/lib and its public
# headers into PREFIX/include/harfbuzz: the two the build generates and the
# source's, less those of the backends left out and of the subsetter.
harfbuzz_install() {
  local src="$1" bld="$2" prefix="$3" h
  mkdir -p "$prefix/include/harfbuzz" "$prefix/lib" &&
    cp "$bld/src/libharfbuzz.a" "$prefix/lib/" &&
    cp "$bld/src/hb-version.h" "$bld/src/hb-features.h" "$prefix/include/harfbuzz/" || return 1
  for h in "$src"/src/hb.h "$src"/src/hb-*.h; do
    case "${h##*/}" in
      hb-icu.h|hb-glib.h|hb-gobject*.h|hb-cairo.h|hb-graphite2.h|hb-uniscribe.h|hb-gdi.h|hb-directwrite.h|hb-coretext.h|hb-subset*.h|hb-version.h|hb-features.h) ;;
      *) cp "$h" "$prefix/include/harfbuzz/" || return 1 ;;
    esac
  done
}
