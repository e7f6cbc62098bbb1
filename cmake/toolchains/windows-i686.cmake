# 32-bit Windows build, the shipped Windows target; tests run under wine32,
# which runs under user-mode qemu-i386 on this kind of machine
# (tools/wine32-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
include(${CMAKE_CURRENT_LIST_DIR}/kly-mingw-prefix.cmake)
kly_mingw_prefix(i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${KLY_MINGW_PREFIX} ${KLY_MINGW_EXTRA_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../tools/wine32-run.sh)
# Floating point in SSE2 registers, as on every other build (and as the
# Windows compilers target x86 by default): the x87 unit's default keeps
# intermediate results in 80 bits, so a comparison gave another answer than
# on the other builds (a touch on a widget's right edge hit it). The stack is
# realigned where SSE code needs it, since Windows hands threads and
# callbacks a stack aligned to 4 bytes only.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
