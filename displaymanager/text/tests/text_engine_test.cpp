/*
 * Drives the text engine through layouts, glyph bitmaps and glyph outlines, and checks the results
 * together with the stream count and the captured traces and reports. The fixture gives every test
 * its own engine and a small generated font file. A layout returns a text that the test must
 * release. Both such texts and the engine's current font keep a font stream open, so the expected
 * stream counts depend on the order of layouts and releases. With FreeType the tests cover
 * sharing, lifetimes, damaged fonts, nested calls and failed allocations; without it a single test
 * checks that the engine refuses its work.
 */
#include "text_test_support.h"

#include <atomic>
#include <thread>
#include <vector>

#include "KlyFreeTypeFont.h"
#include "KlyRomFSWriter.h"
#include "KlyTestMemory.h"
#include "memory/KlyMemoryManager.h"
#include "path/KlyPath.h"
#include "romfs/KlyFSOverlay.h"
#include "romfs/KlyRomFS.h"

using namespace texttest;
using kly::container::String;

namespace {

// Holds the engine under test and the path of the generated font. The tests use the engine
// directly and may destroy it early, provided they set the pointer to null afterwards.
class EngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine = KlyTextEngineImpl::create();
        // A fatal failure here skips the test body, but GoogleTest still runs TearDown, which
        // therefore has to cope with a null engine.
        ASSERT_NE(engine, nullptr);
        writerPath = writeFont("engine_writer.ttf", defaultSpec());
    }
    void TearDown() override
    {
        // Null when creation failed or when the test destroyed the engine itself, as the overlay
        // test does.
        if (engine != nullptr)
            KlyTextEngineImpl::destroy(engine);
    }

    KlyTextEngineImpl* engine = nullptr;
    std::string writerPath;
};

} // namespace

#if KLY_TEXT_HAVE_FREETYPE

// Follows the number of users of one stream. Two texts from the same path share it, and the
// engine's current font is a further user, so releasing the first text leaves the count at 1. It
// falls to 0 once the current font has been replaced and the second text released.
TEST_F(EngineTest, OneStreamPerPathDeletedWithItsFaceAtTheLastRelease)
{
    TraceCapture traces;
    klytest::FontResourceDouble font(writerPath.c_str(), 16);
    KlyTextMeasureRequest request;
    request.font = &font;
    request.width = 1000;
    KlyTextGlyphs* a = nullptr;
    KlyTextGlyphs* b = nullptr;
    engine->process(a, String("ab"), request);
    engine->process(b, String("cd"), request);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(engine->streamCount(), 1u);
    EXPECT_TRUE(traces.has(8, "[KlyFreeTypeFontCreator::createFont] Created stream for " + writerPath));
    EXPECT_TRUE(traces.has(8, "[KlyFreeTypeFontCreator::createFont] Reusing stream from the cache for " + writerPath));
    // One such trace for two layouts shows that the second made no new stream. It also shows that
    // the mapped stream is used when no stream type has been set.
    EXPECT_EQ(traces.count(8, "[KlyFreeTypeFontCreator::createFont]: use KlyFreeTypeRomMappedFileStream"), 1u);
    a->release();
    EXPECT_EQ(engine->streamCount(), 1u);
    // The engine's current font and b still use the stream; a font for
    // another file replaces the current one.
    klytest::FontResourceDouble missing("/nonexistent/font.ttf", 16);
    request.font = &missing;
    KlyTextGlyphs* c = nullptr;
    // This layout fails, but it still makes the engine let go of its previous font. From here on b
    // alone keeps the stream, which is why the count is still 1 now and 0 right after b's release.
    engine->process(c, String("x"), request);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(engine->streamCount(), 1u);
    b->release();
    EXPECT_EQ(engine->streamCount(), 0u);
    EXPECT_TRUE(traces.has(
        8, "[KlyFreeTypeFontCreator::deleteStream] Stream will be deleted as it is not of use anymore for font file " +
               writerPath));
    // The face is gone from the cache: the next font opens the file again.
    request.font = &font;
    engine->process(c, String("x"), request);
    ASSERT_NE(c, nullptr);
    // The first opening belongs to the layout of a, the second to this one. A count of 1 would
    // mean that the face had outlived its stream.
    EXPECT_EQ(traces.count(8, "[KlyFreeTypeRomMappedFileStream::openFace] Opened Face for " + writerPath), 2u);
    c->release();
}

