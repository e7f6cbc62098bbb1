/*
 * Declares the trace channels that rendering code writes to, their numeric ids, and small helpers
 * that put profiling records and texts on them. Each helper with a body here asks the channel
 * whether the level is enabled before it builds a payload, then hands channel, level and payload
 * to the trace server. Profiling comes as start and stop records: ProfileScope ties the pair to a
 * C++ scope, while its static record() lets a caller send the two halves from different places.
 * The ids and the channel objects are two parallel lists in the same order, so a new channel needs
 * an entry in both.
 */
#ifndef ZORV_TRACE_H
#define ZORV_TRACE_H

#include "container/KlyString.h"
#include "trace/KlyTraceServer.h"

// The trace channels of the renderer plug-ins, one table for both back-ends:
// the numbers are the fixed ids the plug-ins register, and each plug-in
// links this table whole (every channel exists once the library is loaded).
enum ZorvTraceChannelId
{
    // An id and its channel object differ only in prefix: KLY_TRACE_ID_PRF_x belongs to KLYPRF_x,
    // and KLY_TRACE_ID_x to KLY_x. Every value is written out, so inserting or moving an entry
    // cannot renumber the others.
    KLY_TRACE_ID_PRF_3dRenderer_Execute = 1,
    KLY_TRACE_ID_PRF_3dRenderer_Image_Render = 2,
    KLY_TRACE_ID_PRF_3dRenderer_Image_Update = 3,
    KLY_TRACE_ID_PRF_3dRenderer_Image_loadImageAndCreateTexture = 4,
    KLY_TRACE_ID_PRF_3dRenderer_Label_Render = 5,
    KLY_TRACE_ID_PRF_3dRenderer_Label_Update = 6,
    KLY_TRACE_ID_PRF_3dRenderer_Model_Render = 7,
    KLY_TRACE_ID_PRF_3dRenderer_Model_Update = 8,
    KLY_TRACE_ID_PRF_3dRenderer_Overlay_Render = 9,
    KLY_TRACE_ID_PRF_3dRenderer_Overlay_Update = 10,
    KLY_TRACE_ID_PRF_3dRenderer_Rectangle_Render = 11,
    KLY_TRACE_ID_PRF_3dRenderer_Render = 12,
    KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadFont = 13,
    KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadImage_File = 14,
    KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadImage_Resource = 15,
    KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadModel = 16,
    KLY_TRACE_ID_PRF_3dRenderer_Schedule = 17,
    KLY_TRACE_ID_PRF_3dRenderer_TraverseWidgetTree = 18,
    KLY_TRACE_ID_PRF_3dRenderer_Update = 19,
    // The ids leave gaps, here from 19 to 179, so they cannot serve as indices into an array of
    // channels.
    KLY_TRACE_ID_Renderer = 179,
    KLY_TRACE_ID_Renderer_Plugin = 188,
    KLY_TRACE_ID_Renderer_SceneAbstractor = 189,
    KLY_TRACE_ID_Renderer_SceneConnector = 190,
    KLY_TRACE_ID_ZORV_CommandQueue = 196,
    KLY_TRACE_ID_ZORV_CriticalFailure = 197,
    KLY_TRACE_ID_ZORV_DrawPhongCommand = 198,
    KLY_TRACE_ID_ZORV_FrameTime = 199,
    KLY_TRACE_ID_ZORV_Info = 200,
    KLY_TRACE_ID_ZORV_Init = 201,
    KLY_TRACE_ID_ZORV_MemoryLeak = 202,
    KLY_TRACE_ID_ZORV_OutOfHandles = 203,
    KLY_TRACE_ID_ZORV_OutOfMemory = 204,
    KLY_TRACE_ID_ZORV_ProgramLinkage = 205,
    KLY_TRACE_ID_ZORV_RenderContext = 206,
    KLY_TRACE_ID_ZORV_RenderCore = 207,
    KLY_TRACE_ID_ZORV_ResourceError = 208,
    KLY_TRACE_ID_ZORV_ShaderCompilation = 209,
    KLY_TRACE_ID_ZORV_Uniform = 210,
    KLY_TRACE_ID_ZORV_Warning = 211,
    // The values drop from 211 back to 76 here: the list is not sorted by id, and code must not
    // assume that a later entry has a larger number.
    KLY_TRACE_ID_PRF_Rendering = 76,
    KLY_TRACE_ID_PRF_Rendering_PreProcess = 77,
    KLY_TRACE_ID_PRF_Rendering_Render = 78,
    KLY_TRACE_ID_PRF_Rendering_SceneAbstractor_IterateOverChangedSubTrees = 79,
    KLY_TRACE_ID_PRF_Rendering_SceneAbstractor_ProcessChangedWidgets = 80,
    KLY_TRACE_ID_PRF_Rendering_SceneAbstractor_ProcessRemovals = 81,
    KLY_TRACE_ID_PRF_Rendering_SceneAbstractor_PropagateEvents = 82,
    KLY_TRACE_ID_PRF_Rendering_SceneAbstractor_RemoveInvisibleObjects = 83,
    KLY_TRACE_ID_PRF_Rendering_SceneAbstractor_SceneChanged = 84,
    KLY_TRACE_ID_PRF_Rendering_SwapBuffer = 85
};

