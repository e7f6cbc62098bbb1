/*
 * Defines the renderer's trace channels at namespace scope, so they are constructed during static
 * initialization. Each is built from its own variable name as text, the id constant that matches
 * it and a closing 0. When a channel is renamed, variable, text and id have to change together, or
 * traces carry the wrong label.
 */
#include "renderer/RendererTrace.h"

kly::tracing::TraceChannel KLYPRF_3dRenderer_Execute("KLYPRF_3dRenderer_Execute", KLY_TRACE_ID_PRF_3dRenderer_Execute, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Render("KLYPRF_3dRenderer_Render", KLY_TRACE_ID_PRF_3dRenderer_Render, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Schedule("KLYPRF_3dRenderer_Schedule", KLY_TRACE_ID_PRF_3dRenderer_Schedule, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_TraverseWidgetTree("KLYPRF_3dRenderer_TraverseWidgetTree",
                                                                KLY_TRACE_ID_PRF_3dRenderer_TraverseWidgetTree, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Update("KLYPRF_3dRenderer_Update", KLY_TRACE_ID_PRF_3dRenderer_Update, 0);
kly::tracing::TraceChannel KLYPRF_Rendering("KLYPRF_Rendering", KLY_TRACE_ID_PRF_Rendering, 0);
kly::tracing::TraceChannel KLYPRF_Rendering_PreProcess("KLYPRF_Rendering_PreProcess", KLY_TRACE_ID_PRF_Rendering_PreProcess, 0);
kly::tracing::TraceChannel KLY_ZORV_MemoryLeak("KLY_ZORV_MemoryLeak", KLY_TRACE_ID_ZORV_MemoryLeak, 0);
