#ifndef KLY_EGL_UTILS_H
#define KLY_EGL_UTILS_H

#include <stdint.h>

#include "kvg/KvgEGL.h"

namespace kly {
namespace openvg {

class EGLCommands;

// The EGL 1.4 name of a token (0x3000 .. 0x30A2: errors, configuration and
// surface attributes and values, query names, context attributes, client
// APIs); "???" for any other value.
char const* eglName(EGLint value);

class EGLUtils
{
public:
    // Reads eglGetError; anything but EGL_SUCCESS is traced as an error on
    // KLY_EGLUtils: message + " EGL Error: " + the code in hexadecimal.
    static EGLint checkError(EGLCommands& commands, char const* message);
    // EGL_HEIGHT of the surface; 0 (and the error checked) when the query fails.
    static uint16_t getSurfaceHeight(EGLCommands& commands, EGLDisplay display, EGLSurface surface);
};

} // namespace openvg
} // namespace kly

#endif
