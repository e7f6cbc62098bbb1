/*
 * Feeds literal inputs to the helpers behind image and rectangle drawing and compares the results
 * with numbers worked out by hand. The tests share no fixture: each builds its own widgets and
 * allocators, so they can run in any order. Results that own memory come from a guarded allocator,
 * and the test frees them itself before most of these tests check that no block is left. Refused
 * input shows as a null pointer or false, and the tables mix such rows with good ones.
 */
#include <gtest/gtest.h>

#include <vector>

#include "KlyImageInfo.h"
#include "ZorvMemoryImages.h"
#include "ZorvTestAllocator.h"
#include "ZorvWidgetBuilder.h"
#include "zorv/ImageGeometry.h"

using zorv::ImagePlacement;
using zorv::NinePatchHelper;
using zorv::StretchRange;
using zorv::StretchRanges;
using zorv::TexCoordTransform;

namespace {

// The result only borrows the vector's storage, so the vector must outlive every use of it. An
// empty vector becomes a null pointer with count 0, which is why passing a temporary {} is fine
// while a temporary with elements would dangle.
StretchRanges ranges(std::vector<StretchRange> const& v)
{
    StretchRanges r = {v.empty() ? nullptr : v.data(), static_cast<uint32_t>(v.size())};
    return r;
}

} // namespace

TEST(ImagePlacement, ScaleModesAndAlignments)
{
    // Inputs are image size, widget size, mode and the two alignments. Expected are drawn size and
    // offset in pixels, then texture scale and offset as fractions of the image.
    struct Case
    {
        uint32_t iw, ih;
        float w, h;
        int32_t mode, ha, va;
        float dw, dh, ox, oy, su, sv, tu, tv;
    };
    // For the row cropped at the end, 100 of 200 columns and 100 of 400 rows stay visible, giving
    // scales 0.5 and 0.25. End alignment shows the last part, so the offsets are 1 - 0.5 = 0.5 and
    // 1 - 0.25 = 0.75.
    Case const cases[] = {
        // Cropped horizontally, centred: half of the image, from a quarter.
        {200, 100, 100, 100, 0, 1, 1, 100, 100, 0, 0, 0.5f, 1, 0.25f, 0},
        // Original size in a larger widget: offset by alignment.
        {50, 20, 100, 100, 0, 0, 0, 50, 20, 0, 0, 1, 1, 0, 0},
        {50, 20, 100, 100, 0, 1, 1, 50, 20, 25, 40, 1, 1, 0, 0},
        {50, 20, 100, 100, 0, 2, 2, 50, 20, 50, 80, 1, 1, 0, 0},
        // Cropped at the end.
        {200, 400, 100, 100, 0, 2, 2, 100, 100, 0, 0, 0.5f, 0.25f, 0.5f, 0.75f},
        // Fit to size.
        {200, 100, 30, 40, 1, 1, 1, 30, 40, 0, 0, 1, 1, 0, 0},
        // Keep aspect: a = 0.5, b = 1 -> 100 x 50, centred at y 25.
        {200, 100, 100, 100, 2, 1, 1, 100, 50, 0, 25, 1, 1, 0, 0},
        {100, 200, 100, 100, 2, 2, 0, 50, 100, 50, 0, 1, 1, 0, 0},
        // Unknown mode: the unit size.
        {200, 100, 100, 100, 7, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0},
    };
    for (Case const& c : cases)
    {
        // The four floats come back as width, height, x offset, y offset.
        float p[4];
        TexCoordTransform t;
        ImagePlacement::compute(p, c.iw, c.ih, c.w, c.h, c.mode, c.ha, c.va, t);
        SCOPED_TRACE(testing::Message() << c.iw << "x" << c.ih << " mode " << c.mode << " align " << c.ha);
        EXPECT_FLOAT_EQ(p[0], c.dw);
        EXPECT_FLOAT_EQ(p[1], c.dh);
        EXPECT_FLOAT_EQ(p[2], c.ox);
        EXPECT_FLOAT_EQ(p[3], c.oy);
        EXPECT_FLOAT_EQ(t.scaleU, c.su);
        EXPECT_FLOAT_EQ(t.scaleV, c.sv);
        EXPECT_FLOAT_EQ(t.offsetU, c.tu);
        EXPECT_FLOAT_EQ(t.offsetV, c.tv);
    }
}