// Laid-out texts released after the engine (on another thread too) are
// still whole: their fonts, the font stream and the FreeType library go with
// the last of them, and everything is given back.
TEST_F(EngineTest, LaidOutTextsMayOutliveTheEngine)
{
    klytest::FontResourceDouble font(writerPath.c_str(), 16);
    klytest::FontResourceDouble other(writerPath.c_str(), 24);
    // Two texts of two fonts of one file; destroyed in the right order
    // first (what stays for the process is set up then), then with the
    // engine first and the last text released on another thread.
    for (bool engineFirst : {false, true})
    {
        klytest::MemoryBalance balance;
        KlyTextEngineImpl* own = KlyTextEngineImpl::create();
        ASSERT_NE(own, nullptr);
        KlyTextMeasureRequest request;
        request.font = &font;
        request.width = 1000;
        KlyTextGlyphs* a = nullptr;
        KlyTextGlyphs* b = nullptr;
        own->process(a, String("ab"), request);
        // The request holds a pointer to the font resource, so it can be switched between layouts.
        // Sizes 16 and 24 make two fonts over one file, and the texts a and b depend on different
        // fonts.
        request.font = &other;
        own->process(b, String("abc"), request);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        KlyGlyphList before = b->getGlyphs();
        // Copied while the engine exists, so that b's glyphs can be compared with their earlier
        // values after the engine and a are gone.
        std::vector<uint32_t> glyphs(before.indices, before.indices + before.count);
        if (engineFirst)
            KlyTextEngineImpl::destroy(own);
        a->release();
        KlyGlyphList after = b->getGlyphs();
        EXPECT_EQ(std::vector<uint32_t>(after.indices, after.indices + after.count), glyphs);
        EXPECT_GT(b->getWidth(), 0);
        std::thread releaser([b]() { b->release(); });
        // The join must come before the balance is read: b is the last user in the round where the
        // engine goes first, and its release gives back what is left.
        releaser.join();
        if (!engineFirst)
            KlyTextEngineImpl::destroy(own);
        if (engineFirst)
        {
            EXPECT_EQ(balance.leaked(), 0);
        }
    }
}

// A font that cannot be opened makes a layout give null and both glyph walks answer false before a
// callback runs. The same holds for a request without a font resource, and neither case leaves a
// stream behind.
TEST_F(EngineTest, MissingFileGivesNullAndFalseWithoutCallbacks)
{
    TraceCapture traces;
    ReportCapture reports;
    klytest::FontResourceDouble missing("/nonexistent/font.ttf", 16);
    KlyTextMeasureRequest request;
    request.font = &missing;
    // Starts at a value that is neither null nor a real text, so the null check below proves that
    // process writes its result on failure too.
    KlyTextGlyphs* g = reinterpret_cast<KlyTextGlyphs*>(1);
    engine->process(g, String("abc"), request);
    EXPECT_EQ(g, nullptr);
    uint32_t glyphs[] = {1, 2};
    KlyGlyphList list = {glyphs, 2};
    // Both callbacks count into this one variable, so a single check covers the two walks.
    int calls = 0;
    KlyGlyphBitmapCallback bcb = {[](void* u, uint32_t, uint32_t, KlyGlyphBitmap const&) {
                                      ++*static_cast<int*>(u);
                                      return true;
                                  },
                                  &calls};
    KlyGlyphOutlineCallback ocb = {[](void* u, uint32_t, uint32_t, KlyGlyphOutline const&) {
                                       ++*static_cast<int*>(u);
                                       return true;
                                   },
                                   &calls};
    EXPECT_FALSE(engine->forEachGlyphBitmap(request, list, bcb));
    EXPECT_FALSE(engine->forEachGlyphOutline(request, list, ocb));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(reports.has("FreeTypeFontCreator",
                            "[KlyFreeTypeFontCreator::createFont] Could not create font instance for /nonexistent/font.ttf"));
    // No font resource at all.
    request.font = nullptr;
    engine->process(g, String("abc"), request);
    EXPECT_EQ(g, nullptr);
    EXPECT_TRUE(reports.has("FreeTypeFontCreator", "[KlyFreeTypeFontCreator::createFont] Could not create font instance"));
    EXPECT_EQ(engine->streamCount(), 0u);
}

