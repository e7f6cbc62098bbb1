/*
 * Declares the channels that image code hands to KlyProfilingScope and klyres::trace, so that all
 * users share the single objects defined in KlyImageTraceChannels.cpp. A new channel needs its
 * extern line here, one definition there and an id constant.
 */
#ifndef KLY_IMAGE_TRACE_CHANNELS_H
#define KLY_IMAGE_TRACE_CHANNELS_H

#include "trace/KlyTraceServer.h"
#include "KlyResourceTraceChannels.h"

// Trace and profiling channels of the image loaders and decoders. Their ids
// are the fixed numbers of KlyResourceTraceChannelId.
extern kly::tracing::TraceChannel KLY_Decoder_Image;
extern kly::tracing::TraceChannel KLY_Loader_Image;
extern kly::tracing::TraceChannel KLYPRF_ImageDecoder_AllocImage;
extern kly::tracing::TraceChannel KLYPRF_ImageDecoder_CreateImage;
extern kly::tracing::TraceChannel KLYPRF_ImageDecoder_GetImageType;
extern kly::tracing::TraceChannel KLYPRF_ImageDecoder_GetImageType_CheckType;
extern kly::tracing::TraceChannel KLYPRF_ImageDecoder_ImageRecoder_load;
extern kly::tracing::TraceChannel KLYPRF_ImageDecoder_InstallRecoder;
extern kly::tracing::TraceChannel KLYPRF_ImageDecoder_Load;
extern kly::tracing::TraceChannel KLYPRF_ImageDecoder_RecodeImage;
// The JPEG, PNG and PPM decoders open scopes on their CreateImage and DetectType channels; their
// getImageInfo methods open none, so header reads are not timed separately.
extern kly::tracing::TraceChannel KLYPRF_JPEG_CreateImage;
extern kly::tracing::TraceChannel KLYPRF_JPEG_DetectType;
extern kly::tracing::TraceChannel KLYPRF_PNG_CreateImage;
extern kly::tracing::TraceChannel KLYPRF_PNG_CreateImage_decode;
extern kly::tracing::TraceChannel KLYPRF_PNG_DetectType;
extern kly::tracing::TraceChannel KLYPRF_PPM_CreateImage;
extern kly::tracing::TraceChannel KLYPRF_PPM_DetectType;
extern kly::tracing::TraceChannel KLYPRF_image_info_loader;
extern kly::tracing::TraceChannel KLYPRF_image_loader;
extern kly::tracing::TraceChannel KLYPRF_vector_image_loader;

#endif
