#ifndef KLY_EGL_INFO_OUTPUT_H
#define KLY_EGL_INFO_OUTPUT_H

// Dumps of the chosen configuration and the window surface into the working
// directory ("opengl_es_config_log_egl_config.txt",
// "opengl_es_config_log_egl_surface.txt"), each line also traced at Info on
// KLY_EGLUtils. A value that cannot be read is written as 0; a directory
// that cannot be written loses the file (the trace remains).

#include "EGLCommands.h"

namespace kly {
namespace openvg {

class KlyEGLInfoOutput
{
public:
    static void writeConfig(EGLCommands& commands, EGLDisplay display, EGLConfig config);
    static void writeSurface(EGLCommands& commands, EGLDisplay display, EGLSurface surface);
};

} // namespace openvg
} // namespace kly

#endif
