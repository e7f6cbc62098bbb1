# GoogleTest is built from the sources of Debian's googletest package with the
# compiler of the build at hand, so every configuration (native, sanitizers,
# armhf, mingw) links a matching copy.
set(KLY_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${KLY_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# kly_add_gtest(name SOURCES ... [LIBS ...] [LABELS ...])
# One test program per component; CTest runs it through the configuration's
# emulator (qemu-arm, wine64) when cross-compiling.
function(kly_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} KlyTestSupport GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${KLY_WARNING_FLAGS})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(NOT WIN32)
    # A temporary folder of its own per build and test program, so runs of
    # several configurations or checkouts at once do not share files.
    set(tmp ${CMAKE_BINARY_DIR}/test-tmp/${name})
    file(MAKE_DIRECTORY ${tmp})
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "TEST_TMPDIR=${tmp}/")
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Test programs' own files at -O1 (KLY_TEST_CODE_O1, which tools/test-all.sh
# sets): in a build type that optimises more, a test file compiles in about
# a fifth less time at -O1 than at -O2, and nothing a test checks depends on
# how its own code is optimised. The libraries under test keep the build
# type's level. Called once, at the end of the top-level list file: it walks
# every folder's targets and takes the programs that link GoogleTest's main.
set(KLY_TEST_CODE_O1 OFF CACHE BOOL "Compile the test programs' own files at -O1")
function(kly_test_code_o1 dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs AND "GTest::gtest_main" IN_LIST libs)
        # After the build type's flags: the last -O option is the one taken.
        target_compile_options(${t} PRIVATE -O1)
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    kly_test_code_o1(${d})
  endforeach()
endfunction()
