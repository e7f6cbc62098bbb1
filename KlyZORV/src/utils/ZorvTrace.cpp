/*
 * Defines the renderer's trace channels, lists them in one table and offers a helper that sends a
 * message to both trace and report. Each channel is a global object that code passes to
 * traceText() by name. rendererTraceChannels() hands out the table, so a channel must be both
 * defined and listed in kTable to be seen through it. traceAndReport() takes separate texts for
 * its two outputs, because the trace and the report can be worded differently.
 */
#include "zorv/ZorvTrace.h"

#include "report/KlyReport.h"

// The variable name, the name string and the trace ID belong together and have to be changed
// together. The ID follows from the name: KLYPRF_ becomes KLY_TRACE_ID_PRF_ and KLY_ becomes
// KLY_TRACE_ID_, with the rest unchanged. A mismatch still compiles as long as the ID exists, but
// the channel would then carry the ID of another one.
kly::tracing::TraceChannel KLYPRF_3dRenderer_Execute("KLYPRF_3dRenderer_Execute", KLY_TRACE_ID_PRF_3dRenderer_Execute, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Image_Render("KLYPRF_3dRenderer_Image_Render", KLY_TRACE_ID_PRF_3dRenderer_Image_Render, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Image_Update("KLYPRF_3dRenderer_Image_Update", KLY_TRACE_ID_PRF_3dRenderer_Image_Update, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Image_loadImageAndCreateTexture("KLYPRF_3dRenderer_Image_loadImageAndCreateTexture", KLY_TRACE_ID_PRF_3dRenderer_Image_loadImageAndCreateTexture, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Label_Render("KLYPRF_3dRenderer_Label_Render", KLY_TRACE_ID_PRF_3dRenderer_Label_Render, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Label_Update("KLYPRF_3dRenderer_Label_Update", KLY_TRACE_ID_PRF_3dRenderer_Label_Update, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Model_Render("KLYPRF_3dRenderer_Model_Render", KLY_TRACE_ID_PRF_3dRenderer_Model_Render, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Model_Update("KLYPRF_3dRenderer_Model_Update", KLY_TRACE_ID_PRF_3dRenderer_Model_Update, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Overlay_Render("KLYPRF_3dRenderer_Overlay_Render", KLY_TRACE_ID_PRF_3dRenderer_Overlay_Render, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Overlay_Update("KLYPRF_3dRenderer_Overlay_Update", KLY_TRACE_ID_PRF_3dRenderer_Overlay_Update, 0);
// Rectangles have a Render channel only, while images, labels, models and overlays have an Update
// channel as well.
kly::tracing::TraceChannel KLYPRF_3dRenderer_Rectangle_Render("KLYPRF_3dRenderer_Rectangle_Render", KLY_TRACE_ID_PRF_3dRenderer_Rectangle_Render, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Render("KLYPRF_3dRenderer_Render", KLY_TRACE_ID_PRF_3dRenderer_Render, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadFont("KLYPRF_3dRenderer_ResourceLoader_LoadFont", KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadFont, 0);
// Image loading has separate channels for files and resources; fonts and models have one each.
kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadImage_File("KLYPRF_3dRenderer_ResourceLoader_LoadImage_File", KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadImage_File, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadImage_Resource("KLYPRF_3dRenderer_ResourceLoader_LoadImage_Resource", KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadImage_Resource, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadModel("KLYPRF_3dRenderer_ResourceLoader_LoadModel", KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadModel, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Schedule("KLYPRF_3dRenderer_Schedule", KLY_TRACE_ID_PRF_3dRenderer_Schedule, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_TraverseWidgetTree("KLYPRF_3dRenderer_TraverseWidgetTree", KLY_TRACE_ID_PRF_3dRenderer_TraverseWidgetTree, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Update("KLYPRF_3dRenderer_Update", KLY_TRACE_ID_PRF_3dRenderer_Update, 0);
// General renderer channel, without the PRF part in name and ID. KlyFpsScreenRender::shutdown()
// writes its debug message here.
kly::tracing::TraceChannel KLY_Renderer("KLY_Renderer", KLY_TRACE_ID_Renderer, 0);
kly::tracing::TraceChannel KLY_Renderer_Plugin("KLY_Renderer_Plugin", KLY_TRACE_ID_Renderer_Plugin, 0);
kly::tracing::TraceChannel KLY_Renderer_SceneAbstractor("KLY_Renderer_SceneAbstractor", KLY_TRACE_ID_Renderer_SceneAbstractor, 0);
kly::tracing::TraceChannel KLY_Renderer_SceneConnector("KLY_Renderer_SceneConnector", KLY_TRACE_ID_Renderer_SceneConnector, 0);
// The KLY_ZORV_ channels are split by topic, so a message should go to the one that matches its
// subject, such as ShaderCompilation or ProgramLinkage, to let each be followed separately.
kly::tracing::TraceChannel KLY_ZORV_CommandQueue("KLY_ZORV_CommandQueue", KLY_TRACE_ID_ZORV_CommandQueue, 0);
kly::tracing::TraceChannel KLY_ZORV_CriticalFailure("KLY_ZORV_CriticalFailure", KLY_TRACE_ID_ZORV_CriticalFailure, 0);
kly::tracing::TraceChannel KLY_ZORV_DrawPhongCommand("KLY_ZORV_DrawPhongCommand", KLY_TRACE_ID_ZORV_DrawPhongCommand, 0);
kly::tracing::TraceChannel KLY_ZORV_FrameTime("KLY_ZORV_FrameTime", KLY_TRACE_ID_ZORV_FrameTime, 0);
kly::tracing::TraceChannel KLY_ZORV_Info("KLY_ZORV_Info", KLY_TRACE_ID_ZORV_Info, 0);
kly::tracing::TraceChannel KLY_ZORV_Init("KLY_ZORV_Init", KLY_TRACE_ID_ZORV_Init, 0);
kly::tracing::TraceChannel KLY_ZORV_MemoryLeak("KLY_ZORV_MemoryLeak", KLY_TRACE_ID_ZORV_MemoryLeak, 0);
kly::tracing::TraceChannel KLY_ZORV_OutOfHandles("KLY_ZORV_OutOfHandles", KLY_TRACE_ID_ZORV_OutOfHandles, 0);
kly::tracing::TraceChannel KLY_ZORV_OutOfMemory("KLY_ZORV_OutOfMemory", KLY_TRACE_ID_ZORV_OutOfMemory, 0);
kly::tracing::TraceChannel KLY_ZORV_ProgramLinkage("KLY_ZORV_ProgramLinkage", KLY_TRACE_ID_ZORV_ProgramLinkage, 0);
kly::tracing::TraceChannel KLY_ZORV_RenderContext("KLY_ZORV_RenderContext", KLY_TRACE_ID_ZORV_RenderContext, 0);
kly::tracing::TraceChannel KLY_ZORV_RenderCore("KLY_ZORV_RenderCore", KLY_TRACE_ID_ZORV_RenderCore, 0);
kly::tracing::TraceChannel KLY_ZORV_ResourceError("KLY_ZORV_ResourceError", KLY_TRACE_ID_ZORV_ResourceError, 0);
kly::tracing::TraceChannel KLY_ZORV_ShaderCompilation("KLY_ZORV_ShaderCompilation", KLY_TRACE_ID_ZORV_ShaderCompilation, 0);
kly::tracing::TraceChannel KLY_ZORV_Uniform("KLY_ZORV_Uniform", KLY_TRACE_ID_ZORV_Uniform, 0);
kly::tracing::TraceChannel KLY_ZORV_Warning("KLY_ZORV_Warning", KLY_TRACE_ID_ZORV_Warning, 0);
// The KLYPRF_Rendering group is distinct from KLYPRF_3dRenderer despite the similar names.
// KLYPRF_Rendering_Render and KLYPRF_3dRenderer_Render, for example, are two channels with
// different IDs, so check the prefix when choosing one.
kly::tracing::TraceChannel KLYPRF_Rendering("KLYPRF_Rendering", KLY_TRACE_ID_PRF_Rendering, 0);
kly::tracing::TraceChannel KLYPRF_Rendering_PreProcess("KLYPRF_Rendering_PreProcess", KLY_TRACE_ID_PRF_Rendering_PreProcess, 0);
kly::tracing::TraceChannel KLYPRF_Rendering_Render("KLYPRF_Rendering_Render", KLY_TRACE_ID_PRF_Rendering_Render, 0);
// These PRF channels cover single steps of the SceneAbstractor; KLY_Renderer_SceneAbstractor above
// is a separate channel with its own ID.
kly::tracing::TraceChannel KLYPRF_Rendering_SceneAbstractor_IterateOverChangedSubTrees("KLYPRF_Rendering_SceneAbstractor_IterateOverChangedSubTrees", KLY_TRACE_ID_PRF_Rendering_SceneAbstractor_IterateOverChangedSubTrees, 0);
kly::tracing::TraceChannel KLYPRF_Rendering_SceneAbstractor_ProcessChangedWidgets("KLYPRF_Rendering_SceneAbstractor_ProcessChangedWidgets", KLY_TRACE_ID_PRF_Rendering_SceneAbstractor_ProcessChangedWidgets, 0);
kly::tracing::TraceChannel KLYPRF_Rendering_SceneAbstractor_ProcessRemovals("KLYPRF_Rendering_SceneAbstractor_ProcessRemovals", KLY_TRACE_ID_PRF_Rendering_SceneAbstractor_ProcessRemovals, 0);
kly::tracing::TraceChannel KLYPRF_Rendering_SceneAbstractor_PropagateEvents("KLYPRF_Rendering_SceneAbstractor_PropagateEvents", KLY_TRACE_ID_PRF_Rendering_SceneAbstractor_PropagateEvents, 0);
kly::tracing::TraceChannel KLYPRF_Rendering_SceneAbstractor_RemoveInvisibleObjects("KLYPRF_Rendering_SceneAbstractor_RemoveInvisibleObjects", KLY_TRACE_ID_PRF_Rendering_SceneAbstractor_RemoveInvisibleObjects, 0);
kly::tracing::TraceChannel KLYPRF_Rendering_SceneAbstractor_SceneChanged("KLYPRF_Rendering_SceneAbstractor_SceneChanged", KLY_TRACE_ID_PRF_Rendering_SceneAbstractor_SceneChanged, 0);
kly::tracing::TraceChannel KLYPRF_Rendering_SwapBuffer("KLYPRF_Rendering_SwapBuffer", KLY_TRACE_ID_PRF_Rendering_SwapBuffer, 0);

namespace {
// Lists all 49 channels in the order of their definitions, which makes the two lists easy to
// compare. When adding a channel, add its address here too: nothing checks this at compile time,
// and a forgotten one still works for tracing but is absent from the table. The entries are
// addresses of globals, so they stay valid for the whole run and do not depend on the channel
// constructors having run. Both const qualifiers keep users of the table from changing a channel
// or redirecting an entry.
kly::tracing::TraceChannel const* const kTable[] = {
    &KLYPRF_3dRenderer_Execute,
    &KLYPRF_3dRenderer_Image_Render,
    &KLYPRF_3dRenderer_Image_Update,
    &KLYPRF_3dRenderer_Image_loadImageAndCreateTexture,
    &KLYPRF_3dRenderer_Label_Render,
    &KLYPRF_3dRenderer_Label_Update,
    &KLYPRF_3dRenderer_Model_Render,
    &KLYPRF_3dRenderer_Model_Update,
    &KLYPRF_3dRenderer_Overlay_Render,
    &KLYPRF_3dRenderer_Overlay_Update,
    &KLYPRF_3dRenderer_Rectangle_Render,
    &KLYPRF_3dRenderer_Render,
    &KLYPRF_3dRenderer_ResourceLoader_LoadFont,
    &KLYPRF_3dRenderer_ResourceLoader_LoadImage_File,
    &KLYPRF_3dRenderer_ResourceLoader_LoadImage_Resource,
    &KLYPRF_3dRenderer_ResourceLoader_LoadModel,
    &KLYPRF_3dRenderer_Schedule,
    &KLYPRF_3dRenderer_TraverseWidgetTree,
    &KLYPRF_3dRenderer_Update,
    &KLY_Renderer,
    &KLY_Renderer_Plugin,
    &KLY_Renderer_SceneAbstractor,
    &KLY_Renderer_SceneConnector,
    &KLY_ZORV_CommandQueue,
    &KLY_ZORV_CriticalFailure,
    &KLY_ZORV_DrawPhongCommand,
    &KLY_ZORV_FrameTime,
    &KLY_ZORV_Info,
    &KLY_ZORV_Init,
    &KLY_ZORV_MemoryLeak,
    &KLY_ZORV_OutOfHandles,
    &KLY_ZORV_OutOfMemory,
    &KLY_ZORV_ProgramLinkage,
    &KLY_ZORV_RenderContext,
    &KLY_ZORV_RenderCore,
    &KLY_ZORV_ResourceError,
    &KLY_ZORV_ShaderCompilation,
    &KLY_ZORV_Uniform,
    &KLY_ZORV_Warning,
    &KLYPRF_Rendering,
    &KLYPRF_Rendering_PreProcess,
    &KLYPRF_Rendering_Render,
    &KLYPRF_Rendering_SceneAbstractor_IterateOverChangedSubTrees,
    &KLYPRF_Rendering_SceneAbstractor_ProcessChangedWidgets,
    &KLYPRF_Rendering_SceneAbstractor_ProcessRemovals,
    &KLYPRF_Rendering_SceneAbstractor_PropagateEvents,
    &KLYPRF_Rendering_SceneAbstractor_RemoveInvisibleObjects,
    &KLYPRF_Rendering_SceneAbstractor_SceneChanged,
    &KLYPRF_Rendering_SwapBuffer};
} // namespace

// Returns a small struct by value that points at the static kTable, so the caller must not free it
// and may keep it.
zorv::TraceChannelTable zorv::rendererTraceChannels()
{
    // The count comes from the array size and so follows kTable when entries are added or removed.
    // This works only while kTable is a real array visible here, not a pointer.
    TraceChannelTable t = {kTable, static_cast<unsigned>(sizeof kTable / sizeof kTable[0])};
    return t;
}

// The channel and level apply to the trace text only. The report message is built in each call,
// whatever the level, and is typed as an error, so use this for real failures and plain
// traceText() for the rest.
void zorv::traceAndReport(kly::tracing::TraceChannel const& channel, unsigned level, char const* trace,
                          char const* report)
{
    traceText(channel, level, trace);
    KlyReportMsg message(KlyReportMsgData::MsgTypeError);
    // The sender is fixed, so the report text itself has to say which part of the renderer failed.
    message.sender.appendUTF8("Renderer");
    message.text.appendUTF8(report);
}