TEST(ImagePlacement, MatrixFromCache)
{
    // Mode 2 fits the 200 x 100 image into the 100 x 100 widget as 100 x 50, centred at y 25. The
    // matrix must therefore take the unit square's corner (0, 0) to y 25 and (1, 1) to (100, 25 +
    // 50 = 75).
    zorvtest::WidgetBuilder b;
    zorv::WidgetCache& c = b.image(0, 0, 100, 100, 1, 2, 1, 1);
    zorv::Matrix4 m;
    TexCoordTransform t;
    ImagePlacement::compute(m, 200, 100, c, t);
    float out[3];
    m.transformPoint(1, 1, 0, out);
    EXPECT_FLOAT_EQ(out[0], 100);
    EXPECT_FLOAT_EQ(out[1], 75);
    m.transformPoint(0, 0, 0, out);
    EXPECT_FLOAT_EQ(out[1], 25);
}

TEST(ImageTexture, FormatsAndOnlyTheOpaqueFlag)
{
    // Pairs of input code and expected format. 4 and 99 both give 0, so a code past the first four
    // must not pick up a neighbour's format.
    uint32_t const formats[][2] = {{0, 1}, {1, 3}, {2, 4}, {3, 5}, {4, 0}, {99, 0}};
    for (auto const& f : formats)
        EXPECT_EQ(zorv::imageTextureFormat(f[0]), f[1]) << f[0];
    EXPECT_EQ(zorv::imageTextureFlags(0), 0u);
    EXPECT_EQ(zorv::imageTextureFlags(1), 1u);
    // Mip and cube bits of a flag word never reach the texture.
    EXPECT_EQ(zorv::imageTextureFlags(0x6), 0u);
    // 0x7 is the two dropped bits plus bit 0, and only bit 0 may come through.
    EXPECT_EQ(zorv::imageTextureFlags(0x7), 1u);
}

TEST(ImageTexture, RowsWithPaddingAreRepacked)
{
    zorvtest::GuardedAllocator frame;
    // RGB, width 3, stride 12: 3 padding bytes a row.
    std::vector<uint8_t> src(12 * 2, 0xEE);
    // Row 0 holds 0 to 8 and row 1 holds 16 to 24. A padding byte (0xEE) or a byte from the wrong
    // row in the output would therefore show as a wrong value.
    for (int y = 0; y < 2; ++y)
        for (int i = 0; i < 9; ++i)
            src[y * 12 + i] = static_cast<uint8_t>(y * 16 + i);
    bool repacked = false;
    // A row has 3 * 3 = 9 bytes but a stride of 12, so the rows are copied together into a new
    // block from the frame allocator, with row 1 starting at byte 9 instead of 12.
    auto const* out = static_cast<uint8_t const*>(zorv::packImageRows(src.data(), src.size(), 3, 2, 3, 12, frame, repacked));
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(repacked);
    for (int y = 0; y < 2; ++y)
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(out[y * 9 + i], y * 16 + i);
    // A repacked result belongs to the caller. A result with repacked false is the source pointer
    // itself and must not be freed.
    frame.free(const_cast<uint8_t*>(out));
    // Tight rows pass through; a stride below the row size is refused.
    EXPECT_EQ(zorv::packImageRows(src.data(), src.size(), 4, 2, 3, 12, frame, repacked), src.data());
    EXPECT_FALSE(repacked);
    // 5 * 3 = 15 bytes do not fit a stride of 12.
    EXPECT_EQ(zorv::packImageRows(src.data(), src.size(), 5, 2, 3, 12, frame, repacked), nullptr);
    // 0x40000000 * 4 is 2^32, which wraps to 0 in 32 bits and would then seem to fit the stride.
    // The row size has to be checked without that wrap.
    EXPECT_EQ(zorv::packImageRows(src.data(), src.size(), 0x40000000u, 2, 4, 12, frame, repacked), nullptr);
    // The last row needs only its pixels; one byte less than that, or a
    // whole row less, is refused before anything is read.
    void const* exact = zorv::packImageRows(src.data(), 21, 3, 2, 3, 12, frame, repacked);
    // Row 1 starts at byte 12 and has 9 bytes of pixels, so 12 + 9 = 21 bytes are enough without
    // the last padding.
    EXPECT_NE(exact, nullptr);
    frame.free(const_cast<void*>(exact));
    EXPECT_EQ(zorv::packImageRows(src.data(), 20, 3, 2, 3, 12, frame, repacked), nullptr);
    EXPECT_EQ(zorv::packImageRows(src.data(), 12, 3, 2, 3, 12, frame, repacked), nullptr);
    // Tight rows get the size check too: 12 + 12 = 24 bytes are needed and 20 are given, so the
    // source is not passed through.
    EXPECT_EQ(zorv::packImageRows(src.data(), 20, 4, 2, 3, 12, frame, repacked), nullptr);
    EXPECT_EQ(frame.liveBlocks(), 0u);
}

