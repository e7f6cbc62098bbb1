#ifndef ZORV_D3D11_RENDERER_TRACE_H
#define ZORV_D3D11_RENDERER_TRACE_H

#include "trace/KlyTraceServer.h"
#include "zorv/ZorvTrace.h"

// The Direct3D 11 renderer's own channels (numbers as the plug-in registers
// them; the same as the other renderer plug-in's, which is never loaded in
// the same process image).
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Execute;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Render;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Schedule;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_TraverseWidgetTree;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Update;
extern kly::tracing::TraceChannel KLYPRF_Rendering;
extern kly::tracing::TraceChannel KLYPRF_Rendering_PreProcess;
extern kly::tracing::TraceChannel KLY_ZORV_Info;
extern kly::tracing::TraceChannel KLY_ZORV_MemoryLeak;

#endif
