// Text as paths through a scripted text engine: batching, empty layouts,
// failing iterations, the alignment remap, the outline transform and the
// font status traces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KlyFontResourceDouble.h"
#include "KlyOpenVGFont.h"
#include "KlyOpenVGTrace.h"
#include "KlyTextEngine.h"
#include "KlyTraceRecorder.h"

using namespace kly::openvg;

namespace {

// Tests how KlyOpenVGFont turns laid-out text into path data, without real fonts. ScriptedEngine
// plays the text engine: process() hands back a layout of numbered glyphs, and
// forEachGlyphOutline() feeds the same small outline to the font's callback for each one. The font
// batches these into appendPathData calls, which the table here intercepts and copies into static
// vectors for the tests to inspect. Fixture wires the parts together and empties those vectors
// before each test.
struct Appends
{
    static std::vector<std::vector<VGubyte>> segments;
    static std::vector<std::vector<float>> coords;
    static VgApi table()
    {
        VgApi api = linkedVgApi();
        api.appendPathData = [](VGPath, VGint n, VGubyte const* s, void const* d) {
            std::vector<VGubyte> seg(s, s + n);
            size_t count = 0;
            // The call passes no coordinate count, so it is worked out from the commands: a close
            // takes none and any other is taken as one point of two floats. That holds for moves
            // and lines only; curves would need more.
            for (VGubyte c : seg)
                count += c == VG_CLOSE_PATH ? 0 : 2;
            float const* f = static_cast<float const*>(d);
            // Stored as copies, because the font reuses its buffers for later batches.
            segments.push_back(seg);
            coords.push_back(std::vector<float>(f, f + count));
        };
        return api;
    }
};
std::vector<std::vector<VGubyte>> Appends::segments;
std::vector<std::vector<float>> Appends::coords;

// Lays out glyphs one per 10 pixels on one line; each outline is a move, a
// line and a close; fails after failAfter glyphs when set.
class ScriptedEngine : public KlyTextEngine
{
public:
    uint32_t glyphs = 0;
    uint32_t lines = 1;
    // 0 means the iteration never fails.
    uint32_t failAfter = 0;
    // The latest request given to process(), kept so that tests can see what the font asked for.
    KlyTextMeasureRequest last;

    class Layout : public KlyTextGlyphs
    {
    public:
        std::vector<uint32_t> indices;
        std::vector<KlyGlyphPosition> positions;
        uint32_t lines = 1;
        int32_t getHeight() const override { return 20; }
        int32_t getWidth() const override { return static_cast<int32_t>(indices.size()) * 10; }
        // The layout is allocated by process() and deletes itself here. As addRef() counts
        // nothing, the first release ends it, and pointers from getGlyphs() and getPositions() end
        // with it.
        void release() override { delete this; }
        void addRef() override {}
        KlyGlyphList getGlyphs() const override { return KlyGlyphList{indices.data(), static_cast<uint32_t>(indices.size())}; }
        KlyGlyphPosition const* getPositions() const override { return positions.data(); }
        uint32_t getLineCount() const override { return lines; }
        uint32_t const* getLineGlyphCounts() const override { return nullptr; }
        KlyTextBox getBoundingBox() const override { return KlyTextBox(); }
        int32_t getBlockTop() const override { return 0; }
        int32_t getBlockBottom() const override { return 0; }
    };

    void process(KlyTextGlyphs*& result, kly::container::String const&, KlyTextMeasureRequest const& request) override
    {
        last = request;
        Layout* layout = new Layout;
        layout->lines = lines;
        for (uint32_t i = 0; i < glyphs; ++i)
        {
            layout->indices.push_back(i);
            layout->positions.push_back(KlyGlyphPosition{static_cast<int32_t>(i * 10), 16});
        }
        result = layout;
    }
    bool forEachGlyphBitmap(KlyTextMeasureRequest const&, KlyGlyphList const&, KlyGlyphBitmapCallback const&) override
    {
        return false;
    }
    bool forEachGlyphOutline(KlyTextMeasureRequest const&, KlyGlyphList const& list,
                             KlyGlyphOutlineCallback const& callback) override
    {
        // The third type, 9, is neither a move nor a line; the font is expected to turn it into
        // VG_CLOSE_PATH. The four coordinates are the points (1, 2) and (3, 4).
        uint8_t types[3] = {KlyGlyphOutline::MoveTo, KlyGlyphOutline::LineTo, 9};
        float coordinates[4] = {1, 2, 3, 4};
        KlyGlyphOutline outline{types, 3, 3, coordinates, 4, 4};
        for (uint32_t i = 0; i < list.count; ++i)
        {
            // Exactly failAfter glyphs reach the callback before the iteration reports failure.
            if (failAfter && i == failAfter)
                return false;
            if (!callback.function(callback.userData, i, list.indices[i], outline))
                return false;
        }
        return true;
    }
    void setReplacementGlyph(uint32_t) override {}
    void setMaxFaces(uint32_t) override {}
    void setMaxSizes(uint32_t) override {}
    void setMaxBytes(uint32_t) override {}
};

// The member order matters: vg is built from api and font from vg, and members are constructed in
// the order they are declared.
struct Fixture : ::testing::Test
{
    VgApi api = Appends::table();
    VgCalls vg{api};
    KlyOpenVGFont font{vg};
    ScriptedEngine engine;
    klytest::FontResourceDouble resource{"", 12};
    // Starts at -1, a value no layout gives, so a test can tell that drawText wrote the count.
    int32_t lines = -1;
    KlyOpenVGTextDescription description;
    void SetUp() override
    {
        // The records are static and would otherwise still hold the previous test's batches.
        Appends::segments.clear();
        Appends::coords.clear();
        font.setTextEngine(&engine);
        description.lineCount = &lines;
        description.path = 7;
    }
};

} // namespace