// These are declarations only; each object needs exactly one definition in a source file. An
// initializer of a static object in another source file should not rely on them, since C++ leaves
// the order of dynamic initialization across source files open.
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Execute;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Image_Render;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Image_Update;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Image_loadImageAndCreateTexture;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Label_Render;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Label_Update;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Model_Render;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Model_Update;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Overlay_Render;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Overlay_Update;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Rectangle_Render;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Render;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadFont;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadImage_File;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadImage_Resource;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadModel;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Schedule;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_TraverseWidgetTree;
extern kly::tracing::TraceChannel KLYPRF_3dRenderer_Update;
extern kly::tracing::TraceChannel KLY_Renderer;
extern kly::tracing::TraceChannel KLY_Renderer_Plugin;
extern kly::tracing::TraceChannel KLY_Renderer_SceneAbstractor;
extern kly::tracing::TraceChannel KLY_Renderer_SceneConnector;
extern kly::tracing::TraceChannel KLY_ZORV_CommandQueue;
extern kly::tracing::TraceChannel KLY_ZORV_CriticalFailure;
extern kly::tracing::TraceChannel KLY_ZORV_DrawPhongCommand;
extern kly::tracing::TraceChannel KLY_ZORV_FrameTime;
extern kly::tracing::TraceChannel KLY_ZORV_Info;
extern kly::tracing::TraceChannel KLY_ZORV_Init;
extern kly::tracing::TraceChannel KLY_ZORV_MemoryLeak;
extern kly::tracing::TraceChannel KLY_ZORV_OutOfHandles;
extern kly::tracing::TraceChannel KLY_ZORV_OutOfMemory;
extern kly::tracing::TraceChannel KLY_ZORV_ProgramLinkage;
extern kly::tracing::TraceChannel KLY_ZORV_RenderContext;
extern kly::tracing::TraceChannel KLY_ZORV_RenderCore;
extern kly::tracing::TraceChannel KLY_ZORV_ResourceError;
extern kly::tracing::TraceChannel KLY_ZORV_ShaderCompilation;
extern kly::tracing::TraceChannel KLY_ZORV_Uniform;
extern kly::tracing::TraceChannel KLY_ZORV_Warning;
extern kly::tracing::TraceChannel KLYPRF_Rendering;
extern kly::tracing::TraceChannel KLYPRF_Rendering_PreProcess;
extern kly::tracing::TraceChannel KLYPRF_Rendering_Render;
extern kly::tracing::TraceChannel KLYPRF_Rendering_SceneAbstractor_IterateOverChangedSubTrees;
extern kly::tracing::TraceChannel KLYPRF_Rendering_SceneAbstractor_ProcessChangedWidgets;
extern kly::tracing::TraceChannel KLYPRF_Rendering_SceneAbstractor_ProcessRemovals;
extern kly::tracing::TraceChannel KLYPRF_Rendering_SceneAbstractor_PropagateEvents;
extern kly::tracing::TraceChannel KLYPRF_Rendering_SceneAbstractor_RemoveInvisibleObjects;
extern kly::tracing::TraceChannel KLYPRF_Rendering_SceneAbstractor_SceneChanged;
extern kly::tracing::TraceChannel KLYPRF_Rendering_SwapBuffer;

namespace zorv {

// The table's channels in table order, for the plug-ins that keep them.
struct TraceChannelTable
{
    // Points to an array of channel pointers. The struct has no destructor and frees nothing, and
    // copying it copies only this pointer and the count.
    kly::tracing::TraceChannel const* const* channels;
    // Number of entries in channels; valid indices run from 0 to count - 1.
    unsigned count;
};
TraceChannelTable rendererTraceChannels();

// Measures the scope it lives in on a profiling channel: a start record
// (first value 1) and a stop record (first value 0). With the channel's
// Profiling level off it builds nothing and traces nothing.
class ProfileScope
{
public:
    // The level is sampled once, here, and kept in m_on. The channel is held by reference, so it
    // must outlive the scope.
    explicit ProfileScope(kly::tracing::TraceChannel const& channel)
        : m_channel(channel), m_on(channel.isEnabled(kly::tracing::TraceLevelProfiling))
    {
        if (m_on)
            record(m_channel, 1);
    }
    ~ProfileScope()
    {
        // Without a start there is no stop: if the level is switched on halfway through the scope,
        // m_on is still false and nothing is sent. The reverse can leave a start alone, because
        // record() checks the level again and drops the stop when it was switched off meanwhile.
        if (m_on)
            record(m_channel, 0);
    }
    // A copy would send a second stop for the same start when it is destroyed.
    ProfileScope(ProfileScope const&) = delete;
    ProfileScope& operator=(ProfileScope const&) = delete;

    // One start (1) or stop (0) record, for a measured step whose start and
    // end lie in different places.
    static void record(kly::tracing::TraceChannel const& channel, unsigned first)
    {
        // Checked here as well because callers may use record() directly, without a ProfileScope.
        // Such callers must pair the 1 and the 0 themselves.
        if (!channel.isEnabled(kly::tracing::TraceLevelProfiling))
            return;
        kly::tracing::TraceData data;
        data.setKind(1);
        // Appended to fresh data, so it becomes the record's first value, the one that tells start
        // from stop.
        data.append(first);
        kly::tracing::TraceServer::trace(channel, kly::tracing::TraceLevelProfiling, data);
    }

private:
    kly::tracing::TraceChannel const& m_channel;
    // Whether the constructor found the level enabled, not whether it is enabled now.
    bool m_on;
};

// A failure the user must see: the text traced on the channel (when it
// lets the level through), then the report sent as an error from
// "Renderer".
void traceAndReport(kly::tracing::TraceChannel const& channel, unsigned level, char const* trace, char const* report);

// Traces a fixed text when the channel lets the level through.
inline void traceText(kly::tracing::TraceChannel const& channel, unsigned level, char const* text)
{
    // Leaving before the string is built keeps a disabled channel cheap: only the level check is
    // paid.
    if (!channel.isEnabled(level))
        return;
    // The string is local and destroyed on return, after the trace call has finished with it.
    kly::container::String s;
    s.appendUTF8(text);
    kly::tracing::TraceServer::trace(channel, level, s);
}

} // namespace zorv

#endif
