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
    KLY_TRACE_ID_OpenVGRenderer_OBXInit = 2506,
};

kly::tracing::TraceChannel& eglCommandsTrace();  // "KLY_Renderer_EGLCommands"
kly::tracing::TraceChannel& eglUtilsTrace();     // "KLY_EGLUtils"
kly::tracing::TraceChannel& surfaceTrace();      // "KLY_Renderer_Surface"
kly::tracing::TraceChannel& rendererTrace();     // "KLY_OpenVGRenderer"
// The plug-in handler's channel, "KLY_OpenVGRenderer_OBXInit".
kly::tracing::TraceChannel& obxInitTrace();
// The render list's touch-id refusal and the frames-per-second overlay's
// font failure go to the renderers' shared "KLY_Renderer" (zorv/ZorvTrace.h).

// Profiling channels of the render objects' evaluation and of the render
// list's change handling (ids 2540 ..); each start/stop record pair spans
// one step, nested as the steps call each other.
enum RenderProfile : unsigned
{
    ProfileEvaluateVisual,     // "KLYPRF_OpenVGRenderer_Evaluate_VisualWidget"
    ProfileEvaluateBordered,   // "KLYPRF_OpenVGRenderer_Evaluate_BorderedWidget"
    ProfileEvaluateRectangle,  // "KLYPRF_OpenVGRenderer_Evaluate_RectangleWidget"
    ProfileEvaluateFilling,    // "KLYPRF_OpenVGRenderer_Evaluate_Filling"
    ProfileEvaluateLabel,      // "KLYPRF_OpenVGRenderer_Evaluate_LabelWidget"
    ProfileEvaluateImage,      // "KLYPRF_OpenVGRenderer_Evaluate_ImageWidget"
    ProfileObjectAdded,        // "KLYPRF_OpenVGRenderer_ObjectAdded"
    ProfileObjectChanged,      // "KLYPRF_OpenVGRenderer_ObjectChanged"
    ProfileObjectRemoved,      // "KLYPRF_OpenVGRenderer_ObjectRemoved"
    ProfileObjectReordered,    // "KLYPRF_OpenVGRenderer_ObjectReordered"
    ProfileAlreadyPresent,     // "KLYPRF_OpenVGRenderer_ObjectChanged_AlreadyPresent"
    ProfileNotPresent,         // "KLYPRF_OpenVGRenderer_ObjectChanged_NotPresent"
    ProfileChangeObject,       // "KLYPRF_OpenVGRenderer_ChangeObject"
    ProfileInsertObject,       // "KLYPRF_OpenVGRenderer_InsertObject"
    RenderProfileCount
};
unsigned short const KLY_TRACE_ID_PRF_RenderProfileFirst = 2540;
// The channel of a step; an unknown step gives the first one.
kly::tracing::TraceChannel& renderProfile(unsigned step);

// The frame channels shared with the other renderers, at the fixed numbers
// the render core uses: "KLYPRF_Rendering" (76) and
// "KLYPRF_Rendering_PreProcess" (77) span a processing result; drawing and
// swapping go to the render core's "KLYPRF_Rendering_Render" and
// "KLYPRF_Rendering_SwapBuffer".
kly::tracing::TraceChannel& renderingProfile();
kly::tracing::TraceChannel& preProcessProfile();

} // namespace openvg
} // namespace kly

#endif
