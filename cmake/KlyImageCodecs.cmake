# libpng, TurboJPEG and zlib for the PNG and JPEG decoders and the image
# fixture writers. Debian has no mingw builds of them, so only the Linux
# builds look for them, and there they are required (tools/setup.sh
# installs them): a missing one stops the configure instead of silently
# dropping PNG and JPEG. KLY_HAVE_IMAGE_CODECS tells the including folder
# whether the interface target KlyImageCodecs exists.
set(KLY_HAVE_IMAGE_CODECS OFF)
if(TARGET KlyImageCodecs)
  set(KLY_HAVE_IMAGE_CODECS ON)
  return()
endif()
if(WIN32)
  return()
endif()
find_path(KLY_PNG_INCLUDE_DIR png.h)
find_library(KLY_PNG_LIBRARY NAMES png16 png)
find_path(KLY_TURBOJPEG_INCLUDE_DIR turbojpeg.h)
find_library(KLY_TURBOJPEG_LIBRARY turbojpeg)
find_library(KLY_ZLIB_LIBRARY z)
if(KLY_PNG_INCLUDE_DIR AND KLY_PNG_LIBRARY AND KLY_TURBOJPEG_INCLUDE_DIR AND KLY_TURBOJPEG_LIBRARY AND KLY_ZLIB_LIBRARY)
  add_library(KlyImageCodecs INTERFACE)
  target_include_directories(KlyImageCodecs SYSTEM INTERFACE ${KLY_PNG_INCLUDE_DIR} ${KLY_TURBOJPEG_INCLUDE_DIR})
  target_link_libraries(KlyImageCodecs INTERFACE ${KLY_PNG_LIBRARY} ${KLY_TURBOJPEG_LIBRARY} ${KLY_ZLIB_LIBRARY} m)
  target_compile_definitions(KlyImageCodecs INTERFACE KLY_HAVE_PNG_JPEG=1)
  set(KLY_HAVE_IMAGE_CODECS ON)
else()
  message(FATAL_ERROR "libpng, TurboJPEG or zlib not found (png.h: ${KLY_PNG_INCLUDE_DIR}, "
                      "libpng: ${KLY_PNG_LIBRARY}, turbojpeg.h: ${KLY_TURBOJPEG_INCLUDE_DIR}, "
                      "libturbojpeg: ${KLY_TURBOJPEG_LIBRARY}, zlib: ${KLY_ZLIB_LIBRARY}); "
                      "tools/setup.sh installs them")
endif()
