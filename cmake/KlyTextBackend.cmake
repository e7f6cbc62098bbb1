# FreeType, HarfBuzz and ICU for the text engine (Debian's packages, armhf
# too). Windows builds have none: the engine then takes its construction
# failure path (no fonts, no layouts). KLY_HAVE_TEXT_BACKEND tells the
# including folder whether the interface target KlyTextBackend exists.
set(KLY_HAVE_TEXT_BACKEND OFF)
if(TARGET KlyTextBackend)
  set(KLY_HAVE_TEXT_BACKEND ON)
  return()
endif()
if(WIN32)
  return()
endif()
find_path(KLY_FREETYPE_INCLUDE_DIR ft2build.h PATH_SUFFIXES freetype2)
find_library(KLY_FREETYPE_LIBRARY freetype)
find_path(KLY_HARFBUZZ_INCLUDE_DIR hb-ft.h PATH_SUFFIXES harfbuzz)
find_library(KLY_HARFBUZZ_LIBRARY harfbuzz)
find_path(KLY_ICU_INCLUDE_DIR unicode/ubidi.h)
find_library(KLY_ICUUC_LIBRARY icuuc)
find_library(KLY_ICUDATA_LIBRARY icudata)
if(NOT (KLY_FREETYPE_INCLUDE_DIR AND KLY_FREETYPE_LIBRARY AND KLY_HARFBUZZ_INCLUDE_DIR AND KLY_HARFBUZZ_LIBRARY
        AND KLY_ICU_INCLUDE_DIR AND KLY_ICUUC_LIBRARY AND KLY_ICUDATA_LIBRARY))
  message(FATAL_ERROR "FreeType, HarfBuzz or ICU not found for this build: run tools/setup.sh")
endif()
add_library(KlyTextBackend INTERFACE)
target_include_directories(KlyTextBackend SYSTEM INTERFACE ${KLY_FREETYPE_INCLUDE_DIR} ${KLY_HARFBUZZ_INCLUDE_DIR} ${KLY_ICU_INCLUDE_DIR})
target_link_libraries(KlyTextBackend INTERFACE ${KLY_HARFBUZZ_LIBRARY} ${KLY_FREETYPE_LIBRARY} ${KLY_ICUUC_LIBRARY} ${KLY_ICUDATA_LIBRARY})
target_compile_definitions(KlyTextBackend INTERFACE KLY_TEXT_HAVE_FREETYPE=1)
set(KLY_HAVE_TEXT_BACKEND ON)
