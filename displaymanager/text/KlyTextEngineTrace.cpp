/*
 * Defines the text engine's trace channels as global objects, each built from a name string equal
 * to the variable's name, a channel number and a zero. The first three take their numbers from the
 * enum in the header, the rest are profiling channels with literal numbers. Other code reaches
 * them through the header's extern declarations: a profiling channel is handed to
 * KLY_TEXT_PROFILE, a channel for log texts to klytext::trace. A channel therefore has to stand in
 * both places under the same name, or the code that uses it fails to compile or link.
 */
#include "KlyTextEngineTrace.h"

// The number comes from KlyTextEngineTraceId, here 221, so a change of the enum value reaches this
// definition without an edit to the line.
kly::tracing::TraceChannel KLY_TextEngine_FreeType_Creator("KLY_TextEngine_FreeType_Creator", KLY_TRACE_ID_TextEngine_FreeType_Creator, 0);
kly::tracing::TraceChannel KLY_TextEngine_FreeType_FontImpl("KLY_TextEngine_FreeType_FontImpl", KLY_TRACE_ID_TextEngine_FreeType_FontImpl, 0);
kly::tracing::TraceChannel KLY_TextEngine_FreeType_Stream("KLY_TextEngine_FreeType_Stream", KLY_TRACE_ID_TextEngine_FreeType_Stream, 0);
// From here the numbers go up by one per line, 93 to 115, in the order of the header's
// declarations. Adding a channel in the middle and shifting the rest would renumber the later
// ones, and whatever selects a channel by number would then pick a different one.
kly::tracing::TraceChannel KLYPRF_TextEngine_ForEachGlyphBitmap("KLYPRF_TextEngine_ForEachGlyphBitmap", 93, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_ForEachGlyphOutline("KLYPRF_TextEngine_ForEachGlyphOutline", 94, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_Callback("KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_Callback", 95, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_GetGlyph("KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_GetGlyph", 96, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_GetOutline("KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_GetOutline", 97, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_Handler("KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_Handler", 98, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace("KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace", 99, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace_LookUpSize("KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace_LookUpSize", 100, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace_RetrieveCachePointers("KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace_RetrieveCachePointers", 101, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace_configureScaler("KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace_configureScaler", 102, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypePlainFileStream_Init("KLYPRF_TextEngine_FreeTypePlainFileStream_Init", 103, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypePlainFileStream_OpenFace("KLYPRF_TextEngine_FreeTypePlainFileStream_OpenFace", 104, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypePlainFileStream_Read("KLYPRF_TextEngine_FreeTypePlainFileStream_Read", 105, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeRomMappedFileStream_Init("KLYPRF_TextEngine_FreeTypeRomMappedFileStream_Init", 106, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeRomMappedFileStream_OpenFace("KLYPRF_TextEngine_FreeTypeRomMappedFileStream_OpenFace", 107, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_MultiLineText_Create("KLYPRF_TextEngine_MultiLineText_Create", 108, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_MultiLineText_Process("KLYPRF_TextEngine_MultiLineText_Process", 109, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_Process("KLYPRF_TextEngine_Process", 110, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_Process_CreateFont("KLYPRF_TextEngine_Process_CreateFont", 111, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_Process_ResolveText("KLYPRF_TextEngine_Process_ResolveText", 112, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_TextScript_AddGlyphsReturnExceeding("KLYPRF_TextEngine_TextScript_AddGlyphsReturnExceeding", 113, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_TextScript_FillBuffer("KLYPRF_TextEngine_TextScript_FillBuffer", 114, 0);
kly::tracing::TraceChannel KLYPRF_TextEngine_TextScript_ShapeAndCount("KLYPRF_TextEngine_TextScript_ShapeAndCount", 115, 0);
