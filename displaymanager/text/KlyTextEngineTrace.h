/*
 * Declares the text engine's trace channels and the small helpers that feed them. A log text or an
 * error report is given as a list of parts, which appendParts joins from left to right through the
 * appendPart overloads. klytext::trace builds its text only for an enabled channel, while
 * reportError builds it on each call. KLY_TEXT_PROFILE ties a profiling channel to the enclosing
 * block instead.
 */
#ifndef KLY_TEXT_ENGINE_TRACE_H
#define KLY_TEXT_ENGINE_TRACE_H

#include "container/KlyString.h"
#include "report/KlyReport.h"
#include "trace/KlyProfilingScope.h"
#include "trace/KlyTraceServer.h"

// Fixed channel numbers of the text engine (display manager block).
enum KlyTextEngineTraceId : unsigned short
{
    KLY_TRACE_ID_TextEngine_FreeType_Creator = 221,
    KLY_TRACE_ID_TextEngine_FreeType_FontImpl = 222,
    KLY_TRACE_ID_TextEngine_FreeType_Stream = 223
};

extern kly::tracing::TraceChannel KLY_TextEngine_FreeType_Creator;
extern kly::tracing::TraceChannel KLY_TextEngine_FreeType_FontImpl;
extern kly::tracing::TraceChannel KLY_TextEngine_FreeType_Stream;

// Profiling channels, 93..115.
extern kly::tracing::TraceChannel KLYPRF_TextEngine_ForEachGlyphBitmap;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_ForEachGlyphOutline;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_Callback;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_GetGlyph;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_GetOutline;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_ForEachGlyph_Handler;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace_LookUpSize;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace_RetrieveCachePointers;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeFont_InitializeFreeTypeFace_configureScaler;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypePlainFileStream_Init;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypePlainFileStream_OpenFace;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypePlainFileStream_Read;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeRomMappedFileStream_Init;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_FreeTypeRomMappedFileStream_OpenFace;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_MultiLineText_Create;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_MultiLineText_Process;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_Process;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_Process_CreateFont;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_Process_ResolveText;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_TextScript_AddGlyphsReturnExceeding;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_TextScript_FillBuffer;
extern kly::tracing::TraceChannel KLYPRF_TextEngine_TextScript_ShapeAndCount;

// The scope object is named after the channel, so argument must be a plain identifier, and two
// channels can be profiled in one block while the same one twice would be a redeclaration. The
// measured span ends where the enclosing block does.
#define KLY_TEXT_PROFILE(channel) KlyProfilingScope klyTextProfile_##channel(channel, kly::tracing::TraceLevelProfiling)

namespace klytext {

// These overloads must stand above appendParts: for built-in types a template call finds just the
// functions declared before it. A 64-bit integer matches the unsigned and the int overload equally
// well and does not compile, so callers convert it first.
inline void appendPart(kly::container::String& s, char const* t) { s.appendUTF8(t); }
inline void appendPart(kly::container::String& s, kly::container::String const& t) { s.append(t); }
inline void appendPart(kly::container::String& s, unsigned v) { s.append(v); }
inline void appendPart(kly::container::String& s, int v) { s.append(v); }

inline void appendParts(kly::container::String&) {}
template <typename P, typename... R>
void appendParts(kly::container::String& s, P const& p, R const&... rest)
{
    // One part is taken off per call; the overload without parts ends the recursion.
    appendPart(s, p);
    appendParts(s, rest...);
}

// Traces a text built from parts when the channel lets the level through.
template <typename... A>
void trace(kly::tracing::TraceChannel const& channel, unsigned level, A const&... parts)
{
    // Leaving here saves building the text, but the arguments themselves have been evaluated by
    // the caller already.
    if (!channel.isEnabled(level))
        return;
    kly::container::String text;
    appendParts(text, parts...);
    kly::tracing::TraceServer::trace(channel, level, text);
}

// Raises an error report from the sender, its text built from parts.
template <typename... A>
void reportError(char const* sender, A const&... parts)
{
    KlyReportMsg r(KlyReportMsgData::MsgTypeError);
    r.sender.appendUTF8(sender);
    appendParts(r.text, parts...);
}

} // namespace klytext

#endif
