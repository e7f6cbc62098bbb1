/*
 * Turns a text description into glyph outlines appended to an OpenVG path. drawText() translates
 * the description into a request, has the text engine lay it out, then walks the glyphs with
 * outlineStep() as the callback. That step moves each outline to its glyph's position and collects
 * commands and coordinates in two member buffers, which flush() hands to the path in batches. The
 * position pointer, target path and failure flag are members only so that the static callback can
 * reach them, and they are set up anew for each walk.
 */
#include "KlyOpenVGFont.h"

#include "KlyOpenVGTrace.h"

#include "trace/KlyProfilingScope.h"
#include "KlyTextEngine.h"
#include "trace/KlyTraceServer.h"

namespace kly {
namespace openvg {

namespace {

// These ids sit between the general channels, which end at 2506, and the render profile block
// starting at 2540; new ones must avoid both.
enum : unsigned short
{
    KLY_TRACE_ID_PRF_Font_GetPath = 2510,
    KLY_TRACE_ID_PRF_Font_CreateConfig = 2511,
    KLY_TRACE_ID_PRF_Font_ProcessText = 2512,
};

} // namespace

// Stays outside the unnamed namespaces because the trace header declares it for other code to link
// against.
kly::tracing::TraceChannel& rendererTrace()
{
    static kly::tracing::TraceChannel channel("KLY_OpenVGRenderer", KLY_TRACE_ID_OpenVGRenderer, 0);
    return channel;
}

namespace {
kly::tracing::TraceChannel& getPathProfile()
{
    static kly::tracing::TraceChannel channel("KLYPRF_OpenVGRenderer_Font_GetPath", KLY_TRACE_ID_PRF_Font_GetPath, 0);
    return channel;
}
kly::tracing::TraceChannel& createConfigProfile()
{
    static kly::tracing::TraceChannel channel("KLYPRF_OpenVGRenderer_Font_CreateConfig",
                                              KLY_TRACE_ID_PRF_Font_CreateConfig, 0);
    return channel;
}
kly::tracing::TraceChannel& processTextProfile()
{
    static kly::tracing::TraceChannel channel("KLYPRF_OpenVGRenderer_Font_ProcessText",
                                              KLY_TRACE_ID_PRF_Font_ProcessText, 0);
    return channel;
}

} // namespace

// Makes room for a number of further elements, returning false when memory cannot be had. With
// size 30 and capacity 32, asking for 5 needs 35 and reserves 64; asking for 50 needs 80 and
// reserves 80. An empty array without capacity that is asked for 4 reserves 10.
template <typename T>
bool KlyOpenVGFont::reserve(kly::memory::GrowArray<T>& buffer, size_t more)
{
    size_t need = buffer.size() + more;
    if (need <= buffer.capacity())
        return true;
    // Doubling, the request when doubling is not enough, at least 10.
    size_t capacity = buffer.capacity() * 2;
    if (capacity < need)
        capacity = need;
    if (capacity < 10)
        capacity = 10;
    return buffer.tryReserve(capacity);
}

// Status 5 is only a warning, any other value an error. Values other than 1, 2 and 5 share the
// last text.
void KlyOpenVGFont::reportFontError(uint32_t status)
{
    unsigned level = status == 5 ? kly::tracing::TraceLevelWarning : kly::tracing::TraceLevelError;
    if (!rendererTrace().isEnabled(level))
        return;
    char const* text = status == 1   ? "[KlyOpenVGFont::getPathLocal] Font not found."
                       : status == 2 ? "[KlyOpenVGFont::getPathLocal] Could not open font."
                       : status == 5 ? "[KlyOpenVGFont::getPathLocal] Font not set."
                                     : "[KlyOpenVGFont::getPathLocal] Could not access font file.";
    kly::container::String s;
    s.appendUTF8(text);
    kly::tracing::TraceServer::trace(rendererTrace(), level, s);
}

// Without a font or an engine it returns early, leaving the width, height and line count as the
// caller had them. Once layout has been tried, the line count is written if requested, and is 0
// for an empty layout or a failed walk. Width and height are set as soon as there is a line, even
// if the outlines then fail.
void KlyOpenVGFont::drawText(KlyFontResource* font, uint32_t status, KlyOpenVGTextDescription const& description,
                             int32_t& width, int32_t& height)
{
    KlyProfilingScope scope(getPathProfile(), kly::tracing::TraceLevelProfiling);
    if (!font)
    {
        reportFontError(status);
        return;
    }
    if (!m_engine)
        return;
    KlyTextMeasureRequest request;
    {
        KlyProfilingScope config(createConfigProfile(), kly::tracing::TraceLevelProfiling);
        request.font = font;
        int32_t h = description.horizontalAlignment;
        // Codes other than 0 and 1 all become 2.
        request.horizontalAlignment = h == 0 ? 0 : (h == 1 ? 1 : 2);
        // The label's vertical codes (0 centre, 1 top, 2 bottom) in the
        // engine's (0 top, 1 centre, 2 bottom).
        int32_t v = description.verticalAlignment;
        // Any code other than 0 and 2 counts as top.
        request.verticalAlignment = v == 0 ? 1 : (v == 2 ? 2 : 0);
        request.maxLineCount = description.maxLineCount;
        request.lineGap = description.lineGap;
        request.multiLine = description.multiLine;
        request.truncationPolicy = description.truncationPolicy != 0 ? 1 : 0;
        // An empty symbol leaves the request's own default in place.
        if (!description.truncationSymbol.isEmpty())
            request.truncationSymbol = description.truncationSymbol;
        request.width = description.boxWidth;
        request.height = description.boxHeight;
    }
    KlyTextGlyphs* layout = nullptr;
    {
        KlyProfilingScope process(processTextProfile(), kly::tracing::TraceLevelProfiling);
        m_engine->process(layout, description.text, request);
    }
    int32_t lines = 0;
    if (layout && layout->getLineCount() > 0)
    {
        width = layout->getWidth();
        height = layout->getHeight();
        m_path = description.path;
        m_positions = layout->getPositions();
        m_positionCount = layout->getGlyphs().count;
        // Set by outlineStep() when a buffer cannot grow, and tested beside the engine's result so
        // that this counts as failure whatever the engine returns.
        m_failed = false;
        KlyGlyphOutlineCallback callback = {&KlyOpenVGFont::outlineStep, this};
        bool ok = m_engine->forEachGlyphOutline(request, layout->getGlyphs(), callback) && !m_failed;
        if (ok)
        {
            flush(description.path);
            lines = static_cast<int32_t>(layout->getLineCount());
        }
        else
        {
            // What was flushed stays in the path; the rest is dropped.
            m_segments.clear();
            m_coordinates.clear();
        }
        // The positions come from the layout, so the pointer is dropped before the layout is
        // released below.
        m_positions = nullptr;
        m_positionCount = 0;
    }
    if (description.lineCount)
        *description.lineCount = lines;
    if (layout)
        layout->release();
}

// Returning false refuses the glyph. Its position index is checked first, since it is used to
// index the layout's array.
bool KlyOpenVGFont::outlineStep(void* self, uint32_t position, uint32_t, KlyGlyphOutline const& outline)
{
    KlyOpenVGFont& f = *static_cast<KlyOpenVGFont*>(self);
    if (position >= f.m_positionCount || !f.m_positions)
        return false;
    float px = static_cast<float>(f.m_positions[position].x);
    float py = static_cast<float>(f.m_positions[position].y);
    // An odd trailing coordinate is ignored: 5 values give 2 pairs.
    size_t pairs = outline.coordinateCount / 2;
    // Both buffers get their room before anything is appended, so a failure leaves no half-written
    // glyph and the append results below can be disregarded.
    if (!reserve(f.m_segments, outline.typeCount) || !reserve(f.m_coordinates, pairs * 2))
    {
        f.m_failed = true;
        return false;
    }
    float const* in = outline.coordinates;
    // The outline's y is subtracted, because it runs opposite to the layout's: a glyph at (100,
    // 40) with an outline point (3, 12) yields (103, 28).
    for (size_t i = 0; i < pairs; ++i, in += 2)
    {
        (void)f.m_coordinates.tryAppend(px + in[0]);
        (void)f.m_coordinates.tryAppend(py - in[1]);
    }
    // The commands are the absolute ones since the points already include the glyph position. A
    // type outside the four listed closes the path and uses no coordinates.
    for (uint32_t i = 0; i < outline.typeCount; ++i)
    {
        uint8_t t = outline.types[i];
        VGubyte command = t == KlyGlyphOutline::MoveTo    ? static_cast<VGubyte>(VG_MOVE_TO_ABS)
                          : t == KlyGlyphOutline::LineTo  ? static_cast<VGubyte>(VG_LINE_TO_ABS)
                          : t == KlyGlyphOutline::ConicTo ? static_cast<VGubyte>(VG_QUAD_TO_ABS)
                          : t == KlyGlyphOutline::CubicTo ? static_cast<VGubyte>(VG_CUBIC_TO_ABS)
                                                          : static_cast<VGubyte>(VG_CLOSE_PATH);
        (void)f.m_segments.tryAppend(command);
    }
    // Tested only after a whole glyph, so a batch never splits one, though it may exceed the limit
    // by that glyph's segments.
    if (f.m_segments.size() > kFlushSegments)
        f.flush(f.m_path);
    return true;
}

void KlyOpenVGFont::flush(VGPath path)
{
    // No coordinate count is passed: OpenVG reads as many as the commands call for, so the two
    // buffers must agree. The data are floats, so the path must have been created with the float
    // datatype.
    if (!m_segments.empty())
        m_vg.vgAppendPathData(path, static_cast<VGint>(m_segments.size()), m_segments.data(), m_coordinates.data());
    m_segments.clear();
    m_coordinates.clear();
}

// Replaces both buffers with new ones instead of emptying them as flush() does; anything not yet
// flushed is lost.
void KlyOpenVGFont::clear()
{
    m_segments = kly::memory::GrowArray<VGubyte>();
    m_coordinates = kly::memory::GrowArray<float>();
}

} // namespace openvg
} // namespace kly
