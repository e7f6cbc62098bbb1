/*
 * Defines the trace channels that the matching header declares extern, each built from its name, a
 * number and 0; every definition must keep the same name and type as its declaration, or code that
 * uses the channel fails to link.
 */
#include "renderer/D3d11RendererTrace.h"

kly::tracing::TraceChannel KLYPRF_3dRenderer_Execute("KLYPRF_3dRenderer_Execute", 1, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Render("KLYPRF_3dRenderer_Render", 12, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Schedule("KLYPRF_3dRenderer_Schedule", 17, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_TraverseWidgetTree("KLYPRF_3dRenderer_TraverseWidgetTree", 18, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Update("KLYPRF_3dRenderer_Update", 19, 0);
kly::tracing::TraceChannel KLYPRF_Rendering("KLYPRF_Rendering", 76, 0);
kly::tracing::TraceChannel KLYPRF_Rendering_PreProcess("KLYPRF_Rendering_PreProcess", 77, 0);
kly::tracing::TraceChannel KLY_ZORV_Info("KLY_ZORV_Info", 200, 0);
kly::tracing::TraceChannel KLY_ZORV_MemoryLeak("KLY_ZORV_MemoryLeak", 202, 0);
