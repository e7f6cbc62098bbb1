#ifndef ZORV_TRACE_H
#define ZORV_TRACE_H

#include "container/KlyString.h"
#include "trace/KlyTraceServer.h"

// Trace channels of the render core. The numbers are the fixed ids that the
// renderer plug-ins register; both renderer plug-ins link this library and
// use these channel objects.
enum ZorvTraceChannelId
{
    KLY_TRACE_ID_ZORV_CriticalFailure = 197,
    KLY_TRACE_ID_ZORV_OutOfMemory = 204,
    KLY_TRACE_ID_ZORV_ResourceError = 208,
    KLY_TRACE_ID_ZORV_Warning = 211,
    KLY_TRACE_ID_Renderer = 179,
    KLY_TRACE_ID_Renderer_Plugin = 188,
    KLY_TRACE_ID_ZORV_Init = 201,
    KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadFont = 13,
    KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadImage_File = 14,
    KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadImage_Resource = 15,
    KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadModel = 16,
    KLY_TRACE_ID_PRF_3dRenderer_Model_Render = 7,
    KLY_TRACE_ID_PRF_3dRenderer_Model_Update = 8
};

extern kly::tracing::TraceChannel KLY_ZORV_CriticalFailure;
extern kly::tracing::TraceChannel KLY_ZORV_OutOfMemory;
extern kly::tracing::TraceChannel KLY_ZORV_ResourceError;
extern kly::tracing::TraceChannel KLY_ZORV_Warning;
extern kly::tracing::TraceChannel KLY_Renderer;
extern kly::tracing::TraceChannel KLY_Renderer_Plugin;
extern kly::tracing::TraceChannel KLY_ZORV_Init;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadFont;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadImage_File;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadImage_Resource;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadModel;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Model_Render;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Model_Update;

namespace zorv {

// Traces a fixed text when the channel lets the level through.
inline void traceText(kly::tracing::TraceChannel const& channel, unsigned level, char const* text)
{
    if (!channel.isEnabled(level))
        return;
    kly::container::String s;
    s.appendUTF8(text);
    kly::tracing::TraceServer::trace(channel, level, s);
}

} // namespace zorv

#endif
