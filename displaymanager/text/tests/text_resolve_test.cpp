/*
 * Checks the helpers that prepare a layout, with no font or engine: resolving escapes and line
 * feeds, turning a font's box into line metrics, and working out how many lines a height allows.
 * Each test walks a table of inputs and expected results, with rows at the ends of the integer
 * ranges where sums could overflow.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "KlyTextResolve.h"

using kly::container::String;

namespace {

std::string resolve(char const* text, bool multiLine)
{
    String resolved;
    EXPECT_TRUE(TextEngine::resolveText(String(text), resolved, multiLine));
    // An empty result is answered without asking the String for its bytes.
    return resolved.isEmpty() ? std::string() : std::string(resolved.getUTF8());
}

} // namespace

TEST(ResolveText, EscapesAndLineFeeds)
{
    struct Row
    {
        char const* text;
        char const* multi;
        // A line feed, real or written as backslash and n, stays in multi-line text and becomes a
        // blank here. Two backslashes are used up together and give one, so an n behind them
        // remains a letter. A backslash before any other character in the table, or at the end, is
        // kept.
        char const* single;
    } const rows[] = {
        {"a\nb", "a\nb", "a b"},
        {"a\\nb", "a\nb", "a b"},
        {"a\\\nb", "a\\\nb", "a\\ b"},
        {"a\\\\nb", "a\\nb", "a\\nb"},
        {"a\\tb", "a\\tb", "a\\tb"},
        {"ab\\", "ab\\", "ab\\"},
        {"\\", "\\", "\\"},
        {"\\\\", "\\", "\\"},
        {"", "", ""},
        {"\xD7\x90\\n\xF0\x9D\x90\x80", "\xD7\x90\n\xF0\x9D\x90\x80", "\xD7\x90 \xF0\x9D\x90\x80"},
    };
    for (auto const& r : rows)
    {
        EXPECT_EQ(resolve(r.text, true), r.multi) << r.text;
        EXPECT_EQ(resolve(r.text, false), r.single) << r.text;
    }
}

TEST(LineMetrics, GapRulesAndTheLowerBound)
{
    struct Row
    {
        uint32_t size, upem;
        int64_t yMin, yMax;
        int32_t gap;
        // Ascent is 16 * 768 / 1024 = 12 and descent 16 * 256 / 1024 = 4; with a gap of 4 the line
        // height is 20. Results beyond the 32-bit range stop at INT32_MAX instead of wrapping
        // round.
        int32_t ascent, descent, lineGap, lineHeight;
    } const rows[] = {
        {16, 1024, -256, 768, 0, 12, 4, 0, 16},
        {16, 1024, -256, 768, 4, 12, 4, 4, 20},
        {20, 1024, -256, 768, -100, 15, 5, 0, 20},  // the gap becomes 0
        {16, 1024, -256, 768, -10, 12, 4, -10, 6},  // still above 0: kept
        {16, 1024, 0, 0, 0, 0, 0, 0, 1},            // an empty box keeps 1
        {16, 0, -256, 768, 0, 0, 0, 0, 1},          // no units per em
        {16, 1024, -256, 768, INT32_MAX, 12, 4, INT32_MAX, INT32_MAX},
        {16, 1024, -256, 768, INT32_MIN, 12, 4, 0, 16},
        {0xFFFFFFFFu, 1, -32768, 32767, 0, INT32_MAX, INT32_MAX, 0, INT32_MAX},
    };
    for (auto const& r : rows)
    {
        klytext::LineMetrics m = klytext::computeLineMetrics(r.size, r.upem, r.yMin, r.yMax, r.gap);
        EXPECT_EQ(m.ascent, r.ascent) << r.size << " " << r.gap;
        EXPECT_EQ(m.descent, r.descent) << r.size << " " << r.gap;
        EXPECT_EQ(m.lineGap, r.lineGap) << r.size << " " << r.gap;
        EXPECT_EQ(m.lineHeight, r.lineHeight) << r.size << " " << r.gap;
    }
}

TEST(LineBudget, HeightsGapsAndMaximumLineCounts)
{
    struct Row
    {
        int32_t height, maxLines, gap, lineHeight;
        // Without a maximum this is (height + gap) / lineHeight rounded down; adding the gap makes
        // up for the last line needing none, as in (36 + 4) / 20 = 2. A negative height counts as
        // INT32_MAX, and a maximum of zero or less sets no limit. The budget can be negative:
        // INT32_MAX + INT32_MIN over a line height of 1 is -1.
        int64_t budget;
    } const rows[] = {
        {10, 0, 0, 20, 0},     // one line is still laid out by the caller
        {40, 0, 0, 20, 2},
        {39, 0, 0, 20, 1},
        {36, 0, 4, 20, 2},     // two lines of 16 with a gap of 4
        {40, 1, 0, 20, 1},
        {40, 5, 0, 20, 3},     // (40 + 20) / 20 = 3 below 5
        {40, -3, 0, 20, 2},
        {-1, 0, 0, 20, INT32_MAX / 20},
        {-1, 7, 0, 20, 7},
        {-1, 0, 100, 20, INT32_MAX / 20},
        {-1, 0, -5, 20, (int64_t(INT32_MAX) - 5) / 20},
        {INT32_MAX, 0, 0, 1, INT32_MAX},
        {INT32_MAX, 3, 0, 1, 3},
        {INT32_MAX, 0, INT32_MAX, 1, INT32_MAX},  // c + gap would overflow
        {INT32_MIN, INT32_MIN, INT32_MIN, 1, INT32_MAX + int64_t(INT32_MIN)},
        {INT32_MIN, INT32_MAX, 0, INT32_MAX, 1},
        {0, INT32_MAX, 0, 0, 1},  // a line height of 0 counts as 1
    };
    for (auto const& r : rows)
        EXPECT_EQ(klytext::lineBudget(r.height, r.maxLines, r.gap, r.lineHeight), r.budget)
            << r.height << " " << r.maxLines << " " << r.gap << " " << r.lineHeight;
}
