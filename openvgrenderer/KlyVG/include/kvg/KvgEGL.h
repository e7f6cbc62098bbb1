/*
 * Lets C callers drive the vector graphics layer through the usual EGL sequence: get and
 * initialise a display, choose a config, create a surface and a context, make both current on a
 * thread, draw with the kvg functions, then swap. KVG_API and the drawing types come from KvgVG.h.
 * The current context, the last error and the bound API are kept per thread, while surfaces and
 * contexts belong to the one display, whose mutex each entry point holds for its whole call. A
 * context that is current on one thread therefore does nothing for drawing calls made on another.
 */
#ifndef KVG_EGL_H
#define KVG_EGL_H

// The vector graphics layer's surface and context interface: the standard
// EGL 1.4 type and constant names with their standard values, and the
// functions it implements, each named with the prefix "kvgEgl" in place of
// "egl" (kvgEglGetDisplay). Self-contained: no system EGL header is needed,
// and the names of a system EGL never clash with these functions.

#include <stdint.h>

#include "KvgVG.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t EGLint;
typedef uint32_t EGLBoolean;
typedef uint32_t EGLenum;
// These handles are all plain void*, so the compiler accepts a surface where a context or a config
// is expected. Check argument order by eye, and never dereference them.
typedef void* EGLConfig;
typedef void* EGLContext;
typedef void* EGLDisplay;
typedef void* EGLSurface;
typedef void* EGLClientBuffer;
typedef void* EGLNativeDisplayType;
// An integer rather than a pointer, because it must carry an X window id, an HWND cast to an
// integer, or a memory window id whose top bit is set.
typedef uintptr_t EGLNativeWindowType;
typedef uintptr_t EGLNativePixmapType;
typedef void (*__eglMustCastToProperFunctionPointerType)(void);

#define EGL_VERSION_1_4 1
#define EGL_FALSE 0
#define EGL_TRUE 1
// Has the same null value as EGL_NO_DISPLAY but the opposite role: this one is a valid argument to
// kvgEglGetDisplay, the other is its failure result.
#define EGL_DEFAULT_DISPLAY ((EGLNativeDisplayType)0)
#define EGL_NO_CONTEXT ((EGLContext)0)
#define EGL_NO_DISPLAY ((EGLDisplay)0)
#define EGL_NO_SURFACE ((EGLSurface)0)
// Shares the value -1 with EGL_UNKNOWN; only the place tells them apart, a requested attribute
// here and a queried value there.
#define EGL_DONT_CARE ((EGLint)-1)
#define EGL_UNKNOWN ((EGLint)-1)

// Success is 0x3000, not zero, so compare the result of kvgEglGetError with this name instead of
// testing it as a boolean.
#define EGL_SUCCESS 0x3000
#define EGL_NOT_INITIALIZED 0x3001
#define EGL_BAD_ACCESS 0x3002
#define EGL_BAD_ALLOC 0x3003
#define EGL_BAD_ATTRIBUTE 0x3004
#define EGL_BAD_CONFIG 0x3005
#define EGL_BAD_CONTEXT 0x3006
#define EGL_BAD_CURRENT_SURFACE 0x3007
#define EGL_BAD_DISPLAY 0x3008
#define EGL_BAD_MATCH 0x3009
#define EGL_BAD_NATIVE_PIXMAP 0x300A
#define EGL_BAD_NATIVE_WINDOW 0x300B
#define EGL_BAD_PARAMETER 0x300C
#define EGL_BAD_SURFACE 0x300D
#define EGL_CONTEXT_LOST 0x300E

#define EGL_BUFFER_SIZE 0x3020
#define EGL_ALPHA_SIZE 0x3021
#define EGL_BLUE_SIZE 0x3022
#define EGL_GREEN_SIZE 0x3023
#define EGL_RED_SIZE 0x3024
#define EGL_DEPTH_SIZE 0x3025
#define EGL_STENCIL_SIZE 0x3026
#define EGL_CONFIG_CAVEAT 0x3027
#define EGL_CONFIG_ID 0x3028
#define EGL_LEVEL 0x3029
#define EGL_MAX_PBUFFER_HEIGHT 0x302A
#define EGL_MAX_PBUFFER_PIXELS 0x302B
#define EGL_MAX_PBUFFER_WIDTH 0x302C
#define EGL_NATIVE_RENDERABLE 0x302D
#define EGL_NATIVE_VISUAL_ID 0x302E
#define EGL_NATIVE_VISUAL_TYPE 0x302F
#define EGL_SAMPLES 0x3031
#define EGL_SAMPLE_BUFFERS 0x3032
#define EGL_SURFACE_TYPE 0x3033
#define EGL_TRANSPARENT_TYPE 0x3034
#define EGL_TRANSPARENT_BLUE_VALUE 0x3035
#define EGL_TRANSPARENT_GREEN_VALUE 0x3036
#define EGL_TRANSPARENT_RED_VALUE 0x3037
// Ends an attribute list, which is otherwise a run of name and value pairs: {EGL_RED_SIZE, 8,
// EGL_NONE}. Without it, a reader of the list runs past the end of the array.
#define EGL_NONE 0x3038
#define EGL_BIND_TO_TEXTURE_RGB 0x3039
#define EGL_BIND_TO_TEXTURE_RGBA 0x303A
#define EGL_MIN_SWAP_INTERVAL 0x303B
#define EGL_MAX_SWAP_INTERVAL 0x303C
#define EGL_LUMINANCE_SIZE 0x303D
#define EGL_ALPHA_MASK_SIZE 0x303E
#define EGL_COLOR_BUFFER_TYPE 0x303F
#define EGL_RENDERABLE_TYPE 0x3040
#define EGL_MATCH_NATIVE_PIXMAP 0x3041
#define EGL_CONFORMANT 0x3042

