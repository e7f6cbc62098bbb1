# The linker of the build's programs and shared libraries.
#
# KLY_LINKER names a linker the compiler driver takes with -fuse-ld=<name>
# (lld, mold), or "default" for the toolchain's own. The Linux builds use
# lld: it links the whole tree in a fraction of the CPU time of GNU ld. The
# Windows builds keep GNU ld (the default there). A linker that is not
# installed, or that fails to link a test program with this build's compiler,
# is left out with one line of message and the toolchain's own is used, so a
# machine without it still builds.
if(WIN32)
  set(kly_linker_default default)
else()
  set(kly_linker_default lld)
endif()
set(KLY_LINKER ${kly_linker_default} CACHE STRING "Linker for programs and shared libraries: lld, mold or default")
set_property(CACHE KLY_LINKER PROPERTY STRINGS default lld mold)

if(NOT KLY_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  # One result per linker and compiler, so a changed KLY_LINKER is checked
  # again.
  string(MAKE_C_IDENTIFIER "KLY_LINKER_WORKS_${KLY_LINKER}" kly_linker_check)
  check_linker_flag(CXX "-fuse-ld=${KLY_LINKER}" ${kly_linker_check})
  set(kly_linker_options -fuse-ld=${KLY_LINKER})
  # A cross compiler's driver looks for the linker among its own programs
  # only (arm-linux-gnueabihf-gcc finds no ld.lld): it is handed a folder of
  # the build holding a link to the host's one.
  if(NOT ${kly_linker_check} AND CMAKE_CROSSCOMPILING AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    find_program(KLY_LINKER_PROGRAM_${kly_linker_check} ld.${KLY_LINKER} NO_CMAKE_FIND_ROOT_PATH)
    if(KLY_LINKER_PROGRAM_${kly_linker_check})
      set(kly_linker_dir ${CMAKE_BINARY_DIR}/linker)
      file(MAKE_DIRECTORY ${kly_linker_dir})
      file(CREATE_LINK ${KLY_LINKER_PROGRAM_${kly_linker_check}} ${kly_linker_dir}/ld.${KLY_LINKER} SYMBOLIC)
      set(kly_linker_options -fuse-ld=${KLY_LINKER} -B${kly_linker_dir}/)
      check_linker_flag(CXX "${kly_linker_options}" ${kly_linker_check}_CROSS)
      set(${kly_linker_check} ${${kly_linker_check}_CROSS})
    endif()
  endif()
  if(${kly_linker_check})
    add_link_options(${kly_linker_options})
  else()
    message(STATUS "Linker ${KLY_LINKER} does not link with ${CMAKE_CXX_COMPILER}: using the default linker")
  endif()
endif()
