#ifndef KLY_OPENVG_FONT_H
#define KLY_OPENVG_FONT_H

// Text as filled paths: the text engine lays the text out and hands over
// every glyph's outline; the outlines become OpenVG path segments at the
// glyph positions, appended to the caller's path in batches.

#include <stdint.h>

#include "KlyVgCalls.h"
#include "container/KlyString.h"
#include "memory/KlyGrowArray.h"

class KlyFontResource;
class KlyTextEngine;
struct KlyGlyphOutline;
struct KlyGlyphPosition;

namespace kly {
namespace openvg {

// What callers pass.
struct KlyOpenVGTextDescription
{
    kly::container::String text;
    VGPath path = VG_INVALID_HANDLE;  // float coordinates
    int32_t boxWidth = 0;
    int32_t boxHeight = 0;
    int32_t lineGap = 0;
    int32_t horizontalAlignment = 0;  // 0 left, 1 centre, 2 right
    int32_t verticalAlignment = 0;    // 0 centre, 1 top, 2 bottom
    int32_t* lineCount = nullptr;
    int32_t maxLineCount = 0;
    uint8_t truncate = 0;
    uint8_t multiLine = 0;
    int32_t truncationPolicy = 0;
    kly::container::String truncationSymbol;
};

class KlyOpenVGFont
{
public:
    explicit KlyOpenVGFont(VgCalls& vg) : m_vg(vg) {}
    void setTextEngine(KlyTextEngine* engine) { m_engine = engine; }
    // Appends the text's outlines to the description's path. The font was
    // resolved by the caller: without one, status (of that lookup) is
    // reported. Width and height of the laid-out text go to the outputs.
    void drawText(KlyFontResource* font, uint32_t status, KlyOpenVGTextDescription const& description,
                  int32_t& width, int32_t& height);
    static void reportFontError(uint32_t status);
    void clear();

    // Flushes once more than this many segments are buffered.
    static constexpr size_t kFlushSegments = 8000;

private:
    static bool outlineStep(void* self, uint32_t position, uint32_t glyphIndex, KlyGlyphOutline const& outline);
    void flush(VGPath path);
    template <typename T>
    static bool reserve(kly::memory::GrowArray<T>& buffer, size_t more);

    VgCalls& m_vg;
    kly::memory::GrowArray<VGubyte> m_segments;
    kly::memory::GrowArray<float> m_coordinates;
    KlyTextEngine* m_engine = nullptr;
    // During one drawText.
    VGPath m_path = VG_INVALID_HANDLE;
    ::KlyGlyphPosition const* m_positions = nullptr;
    uint32_t m_positionCount = 0;
    bool m_failed = false;
};

} // namespace openvg
} // namespace kly

#endif