#define EGL_SLOW_CONFIG 0x3050
#define EGL_NON_CONFORMANT_CONFIG 0x3051
#define EGL_TRANSPARENT_RGB 0x3052
#define EGL_RGB_BUFFER 0x308E
#define EGL_LUMINANCE_BUFFER 0x308F

#define EGL_NO_TEXTURE 0x305C
#define EGL_TEXTURE_RGB 0x305D
#define EGL_TEXTURE_RGBA 0x305E
#define EGL_TEXTURE_2D 0x305F

// Bits for the EGL_SURFACE_TYPE mask: windows and pbuffers together are 0x0004 | 0x0001 = 0x0005.
#define EGL_PBUFFER_BIT 0x0001
#define EGL_PIXMAP_BIT 0x0002
#define EGL_WINDOW_BIT 0x0004
#define EGL_VG_COLORSPACE_LINEAR_BIT 0x0020
#define EGL_VG_ALPHA_FORMAT_PRE_BIT 0x0040
#define EGL_MULTISAMPLE_RESOLVE_BOX_BIT 0x0200
#define EGL_SWAP_BEHAVIOR_PRESERVED_BIT 0x0400

// Bits for EGL_RENDERABLE_TYPE. They reuse the numbers of the surface bits (EGL_OPENVG_BIT and
// EGL_PIXMAP_BIT are both 0x0002), so a mask means nothing without its attribute.
#define EGL_OPENGL_ES_BIT 0x0001
#define EGL_OPENVG_BIT 0x0002
#define EGL_OPENGL_ES2_BIT 0x0004
#define EGL_OPENGL_BIT 0x0008

#define EGL_VENDOR 0x3053
#define EGL_VERSION 0x3054
#define EGL_EXTENSIONS 0x3055
#define EGL_CLIENT_APIS 0x308D

#define EGL_HEIGHT 0x3056
#define EGL_WIDTH 0x3057
#define EGL_LARGEST_PBUFFER 0x3058
#define EGL_TEXTURE_FORMAT 0x3080
#define EGL_TEXTURE_TARGET 0x3081
#define EGL_MIPMAP_TEXTURE 0x3082
#define EGL_MIPMAP_LEVEL 0x3083
#define EGL_RENDER_BUFFER 0x3086
#define EGL_VG_COLORSPACE 0x3087
#define EGL_VG_ALPHA_FORMAT 0x3088
#define EGL_HORIZONTAL_RESOLUTION 0x3090
#define EGL_VERTICAL_RESOLUTION 0x3091
#define EGL_PIXEL_ASPECT_RATIO 0x3092
#define EGL_SWAP_BEHAVIOR 0x3093
#define EGL_MULTISAMPLE_RESOLVE 0x3099

#define EGL_BACK_BUFFER 0x3084
#define EGL_SINGLE_BUFFER 0x3085
#define EGL_VG_COLORSPACE_sRGB 0x3089
#define EGL_VG_COLORSPACE_LINEAR 0x308A
#define EGL_VG_ALPHA_FORMAT_NONPRE 0x308B
#define EGL_VG_ALPHA_FORMAT_PRE 0x308C
// EGL reports resolutions and the pixel aspect ratio as integers multiplied by this factor, so
// square pixels read as 10000.
#define EGL_DISPLAY_SCALING 10000
#define EGL_BUFFER_PRESERVED 0x3094
#define EGL_BUFFER_DESTROYED 0x3095
#define EGL_OPENVG_IMAGE 0x3096
#define EGL_CONTEXT_CLIENT_TYPE 0x3097
#define EGL_CONTEXT_CLIENT_VERSION 0x3098
#define EGL_MULTISAMPLE_RESOLVE_DEFAULT 0x309A
#define EGL_MULTISAMPLE_RESOLVE_BOX 0x309B

#define EGL_OPENGL_ES_API 0x30A0
#define EGL_OPENVG_API 0x30A1
#define EGL_OPENGL_API 0x30A2

