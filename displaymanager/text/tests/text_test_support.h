/*
 * Takes the text tests from characters to glyphs and back. A generated font is written to a
 * temporary file, an engine result is copied into a plain Layout that outlives it, and the glyphs
 * of a line are turned into text again by their x positions. Two capture classes wrap recorders
 * for reports and trace lines, and a failed layout can be painted into a PNG. The free functions
 * are inline because several test files include this header.
 */
#ifndef KLY_TEXT_TEST_SUPPORT_H
#define KLY_TEXT_TEST_SUPPORT_H

// Captures, writer fonts and layout readers shared by the text tests.

#include <gtest/gtest.h>

#include <algorithm>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "KlyFontResourceDouble.h"
#include "KlyTextEngineImpl.h"
#include "KlyTextEngineTrace.h"
#include "KlyTraceRecorder.h"
#include "KlyTrueTypeWriter.h"
#include "KlyImageFixtures.h"
#include "report/KlyReport.h"
#include "trace/KlyTraceServer.h"

namespace texttest {

using Report = klytest::ReportRecorder::Report;

// Catches reports while it lives.
class ReportCapture
{
public:
    std::vector<Report> reports() const { return m_recorder.reports(); }
    // Sender and text must both match exactly; part of a message is not enough.
    bool has(std::string const& sender, std::string const& text) const
    {
        for (auto const& r : reports())
            if (r.sender == sender && r.text == text)
                return true;
        return false;
    }

private:
    klytest::ReportRecorder m_recorder;
};

// Catches the texts of the text engine's three channels (levels 1 to 8).
class TraceCapture
{
public:
    TraceCapture()
        : m_recorder({&KLY_TextEngine_FreeType_Creator, &KLY_TextEngine_FreeType_FontImpl,
                      &KLY_TextEngine_FreeType_Stream},
                     15)
    {
    }
    // A text at that level equal to text.
    bool has(unsigned level, std::string const& text) const { return count(level, text) > 0; }
    // Compares level and whole text, so a line with the same words at another level is not
    // counted.
    size_t count(unsigned level, std::string const& text) const
    {
        size_t n = 0;
        for (auto const& l : m_recorder.lines())
            if (l.level == level && l.text == text)
                ++n;
        return n;
    }
    // "<level>:<text>" of every line.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (auto const& l : m_recorder.lines())
            out.push_back(std::to_string(l.level) + ":" + l.text);
        return out;
    }

private:
    klytest::TraceRecorder m_recorder;
};

// A file name in the temporary folder, unique to this process.
inline std::string tempPath(std::string const& name)
{
#if defined(_WIN32)
    int pid = _getpid();
#else
    int pid = static_cast<int>(getpid());
#endif
    // The process id keeps test programs running side by side from overwriting each other's files.
    // Within one process the same name gives the same path, so tests need distinct names.
    return ::testing::TempDir() + "kly_text_" + std::to_string(pid) + "_" + name;
}

// A writer font in a file of the test's temporary folder.
inline std::string writeFont(std::string const& name, klytest::TrueTypeSpec const& spec)
{
    std::string path = tempPath(name);
    // A failed write marks the test as failed but does not stop it, and the path is returned all
    // the same.
    EXPECT_TRUE(klytest::writeFile(path, klytest::writeTrueType(spec)));
    return path;
}

inline klytest::TrueTypeSpec defaultSpec()
{
    klytest::TrueTypeSpec spec;
    // The order of this list matters: the character at place i is read back from glyph i + 1.
    spec.codePoints = klytest::TrueTypeSpec::defaultCodePoints();
    return spec;
}

// A laid-out text read out of the result.
struct Layout
{
    // Stays true when there was no result at all, which differs from an empty text: that has a
    // result with zero lines.
    bool null = true;
    std::vector<uint32_t> glyphs;
    std::vector<KlyGlyphPosition> positions;
    std::vector<uint32_t> lineCounts;
    uint32_t lines = 0;
    KlyTextBox box = {0, 0, 0, 0};
    int32_t width = 0;
    int32_t height = 0;
    int32_t blockTop = 0;
    int32_t blockBottom = 0;

