/*
 * Turns EGL tokens into names, reports EGL errors on a trace channel and reads a surface's height.
 * Name lookup walks five tables, each a run of consecutive token values, and takes the first name
 * found. The error and height helpers keep no state: they go through the caller's EGLCommands, and
 * the height query hands over to the error check when it fails.
 */
#include "EGLUtils.h"

#include <stddef.h>

#include "EGLCommands.h"
#include "KlyOpenVGTrace.h"
#include "container/KlyString.h"

namespace kly {
namespace openvg {

// A local static is built on the first call, so the channel can be used from static initialisers
// elsewhere without depending on their order.
kly::tracing::TraceChannel& eglCommandsTrace()
{
    static kly::tracing::TraceChannel channel("KLY_Renderer_EGLCommands", KLY_TRACE_ID_Renderer_EGLCommands, 0);
    return channel;
}

kly::tracing::TraceChannel& eglUtilsTrace()
{
    static kly::tracing::TraceChannel channel("KLY_EGLUtils", KLY_TRACE_ID_EGLUtils, 0);
    return channel;
}

namespace {

// Names from 0x3000 on, in blocks of consecutive values.
char const* const kErrors[] = {"EGL_SUCCESS", "EGL_NOT_INITIALIZED", "EGL_BAD_ACCESS", "EGL_BAD_ALLOC",
                               "EGL_BAD_ATTRIBUTE", "EGL_BAD_CONFIG", "EGL_BAD_CONTEXT", "EGL_BAD_CURRENT_SURFACE",
                               "EGL_BAD_DISPLAY", "EGL_BAD_MATCH", "EGL_BAD_NATIVE_PIXMAP", "EGL_BAD_NATIVE_WINDOW",
                               "EGL_BAD_PARAMETER", "EGL_BAD_SURFACE", "EGL_CONTEXT_LOST"};  // 0x3000
// The null entry holds the place of 0x3030, which has no name here; removing it would shift the
// later names by one. EGL_NONE is entry 24: 0x3020 + 24 = 0x3038.
char const* const kConfig[] = {"EGL_BUFFER_SIZE", "EGL_ALPHA_SIZE", "EGL_BLUE_SIZE", "EGL_GREEN_SIZE",
                               "EGL_RED_SIZE", "EGL_DEPTH_SIZE", "EGL_STENCIL_SIZE", "EGL_CONFIG_CAVEAT",
                               "EGL_CONFIG_ID", "EGL_LEVEL", "EGL_MAX_PBUFFER_HEIGHT", "EGL_MAX_PBUFFER_PIXELS",
                               "EGL_MAX_PBUFFER_WIDTH", "EGL_NATIVE_RENDERABLE", "EGL_NATIVE_VISUAL_ID",
                               "EGL_NATIVE_VISUAL_TYPE", nullptr, "EGL_SAMPLES", "EGL_SAMPLE_BUFFERS",
                               "EGL_SURFACE_TYPE", "EGL_TRANSPARENT_TYPE", "EGL_TRANSPARENT_BLUE_VALUE",
                               "EGL_TRANSPARENT_GREEN_VALUE", "EGL_TRANSPARENT_RED_VALUE", "EGL_NONE",
                               "EGL_BIND_TO_TEXTURE_RGB", "EGL_BIND_TO_TEXTURE_RGBA", "EGL_MIN_SWAP_INTERVAL",
                               "EGL_MAX_SWAP_INTERVAL", "EGL_LUMINANCE_SIZE", "EGL_ALPHA_MASK_SIZE",
                               "EGL_COLOR_BUFFER_TYPE", "EGL_RENDERABLE_TYPE", "EGL_MATCH_NATIVE_PIXMAP",
                               "EGL_CONFORMANT"};  // 0x3020
char const* const kValues[] = {"EGL_SLOW_CONFIG", "EGL_NON_CONFORMANT_CONFIG", "EGL_TRANSPARENT_RGB",
                               "EGL_VENDOR", "EGL_VERSION", "EGL_EXTENSIONS", "EGL_HEIGHT", "EGL_WIDTH",
                               "EGL_LARGEST_PBUFFER", "EGL_DRAW", "EGL_READ", "EGL_CORE_NATIVE_ENGINE",
                               "EGL_NO_TEXTURE", "EGL_TEXTURE_RGB", "EGL_TEXTURE_RGBA", "EGL_TEXTURE_2D"};  // 0x3050
char const* const kSurface[] = {"EGL_TEXTURE_FORMAT", "EGL_TEXTURE_TARGET", "EGL_MIPMAP_TEXTURE",
                                "EGL_MIPMAP_LEVEL", "EGL_BACK_BUFFER", "EGL_SINGLE_BUFFER", "EGL_RENDER_BUFFER",
                                "EGL_VG_COLORSPACE", "EGL_VG_ALPHA_FORMAT", "EGL_VG_COLORSPACE_sRGB",
                                "EGL_VG_COLORSPACE_LINEAR", "EGL_VG_ALPHA_FORMAT_NONPRE", "EGL_VG_ALPHA_FORMAT_PRE",
                                "EGL_CLIENT_APIS", "EGL_RGB_BUFFER", "EGL_LUMINANCE_BUFFER",
                                "EGL_HORIZONTAL_RESOLUTION", "EGL_VERTICAL_RESOLUTION", "EGL_PIXEL_ASPECT_RATIO",
                                "EGL_SWAP_BEHAVIOR", "EGL_BUFFER_PRESERVED", "EGL_BUFFER_DESTROYED",
                                "EGL_OPENVG_IMAGE", "EGL_CONTEXT_CLIENT_TYPE", "EGL_CONTEXT_CLIENT_VERSION",
                                "EGL_MULTISAMPLE_RESOLVE", "EGL_MULTISAMPLE_RESOLVE_DEFAULT",
                                "EGL_MULTISAMPLE_RESOLVE_BOX"};  // 0x3080
char const* const kApis[] = {"EGL_OPENGL_ES_API", "EGL_OPENVG_API", "EGL_OPENGL_API"};  // 0x30A0

// Taking the array by reference lets N come from the table itself, so adding a name at the end
// widens the accepted range without a separate count. Null means out of range or a gap in the
// table.
template <size_t N>
char const* lookup(char const* const (&table)[N], EGLint value, EGLint first)
{
    // The upper bound is exclusive: for kValues, 0x3050 + 16 makes 0x3060 the first value refused.
    if (value < first || value >= first + static_cast<EGLint>(N))
        return nullptr;
    return table[value - first];
}

} // namespace

// EGL_HEIGHT, 0x3056, misses the first two tables and is entry 6 of kValues. The runs do not
// overlap, so the order of the lookups does not change the result.
char const* eglName(EGLint value)
{
    char const* name = lookup(kErrors, value, 0x3000);
    if (!name)
        name = lookup(kConfig, value, 0x3020);
    if (!name)
        name = lookup(kValues, value, 0x3050);
    if (!name)
        name = lookup(kSurface, value, 0x3080);
    if (!name)
        name = lookup(kApis, value, 0x30A0);
    return name ? name : "???";
}

EGLint EGLUtils::checkError(EGLCommands& commands, char const* message)
{
    // This read clears the error in EGL, so the return value is the record left for the caller; it
    // is returned whether or not the channel is enabled.
    EGLint error = commands.eglGetError();
    if (error == EGL_SUCCESS)
        return error;
    if (eglUtilsTrace().isEnabled(kly::tracing::TraceLevelError))
    {
        kly::container::String text;
        text.appendUTF8(message);
        text.appendUTF8(" EGL Error: ");  // the hexadecimal form writes "0x"
        // The flag belongs to the string and governs how integers are appended, so it is set just
        // for the code and put back afterwards.
        text.hexadecimal = 1;
        text.append(static_cast<unsigned>(error));
        text.hexadecimal = 0;
        kly::tracing::TraceServer::trace(eglUtilsTrace(), kly::tracing::TraceLevelError, text);
    }
    return error;
}

uint16_t EGLUtils::getSurfaceHeight(EGLCommands& commands, EGLDisplay display, EGLSurface surface)
{
    EGLint height = 0;
    if (commands.eglQuerySurface(display, surface, EGL_HEIGHT, &height))
        return static_cast<uint16_t>(height);
    // The code returned here is dropped: the caller sees a height of 0, and the reason is found in
    // the trace.
    checkError(commands, "[EGLUtils - Error in getSurfaceHeight]");
    return 0;
}

} // namespace openvg
} // namespace kly
