# cairo for the vector graphics layer. Linux builds: Debian's libcairo2-dev.
# Windows builds: the static cairo and pixman (image and Win32 surfaces)
# cross-built from Debian's source packages into the Windows libraries'
# cache, extra/<arch> beside the other prefixes, and looked up there only.
# Sets KLY_CAIRO_INCLUDE_DIR, KLY_CAIRO_LIBRARY (cairo itself),
# KLY_CAIRO_LIBRARIES (what a module drawing with cairo links) and
# KLY_CAIRO_DEFINITIONS (what its sources compile with).
if(NOT WIN32)
  find_path(KLY_CAIRO_INCLUDE_DIR cairo.h PATH_SUFFIXES cairo REQUIRED)
  find_library(KLY_CAIRO_LIBRARY cairo REQUIRED)
  set(KLY_CAIRO_LIBRARIES ${KLY_CAIRO_LIBRARY})
  set(KLY_CAIRO_DEFINITIONS)
  return()
endif()
include(${PROJECT_SOURCE_DIR}/cmake/toolchains/kly-mingw-prefix.cmake)
kly_mingw_arch(kly_cairo_arch)
kly_mingw_prefix(${kly_cairo_arch})
set(KLY_CAIRO_PREFIX ${KLY_MINGW_EXTRA_PREFIX})
find_path(KLY_CAIRO_INCLUDE_DIR cairo.h PATHS ${KLY_CAIRO_PREFIX}/include PATH_SUFFIXES cairo
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_library(KLY_CAIRO_LIBRARY NAMES libcairo.a PATHS ${KLY_CAIRO_PREFIX}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_library(KLY_PIXMAN_LIBRARY NAMES libpixman-1.a PATHS ${KLY_CAIRO_PREFIX}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT KLY_CAIRO_INCLUDE_DIR OR NOT KLY_CAIRO_LIBRARY OR NOT KLY_PIXMAN_LIBRARY)
  message(FATAL_ERROR "cairo or pixman for ${kly_cairo_arch} is missing in ${KLY_CAIRO_PREFIX}: tools/setup.sh builds them")
endif()
# pixman's static objects still mark its functions for export: a copy
# without those marks (they are its only linker directives) keeps them out
# of the export table of a DLL that links it.
set(kly_pixman_private ${CMAKE_BINARY_DIR}/lib/libpixman-1-private.a)
if(NOT EXISTS ${kly_pixman_private} OR ${KLY_PIXMAN_LIBRARY} IS_NEWER_THAN ${kly_pixman_private})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.drectve ${KLY_PIXMAN_LIBRARY} ${kly_pixman_private}
                  RESULT_VARIABLE kly_pixman_copied)
  if(NOT kly_pixman_copied EQUAL 0)
    message(FATAL_ERROR "could not copy ${KLY_PIXMAN_LIBRARY} without its export marks")
  endif()
endif()
# The Win32 surface draws with GDI and msimg32's AlphaBlend.
set(KLY_CAIRO_LIBRARIES ${KLY_CAIRO_LIBRARY} ${kly_pixman_private} gdi32 msimg32 user32)
set(KLY_CAIRO_DEFINITIONS CAIRO_WIN32_STATIC_BUILD)