TEST_F(Fixture, ThreeThousandGlyphsAreAppendedInExactlyTwoCalls)
{
    engine.glyphs = 3000;
    int32_t width = 0, height = 0;
    font.drawText(&resource, 0, description, width, height);
    ASSERT_EQ(2u, Appends::segments.size());
    // Each glyph adds 3 commands and a batch is sent once it passes 8000: 2667 glyphs make 8001,
    // and the remaining 333 make 999.
    EXPECT_EQ(8001u, Appends::segments[0].size());  // the glyph that passes 8000
    EXPECT_EQ(999u, Appends::segments[1].size());
    EXPECT_EQ(1, lines);
    // The layout's width is 10 per glyph, so 3000 glyphs give 30000.
    EXPECT_EQ(30000, width);
    EXPECT_EQ(20, height);
    // Glyph 0 at (0, 16): (x, y) -> (0 + x, 16 - y); commands move, line, close.
    EXPECT_EQ((std::vector<float>{1, 14, 3, 12}), std::vector<float>(Appends::coords[0].begin(), Appends::coords[0].begin() + 4));
    EXPECT_EQ((std::vector<VGubyte>{VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH}),
              std::vector<VGubyte>(Appends::segments[0].begin(), Appends::segments[0].begin() + 3));
    // Glyph 1 at x 10.
    EXPECT_FLOAT_EQ(11, Appends::coords[0][4]);
    // The buffers are reused: a second text appends once.
    engine.glyphs = 2;
    font.drawText(&resource, 0, description, width, height);
    // Two batches from the first text plus one for the second; leftovers in the buffers are not
    // sent as a batch of their own.
    EXPECT_EQ(3u, Appends::segments.size());
    font.clear();
}

TEST_F(Fixture, AnEmptyLayoutDrawsNothingAndCountsNoLines)
{
    engine.glyphs = 0;
    engine.lines = 0;
    // Marker values: an empty layout must leave both outputs as the caller set them, while the
    // line count is still written as 0.
    int32_t width = 77, height = 88;
    font.drawText(&resource, 0, description, width, height);
    EXPECT_TRUE(Appends::segments.empty());
    EXPECT_EQ(77, width);
    EXPECT_EQ(88, height);
    EXPECT_EQ(0, lines);
}

TEST_F(Fixture, AFailingIterationKeepsWhatWasFlushedAndCountsNoLines)
{
    engine.glyphs = 3000;
    // 2800 glyphs make 8400 commands. The first 8001 are sent before the failure, and the 399 from
    // the last 133 glyphs are dropped.
    engine.failAfter = 2800;
    int32_t width = 0, height = 0;
    font.drawText(&resource, 0, description, width, height);
    ASSERT_EQ(1u, Appends::segments.size());
    EXPECT_EQ(8001u, Appends::segments[0].size());
    // The layout has one line, yet a failed iteration reports 0.
    EXPECT_EQ(0, lines);
}

TEST_F(Fixture, AlignmentsAreRemappedForTheTextEngine)
{
    // Horizontal values 0 to 2 pass through and the others tried become 2. Vertical 0 and 1 swap,
    // 2 stays, and the others tried become 0.
    struct Case
    {
        int32_t h, v, engineH, engineV;
    } cases[] = {{0, 0, 0, 1}, {1, 1, 1, 0}, {2, 2, 2, 2}, {5, 7, 2, 0}, {-1, -1, 2, 0}};
    engine.glyphs = 1;
    for (Case const& c : cases)
    {
        description.horizontalAlignment = c.h;
        description.verticalAlignment = c.v;
        description.truncationPolicy = 3;
        description.boxWidth = 120;
        description.boxHeight = 40;
        int32_t w = 0, h = 0;
        font.drawText(&resource, 0, description, w, h);
        EXPECT_EQ(c.engineH, engine.last.horizontalAlignment) << c.h;
        EXPECT_EQ(c.engineV, engine.last.verticalAlignment) << c.v;
        // The policy is remapped too: 3 in the description reaches the engine as 1.
        EXPECT_EQ(1, engine.last.truncationPolicy);
        EXPECT_EQ(120, engine.last.width);
        EXPECT_EQ(40, engine.last.height);
        EXPECT_EQ(&resource, engine.last.font);
    }
}

TEST_F(Fixture, FontStatusesAreTracedByLevel)
{
    struct Case
    {
        uint32_t status;
        unsigned level;
        char const* text;
    } cases[] = {{1, kly::tracing::TraceLevelError, "[KlyOpenVGFont::getPathLocal] Font not found."},
                 {2, kly::tracing::TraceLevelError, "[KlyOpenVGFont::getPathLocal] Could not open font."},
                 {5, kly::tracing::TraceLevelWarning, "[KlyOpenVGFont::getPathLocal] Font not set."},
                 {9, kly::tracing::TraceLevelError, "[KlyOpenVGFont::getPathLocal] Could not access font file."}};
    for (Case const& c : cases)
    {
        klytest::TraceRecorder recorder({&rendererTrace()});
        int32_t w = 0, h = 0;
        // The null resource is acceptable with these statuses: the font traces one message and
        // appends nothing, as the check after the loop confirms.
        font.drawText(nullptr, c.status, description, w, h);
        ASSERT_EQ(1u, recorder.lines().size());
        EXPECT_EQ(c.level, recorder.lines()[0].level);
        EXPECT_EQ(c.text, recorder.lines()[0].text);
    }
    EXPECT_TRUE(Appends::segments.empty());
}
