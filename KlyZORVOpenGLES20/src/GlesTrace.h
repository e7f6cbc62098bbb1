#ifndef ZORV_GLES_TRACE_H
#define ZORV_GLES_TRACE_H

#include "zorv/ZorvTrace.h"

// Trace channels of the OpenGL ES back-end, beside the render core's.
enum ZorvGlesTraceChannelId
{
    KLY_TRACE_ID_ZORV_Info = 200,
    KLY_TRACE_ID_ZORV_RenderContext = 206,
    KLY_TRACE_ID_ZORV_RenderCore = 207,
    KLY_TRACE_ID_ZORV_Uniform = 210
};

extern kly::tracing::TraceChannel KLY_ZORV_Info;
extern kly::tracing::TraceChannel KLY_ZORV_RenderContext;
extern kly::tracing::TraceChannel KLY_ZORV_RenderCore;
extern kly::tracing::TraceChannel KLY_ZORV_Uniform;

namespace zorv {

// Traces the concatenation of up to four texts.
void traceTexts(kly::tracing::TraceChannel const& channel, unsigned level, char const* a, char const* b = nullptr,
                char const* c = nullptr, char const* d = nullptr);

} // namespace zorv

#endif
