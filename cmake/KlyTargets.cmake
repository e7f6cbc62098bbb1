# Common settings for the project's own targets.

# Compile options of product code: no exceptions, no run-time type information.
set(KLY_PRODUCT_FLAGS -fno-exceptions -fno-rtti)
set(KLY_WARNING_FLAGS -Wall -Wextra -Wno-unused-parameter)

if(KLY_SANITIZE)
  add_compile_options(-fsanitize=${KLY_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KLY_SANITIZE})
  # The vptr check needs the type information of every polymorphic class,
  # which the library (built without RTTI) does not emit: tests that use its
  # exported classes would not link.
  if(KLY_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=vptr)
  endif()
endif()

if(KLY_BUILD_FUZZ)
  # The library has no run-time type information, so UBSan's vptr check is off.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Debug information: full (the build type's own, -g), lines (line tables
# and function names only, enough for a backtrace or a sanitizer's report
# with file and line: -g1, clang's -gline-tables-only) or none. The code
# generated is the same in every case; only the objects' debug sections
# differ. The presets keep full; tools/test-all.sh builds with lines.
set(KLY_DEBUG_INFO full CACHE STRING "Debug information: full, lines or none")
set_property(CACHE KLY_DEBUG_INFO PROPERTY STRINGS full lines none)
# Given after the build type's flags, the last -g option is the one taken.
if(KLY_DEBUG_INFO STREQUAL "lines")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-gline-tables-only)
  else()
    add_compile_options(-g1)
  endif()
elseif(KLY_DEBUG_INFO STREQUAL "none")
  add_compile_options(-g0)
elseif(NOT KLY_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "KLY_DEBUG_INFO is full, lines or none, not '${KLY_DEBUG_INFO}'")
endif()

if(NOT WIN32)
  # 64-bit file offsets on every POSIX build, so the 32-bit device build
  # lists and maps files the same way the 64-bit one does, and every
  # translation unit agrees on the size of off_t.
  add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()

if(WIN32)
  # Keep the process free of the toolchain's runtime DLLs: the C++ runtime,
  # the GCC runtime and the threads library are linked into every module.
  add_link_options(-static)
  add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()

# kly_product_target(target): product-code rules for a library or program.
function(kly_product_target target)
  target_compile_options(${target} PRIVATE ${KLY_PRODUCT_FLAGS} ${KLY_WARNING_FLAGS})
endfunction()

# kly_add_component_tests(component_dir LIBS ...): every tests/*_test.cpp of a
# component becomes one test program named after the file. Files whose name
# ends in _threaded_test.cpp are labelled "threaded" (the ThreadSanitizer run
# takes those).
function(kly_add_component_tests dir)
  cmake_parse_arguments(C "" "PREFIX" "LIBS" ${ARGN})
  if(NOT KLY_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(name ${C_PREFIX}${base})
    set(labels unit)
    if(base MATCHES "_threaded_test$")
      set(labels unit threaded)
    endif()
    kly_add_gtest(${name} SOURCES ${src} LIBS ${C_LIBS} LABELS ${labels})
  endforeach()
endfunction()