// With a usable font an empty list is a success: the answer tells that nothing failed, not that a
// callback ran. The null index pointer goes with a count of 0.
TEST_F(EngineTest, EmptyGlyphListAnswersTrueWithoutCallbacks)
{
    klytest::FontResourceDouble font(writerPath.c_str(), 16);
    KlyTextMeasureRequest request;
    request.font = &font;
    int calls = 0;
    KlyGlyphList list = {nullptr, 0};
    KlyGlyphBitmapCallback bcb = {[](void* u, uint32_t, uint32_t, KlyGlyphBitmap const&) {
                                      ++*static_cast<int*>(u);
                                      return true;
                                  },
                                  &calls};
    EXPECT_TRUE(engine->forEachGlyphBitmap(request, list, bcb));
    EXPECT_EQ(calls, 0);
}

// Checks what the callbacks receive for two glyphs of the generated font: the place in the list,
// the glyph index, the bitmap's measures and the outline's points.
TEST_F(EngineTest, WriterGlyphBitmapsAndOutlines)
{
    klytest::FontResourceDouble font(writerPath.c_str(), 16);
    KlyTextMeasureRequest request;
    request.font = &font;
    uint32_t glyphs[] = {1, 2};
    KlyGlyphList list = {glyphs, 2};
    struct Seen
    {
        std::vector<uint32_t> positions, indices;
        std::vector<KlyGlyphBitmap> bitmaps;
        std::vector<std::vector<uint8_t>> types;
        std::vector<std::vector<float>> coords;
    } seen;
    KlyGlyphBitmapCallback bcb = {[](void* u, uint32_t pos, uint32_t index, KlyGlyphBitmap const& b) {
                                      Seen& s = *static_cast<Seen*>(u);
                                      s.positions.push_back(pos);
                                      s.indices.push_back(index);
                                      // Copies the structure with its pixel pointer, not the
                                      // pixels themselves; after the walk the test reads nothing
                                      // but the measures.
                                      s.bitmaps.push_back(b);
                                      return true;
                                  },
                                  &seen};
    ASSERT_TRUE(engine->forEachGlyphBitmap(request, list, bcb));
    // The first number is the place in the list and the second the glyph index: the list {1, 2}
    // gives places 0 and 1 with indices 1 and 2.
    EXPECT_EQ(seen.positions, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(seen.indices, (std::vector<uint32_t>{1, 2}));
    // A square 1 to 9 pixels wide, 12 high, standing on the baseline.
    EXPECT_EQ(seen.bitmaps[0].width, 8);
    EXPECT_EQ(seen.bitmaps[0].height, 12);
    EXPECT_EQ(seen.bitmaps[0].left, 1);
    EXPECT_EQ(seen.bitmaps[0].top, 12);
    KlyGlyphOutlineCallback ocb = {[](void* u, uint32_t, uint32_t, KlyGlyphOutline const& o) {
                                       Seen& s = *static_cast<Seen*>(u);
                                       s.types.emplace_back(o.types, o.types + o.typeCount);
                                       s.coords.emplace_back(o.coordinates, o.coordinates + o.coordinateCount);
                                       // After the first outline the size is 1 and 1 < 1 is false,
                                       // so the callback asks to stop. The walk then answers false
                                       // and the second glyph is not delivered, hence the single
                                       // entry in seen.types.
                                       return s.types.size() < 1;  // stop after the first
                                   },
                                   &seen};
    EXPECT_FALSE(engine->forEachGlyphOutline(request, list, ocb));
    ASSERT_EQ(seen.types.size(), 1u);
    // Type 0 starts a contour and type 1 draws a line, so this is one move and four lines round
    // the square. Each of the five takes one point of two coordinates, which makes 10. The first
    // point, (1, 0), is the lower left corner on the baseline.
    EXPECT_EQ(seen.types[0], (std::vector<uint8_t>{0, 1, 1, 1, 1}));
    EXPECT_EQ(seen.coords[0].size(), 10u);
    EXPECT_FLOAT_EQ(seen.coords[0][0], 1.0f);
    EXPECT_FLOAT_EQ(seen.coords[0][1], 0.0f);
}

// A font whose only character map is a symbol map is refused. The test expects a report from the
// creator and one from the font, and then lays out text with a good font on the same engine.
TEST_F(EngineTest, SymbolOnlyCharacterMapIsReported)
{
    ReportCapture reports;
    klytest::TrueTypeSpec spec = defaultSpec();
    spec.cmap = klytest::TrueTypeSpec::CmapSymbol;
    std::string path = writeFont("symbol_only.ttf", spec);
    klytest::FontResourceDouble font(path.c_str(), 16);
    KlyTextMeasureRequest request;
    request.font = &font;
    KlyTextGlyphs* g = nullptr;
    engine->process(g, String("a"), request);
    // The font has no face: no font is made and the stream is gone.
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(engine->streamCount(), 0u);
    EXPECT_TRUE(reports.has("FreeTypeFontCreator",
                            "[KlyFreeTypeFontCreator::faceRequester] Font file does not contain a character map."));
    EXPECT_TRUE(reports.has("FreeTypeFontImpl", "[KlyFreeTypeFontImpl::initializeFreetypeFace] Could not access font file " + path));
    // The engine stays usable.
    klytest::FontResourceDouble good(writerPath.c_str(), 16);
    request.font = &good;
    engine->process(g, String("a"), request);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getLineCount(), 1u);
    g->release();
}