TEST(NinePatch, GridLinesOfOneRange)
{
    std::vector<StretchRange> h = {{10, 19}};
    // Range ends are inclusive: 10 to 19 is ten pixels, bounded by lines at 10 and 20. With the
    // image edges 0 and 30 that makes 4 columns of lines. The axis without a range keeps just its
    // two edges.
    NinePatchHelper np(ranges(h), ranges({}));
    uint32_t cols = 0, rows = 0;
    np.gridSize(30, 8, cols, rows);
    EXPECT_EQ(cols, 4u);
    EXPECT_EQ(rows, 2u);
    float u[4];
    NinePatchHelper::textureLines(ranges(h), 30, u, 4);
    EXPECT_FLOAT_EQ(u[0], 0);
    EXPECT_FLOAT_EQ(u[1], 1.0f / 3);
    EXPECT_FLOAT_EQ(u[2], 2.0f / 3);
    EXPECT_FLOAT_EQ(u[3], 1);
    // Widget twice the image: fixed parts keep their pixels (10 and 11 of
    // 60), the stretched middle takes the rest.
    float x[4];
    ASSERT_TRUE(NinePatchHelper::positionLines(ranges(h), 30, 60, x, 4));
    EXPECT_FLOAT_EQ(x[0], 0);
    EXPECT_NEAR(x[1] * 60, 10, 1e-4);
    EXPECT_NEAR(x[2] * 60, 49, 1e-4);
    EXPECT_FLOAT_EQ(x[3], 1);
}

TEST(NinePatch, LineCountsAtTheEdges)
{
    struct Case
    {
        std::vector<StretchRange> r;
        uint32_t size;
        uint32_t lines;
    };
    Case const cases[] = {
        {{}, 30, 2},
        {{{0, 9}}, 30, 3},
        {{{20, 29}}, 30, 3},
        {{{0, 29}}, 30, 2},
        {{{0, 4}, {10, 19}}, 30, 5},
        {{{2, 4}, {10, 19}, {25, 29}}, 30, 7},
    };
    for (Case const& c : cases)
        EXPECT_EQ(NinePatchHelper::lineCount(ranges(c.r), c.size), c.lines) << c.r.size();
}

