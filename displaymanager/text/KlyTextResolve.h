#ifndef KLY_TEXT_RESOLVE_H
#define KLY_TEXT_RESOLVE_H

#include <stdint.h>

#include "container/KlyString.h"

// The parts of the text layout that need no font: escapes, line metrics and
// the line budget. Built on every platform.
namespace TextEngine {

// Resolves line feeds and the escapes "\n" and "\\" into resolved:
// U+000A stays (multi-line) or becomes a blank; "\n" becomes a line feed
// (multi-line) or a blank; "\" + U+000A stays or becomes "\" and a blank;
// "\\" becomes one "\"; any other "\" stays with what follows. False when
// memory runs out (resolved then holds what was resolved so far).
bool resolveText(kly::container::String const& text, kly::container::String& resolved, bool multiLine);

} // namespace TextEngine

namespace klytext {

// Ascent, descent, line gap and line height of a font at a pixel size.
struct LineMetrics
{
    int32_t ascent;
    int32_t descent;
    int32_t lineGap;
    int32_t lineHeight;
};

// From the face's units per em and bounding box (font units): scale =
// size / units per em in single precision, ascent = ceil(yMax * scale),
// descent = ceil(-yMin * scale); line height = gap + ascent + descent, and
// when that is below 1 the gap becomes 0. The line height is kept at 1 or
// more (a face with an empty box would give 0), and every sum is clamped to
// the 32-bit range.
LineMetrics computeLineMetrics(uint32_t pixelSize, uint32_t unitsPerEm, int64_t yMin, int64_t yMax, int32_t lineGap);

// The number of lines a block may hold: c = height, or height + line height
// when a maximum line count is set (clamped to 0x7FFFFFFF); a negative
// height (or c + gap beyond 0x7FFFFFFF) gives c = 0x7FFFFFFF - gap
// (0x7FFFFFFF for a negative gap); fit = (c + gap) / line height; the budget
// is fit unless a maximum line count of 1 or more below fit is set.
int64_t lineBudget(int32_t height, int32_t maxLineCount, int32_t lineGap, int32_t lineHeight);

// Clamps a 64-bit value into the 32-bit signed range.
inline int32_t clamp32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

} // namespace klytext

#endif
