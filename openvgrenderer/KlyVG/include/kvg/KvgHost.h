#ifndef KVG_HOST_H
#define KVG_HOST_H

// The host side of the vector graphics layer: memory windows (a native
// window kept in memory, for headless runs and tests) and the test hooks.

#include <stdint.h>

#include "KvgVG.h"

#ifdef __cplusplus
extern "C" {
#endif

// A memory window of the given size, transparent black. Its id has the top
// bit set (X window ids never have it, the handles of Win32 windows do not
// in practice), 0 on failure (bad size, no memory). Other ids are native
// windows: X windows on Linux, Win32 windows (HWND) on Windows.
KVG_API uintptr_t kvgCreateMemoryWindow(int32_t width, int32_t height);
// Copies the last presented frame: rows top first, RGBA unpremultiplied,
// stride bytes apart (at least width * 4). 1 on success, 0 for an unknown id
// or a short stride.
KVG_API int kvgReadMemoryWindow(uintptr_t id, uint8_t* rgba, int32_t stride);
// 1 when destroyed; 0 for an unknown id or while a surface uses it.
KVG_API int kvgDestroyMemoryWindow(uintptr_t id);

// Test hooks. The nth call (1 = the next) of the named function, "eglX" or
// "vgX", fails: EGL calls with EGL_BAD_ALLOC and their failure result, VG
// object creations with VG_OUT_OF_MEMORY_ERROR and no object.
KVG_API void kvgHostFailCall(char const* functionName, uint32_t nth);
// The next eglMakeCurrent that binds a context fails with EGL_CONTEXT_LOST.
KVG_API void kvgHostLoseContextOnce(void);
KVG_API void kvgHostResetHooks(void);

#ifdef __cplusplus
}
#endif

#endif