// The cache limits count up to the first layout. The cache is requested once with the values set
// by then, 3, 5 and 100000, and raising the faces to 9 later causes no second request.
TEST_F(EngineTest, LateCacheLimitsAreIgnored)
{
    TraceCapture traces;
    engine->setMaxFaces(3);
    engine->setMaxSizes(5);
    engine->setMaxBytes(100000);
    klytest::FontResourceDouble font(writerPath.c_str(), 16);
    KlyTextMeasureRequest request;
    request.font = &font;
    KlyTextGlyphs* g = nullptr;
    engine->process(g, String("a"), request);
    ASSERT_NE(g, nullptr);
    g->release();
    engine->setMaxFaces(9);
    engine->process(g, String("a"), request);
    ASSERT_NE(g, nullptr);
    g->release();
    std::string text = "[KlyFreeTypeFontCreator::KlyFreeTypeFontCreator] freetype cache manager requested with maxFaces = ";
    EXPECT_EQ(traces.count(8, text + "3, maxSizes = 5, maxBytes = 100000"), 1u);
    EXPECT_EQ(traces.count(8, text + "9, maxSizes = 5, maxBytes = 100000"), 0u);
}

// An unknown stream type is answered with false and changes nothing: after 1 and then 7, the
// layout still goes through the plain-file stream of type 1.
TEST_F(EngineTest, StreamTypeSetterKeepsTheTypeOnUnknownValues)
{
    TraceCapture traces;
    EXPECT_TRUE(engine->setStreamType(1));
    EXPECT_FALSE(engine->setStreamType(7));
    klytest::FontResourceDouble font(writerPath.c_str(), 16);
    KlyTextMeasureRequest request;
    request.font = &font;
    KlyTextGlyphs* g = nullptr;
    engine->process(g, String("ab"), request);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getGlyphs().count, 2u);
    g->release();
    EXPECT_TRUE(traces.has(8, "[KlyFreeTypeFontCreator::createFont]: use KlyFreeTypePlainFileStream"));
    EXPECT_TRUE(traces.has(8, "[KlyFreeTypePlainFileStream::openFace] Opened Face for " + writerPath));
}

