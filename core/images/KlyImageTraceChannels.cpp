/*
 * Creates the channel objects that the image loaders and decoders trace and profile through. The
 * definitions share one shape: the text repeats the variable's name, and the id constant is built
 * from that name, so KLYPRF_PNG_DetectType goes with KLY_TRACE_ID_PRF_PNG_DetectType. A name that
 * differs from its extern declaration in the header compiles here but leaves users of the declared
 * name without a definition at link time.
 */
#include "KlyImageTraceChannels.h"

kly::tracing::TraceChannel KLY_Decoder_Image("KLY_Decoder_Image", KLY_TRACE_ID_Decoder_Image, 0);
// Takes the error messages of the PNG and PPM decoders, such as a PPM header without a width. The
// JPEG decoder raises a report instead.
kly::tracing::TraceChannel KLY_Loader_Image("KLY_Loader_Image", KLY_TRACE_ID_Loader_Image, 0);
kly::tracing::TraceChannel KLYPRF_ImageDecoder_AllocImage("KLYPRF_ImageDecoder_AllocImage", KLY_TRACE_ID_PRF_ImageDecoder_AllocImage, 0);
kly::tracing::TraceChannel KLYPRF_ImageDecoder_CreateImage("KLYPRF_ImageDecoder_CreateImage", KLY_TRACE_ID_PRF_ImageDecoder_CreateImage, 0);
kly::tracing::TraceChannel KLYPRF_ImageDecoder_GetImageType("KLYPRF_ImageDecoder_GetImageType", KLY_TRACE_ID_PRF_ImageDecoder_GetImageType, 0);
kly::tracing::TraceChannel KLYPRF_ImageDecoder_GetImageType_CheckType("KLYPRF_ImageDecoder_GetImageType_CheckType", KLY_TRACE_ID_PRF_ImageDecoder_GetImageType_CheckType, 0);
kly::tracing::TraceChannel KLYPRF_ImageDecoder_ImageRecoder_load("KLYPRF_ImageDecoder_ImageRecoder_load", KLY_TRACE_ID_PRF_ImageDecoder_ImageRecoder_load, 0);
kly::tracing::TraceChannel KLYPRF_ImageDecoder_InstallRecoder("KLYPRF_ImageDecoder_InstallRecoder", KLY_TRACE_ID_PRF_ImageDecoder_InstallRecoder, 0);
kly::tracing::TraceChannel KLYPRF_ImageDecoder_Load("KLYPRF_ImageDecoder_Load", KLY_TRACE_ID_PRF_ImageDecoder_Load, 0);
kly::tracing::TraceChannel KLYPRF_ImageDecoder_RecodeImage("KLYPRF_ImageDecoder_RecodeImage", KLY_TRACE_ID_PRF_ImageDecoder_RecodeImage, 0);
// Opened before the decoder's lock is taken, so the time includes any wait for another decode.
kly::tracing::TraceChannel KLYPRF_JPEG_CreateImage("KLYPRF_JPEG_CreateImage", KLY_TRACE_ID_PRF_JPEG_CreateImage, 0);
kly::tracing::TraceChannel KLYPRF_JPEG_DetectType("KLYPRF_JPEG_DetectType", KLY_TRACE_ID_PRF_JPEG_DetectType, 0);
kly::tracing::TraceChannel KLYPRF_PNG_CreateImage("KLYPRF_PNG_CreateImage", KLY_TRACE_ID_PRF_PNG_CreateImage, 0);
// Nested inside KLYPRF_PNG_CreateImage and spans just the libpng read; allocation and the
// nine-patch copy count towards the outer channel alone.
kly::tracing::TraceChannel KLYPRF_PNG_CreateImage_decode("KLYPRF_PNG_CreateImage_decode", KLY_TRACE_ID_PRF_PNG_CreateImage_decode, 0);
kly::tracing::TraceChannel KLYPRF_PNG_DetectType("KLYPRF_PNG_DetectType", KLY_TRACE_ID_PRF_PNG_DetectType, 0);
kly::tracing::TraceChannel KLYPRF_PPM_CreateImage("KLYPRF_PPM_CreateImage", KLY_TRACE_ID_PRF_PPM_CreateImage, 0);
kly::tracing::TraceChannel KLYPRF_PPM_DetectType("KLYPRF_PPM_DetectType", KLY_TRACE_ID_PRF_PPM_DetectType, 0);
kly::tracing::TraceChannel KLYPRF_image_info_loader("KLYPRF_image_info_loader", KLY_TRACE_ID_PRF_image_info_loader, 0);
kly::tracing::TraceChannel KLYPRF_image_loader("KLYPRF_image_loader", KLY_TRACE_ID_PRF_image_loader, 0);
kly::tracing::TraceChannel KLYPRF_vector_image_loader("KLYPRF_vector_image_loader", KLY_TRACE_ID_PRF_vector_image_loader, 0);
