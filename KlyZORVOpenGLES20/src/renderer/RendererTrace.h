#ifndef ZORV_GLES_RENDERER_TRACE_H
#define ZORV_GLES_RENDERER_TRACE_H

#include "trace/KlyTraceServer.h"
#include "zorv/ZorvTrace.h"

// The renderer's own channels (numbers as the plug-in registers them).
enum RendererTraceChannelId
{
    KLY_TRACE_ID_PRF_3dRenderer_Execute = 1,
    KLY_TRACE_ID_PRF_3dRenderer_Render = 12,
    KLY_TRACE_ID_PRF_3dRenderer_Schedule = 17,
    KLY_TRACE_ID_PRF_3dRenderer_TraverseWidgetTree = 18,
    KLY_TRACE_ID_PRF_3dRenderer_Update = 19,
    KLY_TRACE_ID_PRF_Rendering = 76,
    KLY_TRACE_ID_PRF_Rendering_PreProcess = 77,
    KLY_TRACE_ID_ZORV_MemoryLeak = 202
};

extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Execute;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Render;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Schedule;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_TraverseWidgetTree;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Update;
extern kly::tracing::TraceChannel KLYPRF_Rendering;
extern kly::tracing::TraceChannel KLYPRF_Rendering_PreProcess;
extern kly::tracing::TraceChannel KLY_ZORV_MemoryLeak;

#endif
