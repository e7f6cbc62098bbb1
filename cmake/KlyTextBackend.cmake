# FreeType, HarfBuzz and ICU for the text engine. Linux builds take Debian's
# FreeType and ICU (armhf too) and the static HarfBuzz tools/linux-harfbuzz.sh
# builds from Debian's source package into a cache outside the checkout;
# the Windows builds take the static libraries tools/mingw-libs.sh
# cross-builds from Debian's source packages (found through the toolchain
# file's prefix): one module, the display manager's, holds the text engine.
# Every build's HarfBuzz allocates through the memory manager. A missing
# library stops the configure.
# KLY_HAVE_TEXT_BACKEND tells the including folder whether the interface
# target KlyTextBackend exists.
set(KLY_HAVE_TEXT_BACKEND OFF)
if(TARGET KlyTextBackend)
  set(KLY_HAVE_TEXT_BACKEND ON)
  return()
endif()
find_path(KLY_FREETYPE_INCLUDE_DIR ft2build.h PATH_SUFFIXES freetype2)
find_library(KLY_FREETYPE_LIBRARY freetype)
if(WIN32)
  find_path(KLY_HARFBUZZ_INCLUDE_DIR hb-ft.h PATH_SUFFIXES harfbuzz)
  find_library(KLY_HARFBUZZ_LIBRARY harfbuzz)
else()
  # The prefix of this architecture (its Debian triplet) in
  # ${KLY_HARFBUZZ_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kly-harfbuzz}, the
  # link that names the current build. Cache variables of their own, so a
  # build tree configured against Debian's binary finds the hooked library.
  if(DEFINED ENV{KLY_HARFBUZZ_CACHE} AND NOT "$ENV{KLY_HARFBUZZ_CACHE}" STREQUAL "")
    set(kly_hb_cache "$ENV{KLY_HARFBUZZ_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(kly_hb_cache "$ENV{XDG_CACHE_HOME}/kly-harfbuzz")
  else()
    set(kly_hb_cache "$ENV{HOME}/.cache/kly-harfbuzz")
  endif()
  set(kly_hb_prefix "${kly_hb_cache}/${CMAKE_LIBRARY_ARCHITECTURE}")
  find_path(KLY_HARFBUZZ_HOOKED_INCLUDE_DIR hb-ft.h PATHS ${kly_hb_prefix}/include/harfbuzz
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(KLY_HARFBUZZ_HOOKED_LIBRARY libharfbuzz.a PATHS ${kly_hb_prefix}/lib
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  set(KLY_HARFBUZZ_INCLUDE_DIR ${KLY_HARFBUZZ_HOOKED_INCLUDE_DIR})
  set(KLY_HARFBUZZ_LIBRARY ${KLY_HARFBUZZ_HOOKED_LIBRARY})
endif()
find_path(KLY_ICU_INCLUDE_DIR unicode/ubidi.h)
# ICU's static libraries on Windows: sicuuc and its stub data sicudt (the
# bidi properties are compiled into the common library).
find_library(KLY_ICUUC_LIBRARY NAMES icuuc sicuuc)
find_library(KLY_ICUDATA_LIBRARY NAMES icudata sicudt)
if(NOT (KLY_FREETYPE_INCLUDE_DIR AND KLY_FREETYPE_LIBRARY AND KLY_HARFBUZZ_INCLUDE_DIR AND KLY_HARFBUZZ_LIBRARY
        AND KLY_ICU_INCLUDE_DIR AND KLY_ICUUC_LIBRARY AND KLY_ICUDATA_LIBRARY))
  message(FATAL_ERROR "FreeType, HarfBuzz or ICU not found for this build (ft2build.h: ${KLY_FREETYPE_INCLUDE_DIR}, "
                      "freetype: ${KLY_FREETYPE_LIBRARY}, hb-ft.h: ${KLY_HARFBUZZ_INCLUDE_DIR}, "
                      "harfbuzz: ${KLY_HARFBUZZ_LIBRARY}, unicode/ubidi.h: ${KLY_ICU_INCLUDE_DIR}, "
                      "icuuc: ${KLY_ICUUC_LIBRARY}, icudata: ${KLY_ICUDATA_LIBRARY}): run tools/setup.sh")
endif()
# The static HarfBuzz allocates through KlyCommon's kly_mem_ functions
# (tools/linux-harfbuzz.sh, tools/mingw-libs.sh). As a target that links
# KlyCommon, it has KlyCommon after it on every link line, however often
# other libraries name it.
add_library(KlyHarfBuzz STATIC IMPORTED GLOBAL)
set_target_properties(KlyHarfBuzz PROPERTIES IMPORTED_LOCATION ${KLY_HARFBUZZ_LIBRARY} INTERFACE_LINK_LIBRARIES KlyCommon)
if(NOT WIN32)
  # A module that links it exports none of its functions: the module's calls
  # stay on this copy even where a process also loads Debian's libharfbuzz.
  set_property(TARGET KlyHarfBuzz PROPERTY INTERFACE_LINK_OPTIONS "LINKER:--exclude-libs,libharfbuzz.a")
endif()
add_library(KlyTextBackend INTERFACE)
target_include_directories(KlyTextBackend SYSTEM INTERFACE ${KLY_FREETYPE_INCLUDE_DIR} ${KLY_HARFBUZZ_INCLUDE_DIR} ${KLY_ICU_INCLUDE_DIR})
target_link_libraries(KlyTextBackend INTERFACE KlyHarfBuzz ${KLY_FREETYPE_LIBRARY} ${KLY_ICUUC_LIBRARY} ${KLY_ICUDATA_LIBRARY})
target_compile_definitions(KlyTextBackend INTERFACE KLY_TEXT_HAVE_FREETYPE=1)
if(WIN32)
  # Static ICU: its headers declare no DLL imports; its time zone code reads
  # the registry.
  target_compile_definitions(KlyTextBackend INTERFACE U_STATIC_IMPLEMENTATION=1)
  target_link_libraries(KlyTextBackend INTERFACE advapi32)
endif()
set(KLY_HAVE_TEXT_BACKEND ON)