// A callback that calls back into the engine is refused instead of waiting or nesting. The inner
// calls fail with null and false, while the outer walk goes on and still answers true.
TEST_F(EngineTest, ACallbackCallingTheEngineFailsAtOnce)
{
    TraceCapture traces;
    klytest::FontResourceDouble font(writerPath.c_str(), 16);
    KlyTextMeasureRequest request;
    request.font = &font;
    uint32_t glyphs[] = {1};
    struct Inner
    {
        KlyTextEngineImpl* engine;
        KlyTextMeasureRequest* request;
        // The result and the flag below start at values opposite to the expected ones, so a
        // refused call that left them alone would fail the checks.
        KlyTextGlyphs* result = reinterpret_cast<KlyTextGlyphs*>(1);
        bool bitmaps = true;
    } inner{engine, &request};
    KlyGlyphBitmapCallback cb = {[](void* u, uint32_t, uint32_t, KlyGlyphBitmap const&) {
                                     Inner& in = *static_cast<Inner*>(u);
                                     in.engine->process(in.result, String("a"), *in.request);
                                     KlyGlyphList l = {nullptr, 0};
                                     KlyGlyphBitmapCallback none = {nullptr, nullptr};
                                     // On an idle engine an empty list answers true, so false here
                                     // comes from the refusal. The callback without a function is
                                     // not reached.
                                     in.bitmaps = in.engine->forEachGlyphBitmap(*in.request, l, none);
                                     return true;
                                 },
                                 &inner};
    KlyGlyphList list = {glyphs, 1};
    EXPECT_TRUE(engine->forEachGlyphBitmap(request, list, cb));
    EXPECT_EQ(inner.result, nullptr);
    EXPECT_FALSE(inner.bitmaps);
    EXPECT_TRUE(traces.has(4, "[KlyTextEngine] called again from inside the engine (a callback); the call is refused"));
}

TEST_F(EngineTest, PlainStreamServesAFileLongerThanOneRead)
{
    // DejaVu Sans through the plain stream: FreeType reads it piecewise.
    engine->setStreamType(1);
    klytest::FontResourceDouble font(KLY_FONT_DEJAVU_SANS, 20);
    KlyTextMeasureRequest request;
    request.font = &font;
    request.width = 1000;
    KlyTextGlyphs* g = nullptr;
    engine->process(g, String("Hello"), request);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getGlyphs().count, 5u);
    EXPECT_GT(g->getWidth(), 20);
    g->release();
}

// Checks an outline with curves against its own counts: the types decide how many points there
// must be, and the coordinate count has to match them.
TEST_F(EngineTest, DejaVuOutlineOfOHasCurvesAndConsistentCounts)
{
    klytest::FontResourceDouble font(KLY_FONT_DEJAVU_SANS, 40);
    KlyTextMeasureRequest request;
    request.font = &font;
    KlyTextGlyphs* g = nullptr;
    engine->process(g, String("O"), request);
    ASSERT_NE(g, nullptr);
    struct Seen
    {
        std::vector<uint8_t> types;
        uint32_t coords = 0;
    } seen;
    KlyGlyphOutlineCallback cb = {[](void* u, uint32_t, uint32_t, KlyGlyphOutline const& o) {
                                      Seen& s = *static_cast<Seen*>(u);
                                      s.types.assign(o.types, o.types + o.typeCount);
                                      s.coords = o.coordinateCount;
                                      EXPECT_LE(o.typeCount, o.typeCapacity);
                                      EXPECT_LE(o.coordinateCount, o.coordinateCapacity);
                                      return true;
                                  },
                                  &seen};
    EXPECT_TRUE(engine->forEachGlyphOutline(request, g->getGlyphs(), cb));
    g->release();
    uint32_t points = 0;
    size_t moves = 0, curves = 0;
    for (uint8_t t : seen.types)
    {
        // A move or a line has one point, type 2 has a control point and an end point, and type 3
        // has two control points and an end point. A move, a type 2 curve and a line would give 1
        // + 2 + 1 = 4 points and so 8 coordinates.
        points += t == 0 || t == 1 ? 1 : (t == 2 ? 2 : 3);
        moves += t == 0;
        curves += t == 2 || t == 3;
    }
    EXPECT_EQ(moves, 2u);  // outer and inner contour
    EXPECT_GT(curves, 0u);
    EXPECT_EQ(seen.coords, points * 2);
}