TEST(NinePatch, IndexStripOfFourByFour)
{
    zorvtest::GuardedAllocator a;
    // Four rows of lines make 3 strips of 2 * 4 = 8 indices, and each of the 2 joins between
    // strips adds 2 more: 24 + 4 = 28. A single row of lines encloses no cell and needs no index.
    EXPECT_EQ(NinePatchHelper::indexCount(4, 4), 28u);
    EXPECT_EQ(NinePatchHelper::indexCount(4, 1), 0u);
    uint16_t* idx = NinePatchHelper::getNinePatchIndexBuffer(28, 4, 4, a);
    ASSERT_NE(idx, nullptr);
    std::vector<uint16_t> got(idx, idx + 28);
    // Each strip zigzags between a row and the one below. The joins 7, 4 and 11, 8 repeat the last
    // index and the next first one, so the triangles there have no area and the grid draws as one
    // strip.
    std::vector<uint16_t> want = {0, 4, 1, 5, 2, 6, 3, 7, 7, 4,  4,  8,  5,  9,
                                  6, 10, 7, 11, 11, 8, 8, 12, 9, 13, 10, 14, 11, 15};
    EXPECT_EQ(got, want);
    a.free(idx);
}

TEST(NinePatch, VertexGridRowsOuterColumnsInner)
{
    zorvtest::GuardedAllocator a;
    std::vector<StretchRange> h = {{10, 19}}, v = {{5, 14}};
    NinePatchHelper np(ranges(h), ranges(v));
    ASSERT_TRUE(np.validate(30, 20));
    uint32_t cols, rows;
    np.gridSize(30, 20, cols, rows);
    ASSERT_EQ(cols, 4u);
    ASSERT_EQ(rows, 4u);
    // The 30 x 20 image is laid over a 90 x 60 widget. Vertices lie row by row, so the index is
    // row * cols + column.
    zorv::NinePatchVertex* vx = np.getNinePatchVertexBuffer(30, 20, 90, 60, cols, rows, a);
    ASSERT_NE(vx, nullptr);
    // (row 1, column 2): x of column 2, y of row 1, u 2/3, v 5/20.
    zorv::NinePatchVertex const& p = vx[1 * 4 + 2];
    EXPECT_FLOAT_EQ(p.u, 2.0f / 3);
    EXPECT_FLOAT_EQ(p.v, 0.25f);
    // Positions are fractions of the widget. The fixed top part keeps its 5 pixels although the
    // widget is three times as high.
    EXPECT_NEAR(p.y * 60, 5, 1e-4);
    EXPECT_FLOAT_EQ(vx[15].x, 1);
    EXPECT_FLOAT_EQ(vx[15].y, 1);
    a.free(vx);
    EXPECT_EQ(a.liveBlocks(), 0u);
}

TEST(NinePatch, MalformedRangesAreRefused)
{
    struct Case
    {
        char const* what;
        std::vector<StretchRange> h;
        uint32_t width;
    };
    std::vector<StretchRange> many;
    // One-pixel ranges at 1, 3, 5 up to 599, in order and inside the 1000 pixels, so nothing but
    // the grid size is wrong. Each range adds two lines, which with the edges makes 602 an axis,
    // and 602 * 602 vertices are far more than 16-bit indices can address.
    for (uint32_t i = 0; i < 300; ++i)
        many.push_back(StretchRange{2 * i + 1, 2 * i + 1});
    // In a 30 pixel image the last valid pixel is 29, so {20, 30} is one too far. The last row is
    // told apart by the first letter of its name; another name starting with 't' would be given
    // vertical ranges as well.
    Case const cases[] = {
        {"descending", {{10, 5}}, 30},
        {"overlapping", {{2, 10}, {8, 12}}, 30},
        {"out of order", {{10, 12}, {2, 4}}, 30},
        {"past the image", {{20, 30}}, 30},
        {"too many grid vertices", many, 1000},
    };
    std::vector<StretchRange> const none;
    for (Case const& c : cases)
    {
        // The grid case stretches both axes.
        std::vector<StretchRange> const& vertical = c.what[0] == 't' ? many : none;
        NinePatchHelper np(ranges(c.h), ranges(vertical));
        EXPECT_FALSE(np.validate(c.width, 1000)) << c.what;
    }
    // Ranges may touch: one ends at pixel 4 and the next begins at 5.
    std::vector<StretchRange> good = {{2, 4}, {5, 9}};
    EXPECT_TRUE(NinePatchHelper(ranges(good), ranges({})).validate(30, 10));
}

