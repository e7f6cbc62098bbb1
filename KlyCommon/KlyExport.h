#ifndef KLY_EXPORT_H
#define KLY_EXPORT_H

// Symbols of the base library that other deliverables may call. The library
// is built with hidden visibility; only what carries KLY_EXPORT is exported.
#if defined(_WIN32)
#  if defined(KLY_COMMON_BUILD)
#    define KLY_EXPORT __declspec(dllexport)
#  else
#    define KLY_EXPORT __declspec(dllimport)
#  endif
#  define KLY_PLUGIN_EXPORT __declspec(dllexport)
#else
#  define KLY_EXPORT __attribute__((visibility("default")))
#  define KLY_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#endif
