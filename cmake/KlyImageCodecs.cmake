# libpng, TurboJPEG and zlib for the PNG and JPEG decoders and the image
# fixture writers. Linux builds take Debian's packages; the Windows builds
# take the DLLs tools/mingw-libs.sh cross-builds from Debian's source
# packages (found through the toolchain file's prefix) and Debian's mingw
# zlib. They are required everywhere (tools/setup.sh makes them): a missing
# one stops the configure instead of silently dropping PNG and JPEG.
# KLY_HAVE_IMAGE_CODECS tells the including folder whether the interface
# target KlyImageCodecs exists.
set(KLY_HAVE_IMAGE_CODECS OFF)
if(TARGET KlyImageCodecs)
  set(KLY_HAVE_IMAGE_CODECS ON)
  return()
endif()
find_path(KLY_PNG_INCLUDE_DIR png.h)
find_path(KLY_TURBOJPEG_INCLUDE_DIR turbojpeg.h)
if(WIN32)
  # Import libraries of the DLLs: several modules (the core, both renderers,
  # the IPC client) decode images, and they share one copy of each library.
  # zlib is Debian's static mingw library: libpng16.dll holds its own copy,
  # and only the tests' fixture code calls it beside.
  find_library(KLY_PNG_LIBRARY NAMES libpng16.dll.a)
  find_library(KLY_TURBOJPEG_LIBRARY NAMES libturbojpeg.dll.a)
  find_library(KLY_MINGW_ZLIB_LIBRARY NAMES libz.a)
  set(KLY_ZLIB_LIBRARY ${KLY_MINGW_ZLIB_LIBRARY})
  # Each DLL beside its import library or in the prefix's bin folder.
  foreach(pair "PNG;libpng16.dll" "TURBOJPEG;libturbojpeg.dll")
    list(GET pair 0 lib)
    list(GET pair 1 dll)
    if(KLY_${lib}_LIBRARY)
      get_filename_component(dir ${KLY_${lib}_LIBRARY} DIRECTORY)
      find_file(KLY_${lib}_DLL ${dll} HINTS ${dir}/../bin ${dir} NO_DEFAULT_PATH)
    endif()
  endforeach()
  set(kly_image_dlls KLY_PNG_DLL KLY_TURBOJPEG_DLL)
else()
  find_library(KLY_PNG_LIBRARY NAMES png16 png)
  find_library(KLY_TURBOJPEG_LIBRARY turbojpeg)
  find_library(KLY_ZLIB_LIBRARY z)
  set(kly_image_dlls)
endif()
set(kly_image_missing)
foreach(var KLY_PNG_INCLUDE_DIR KLY_PNG_LIBRARY KLY_TURBOJPEG_INCLUDE_DIR KLY_TURBOJPEG_LIBRARY KLY_ZLIB_LIBRARY
            ${kly_image_dlls})
  if(NOT ${var})
    list(APPEND kly_image_missing ${var})
  endif()
endforeach()
if(kly_image_missing)
  message(FATAL_ERROR "libpng, TurboJPEG or zlib not found (png.h: ${KLY_PNG_INCLUDE_DIR}, "
                      "libpng: ${KLY_PNG_LIBRARY}, turbojpeg.h: ${KLY_TURBOJPEG_INCLUDE_DIR}, "
                      "libturbojpeg: ${KLY_TURBOJPEG_LIBRARY}, zlib: ${KLY_ZLIB_LIBRARY}; missing: ${kly_image_missing}); "
                      "tools/setup.sh installs them (the Windows builds' ones: tools/mingw-libs.sh)")
endif()
add_library(KlyImageCodecs INTERFACE)
target_include_directories(KlyImageCodecs SYSTEM INTERFACE ${KLY_PNG_INCLUDE_DIR} ${KLY_TURBOJPEG_INCLUDE_DIR})
target_link_libraries(KlyImageCodecs INTERFACE ${KLY_PNG_LIBRARY} ${KLY_TURBOJPEG_LIBRARY} ${KLY_ZLIB_LIBRARY})
if(NOT WIN32)
  target_link_libraries(KlyImageCodecs INTERFACE m)
endif()
target_compile_definitions(KlyImageCodecs INTERFACE KLY_HAVE_PNG_JPEG=1)
if(WIN32)
  # The DLLs go beside the programs and plug-ins (one output folder), so the
  # Windows loader and wine take these and no other copy.
  set(kly_image_dll_copies)
  foreach(var ${kly_image_dlls})
    get_filename_component(name ${${var}} NAME)
    add_custom_command(OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${${var}} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}
      DEPENDS ${${var}} COMMENT "Copying ${name}")
    list(APPEND kly_image_dll_copies ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
  endforeach()
  add_custom_target(KlyImageCodecsDlls ALL DEPENDS ${kly_image_dll_copies})
  add_dependencies(KlyImageCodecs KlyImageCodecsDlls)
endif()
set(KLY_HAVE_IMAGE_CODECS ON)