TEST(NinePatch, FreeCommandsGoToTheTeardownQueue)
{
    zorvtest::GuardedAllocator a;
    zorv::CommandBuffer* buffer = nullptr;
    ASSERT_TRUE(zorv::CommandBuffer::create(a, buffer));
    void* block = a.allocate(64, "t", 1);
    // True means the free is queued. The block stays alive until the buffer is executed with the
    // allocator it came from.
    EXPECT_TRUE(NinePatchHelper::addBuffer(block, *buffer, a));
    EXPECT_EQ(buffer->teardown.count, 1u);
    zorv::CommandStatus status = 0;
    zorv::CommandBuffer::execute(status, *buffer, nullptr, nullptr, nullptr, &a);
    EXPECT_EQ(status, 0u);
    zorv::CommandBuffer::destroy(a, buffer);
    EXPECT_EQ(a.liveBlocks(), 0u);
    // Without memory for the command the block goes at once.
    ASSERT_TRUE(zorv::CommandBuffer::create(a, buffer));
    block = a.allocate(64, "t", 1);
    a.failAfter(0);
    // The block is gone even when this returns false, so a caller must not free it again; the
    // closing count of live blocks checks that.
    EXPECT_FALSE(NinePatchHelper::addBuffer(block, *buffer, a));
    a.failAfter(-1);
    zorv::CommandBuffer::destroy(a, buffer);
    EXPECT_EQ(a.liveBlocks(), 0u);
}

TEST(RectanglePartition, OpaqueTranslucentClippedAndSkipped)
{
    // Alpha is the low byte of a colour: 0xFF0000FF is opaque and 0x00FF0080 half transparent.
    zorvtest::WidgetBuilder b;
    zorv::WidgetCache& opaque = b.rectangle(0, 0, 10, 10, 0xFF0000FF);
    zorv::WidgetCache& half = b.rectangle(0, 0, 10, 10, 0x00FF0080);
    zorv::WidgetCache& none = b.rectangle(0, 0, 10, 10, 0x00000000);
    zorv::WidgetCache& borderOnly = b.rectangle(0, 0, 10, 10, 0x00000000, 2, 0xFFFFFFFF);
    zorv::WidgetCache& clipped = b.rectangle(0, 0, 10, 10, 0xFFFFFFFF);
    zorvtest::WidgetBuilder::clipTo(clipped, 0, 0, 5, 5);
    zorv::WidgetCache& faded = b.rectangle(0, 0, 10, 10, 0xFFFFFFFF);
    // The colour itself is opaque, so only the widget's own alpha can move this one to the
    // translucent group.
    faded.color.a = 0.5f;
    // A border as thick as the rectangle leaves no fill.
    zorv::WidgetCache& solidBorder = b.rectangle(0, 0, 10, 10, 0xFFFFFFFF, 5, 0xFFFFFFFF);
    std::vector<zorv::WidgetCache*> all = b.all();
    uint32_t n = static_cast<uint32_t>(all.size());
    std::vector<zorv::WidgetCache const*> fill(2 * n), border(2 * n);
    zorv::RectanglePartition::Range fr[4], br[4];
    zorv::RectanglePartition::partition(all.data(), n, fill.data(), border.data(), fr, br);
    auto list = [](std::vector<zorv::WidgetCache const*> const& v, zorv::RectanglePartition::Range r) {
        return std::vector<zorv::WidgetCache const*>(v.begin() + r.begin, v.begin() + r.end);
    };
    using G = zorv::RectanglePartition;
    EXPECT_EQ(list(fill, fr[G::kOpaque]), (std::vector<zorv::WidgetCache const*>{&opaque}));
    // Translucent widgets keep their creation order, because the result of blending depends on
    // what is drawn first. Opaque borders below come in the reverse order, the latest widget
    // first.
    EXPECT_EQ(list(fill, fr[G::kTranslucent]), (std::vector<zorv::WidgetCache const*>{&half, &faded}));
    EXPECT_EQ(list(fill, fr[G::kOpaqueClipped]), (std::vector<zorv::WidgetCache const*>{&clipped}));
    EXPECT_TRUE(list(fill, fr[G::kTranslucentClipped]).empty());
    EXPECT_EQ(list(border, br[G::kOpaque]), (std::vector<zorv::WidgetCache const*>{&solidBorder, &borderOnly}));
    EXPECT_TRUE(list(border, br[G::kTranslucent]).empty());
    (void)none;
}