// At 250 pixels a single glyph is more than 200 wide and 150 high. The test makes sure that its
// pixels really arrive and contain ink, not just the measures.
TEST_F(EngineTest, LargeGlyphComesWithItsBitmap)
{
    klytest::FontResourceDouble font(KLY_FONT_DEJAVU_SANS, 250);
    KlyTextMeasureRequest request;
    request.font = &font;
    KlyTextGlyphs* g = nullptr;
    engine->process(g, String("W"), request);
    ASSERT_NE(g, nullptr);
    struct Seen
    {
        KlyGlyphBitmap b = {nullptr, 0, 0, 0, 0};
        uint32_t ink = 0;
    } seen;
    KlyGlyphBitmapCallback cb = {[](void* u, uint32_t, uint32_t, KlyGlyphBitmap const& b) {
                                     Seen& s = *static_cast<Seen*>(u);
                                     s.b = b;
                                     // Pixels are read inside the callback, while the engine is
                                     // presenting the glyph. Rows follow one another without
                                     // padding, so width times height covers the bitmap; values
                                     // above 128 count as ink.
                                     for (uint32_t i = 0; b.pixels != nullptr && i < uint32_t(b.width) * b.height; ++i)
                                         s.ink += b.pixels[i] > 128;
                                     return true;
                                 },
                                 &seen};
    EXPECT_TRUE(engine->forEachGlyphBitmap(request, g->getGlyphs(), cb));
    g->release();
    // The kept pointer is compared with null and not read, since the walk that supplied it has
    // ended.
    EXPECT_NE(seen.b.pixels, nullptr);
    EXPECT_GT(seen.b.width, 200);
    EXPECT_GT(seen.b.height, 150);
    EXPECT_GT(seen.ink, 1000u);
}

// Both stream types must find a font that exists only inside a mounted image. The overlay is a
// local object registered by address, so it has to be removed before the test returns, and the
// engine has to be gone before that.
TEST_F(EngineTest, BothStreamsReadAFontFromAMountedOverlay)
{
    TraceCapture traces;
    klytest::RomFSWriter writer;
    std::vector<uint8_t> font = klytest::writeTrueType(defaultSpec());
    writer.addFile("kly_text_overlay/w.ttf", std::string(font.begin(), font.end()));
    std::vector<uint8_t> image = writer.build();
    KlyRomFS fs(image.data(), static_cast<unsigned>(image.size()));
    ASSERT_TRUE(fs.isReady());
    kly_osal_fs_add_overlay(&fs);
    // No such file outside the image. An image's root directory stands for
    // the root of the normalised path: "C:" on Windows.
#if defined(_WIN32)
    char const* path = "C:/kly_text_overlay/w.ttf";
#else
    char const* path = "/kly_text_overlay/w.ttf";
#endif
    for (uint8_t type : {1, 0})
    {
        engine->setStreamType(type);
        klytest::FontResourceDouble resource(path, 16);
        KlyTextMeasureRequest request;
        request.font = &resource;
        request.width = 1000;
        KlyTextGlyphs* g = nullptr;
        engine->process(g, String("abc"), request);
        ASSERT_NE(g, nullptr) << int(type);
        EXPECT_EQ(g->getGlyphs().count, 3u);
        EXPECT_EQ(g->getWidth(), 30);
        g->release();
        // Switch streams: the next request opens the file again.
        klytest::FontResourceDouble other(writerPath.c_str(), 16);
        request.font = &other;
        // Laying out with another file replaces the engine's current font. As the overlay text is
        // already released, the overlay font's stream goes too, leaving the one stream counted
        // below, and the next round opens the file through the other stream type.
        engine->process(g, String("a"), request);
        g->release();
        EXPECT_EQ(engine->streamCount(), 1u);
    }
    EXPECT_TRUE(traces.has(8, std::string("[KlyFreeTypePlainFileStream::openFace] Opened Face for ") + path));
    EXPECT_TRUE(traces.has(8, std::string("[KlyFreeTypeRomMappedFileStream::openFace] Opened Face for ") + path));
    // The engine's current font still reads the last stream: it goes with
    // the engine, before the overlay.
    KlyTextEngineImpl::destroy(engine);
    // Keeps TearDown from destroying the engine a second time.
    engine = nullptr;
    EXPECT_TRUE(kly_osal_fs_del_overlay(&fs));
}

