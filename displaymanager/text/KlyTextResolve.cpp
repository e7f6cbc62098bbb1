/*
 * Turns backslash escapes and line feeds in a string into the characters to lay out, and works out
 * line sizes and how many lines a height allows. Resolved text is gathered as UTF-8 bytes and
 * stored in the output string once at the end. The line height from the metrics is meant to feed
 * the line budget, which raises it to at least 1 before dividing.
 */
#include "KlyTextResolve.h"

#include <math.h>

#include "memory/KlyGrowArray.h"

namespace TextEngine {

namespace {

// Collects UTF-8 bytes, then hands them to the string in one go.
class Utf8Builder
{
public:
    bool put(unsigned c)
    {
        char bytes[8];
        unsigned n = kly::container::String::getUTF8FromUnicode(bytes, c);  // with the terminator
        // The count includes the terminator, so the loop stops one byte short; otherwise a zero
        // would end the text early.
        for (unsigned i = 0; i + 1 < n; ++i)
        {
            if (!m_bytes.tryAppend(bytes[i]))
                return false;
        }
        return true;
    }
    bool finish(kly::container::String& out)
    {
        // Leaves the output untouched, so the caller must have cleared it.
        if (m_bytes.empty())
            return true;
        return m_bytes.tryAppend('\0') && out.fromUTF8(m_bytes.data());
    }

private:
    kly::memory::GrowArray<char> m_bytes;
};

} // namespace

// With multiLine, a typed \n becomes a line feed, otherwise a space; unknown escapes keep their
// backslash. On false, the output may hold only part of the text.
bool resolveText(kly::container::String const& text, kly::container::String& resolved, bool multiLine)
{
    resolved.clear();
    kly::container::String::iterator_t it = nullptr;
    if (!text.initIteration(it, 0))
        return true;
    Utf8Builder out;
    unsigned c = 0;
    bool ok = true;
    while (ok && text.nextUnicode(it, c))
    {
        if (c == 0x0A)
        {
            ok = out.put(multiLine ? 0x0Au : 0x20u);
            continue;
        }
        if (c != '\\')
        {
            ok = out.put(c);
            continue;
        }
        unsigned n = 0;
        if (!text.nextUnicode(it, n))
        {
            ok = out.put('\\');  // a backslash at the end stays
            break;
        }
        if (n == 'n')
            ok = out.put(multiLine ? 0x0Au : 0x20u);
        else if (n == 0x0A)
            ok = out.put('\\') && out.put(multiLine ? 0x0Au : 0x20u);
        else if (n == '\\')
            ok = out.put('\\');
        else
            ok = out.put('\\') && out.put(n);
    }
    return out.finish(resolved) && ok;
}

} // namespace TextEngine

namespace klytext {

// At 16 pixels and 2048 units, yMax 1900 and yMin -500 round up to 15 and 4; a gap of 2 gives
// height 21.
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
    // A negative gap can cancel the whole line, so it is dropped.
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
        // A line cap admits one more line height: height 100, gap 4, line height 24 gives 5 lines
        // instead of 4.
        c = static_cast<int64_t>(height) + lh;
        if (c > max)
            c = max;
    }
    // Negative height means unbounded; the sum stays within 32 bits.
    if (height < 0 || c + lineGap > max)
        c = lineGap < 0 ? max : max - lineGap;
    // The last line needs no gap after it, hence the added gap.
    int64_t fit = (c + lineGap) / lh;
    if (maxLineCount < 1 || maxLineCount > fit)
        return fit;
    return maxLineCount;
}

} // namespace klytext
