#include "KlyTextResolve.h"

#include <math.h>

namespace TextEngine {

bool resolveText(kly::container::String const& text, kly::container::String& resolved, bool multiLine)
{
    resolved.clear();
    kly::container::String::iterator_t it = nullptr;
    if (!text.initIteration(it, 0))
        return true;
    unsigned c = 0;
    bool ok = true;
    while (ok && text.nextUnicode(it, c))
    {
        if (c == 0x0A)
        {
            ok = resolved.appendUnicode(multiLine ? 0x0Au : 0x20u);
            continue;
        }
        if (c != '\\')
        {
            ok = resolved.appendUnicode(c);
            continue;
        }
        unsigned n = 0;
        if (!text.nextUnicode(it, n))
        {
            ok = resolved.appendUnicode('\\');  // a backslash at the end stays
            break;
        }
        if (n == 'n')
            ok = resolved.appendUnicode(multiLine ? 0x0Au : 0x20u);
        else if (n == 0x0A)
            ok = resolved.appendUnicode('\\') && resolved.appendUnicode(multiLine ? 0x0Au : 0x20u);
        else if (n == '\\')
            ok = resolved.appendUnicode('\\');
        else
            ok = resolved.appendUnicode('\\') && resolved.appendUnicode(n);
    }
    return ok;
}

} // namespace TextEngine

namespace klytext {

LineMetrics computeLineMetrics(uint32_t pixelSize, uint32_t unitsPerEm, int64_t yMin, int64_t yMax, int32_t lineGap)
{
    LineMetrics m;
    float scale = unitsPerEm == 0 ? 0.0f : static_cast<float>(pixelSize) / static_cast<float>(unitsPerEm);
    float a = ceilf(static_cast<float>(yMax) * scale);
    float d = ceilf(-static_cast<float>(yMin) * scale);
    // Out-of-range floats would make the conversion undefined.
    m.ascent = a >= 2147483520.0f ? INT32_MAX : (a <= -2147483520.0f ? INT32_MIN : static_cast<int32_t>(a));
    m.descent = d >= 2147483520.0f ? INT32_MAX : (d <= -2147483520.0f ? INT32_MIN : static_cast<int32_t>(d));
    m.lineGap = lineGap;
    int64_t h = static_cast<int64_t>(lineGap) + m.ascent + m.descent;
    if (h < 1)
    {
        m.lineGap = 0;
        h = static_cast<int64_t>(m.ascent) + m.descent;
    }
    if (h < 1)
        h = 1;
    m.lineHeight = clamp32(h);
    return m;
}

int64_t lineBudget(int32_t height, int32_t maxLineCount, int32_t lineGap, int32_t lineHeight)
{
    int64_t const max = INT32_MAX;
    int64_t lh = lineHeight < 1 ? 1 : lineHeight;
    int64_t c = height;
    if (maxLineCount > 0)
    {
        c = static_cast<int64_t>(height) + lh;
        if (c > max)
            c = max;
    }
    if (height < 0 || c + lineGap > max)
        c = lineGap < 0 ? max : max - lineGap;
    int64_t fit = (c + lineGap) / lh;
    if (maxLineCount < 1 || maxLineCount > fit)
        return fit;
    return maxLineCount;
}

} // namespace klytext