// Runs an outline walk and a layout under a growing allowance of allocations, 0, 3, 6 and so on up
// to 399. Each call may fail, but it must answer in the usual way, and the engine must work again
// once the limit is gone.
TEST_F(EngineTest, AllocationFailuresGiveFalseOrNullAndLeaveTheEngineUsable)
{
    klytest::FontResourceDouble font(KLY_FONT_DEJAVU_SANS, 40);
    KlyTextMeasureRequest request;
    request.font = &font;
    request.width = 60;
    KlyTextGlyphs* o = nullptr;
    // Laid out before any limit applies, so that every round has the same valid glyph list for its
    // outline walk.
    engine->process(o, String("O"), request);
    ASSERT_NE(o, nullptr);
    KlyGlyphOutlineCallback cb = {[](void*, uint32_t, uint32_t, KlyGlyphOutline const&) { return true; }, nullptr};
    int failed = 0, succeeded = 0;
    for (long allowed = 0; allowed < 400; allowed += 3)
    {
        bool ok;
        {
            // The limit lasts for the enclosing block. The text is released inside it, so giving
            // memory back is exercised under the limit as well.
            klytest::FailAfter fail(allowed);
            ok = engine->forEachGlyphOutline(request, o->getGlyphs(), cb);
            KlyTextGlyphs* g = nullptr;
            engine->process(g, String("ab cd \xD7\x90\xD7\x91 ef"), request);
            if (g != nullptr)
            {
                EXPECT_LE(g->getGlyphs().count, 10u);
                g->release();
            }
        }
        (ok ? succeeded : failed)++;
    }
    // Both outcomes must occur: without a failure the limits would have tested nothing, and
    // without a success the range would end too early to show that the walk can complete.
    EXPECT_GT(failed, 0);
    EXPECT_GT(succeeded, 0);
    EXPECT_TRUE(engine->forEachGlyphOutline(request, o->getGlyphs(), cb));
    o->release();
}

// The layout takes each run's glyphs and the result's arrays in one block;
// when a block cannot be had the layout stops short but stays whole: every
// line's count adds up to the glyphs it holds, no more glyphs than the full
// layout, and once enough is allowed the result is the full layout again.
TEST_F(EngineTest, LayoutsCutShortByFailedAllocationsStayConsistent)
{
    klytest::FontResourceDouble font(KLY_FONT_DEJAVU_SANS, 20);
    KlyTextMeasureRequest request;
    request.font = &font;
    request.width = 120;
    request.height = 400;
    String text("wrapped words on several lines \xD7\x90\xD7\x91\xD7\x92 and a last one");
    KlyTextGlyphs* full = nullptr;
    engine->process(full, text, request);
    ASSERT_NE(full, nullptr);
    // Several lines are needed, otherwise the comparison of the line counts with the glyph total
    // would say little.
    ASSERT_GT(full->getLineCount(), 2u);
    KlyGlyphList fullList = full->getGlyphs();
    // Indices and positions are copied because the full text is released before the loop starts,
    // so that it does not stay alive during the limited layouts.
    std::vector<uint32_t> fullIndices(fullList.indices, fullList.indices + fullList.count);
    std::vector<std::pair<int32_t, int32_t>> fullPositions;
    for (uint32_t i = 0; i < fullList.count; ++i)
        fullPositions.emplace_back(full->getPositions()[i].x, full->getPositions()[i].y);
    full->release();
    bool reachedFull = false;
    // The allowance grows by one, so no failing allocation is stepped over. The loop ends at the
    // first layout equal to the full one; 2000 bounds it in case that never comes.
    for (long allowed = 0; allowed < 2000 && !reachedFull; ++allowed)
    {
        KlyTextGlyphs* g = nullptr;
        {
            klytest::FailAfter fail(allowed);
            engine->process(g, text, request);
        }
        // No text at all is an accepted outcome of a failed allocation; the next round simply
        // allows one more.
        if (g == nullptr)
            continue;
        KlyGlyphList list = g->getGlyphs();
        uint32_t sum = 0;
        for (uint32_t l = 0; l < g->getLineCount(); ++l)
            sum += g->getLineGlyphCounts()[l];
        EXPECT_EQ(sum, list.count) << allowed;
        EXPECT_LE(list.count, fullList.count) << allowed;
        std::vector<uint32_t> indices(list.indices, list.indices + list.count);
        std::vector<std::pair<int32_t, int32_t>> positions;
        for (uint32_t i = 0; i < list.count; ++i)
            positions.emplace_back(g->getPositions()[i].x, g->getPositions()[i].y);
        // Indices alone would not do: the same glyphs could stand on other lines or at other
        // places, so the positions have to agree as well.
        reachedFull = indices == fullIndices && positions == fullPositions;
        g->release();
    }
    EXPECT_TRUE(reachedFull);
}

