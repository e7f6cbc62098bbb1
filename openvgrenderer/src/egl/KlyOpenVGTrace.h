#ifndef KLY_OPENVG_TRACE_H
#define KLY_OPENVG_TRACE_H

// Trace channels of the OpenVG renderer (ids 2500 .. 2599).

#include "trace/KlyTraceServer.h"

namespace kly {
namespace openvg {

enum OpenVGTraceId : unsigned short
{
    KLY_TRACE_ID_Renderer_EGLCommands = 2500,
    KLY_TRACE_ID_EGLUtils = 2501,
    KLY_TRACE_ID_Renderer_Surface = 2502,
    KLY_TRACE_ID_OpenVGRenderer = 2503,
};

kly::tracing::TraceChannel& eglCommandsTrace();  // "KLY_Renderer_EGLCommands"
kly::tracing::TraceChannel& eglUtilsTrace();     // "KLY_EGLUtils"
kly::tracing::TraceChannel& surfaceTrace();      // "KLY_Renderer_Surface"
kly::tracing::TraceChannel& rendererTrace();     // "KLY_OpenVGRenderer"

} // namespace openvg
} // namespace kly

#endif
