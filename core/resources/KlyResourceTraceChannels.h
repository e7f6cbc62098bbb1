#ifndef KLY_RESOURCE_TRACE_CHANNELS_H
#define KLY_RESOURCE_TRACE_CHANNELS_H

#include "trace/KlyTraceServer.h"

// Trace and profiling channels of the types, resources and images that the
// core plug-in carries, and of its datapool. The ids are fixed numbers shared
// with every tool that reads traces, so they never change.
enum KlyResourceTraceChannelId
{
    // Trace channels.
    KLY_TRACE_ID_TypeManager = 224,
    KLY_TRACE_ID_Resourcer = 193,
    KLY_TRACE_ID_StandardFeatures = 213,
    KLY_TRACE_ID_Decoder_Image = 150,
    KLY_TRACE_ID_Loader_Image = 166,
    KLY_TRACE_ID_Loader_Path = 167,
    KLY_TRACE_ID_Dp_Core = 157,
    KLY_TRACE_ID_Dp_Core_Observer = 158,

    // Profiling channels.
    KLY_TRACE_ID_PRF_Resourcer_restore = 86,
    KLY_TRACE_ID_PRF_Resourcer_restore_load = 87,
    KLY_TRACE_ID_PRF_ImageDecoder_AllocImage = 20,
    KLY_TRACE_ID_PRF_ImageDecoder_CreateImage = 21,
    KLY_TRACE_ID_PRF_ImageDecoder_GetImageType = 22,
    KLY_TRACE_ID_PRF_ImageDecoder_GetImageType_CheckType = 23,
    KLY_TRACE_ID_PRF_ImageDecoder_ImageRecoder_load = 24,
    KLY_TRACE_ID_PRF_ImageDecoder_InstallRecoder = 25,
    KLY_TRACE_ID_PRF_ImageDecoder_Load = 26,
    KLY_TRACE_ID_PRF_ImageDecoder_RecodeImage = 27,
    KLY_TRACE_ID_PRF_JPEG_CreateImage = 28,
    KLY_TRACE_ID_PRF_JPEG_DetectType = 29,
    KLY_TRACE_ID_PRF_PNG_CreateImage = 50,
    KLY_TRACE_ID_PRF_PNG_CreateImage_decode = 51,
    KLY_TRACE_ID_PRF_PNG_DetectType = 52,
    KLY_TRACE_ID_PRF_PPM_CreateImage = 53,
    KLY_TRACE_ID_PRF_PPM_DetectType = 54,
    KLY_TRACE_ID_PRF_font_config_loader = 133,
    KLY_TRACE_ID_PRF_image_info_loader = 134,
    KLY_TRACE_ID_PRF_image_loader = 135,
    KLY_TRACE_ID_PRF_path_loader = 136,
    KLY_TRACE_ID_PRF_vector_image_loader = 137
};

// The channel objects of the type manager, the resourcer and the loaders of
// this library. The image components define theirs beside their code.
extern kly::tracing::TraceChannel KLY_TypeManager;
extern kly::tracing::TraceChannel KLY_Resourcer;
extern kly::tracing::TraceChannel KLY_Loader_Path;
extern kly::tracing::TraceChannel KLYPRF_Resourcer_restore;
extern kly::tracing::TraceChannel KLYPRF_Resourcer_restore_load;
extern kly::tracing::TraceChannel KLYPRF_font_config_loader;
extern kly::tracing::TraceChannel KLYPRF_path_loader;

#endif
