// The OpenVG renderer's layers against the calls made directly, in the same
// run: 10,000 vgSetf through the locked wrapper, and a 500-glyph paragraph
// through drawText (a scripted text engine with fixed outlines) against its
// outlines appended in one layer call.

#include <benchmark/benchmark.h>

#include <vector>

#include "KlyFontResourceDouble.h"
#include "KlyOpenVGFont.h"
#include "KlyTextEngine.h"
#include "KlyVgCalls.h"
#include "KvgTestScene.h"
#include "kvg/KvgEGL.h"

namespace {

using namespace kly::openvg;

// A current context on a pbuffer of the layer (test support).
struct Layer : kvgtest::Scene
{
    Layer() : kvgtest::Scene(64, 64) {}
};

// One benchmark iteration is 10,000 calls, so the reported time divided by 10,000 is the cost of
// one call. The value i & 7 runs through 0 to 7, so two successive calls never set the same width.
void BM_WrappedSetf(benchmark::State& state)
{
    // The context has to be current before the first call and stay so through the loop, so the
    // layer is the first local and the last one destroyed.
    Layer layer;
    VgCalls vg(linkedVgApi());
    for (auto _ : state)
        for (int i = 0; i < 10000; ++i)
            vg.vgSetf(VG_STROKE_LINE_WIDTH, static_cast<float>(i & 7));
}
BENCHMARK(BM_WrappedSetf);

// The same loop and values without the wrapper: the difference to BM_WrappedSetf is what the
// wrapper adds to 10,000 calls.
void BM_DirectSetf(benchmark::State& state)
{
    Layer layer;
    for (auto _ : state)
        for (int i = 0; i < 10000; ++i)
            kvgSetf(VG_STROKE_LINE_WIDTH, static_cast<float>(i & 7));
}
BENCHMARK(BM_DirectSetf);

// A glyph: a box of a move, three lines and a close, plus two cubics.
uint8_t const kTypes[] = {0, 1, 1, 1, 9, 0, 3, 3, 9};
// Eleven x, y pairs: one for each of the two moves, one for each of the three lines and three for
// each of the two cubics (2 + 3 + 6 = 11, so 22 floats). The closes take none. A change to kTypes
// must keep this sum, and the literal counts 9 and 22 below must follow.
float const kCoords[] = {0, 0, 6, 0, 6, 9, 0, 9, 1, 1, 2, 4, 3, 4, 4, 1, 5, 0, 5, 3, 4, 5};

class Engine : public KlyTextEngine
{
public:
    class Layout : public KlyTextGlyphs
    {
    public:
        std::vector<uint32_t> indices;
        std::vector<KlyGlyphPosition> positions;
        int32_t getHeight() const override { return 12; }
        int32_t getWidth() const override { return 100; }
        // Reference counting does nothing because the layout is a member of the engine and lives
        // as long as it does; a release by the font must not free it.
        void release() override {}
        void addRef() override {}
        // The list points into the vector, so the indices must not grow while a caller holds it.
        // They are filled only in the engine's constructor.
        KlyGlyphList getGlyphs() const override { return KlyGlyphList{indices.data(), static_cast<uint32_t>(indices.size())}; }
        KlyGlyphPosition const* getPositions() const override { return positions.data(); }
        uint32_t getLineCount() const override { return 1; }
        uint32_t const* getLineGlyphCounts() const override { return nullptr; }
        KlyTextBox getBoundingBox() const override { return KlyTextBox(); }
        int32_t getBlockTop() const override { return 0; }
        int32_t getBlockBottom() const override { return 0; }
    };
    // The layout is made once: the benchmark measures the font, not the layout.
    Engine()
    {
        for (uint32_t i = 0; i < 500; ++i)
        {
            m_layout.indices.push_back(i);
            // Fifty glyphs a row, 8 apart, with rows 12 apart: glyph 57 sits at x = (57 % 50) * 8
            // = 56 and y = 57 / 50 * 12 = 12.
            m_layout.positions.push_back(
                KlyGlyphPosition{static_cast<int32_t>((i % 50) * 8), static_cast<int32_t>(i / 50 * 12)});
        }
    }
    // Text and request are ignored: the caller gets the same 500 glyphs even for the empty text
    // that BM_DrawTextParagraph passes.
    void process(KlyTextGlyphs*& result, kly::container::String const&, KlyTextMeasureRequest const&) override
    {
        result = &m_layout;
    }
    bool forEachGlyphBitmap(KlyTextMeasureRequest const&, KlyGlyphList const&, KlyGlyphBitmapCallback const&) override
    {
        return false;
    }
    bool forEachGlyphOutline(KlyTextMeasureRequest const&, KlyGlyphList const& list,
                             KlyGlyphOutlineCallback const& callback) override
    {
        // The outline struct takes non-const pointers, hence the casts. The arrays are const and
        // shared by all glyphs, so a callback must not write through them.
        KlyGlyphOutline outline{const_cast<uint8_t*>(kTypes), 9, 9, const_cast<float*>(kCoords), 22, 22};
        // A callback that returns false ends the walk at once, and the caller sees false as well.
        for (uint32_t i = 0; i < list.count; ++i)
            if (!callback.function(callback.userData, i, list.indices[i], outline))
                return false;
        return true;
    }
    void setReplacementGlyph(uint32_t) override {}
    void setMaxFaces(uint32_t) override {}
    void setMaxSizes(uint32_t) override {}
    void setMaxBytes(uint32_t) override {}

private:
    Layout m_layout;
};

VGPath newPath()
{
    return kvgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
}

void BM_DrawTextParagraph(benchmark::State& state)
{
    Layer layer;
    VgCalls vg(linkedVgApi());
    KlyOpenVGFont font(vg);
    Engine engine;
    klytest::FontResourceDouble resource("", 12);
    font.setTextEngine(&engine);
    KlyOpenVGTextDescription d;
    int32_t lines = 0;
    d.lineCount = &lines;
    for (auto _ : state)
    {
        // A fresh path for each round, so that no outlines carry over from the round before.
        // BM_DirectParagraph creates and destroys its path inside the loop too, so both pay for
        // it.
        d.path = newPath();
        int32_t w = 0, h = 0;
        font.drawText(&resource, 0, d, w, h);
        kvgDestroyPath(d.path);
    }
}
BENCHMARK(BM_DrawTextParagraph);

void BM_DirectParagraph(benchmark::State& state)
{
    Layer layer;
    // The same outlines, converted once, appended in one call.
    std::vector<VGubyte> segments;
    std::vector<float> coords;
    for (int i = 0; i < 500; ++i)
    {
        float px = static_cast<float>((i % 50) * 8), py = static_cast<float>(i / 50 * 12);
        // Type 9 falls through to the close. The cast on VG_CLOSE_PATH gives all arms of the
        // conditional the same enum type.
        for (uint8_t t : kTypes)
            segments.push_back(static_cast<VGubyte>(t == 0 ? VG_MOVE_TO_ABS : t == 1 ? VG_LINE_TO_ABS : t == 3 ? VG_CUBIC_TO_ABS : VGPathCommand(VG_CLOSE_PATH)));
        for (int k = 0; k < 22; k += 2)
        {
            coords.push_back(px + kCoords[k]);
            // The outline's y is subtracted from the row position, which flips the glyph: for
            // glyph 57 the corner (6, 9) becomes (56 + 6, 12 - 9) = (62, 3).
            coords.push_back(py - kCoords[k + 1]);
        }
    }
    for (auto _ : state)
    {
        VGPath p = newPath();
        // The arrays hold 500 * 9 = 4,500 segments and 500 * 22 = 11,000 floats. They were built
        // before the loop, so the timing covers only creating, appending and destroying.
        kvgAppendPathData(p, static_cast<VGint>(segments.size()), segments.data(), coords.data());
        kvgDestroyPath(p);
    }
}
BENCHMARK(BM_DirectParagraph);

} // namespace
