# EGL and OpenGL ES 2.0 for the Windows builds' GL tests and sample: the DLLs
# tools/mingw-mesa.sh cross-builds from Debian's mesa source package (the
# software rasteriser), in the cache beside the other libraries' prefixes.
# They are fixtures of the tests and the sample, copied beside the programs
# and plug-ins (one output folder); the renderer itself links neither and
# loads whatever libEGL.dll and libGLESv2.dll the machine provides.
# Defines the target KlyMesaDlls (the copies) and KLY_HAVE_MESA_DLLS.
if(TARGET KlyMesaDlls)
  set(KLY_HAVE_MESA_DLLS ON)
  return()
endif()
set(KLY_HAVE_MESA_DLLS OFF)
if(NOT WIN32)
  return()
endif()
include(${PROJECT_SOURCE_DIR}/cmake/toolchains/kly-mingw-prefix.cmake)
kly_mingw_arch(kly_mesa_arch)
kly_mingw_prefix(${kly_mesa_arch})
get_filename_component(kly_mesa_cache ${KLY_MINGW_PREFIX} DIRECTORY)
set(KLY_MESA_BIN ${kly_mesa_cache}/mesa/${kly_mesa_arch}/bin)
set(kly_mesa_names libEGL.dll libGLESv2.dll libglapi.dll libgallium_wgl.dll)
set(kly_mesa_copies)
foreach(name ${kly_mesa_names})
  if(NOT EXISTS ${KLY_MESA_BIN}/${name})
    message(FATAL_ERROR "${KLY_MESA_BIN}/${name} is missing: tools/setup.sh builds it (tools/mingw-mesa.sh)")
  endif()
  add_custom_command(OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KLY_MESA_BIN}/${name} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}
    DEPENDS ${KLY_MESA_BIN}/${name} COMMENT "Copying ${name}")
  list(APPEND kly_mesa_copies ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
endforeach()
add_custom_target(KlyMesaDlls ALL DEPENDS ${kly_mesa_copies})
set(KLY_HAVE_MESA_DLLS ON)
