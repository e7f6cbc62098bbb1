# The prefix of the libraries cross-built from Debian's source packages for
# this architecture (tools/mingw-libs.sh, run by tools/setup.sh): the link
# <arch> in ${KLY_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kly-mingw}.
# Searched after the compiler's own root, which holds Debian's mingw zlib.
# KLY_MINGW_EXTRA_PREFIX: the prefix of the IPC and vector graphics libraries
# (protobuf's lite runtime, pixman, cairo; tools/mingw-extra.sh), the link
# extra/<arch> in the same folder, searched after the first.
function(kly_mingw_prefix arch)
  if(DEFINED ENV{KLY_MINGW_CACHE} AND NOT "$ENV{KLY_MINGW_CACHE}" STREQUAL "")
    set(cache "$ENV{KLY_MINGW_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(cache "$ENV{XDG_CACHE_HOME}/kly-mingw")
  else()
    set(cache "$ENV{HOME}/.cache/kly-mingw")
  endif()
  set(KLY_MINGW_PREFIX "${cache}/${arch}" PARENT_SCOPE)
  set(KLY_MINGW_EXTRA_PREFIX "${cache}/extra/${arch}" PARENT_SCOPE)
endfunction()

# The mingw triplet of the architecture being built, into the variable out.
function(kly_mingw_arch out)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(${out} x86_64-w64-mingw32 PARENT_SCOPE)
  else()
    set(${out} i686-w64-mingw32 PARENT_SCOPE)
  endif()
endfunction()