// Feeds four damaged files to both stream types, eight layouts in all: an empty file, four bytes,
// half a font, and a font with its contents zeroed. Each must give null, and a good font must then
// work on the same engine.
TEST_F(EngineTest, MalformedFontsAreRefusedAndTheEngineStaysUsable)
{
    ReportCapture reports;
    std::vector<uint8_t> good = klytest::writeTrueType(defaultSpec());
    std::vector<std::vector<uint8_t>> bad = {
        {},
        {0, 1, 0, 0},
        std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2),
    };
    std::vector<uint8_t> zeros = good;
    // The first 12 bytes, the header of a TrueType file, stay as they were, so the file still
    // announces its tables while their directory and contents are zero.
    std::fill(zeros.begin() + 12, zeros.end(), 0);
    bad.push_back(zeros);
    for (uint8_t type : {0, 1})
    {
        engine->setStreamType(type);
        for (size_t i = 0; i < bad.size(); ++i)
        {
            // The type and the number in the name give every case its own path. Streams are shared
            // by path, so a repeated name could mix one case with another.
            std::string path = tempPath("bad_" + std::to_string(type) + "_" + std::to_string(i) + ".ttf");
            klytest::writeFile(path, bad[i]);
            klytest::FontResourceDouble font(path.c_str(), 16);
            KlyTextMeasureRequest request;
            request.font = &font;
            KlyTextGlyphs* g = reinterpret_cast<KlyTextGlyphs*>(1);
            engine->process(g, String("abc"), request);
            EXPECT_EQ(g, nullptr) << i;
        }
    }
    EXPECT_FALSE(reports.reports().empty());
    // The failed openings have left no stream registered, neither for the mapped type nor for the
    // plain one.
    EXPECT_EQ(engine->streamCount(), 0u);
    klytest::FontResourceDouble font(writerPath.c_str(), 16);
    KlyTextMeasureRequest request;
    request.font = &font;
    KlyTextGlyphs* g = nullptr;
    engine->process(g, String("abc"), request);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getGlyphs().count, 3u);
    g->release();
}

#else

// The Windows build has no font back-end: the engine takes its
// construction-failure path.
TEST_F(EngineTest, NullBackEndAnswersNullAndFalse)
{
    ReportCapture reports;
    TraceCapture traces;
    // The fixture's engine was created in SetUp, before the captures above existed. A second one
    // is created here so that the messages of its construction are recorded.
    KlyTextEngineImpl* e = KlyTextEngineImpl::create();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(traces.has(4, "[KlyFreeTypeFontCreator::KlyFreeTypeFontCreator] Could not initalize FreeType library."));
    EXPECT_TRUE(reports.has("FreeTypeFontCreator",
                            "[KlyFreeTypeFontCreator::KlyFreeTypeFontCreator] The FreeType library could not be initialized."));
    klytest::FontResourceDouble font(writerPath.c_str(), 16);
    KlyTextMeasureRequest request;
    request.font = &font;
    KlyTextGlyphs* g = reinterpret_cast<KlyTextGlyphs*>(1);
    e->process(g, String("abc"), request);
    EXPECT_EQ(g, nullptr);
    uint32_t glyphs[] = {1};
    KlyGlyphList list = {glyphs, 1};
    KlyGlyphBitmapCallback bcb = {[](void*, uint32_t, uint32_t, KlyGlyphBitmap const&) { return true; }, nullptr};
    KlyGlyphOutlineCallback ocb = {[](void*, uint32_t, uint32_t, KlyGlyphOutline const&) { return true; }, nullptr};
    // The list holds a glyph and the callbacks would answer true, so false comes from the font
    // that could not be made.
    EXPECT_FALSE(e->forEachGlyphBitmap(request, list, bcb));
    EXPECT_FALSE(e->forEachGlyphOutline(request, list, ocb));
    EXPECT_TRUE(reports.has("FreeTypeFontCreator",
                            "[KlyFreeTypeFontCreator::createFont] Could not create font instance for" + writerPath));
    // This engine belongs to the test; TearDown destroys the fixture's own.
    KlyTextEngineImpl::destroy(e);
}

#endif