TEST(ImagePixels, WidenToRgbaByPixelCode)
{
    zorvtest::GuardedAllocator frame;
    struct Case
    {
        char const* name;
        uint32_t layout;
        uint32_t code;
        std::vector<uint8_t> pixels;
        uint32_t stride;
        std::vector<uint8_t> rgba;
    };
    // Each image is 2 x 1 pixels, and the stride may exceed the pixel bytes, as in the gray row
    // with two padding bytes. An empty rgba list means the image must be refused.
    Case const cases[] = {
        {"gray", KLY_IMAGE_LAYOUT_GRAY, KLY_PIXEL_GRAY, {10, 20, 0, 0}, 4, {10, 10, 10, 255, 20, 20, 20, 255}},
        {"gray alpha", KLY_IMAGE_LAYOUT_GRAY_ALPHA, KLY_PIXEL_GRAY_ALPHA, {10, 1, 20, 2}, 4,
         {10, 10, 10, 1, 20, 20, 20, 2}},
        {"bgr", KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_BGR, {1, 2, 3, 4, 5, 6}, 6, {3, 2, 1, 255, 6, 5, 4, 255}},
        // The four-byte rgb codes the Direct3D renderer asks for; the
        // recoder hands them over with the rgba layout.
        {"rgbx", KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGBX, {1, 2, 3, 0, 4, 5, 6, 0}, 8, {1, 2, 3, 255, 4, 5, 6, 255}},
        {"recoded rgbx", KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBX, {1, 2, 3, 255, 4, 5, 6, 255}, 8,
         {1, 2, 3, 255, 4, 5, 6, 255}},
        {"recoded xbgr", KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_XBGR, {255, 3, 2, 1, 255, 6, 5, 4}, 8,
         {1, 2, 3, 255, 4, 5, 6, 255}},
        {"abgr", KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_ABGR, {9, 1, 2, 3, 8, 4, 5, 6}, 8, {3, 2, 1, 9, 6, 5, 4, 8}},
        {"rgb", KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, {1, 2, 3, 4, 5, 6}, 6, {1, 2, 3, 255, 4, 5, 6, 255}},
        {"rgba", KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, {1, 2, 3, 9, 4, 5, 6, 8}, 8, {1, 2, 3, 9, 4, 5, 6, 8}},
        {"short buffer", KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, {1, 2, 3}, 6, {}},
        {"code the layout cannot hold", KLY_IMAGE_LAYOUT_GRAY, KLY_PIXEL_RGBA, {1, 2, 3, 4, 5, 6, 7, 8}, 8, {}},
        {"565", KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB565, {1, 2, 3, 4}, 4, {}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        KlyResourceDataRef ref = zorvtest::makeMemoryImage(c.layout, c.code, 2, 1, c.stride, c.pixels);
        uint8_t* out = zorv::widenImageToRgba(*klyAsImage(ref.get()), frame);
        if (c.rgba.empty())
        {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 8), c.rgba);
        // Even where the bytes come out unchanged, as for rgba, the result is a block of its own
        // that the caller frees.
        frame.free(out);
    }
}
