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
  if(${kly_linker_check})
    add_link_options(-fuse-ld=${KLY_LINKER})
  else()
    message(STATUS "Linker ${KLY_LINKER} does not link with ${CMAKE_CXX_COMPILER}: using the default linker")
  endif()
endif()
