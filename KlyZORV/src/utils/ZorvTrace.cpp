#include "zorv/ZorvTrace.h"

#include "report/KlyReport.h"

kly::tracing::TraceChannel KLY_ZORV_CriticalFailure("KLY_ZORV_CriticalFailure", KLY_TRACE_ID_ZORV_CriticalFailure, 0);
kly::tracing::TraceChannel KLY_ZORV_OutOfMemory("KLY_ZORV_OutOfMemory", KLY_TRACE_ID_ZORV_OutOfMemory, 0);
kly::tracing::TraceChannel KLY_ZORV_ResourceError("KLY_ZORV_ResourceError", KLY_TRACE_ID_ZORV_ResourceError, 0);
kly::tracing::TraceChannel KLY_ZORV_Warning("KLY_ZORV_Warning", KLY_TRACE_ID_ZORV_Warning, 0);
kly::tracing::TraceChannel KLY_Renderer("KLY_Renderer", KLY_TRACE_ID_Renderer, 0);
kly::tracing::TraceChannel KLY_Renderer_Plugin("KLY_Renderer_Plugin", KLY_TRACE_ID_Renderer_Plugin, 0);
kly::tracing::TraceChannel KLY_ZORV_Init("KLY_ZORV_Init", KLY_TRACE_ID_ZORV_Init, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadFont("KLYPRF_3dRenderer_ResourceLoader_LoadFont",
                                                                    KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadFont, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadImage_File(
    "KLYPRF_3dRenderer_ResourceLoader_LoadImage_File", KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadImage_File, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadImage_Resource(
    "KLYPRF_3dRenderer_ResourceLoader_LoadImage_Resource", KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadImage_Resource,
    0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_ResourceLoader_LoadModel("KLYPRF_3dRenderer_ResourceLoader_LoadModel",
                                                                     KLY_TRACE_ID_PRF_3dRenderer_ResourceLoader_LoadModel,
                                                                     0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Model_Render("KLYPRF_3dRenderer_Model_Render",
                                                           KLY_TRACE_ID_PRF_3dRenderer_Model_Render, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Model_Update("KLYPRF_3dRenderer_Model_Update",
                                                           KLY_TRACE_ID_PRF_3dRenderer_Model_Update, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Image_Render("KLYPRF_3dRenderer_Image_Render", KLY_TRACE_ID_PRF_3dRenderer_Image_Render, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Image_Update("KLYPRF_3dRenderer_Image_Update", KLY_TRACE_ID_PRF_3dRenderer_Image_Update, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Image_loadImageAndCreateTexture("KLYPRF_3dRenderer_Image_loadImageAndCreateTexture", KLY_TRACE_ID_PRF_3dRenderer_Image_loadImageAndCreateTexture, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Label_Render("KLYPRF_3dRenderer_Label_Render", KLY_TRACE_ID_PRF_3dRenderer_Label_Render, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Label_Update("KLYPRF_3dRenderer_Label_Update", KLY_TRACE_ID_PRF_3dRenderer_Label_Update, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Overlay_Render("KLYPRF_3dRenderer_Overlay_Render", KLY_TRACE_ID_PRF_3dRenderer_Overlay_Render, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Overlay_Update("KLYPRF_3dRenderer_Overlay_Update", KLY_TRACE_ID_PRF_3dRenderer_Overlay_Update, 0);
kly::tracing::TraceChannel KLYPRF_3dRenderer_Rectangle_Render("KLYPRF_3dRenderer_Rectangle_Render", KLY_TRACE_ID_PRF_3dRenderer_Rectangle_Render, 0);
kly::tracing::TraceChannel KLYPRF_Rendering_Render("KLYPRF_Rendering_Render", KLY_TRACE_ID_PRF_Rendering_Render, 0);
kly::tracing::TraceChannel KLYPRF_Rendering_SwapBuffer("KLYPRF_Rendering_SwapBuffer", KLY_TRACE_ID_PRF_Rendering_SwapBuffer, 0);

void zorv::traceAndReport(kly::tracing::TraceChannel const& channel, unsigned level, char const* trace,
                          char const* report)
{
    traceText(channel, level, trace);
    KlyReportMsg message(KlyReportMsgData::MsgTypeError);
    message.sender.appendUTF8("Renderer");
    message.text.appendUTF8(report);
}