    // The glyphs of one line as characters of the writer font, by x.
    std::u32string lineText(size_t line, std::vector<uint32_t> const& cps) const
    {
        size_t first = 0;
        for (size_t i = 0; i < line && i < lineCounts.size(); ++i)
            first += lineCounts[i];
        std::vector<std::pair<int32_t, uint32_t>> v;
        // The line number is tested before lineCounts is indexed with it, so a line past the end
        // gives an empty string.
        for (size_t i = first; line < lineCounts.size() && i < first + lineCounts[line]; ++i)
            v.emplace_back(positions[i].x, glyphs[i]);
        // Stored order need not be visual order, hence the sort by x. Being stable, it leaves
        // glyphs at the same x, such as after one without advance, in their stored order.
        std::stable_sort(v.begin(), v.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        std::u32string s;
        // Glyph 1 is the first code point. Index 0, the missing glyph, and indices past the list
        // have no character and show as a question mark.
        for (auto const& g : v)
            s.push_back(g.second == 0 || g.second > cps.size() ? U'?' : static_cast<char32_t>(cps[g.second - 1]));
        return s;
    }
};

// Copies the arrays instead of keeping pointers, so the caller can release the result right after.
// The release itself is left to the caller.
inline Layout readLayout(KlyTextGlyphs* g)
{
    Layout l;
    if (g == nullptr)
        return l;
    l.null = false;
    KlyGlyphList list = g->getGlyphs();
    l.glyphs.assign(list.indices, list.indices + list.count);
    l.positions.assign(g->getPositions(), g->getPositions() + list.count);
    l.lines = g->getLineCount();
    // Needs the line count read just before, as that is the length of this array.
    l.lineCounts.assign(g->getLineGlyphCounts(), g->getLineGlyphCounts() + l.lines);
    l.box = g->getBoundingBox();
    l.width = g->getWidth();
    l.height = g->getHeight();
    l.blockTop = g->getBlockTop();
    l.blockBottom = g->getBlockBottom();
    return l;
}

inline std::u32string u32(char const* utf8)
{
    std::u32string out;
    kly::container::String s(utf8);
    kly::container::String::iterator_t it = nullptr;
    // A text whose iteration cannot start gives an empty string.
    if (!s.initIteration(it, 0))
        return out;
    unsigned c = 0;
    while (s.nextUnicode(it, c))
        out.push_back(static_cast<char32_t>(c));
    return out;
}

// Encodes through the product's own String, the reverse of u32.
inline std::string utf8(std::u32string const& s)
{
    kly::container::String out;
    for (char32_t c : s)
        out.appendUnicode(static_cast<unsigned>(c));
    return out.isEmpty() ? std::string() : std::string(out.getUTF8());
}

// Draws the glyph bitmaps of a layout into a gray PNG in the temporary
// folder (for a failing layout test).
inline void dumpPng(KlyTextEngine& engine, KlyTextMeasureRequest const& request, Layout const& layout,
                    std::string const& name)
{
#if defined(KLY_HAVE_PNG_JPEG)
    if (layout.glyphs.empty())
        return;
    struct Canvas
    {
        Layout const* layout;
        int32_t ox, oy, w, h;
        std::vector<uint8_t> pixels;
    } canvas;
    canvas.layout = &layout;
    // Layout coordinates can be negative, so the canvas origin moves to the leftmost point less a
    // margin of 8. With a box starting at 0 the origin is -8, and a request width of 100 gives a
    // canvas 100 + 8 + 16 = 124 wide.
    canvas.ox = std::min(layout.box.left, 0) - 8;
    canvas.oy = std::min(layout.box.top, 0) - 8;
    canvas.w = std::max(layout.box.right, request.width) - canvas.ox + 16;
    canvas.h = std::max(layout.box.bottom, layout.blockBottom) - canvas.oy + 16;
    // At one byte per pixel the cap holds the buffer to 64 MiB. A larger layout is not drawn.
    if (canvas.w <= 0 || canvas.h <= 0 || canvas.w > 8192 || canvas.h > 8192)
        return;
    canvas.pixels.assign(static_cast<size_t>(canvas.w) * canvas.h, 0);
    // Points into the layout's own glyph array, which has to stay unchanged during the call below.
    KlyGlyphList list = {layout.glyphs.data(), static_cast<uint32_t>(layout.glyphs.size())};
    KlyGlyphBitmapCallback cb;
    cb.userData = &canvas;
    // The lambda captures nothing so that it converts to a plain function pointer; the canvas
    // travels through userData instead.
    cb.function = [](void* user, uint32_t i, uint32_t, KlyGlyphBitmap const& b) {
        Canvas& c = *static_cast<Canvas*>(user);
        // Here i is the glyph's place in the list and so also selects its position. The bitmap's
        // top counts upwards from the baseline while y grows downwards, hence the minus: baseline
        // 12, top 12 and origin -8 put the first row at 8.
        int32_t x0 = c.layout->positions[i].x + b.left - c.ox, y0 = c.layout->positions[i].y - b.top - c.oy;
        for (int y = 0; y < b.height; ++y)
            for (int x = 0; x < b.width; ++x)
            {
                int32_t px = x0 + x, py = y0 + y;
                // Pixels outside the canvas are skipped. Where bitmaps overlap the larger value
                // wins, so the empty edge of one glyph cannot wipe out the ink of its neighbour.
                if (px >= 0 && py >= 0 && px < c.w && py < c.h)
                    c.pixels[static_cast<size_t>(py) * c.w + px] =
                        std::max(c.pixels[static_cast<size_t>(py) * c.w + px], b.pixels[y * b.width + x]);
            }
        return true;
    };
    engine.forEachGlyphBitmap(request, list, cb);
    klytest::PngImage png;
    // Color type 0 is grayscale in PNG, so the canvas bytes can be handed over as they are.
    png.colorType = 0;
    png.width = static_cast<uint32_t>(canvas.w);
    png.height = static_cast<uint32_t>(canvas.h);
    png.rows = canvas.pixels;
    std::string path = tempPath(name + ".png");
    klytest::writeFile(path, klytest::writePng(png));
    std::printf("layout written to %s\n", path.c_str());
#else
    (void)engine;
    (void)request;
    (void)layout;
    (void)name;
#endif
}

} // namespace texttest

#endif