#define EGL_DRAW 0x3059
#define EGL_READ 0x305A
#define EGL_CORE_NATIVE_ENGINE 0x305B

KVG_API EGLint kvgEglGetError(void);
KVG_API EGLDisplay kvgEglGetDisplay(EGLNativeDisplayType displayId);
KVG_API EGLBoolean kvgEglInitialize(EGLDisplay dpy, EGLint* major, EGLint* minor);
KVG_API EGLBoolean kvgEglTerminate(EGLDisplay dpy);
KVG_API char const* kvgEglQueryString(EGLDisplay dpy, EGLint name);
// The layer's config table has three entries, so an array of three is large enough for the full
// list.
KVG_API EGLBoolean kvgEglGetConfigs(EGLDisplay dpy, EGLConfig* configs, EGLint configSize, EGLint* numConfig);
KVG_API EGLBoolean kvgEglChooseConfig(EGLDisplay dpy, EGLint const* attribList, EGLConfig* configs,
                                      EGLint configSize, EGLint* numConfig);
KVG_API EGLBoolean kvgEglGetConfigAttrib(EGLDisplay dpy, EGLConfig config, EGLint attribute, EGLint* value);
// A native window's size is read once, when it is attached; after a resize, a new surface is
// needed to pick up the new size. A memory window cannot be destroyed while its surface uses it.
KVG_API EGLSurface kvgEglCreateWindowSurface(EGLDisplay dpy, EGLConfig config, EGLNativeWindowType win,
                                             EGLint const* attribList);
KVG_API EGLSurface kvgEglCreatePbufferSurface(EGLDisplay dpy, EGLConfig config, EGLint const* attribList);
KVG_API EGLSurface kvgEglCreatePixmapSurface(EGLDisplay dpy, EGLConfig config, EGLNativePixmapType pixmap,
                                             EGLint const* attribList);
KVG_API EGLBoolean kvgEglDestroySurface(EGLDisplay dpy, EGLSurface surface);
KVG_API EGLBoolean kvgEglQuerySurface(EGLDisplay dpy, EGLSurface surface, EGLint attribute, EGLint* value);
// The binding is per thread and starts as EGL_NONE, so binding on one thread does not carry over
// to another.
KVG_API EGLBoolean kvgEglBindAPI(EGLenum api);
KVG_API EGLenum kvgEglQueryAPI(void);
KVG_API EGLBoolean kvgEglWaitClient(void);
KVG_API EGLBoolean kvgEglReleaseThread(void);
// For buftype EGL_OPENVG_IMAGE the buffer is a VGImage handle cast to a pointer, not an address.
// Drawing on such a pbuffer goes straight into the image's pixels.
KVG_API EGLSurface kvgEglCreatePbufferFromClientBuffer(EGLDisplay dpy, EGLenum buftype, EGLClientBuffer buffer,
                                                       EGLConfig config, EGLint const* attribList);
KVG_API EGLBoolean kvgEglSurfaceAttrib(EGLDisplay dpy, EGLSurface surface, EGLint attribute, EGLint value);
KVG_API EGLBoolean kvgEglBindTexImage(EGLDisplay dpy, EGLSurface surface, EGLint buffer);
KVG_API EGLBoolean kvgEglReleaseTexImage(EGLDisplay dpy, EGLSurface surface, EGLint buffer);
KVG_API EGLBoolean kvgEglSwapInterval(EGLDisplay dpy, EGLint interval);
KVG_API EGLContext kvgEglCreateContext(EGLDisplay dpy, EGLConfig config, EGLContext shareContext,
                                       EGLint const* attribList);
KVG_API EGLBoolean kvgEglDestroyContext(EGLDisplay dpy, EGLContext ctx);
KVG_API EGLBoolean kvgEglMakeCurrent(EGLDisplay dpy, EGLSurface draw, EGLSurface read, EGLContext ctx);
KVG_API EGLContext kvgEglGetCurrentContext(void);
KVG_API EGLSurface kvgEglGetCurrentSurface(EGLint readdraw);
KVG_API EGLDisplay kvgEglGetCurrentDisplay(void);
KVG_API EGLBoolean kvgEglQueryContext(EGLDisplay dpy, EGLContext ctx, EGLint attribute, EGLint* value);
KVG_API EGLBoolean kvgEglWaitGL(void);
KVG_API EGLBoolean kvgEglWaitNative(EGLint engine);
KVG_API EGLBoolean kvgEglSwapBuffers(EGLDisplay dpy, EGLSurface surface);
KVG_API EGLBoolean kvgEglCopyBuffers(EGLDisplay dpy, EGLSurface surface, EGLNativePixmapType target);
KVG_API __eglMustCastToProperFunctionPointerType kvgEglGetProcAddress(char const* procname);

#ifdef __cplusplus
}
#endif

#endif
