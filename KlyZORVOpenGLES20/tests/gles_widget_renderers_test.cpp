/*
 * Drives the rectangle, label, image and overlay renderers against a recording render context and
 * checks the GL calls they lead to. Widgets are built first, then update (where a renderer has
 * one) and render record commands into the backend's buffer; running the buffer turns these into
 * logged calls. The log is usually cleared just before the run of interest, so that calls made
 * during set-up are not counted. Tests that initialise a renderer end with its shutdown and one
 * more run, because shutdown records commands too.
 */
#include "GlesTestBackend.h"

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "KlyFontResourceDouble.h"
#include "ZorvScriptedTextEngine.h"
#include "ZorvWidgetBuilder.h"
#include "widgets/LabelRenderer.h"
#include "widgets/ImageRenderer.h"
#include "ZorvMemoryImages.h"
#include "widgets/OverlayRenderer.h"
#include "commands/FrameCommands.h"
#include "ZorvRemoteFramebufferDouble.h"
#include "KlyTraceRecorder.h"
#include "ZorvTraceCapture.h"
#include "zorv/ZorvTrace.h"
#include "widgets/RectangleRenderer.h"

using namespace glestest;

namespace {

// The numbers between the parentheses of a logged call.
std::vector<long> arguments(std::string const& call)
{
    std::vector<long> out;
    size_t open = call.find('(');
    std::stringstream s(call.substr(open + 1));
    std::string item;
    // Base 0 lets strtol read decimal and 0x numbers alike, and it stops at the closing
    // parenthesis: "f(4, 0, 6)" gives 4, 0, 6.
    while (std::getline(s, item, ','))
        out.push_back(std::strtol(item.c_str(), nullptr, 0));
    return out;
}

// One list of uniforms and attributes answers for the programs of all the renderers here. It has
// to be in place before a renderer's init, which is when the tests first run commands against it.
void widgetProgramsKnown(Backend& b)
{
    b.rc.uniforms = {{"u_modelViewProjMat", gl::FLOAT_MAT4, 1, 1},
                     {"u_coloration", gl::FLOAT_VEC4, 1, 2},
                     {"u_texScaleOffset", gl::FLOAT_VEC4, 1, 3},
                     {"u_color", gl::FLOAT_VEC4, 1, 4},
                     {"u_texture0", gl::SAMPLER_2D, 1, 5}};
    b.rc.attributes = {{"a_vertex", gl::FLOAT_VEC3},
                       {"a_color", gl::FLOAT_VEC4},
                       {"a_position0", gl::FLOAT_VEC2},
                       {"a_texcoord0", gl::FLOAT_VEC2}};
}

// Hands out the same font double for a file and for any handle but 0, adding a reference each time
// because the receiver owns one. The font and the engine are plain members, so the tests declare
// this object before the renderer that uses it and it is destroyed after it.
class FakeFonts : public zorv::FontSource
{
public:
    KlyFontResource* acquireFont(uintptr_t handle) override
    {
        if (handle == 0)
            return nullptr;
        font.addRef();
        return &font;
    }
    KlyFontResource* acquireFontFile(char const*, uint32_t) override
    {
        font.addRef();
        return &font;
    }
    KlyTextEngine* textEngine() override { return &engine; }
    klytest::FontResourceDouble font{"fake.ttf", 12};
    zorvtest::ScriptedTextEngine engine;
};

} // namespace

// Covers how fills are grouped into draws. Opaque fills merge even when other widgets lie between
// them, blended ones merge only while they follow each other in depth, and a clipped widget is
// drawn alone because it needs its own scissor rectangle.
TEST(RectangleRenderer, DrawsMergeOpaqueRunBlendedAndSplitClipped)
{
    Backend b;
    widgetProgramsKnown(b);
    RectangleRenderer rects;
    ASSERT_TRUE(rects.init(b.store, *b.buffer, b.frame));
    ASSERT_EQ(b.run(), 0u);
    // Depth starts at 1000 and falls by one for each widget added, so C at 998 lies between B and
    // D and breaks the blended run.
    zorvtest::WidgetBuilder w(1000);
    w.rectangle(0, 0, 10, 10, 0xFF000080);  // A 1000 blended
    w.rectangle(0, 0, 10, 10, 0x00FF0080);  // B 999 blended, follows A
    w.rectangle(0, 0, 10, 10, 0x0000FFFF);  // C 998 opaque
    w.rectangle(0, 0, 10, 10, 0xFF000080);  // D 997 blended, a new run
    w.rectangle(0, 0, 10, 10, 0x0000FFFF);  // E 996 opaque
    zorvtest::WidgetBuilder::clipTo(w.rectangle(0, 0, 10, 10, 0xFFFFFFFF), 0, 0, 5, 5);   // F clipped
    zorvtest::WidgetBuilder::clipTo(w.rectangle(0, 0, 10, 10, 0xFFFFFFFF), 2, 2, 8, 8);   // G clipped
    w.rectangle(0, 0, 10, 10, 0x00000000, 2, 0xFFFFFFFF);  // H border only
    std::vector<zorv::WidgetCache*> all = w.all();
    RenderView& view = *b.store.defaultView();
    ASSERT_TRUE(rects.render(all.data(), static_cast<uint32_t>(all.size()), view, b.store, *b.buffer, b.frame));
    b.rc.log.clear();
    EXPECT_EQ(b.run(), 0u);
    std::vector<std::string> arrays = b.rc.calls("drawArrays");
    std::vector<std::string> elements = b.rc.calls("drawElements");
    // Fills: 2 clipped, 1 merged opaque, 2 blended runs; one border draw.
    ASSERT_EQ(arrays.size(), 5u);
    ASSERT_EQ(elements.size(), 1u);
    // A multiset leaves the order of the draws open. At 6 vertices a rectangle, F and G give 6
    // each, C with E gives 12, A with B gives 12 and D gives 6.
    std::multiset<long> counts;
    for (auto const& c : arrays)
        counts.insert(arguments(c)[2]);
    EXPECT_EQ(counts, (std::multiset<long>{6, 6, 12, 12, 6}));
    // A border is four sides of two triangles each: 4 x 2 x 3 = 24 indices. H has a fill alpha of
    // 0 and so adds no fill draw.
    EXPECT_EQ(arguments(elements[0])[3], 24);
    // Scissor rectangles of the clipped ones (GL rows from the bottom).
    std::vector<std::string> scissors = b.rc.calls("setScissor");
    // Clip rectangles count rows from the top and GL from the bottom of a view 480 high. F ends at
    // row 5, so its scissor starts at 480 - 5 = 475; G ends at row 8 and starts at 480 - 8 = 472,
    // with a size of 8 - 2 = 6. Other scissor calls may be in the log, hence the search.
    bool sawF = false, sawG = false;
    for (auto const& s : scissors)
    {
        std::vector<long> a = arguments(s);
        sawF = sawF || (a[0] == 0 && a[1] == 475 && a[2] == 5 && a[3] == 5);
        sawG = sawG || (a[0] == 2 && a[1] == 472 && a[2] == 6 && a[3] == 6);
    }
    EXPECT_TRUE(sawF);
    EXPECT_TRUE(sawG);
    rects.shutdown(b.store, *b.buffer, b.frame);
    b.run();
}

// Two ways for a fill to vanish: an alpha of 0, and a border that leaves no room inside. Neither
// widget may cause a drawArrays call, and both borders share one indexed draw.
TEST(RectangleRenderer, FillAlphaZeroWithBorderDrawsOnlyTheBorder)
{
    Backend b;
    widgetProgramsKnown(b);
    RectangleRenderer rects;
    ASSERT_TRUE(rects.init(b.store, *b.buffer, b.frame));
    b.run();
    zorvtest::WidgetBuilder w;
    w.rectangle(0, 0, 20, 20, 0x00000000, 3, 0x112233FF);
    // A border thicker than half the side: drawn at 5, no fill left.
    w.rectangle(0, 0, 10, 10, 0xFFFFFFFF, 50, 0xFFFFFFFF);
    std::vector<zorv::WidgetCache*> all = w.all();
    // The border is limited to half the side: 50 asked for on a 10 x 10 rectangle becomes 10 / 2 =
    // 5.
    EXPECT_EQ(RectangleRenderer::drawnBorder(*all[1]), 5u);
    ASSERT_TRUE(rects.render(all.data(), 2, *b.store.defaultView(), b.store, *b.buffer, b.frame));
    b.rc.log.clear();
    b.run();
    EXPECT_EQ(b.rc.count("drawArrays"), 0u);
    ASSERT_EQ(b.rc.count("drawElements"), 1u);
    // Two borders of 24 indices each, merged into one call.
    EXPECT_EQ(arguments(b.rc.calls("drawElements")[0])[3], 48);
    rects.shutdown(b.store, *b.buffer, b.frame);
    b.run();
}

// A label whose glyphs are spread over several atlas pages needs one draw per page, since each
// page is a texture of its own. The second frame checks that unchanged labels and pages are drawn
// again without any upload.
TEST(LabelRendererGL, PagesAreSynchronisedAndEachLabelDrawsPerPage)
{
    Backend b;
    widgetProgramsKnown(b);
    FakeFonts fonts;
    // Glyphs of 100 x 100 on pages of 128 x 128: two of them cannot share a page, as 100 + 100
    // exceeds 128 in both directions. This forces the second page for "XY".
    fonts.engine.scripts['X'] = zorvtest::ScriptedTextEngine::Script{100, 100, 0, 100, false};
    fonts.engine.scripts['Y'] = zorvtest::ScriptedTextEngine::Script{100, 100, 0, 100, false};
    zorv::gles20::LabelRenderer labels(128, 128, 10);
    labels.setFontSource(&fonts);
    ASSERT_TRUE(labels.init(b.store, *b.buffer, b.frame));
    b.run();
    zorvtest::WidgetBuilder w;
    w.label(0, 0, 100, 20, "ab");
    zorv::WidgetCache& two = w.label(0, 40, 300, 200, "XY");
    zorv::WidgetCache& none = w.label(0, 80, 100, 20, "");
    zorvtest::WidgetBuilder::clipTo(two, 0, 0, 50, 50);
    std::vector<zorv::WidgetCache*> all = w.all();
    RenderView& view = *b.store.defaultView();
    // Update comes before render: it lays out the text and brings the page textures up to date,
    // and render then draws from those results.
    ASSERT_TRUE(labels.update(all.data(), 3, nullptr, view, b.store, *b.buffer, b.frame));
    ASSERT_TRUE(labels.render(all.data(), 3, view, b.store, *b.buffer, b.frame));
    b.rc.log.clear();
    EXPECT_EQ(b.run(), 0u);
    EXPECT_EQ(labels.pageCount(), 2u);
    // Two page textures made, one draw for "ab", two for "XY", none for "".
    EXPECT_EQ(b.rc.count("createTexture"), 2u);
    std::vector<std::string> draws = b.rc.calls("drawArrays");
    ASSERT_EQ(draws.size(), 3u);
    (void)none;
    // Next frame unchanged: nothing uploaded, the same three draws.
    ASSERT_TRUE(labels.update(all.data(), 3, nullptr, view, b.store, *b.buffer, b.frame));
    ASSERT_TRUE(labels.render(all.data(), 3, view, b.store, *b.buffer, b.frame));
    b.rc.log.clear();
    b.run();
    EXPECT_EQ(b.rc.count("updateTexture"), 0u);
    EXPECT_EQ(b.rc.count("updateVertexBuffer"), 0u);
    EXPECT_EQ(b.rc.count("drawArrays"), 3u);
    // The widgets' caches are released before the renderer is shut down. The count of live engine
    // results at the end shows that none is left behind by either step.
    labels.release(all.data(), 3, b.store, *b.buffer);
    labels.shutdown(b.store, *b.buffer, b.frame);
    b.run();
    EXPECT_EQ(fonts.engine.liveResults, 0);
}

// Checks the glyph counts of the overlay and then the order at the end of a frame: background box,
// text, read-back, swap.
TEST(OverlayRendererGL, BoxTextReadBackAndSwapRunInThatOrder)
{
    Backend b;
    widgetProgramsKnown(b);
    FakeFonts fonts;
    zorv::gles20::OverlayRenderer overlay;
    ASSERT_TRUE(overlay.init(b.store, fonts, 480, *b.buffer, b.frame));
    b.rc.log.clear();
    b.run();
    // The font atlas goes up once as a 256 x 256 texture.
    EXPECT_EQ(b.rc.count("createTexture"), 1u);
    kly::container::String lines[8];
    lines[0].appendUTF8("ab");
    lines[3].appendUTF8("c d");
    ASSERT_TRUE(overlay.update(lines, b.store, *b.buffer, b.frame));
    // Each of the eight lines ends in a line feed, whether it holds text or not: 2 + 3 + 8 = 13
    // glyphs.
    EXPECT_EQ(overlay.glyphCount(), 2u + 3u + 8u);
    // Four glyphs with pixels; the space and the eight line feeds none.
    EXPECT_EQ(overlay.textVertexCount(), 24u);
    zorvtest::RemoteFramebufferDouble remote;
    ASSERT_TRUE(overlay.render(*b.store.defaultView(), b.store, *b.buffer, b.frame));
    ASSERT_TRUE(SwapBuffersCommand::record(*b.buffer));
    // The read-back is recorded after the swap on purpose: it must still run before it, so the
    // order of execution cannot come from the order of recording. Its target is filled in
    // afterwards, which is early enough because the command is read only when the buffer runs.
    SendToRemoteFBCommand* send = SendToRemoteFBCommand::record(*b.buffer);
    ASSERT_NE(send, nullptr);
    send->remote = &remote;
    b.rc.log.clear();
    EXPECT_EQ(b.run(), 0u);
    std::vector<std::string> order;
    // rfind with position 0 matches only at the start of the string, so this keeps the calls whose
    // names begin this way and drops state changes.
    for (auto const& c : b.rc.log)
        if (c.rfind("drawArrays", 0) == 0 || c.rfind("readPixels", 0) == 0 || c.rfind("swapBuffers", 0) == 0)
            order.push_back(c);
    ASSERT_EQ(order.size(), 4u);
    // The box is a strip of 4 vertices; the text follows as 24 separate triangle vertices.
    EXPECT_EQ(arguments(order[0]), (std::vector<long>{gl::TRIANGLE_STRIP, 0, 4}));
    EXPECT_EQ(arguments(order[1]), (std::vector<long>{gl::TRIANGLES, 0, 24}));
    EXPECT_EQ(order[2].rfind("readPixels", 0), 0u);
    EXPECT_EQ(order[3], "swapBuffers()");
    overlay.shutdown(b.store, *b.buffer, b.frame);
    b.run();
}

// Each pass of the widget renderers, the overlay and the swap runs inside
// its profiling record (start and stop); the swap also ends the frame's
// rendering record. With the channels off nothing is traced.
TEST(ProfilingRecords, EveryPassIsMeasuredOnItsChannel)
{
    std::vector<kly::tracing::TraceChannel*> channels = {
        &KLYPRF_3dRenderer_Rectangle_Render, &KLYPRF_3dRenderer_Image_Update,
        &KLYPRF_3dRenderer_Image_Render,     &KLYPRF_3dRenderer_Image_loadImageAndCreateTexture,
        &KLYPRF_3dRenderer_Label_Update,     &KLYPRF_3dRenderer_Label_Render,
        &KLYPRF_3dRenderer_Overlay_Update,   &KLYPRF_3dRenderer_Overlay_Render,
        &KLYPRF_Rendering_Render,            &KLYPRF_Rendering_SwapBuffer};
    // The first round has the channels off and must leave no records; the second turns profiling
    // on. Backend, loader and renderers are made anew in each round, so the image is loaded and
    // its texture created again rather than found in a cache.
    for (unsigned mask : {0u, unsigned(kly::tracing::TraceLevelProfiling)})
    {
        Backend b;
        klytest::TraceRecorder recorder(channels, mask);
        zorvtest::MemoryImageLoader loader;
        loader.images[1] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, 2, 2, 6,
                                                     std::vector<uint8_t>(12, 9));
        zorvtest::WidgetBuilder w;
        w.image(0, 0, 2, 2, 1, 0);
        std::vector<zorv::WidgetCache*> all = w.all();
        RenderView& view = *b.store.defaultView();
        ImageRenderer images;
        RectangleRenderer rectangles;
        FakeFonts fonts;
        zorv::gles20::LabelRenderer labels(128, 128, 10);
        labels.setFontSource(&fonts);
        zorv::gles20::OverlayRenderer overlay;
        kly::container::String lines[8];
        // Only the image update gets a widget, because the record for loading an image and making
        // its texture needs an image to load. The other passes get empty input and must still
        // write their start and stop.
        ASSERT_TRUE(images.update(all.data(), 1, &loader, view, b.store, *b.buffer, b.frame));
        images.render(nullptr, 0, view, b.store, *b.buffer, b.frame);
        rectangles.render(nullptr, 0, view, b.store, *b.buffer, b.frame);
        labels.update(nullptr, 0, &loader, view, b.store, *b.buffer, b.frame);
        labels.render(nullptr, 0, view, b.store, *b.buffer, b.frame);
        overlay.update(lines, b.store, *b.buffer, b.frame);
        overlay.render(view, b.store, *b.buffer, b.frame);
        ASSERT_TRUE(SwapBuffersCommand::record(*b.buffer));
        b.run();
        images.release(all.data(), 1, b.store, *b.buffer);
        b.run();
        // Records are sorted by channel, since a pass may run inside another and their lines then
        // interleave. Within a channel the order of writing is kept.
        std::map<unsigned, std::vector<std::string>> records;
        for (auto const& line : recorder.lines())
            records[line.channelId].push_back(line.text);
        if (mask == 0)
        {
            EXPECT_TRUE(records.empty());
            continue;
        }
        for (kly::tracing::TraceChannel* c : channels)
        {
            std::vector<std::string> expected = {"profile 1", "profile 0"};
            // No step here starts the frame's rendering record, so only the stop written by the
            // swap shows up on this channel.
            if (c == &KLYPRF_Rendering_Render)
                expected = {"profile 0"};
            // Indexing the map gives an empty list for a channel that wrote nothing, which then
            // fails the comparison and names the channel.
            EXPECT_EQ(records[c->getId()], expected) << c->getName();
        }
    }
}

// Eight empty lines still hold their line feeds, but these have no pixels. With no text vertices
// there must be no vertex buffer and no background box either.
TEST(OverlayRendererGL, EmptyStatisticsDrawNothing)
{
    Backend b;
    widgetProgramsKnown(b);
    FakeFonts fonts;
    zorv::gles20::OverlayRenderer overlay;
    ASSERT_TRUE(overlay.init(b.store, fonts, 480, *b.buffer, b.frame));
    b.run();
    kly::container::String lines[8];
    b.rc.log.clear();
    ASSERT_TRUE(overlay.update(lines, b.store, *b.buffer, b.frame));
    ASSERT_TRUE(overlay.render(*b.store.defaultView(), b.store, *b.buffer, b.frame));
    b.run();
    EXPECT_EQ(b.rc.count("createVertexBuffer"), 0u);
    EXPECT_EQ(b.rc.count("drawArrays"), 0u);
    overlay.shutdown(b.store, *b.buffer, b.frame);
    b.run();
}

// A failed image costs only its own widget: update and render still return true, and the sound
// image beside it is uploaded and drawn.
TEST(ImageRendererGL, APixelBufferShortOfItsRowsFailsTheImage)
{
    Backend b;
    widgetProgramsKnown(b);
    zorvtest::MemoryImageLoader loader;
    // RGB 3 x 3 with a stride of 12: 33 bytes needed, the buffer holds 24
    // (one row short). Another image of the same rows is whole.
    std::vector<uint8_t> shortRows(24, 7);
    std::vector<uint8_t> whole(33, 7);
    loader.images[1] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, 3, 3, 12, shortRows);
    loader.images[2] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, 3, 3, 12, whole);
    ImageRenderer images;
    ASSERT_TRUE(images.init(b.store, *b.buffer, b.frame));
    b.run();
    zorvtest::WidgetBuilder w;
    w.image(0, 0, 3, 3, 1, 0);
    w.image(0, 0, 3, 3, 2, 0);
    std::vector<zorv::WidgetCache*> all = w.all();
    RenderView& view = *b.store.defaultView();
    b.rc.log.clear();
    // Capture has to begin before update, since that is where the texture is made and the warning
    // written.
    zorvtest::TraceCapture traces({&KLY_ZORV_ResourceError});
    ASSERT_TRUE(images.update(all.data(), 2, &loader, view, b.store, *b.buffer, b.frame));
    // The draw list may already hold entries, so the test compares counts from before and after.
    // One new entry means the widget without a texture was skipped at recording.
    uint32_t before = b.buffer->draw.count;
    ASSERT_TRUE(images.render(all.data(), 2, view, b.store, *b.buffer, b.frame));
    EXPECT_EQ(b.buffer->draw.count - before, 1u);
    EXPECT_EQ(b.run(), 0u);
    EXPECT_EQ(b.rc.count("createTexture"), 1u);
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_ResourceError, kly::tracing::TraceLevelWarning,
                           "[ImageRenderer::loadImageAndCreateTexture] Failed to create texture. Widget will be "
                           "invisible\n"));
    images.release(all.data(), 2, b.store, *b.buffer);
    images.shutdown(b.store, *b.buffer, b.frame);
    b.run();
}

// An image holder that cannot be allocated is told as a memory failure, not
// as a texture that could not be made; the widget is left out.
TEST(ImageRendererGL, ARefusedImageHolderIsTracedAsAMemoryFailure)
{
    Backend b;
    widgetProgramsKnown(b);
    zorvtest::MemoryImageLoader loader;
    ImageRenderer images;
    ASSERT_TRUE(images.init(b.store, *b.buffer, b.frame));
    b.run();
    zorvtest::WidgetBuilder w;
    w.image(0, 0, 2, 2, 1, 0);
    std::vector<zorv::WidgetCache*> all = w.all();
    RenderView& view = *b.store.defaultView();
    // A first frame without the image makes the widget's cache.
    ASSERT_TRUE(images.update(all.data(), 1, &loader, view, b.store, *b.buffer, b.frame));
    loader.images[1] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, 2, 2, 8,
                                                 std::vector<uint8_t>(16, 9));
    zorvtest::TraceCapture traces({&KLY_ZORV_ResourceError});
    // Refusal covers the update alone; the run, release and shutdown that follow use the heap
    // normally. Update still returns true, because a lost image is not a failed frame.
    b.heap.refuse = true;
    EXPECT_TRUE(images.update(all.data(), 1, &loader, view, b.store, *b.buffer, b.frame));
    b.heap.refuse = false;
    // The message is compared whole, and it carries 58 spaces between the bracket and the text, so
    // they are built here by count.
    std::string const refused = "[ImageRenderer::loadImageAndCreateTexture]" + std::string(58, ' ') +
                                "Failed to allocate memory. Widget will be invisible\n";
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_ResourceError, kly::tracing::TraceLevelWarning, refused));
    // The two warnings exclude each other: a refused allocation must not be reported as a bad
    // texture as well.
    for (auto const& t : traces.texts())
        EXPECT_EQ(t.find("Failed to create texture"), std::string::npos) << t;
    EXPECT_EQ(b.run(), 0u);
    EXPECT_EQ(b.rc.count("createTexture"), 0u);
    images.release(all.data(), 1, b.store, *b.buffer);
    images.shutdown(b.store, *b.buffer, b.frame);
    b.run();
}

// Nine-patch grids follow their widgets: two widgets of one image (the
// second finds the texture cached) each get a grid of their own size, and a
// resized widget gets its grid rebuilt while the other keeps its own.
TEST(ImageRendererGL, EachWidgetGetsTheGridOfItsSize)
{
    Backend b;
    widgetProgramsKnown(b);
    zorvtest::MemoryImageLoader loader;
    // 30 x 20 pixels of 3 bytes, in rows of 90. The ranges below mark columns 10 to 20 and rows 5
    // to 15 as the stretching part.
    std::vector<uint8_t> rgb(30 * 20 * 3, 200);
    loader.images[2] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, 30, 20, 90, rgb, true,
                                                 {{10, 20}}, {{5, 15}});
    ImageRenderer images;
    ASSERT_TRUE(images.init(b.store, *b.buffer, b.frame));
    b.run();
    zorvtest::WidgetBuilder w;
    zorv::WidgetCache& first = w.image(0, 0, 90, 60, 2, 1);
    zorv::WidgetCache& second = w.image(0, 0, 40, 30, 2, 1);
    std::vector<zorv::WidgetCache*> all = w.all();
    RenderView& view = *b.store.defaultView();
    // One whole frame. Clearing the log first makes the counts after each call belong to that
    // frame alone.
    auto frame = [&]() {
        b.rc.log.clear();
        EXPECT_TRUE(images.update(all.data(), 2, &loader, view, b.store, *b.buffer, b.frame));
        EXPECT_TRUE(images.render(all.data(), 2, view, b.store, *b.buffer, b.frame));
        EXPECT_EQ(b.run(), 0u);
    };
    frame();
    // Both widgets show the same image, so there is one texture but two indexed draws, one for
    // each grid.
    EXPECT_EQ(b.rc.count("createTexture"), 1u);
    EXPECT_EQ(b.rc.count("drawElements"), 2u);
    for (zorv::WidgetCache* widget : all)
    {
        ImageCache const* c = ImageRenderer::imageCache(*widget);
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c->ninePatchVertices, nullptr);
        EXPECT_EQ(c->grid.width, widget->width);
        EXPECT_EQ(c->grid.height, widget->height);
    }
    // The texture is shared but the vertices are not: sharing them would draw one widget at the
    // other's size.
    EXPECT_NE(ImageRenderer::imageCache(first)->ninePatchVertices, ImageRenderer::imageCache(second)->ninePatchVertices);
    // Only the width changes. The grid stored in the cache remembers the size it was built for,
    // 40, and the next update must notice that it no longer matches 60.
    second.width = 60;
    frame();
    EXPECT_EQ(ImageRenderer::imageCache(second)->grid.width, 60);
    EXPECT_EQ(ImageRenderer::imageCache(first)->grid.width, 90);
    EXPECT_EQ(b.rc.count("drawElements"), 2u);
    images.release(all.data(), 2, b.store, *b.buffer);
    images.shutdown(b.store, *b.buffer, b.frame);
    b.run();
}

// Five widgets take the different paths through the image renderer: opaque, blended, nine-patch,
// image not there, and grid that cannot be built. The last two stay out of the draw list without
// failing update or render.
TEST(ImageRendererGL, OpaqueAndBlendedClassesNinePatchAndMissingImages)
{
    Backend b;
    widgetProgramsKnown(b);
    zorvtest::MemoryImageLoader loader;
    std::vector<uint8_t> rgb(30 * 20 * 3, 200);
    loader.images[1] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, 30, 20, 90, rgb);
    loader.images[2] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, 30, 20, 90, rgb, true,
                                                 {{10, 20}}, {{5, 15}});
    // Descending ranges: the grid cannot be built.
    loader.images[3] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, 30, 20, 90, rgb, true,
                                                 {{20, 10}}, {});
    ImageRenderer images;
    ASSERT_TRUE(images.init(b.store, *b.buffer, b.frame));
    b.run();
    zorvtest::WidgetBuilder w;
    w.image(0, 0, 30, 20, 1, 0);                 // opaque RGB
    // An alpha just below 1 is enough to move an opaque image to the blended class.
    w.image(0, 0, 30, 20, 1, 0).color.a = 0.99f; // blended
    // One stretching range on each axis cuts the image at 0, 10, 20, 30 and at 0, 5, 15, 20, which
    // gives four grid lines each way.
    w.image(0, 0, 90, 60, 2, 1);                 // nine-patch 4 x 4
    w.image(0, 0, 90, 60, 9, 1);                 // no image yet
    w.image(0, 0, 90, 60, 3, 1);                 // malformed ranges
    std::vector<zorv::WidgetCache*> all = w.all();
    RenderView& view = *b.store.defaultView();
    ASSERT_TRUE(images.update(all.data(), 5, &loader, view, b.store, *b.buffer, b.frame));
    uint32_t before = b.buffer->draw.count;
    ASSERT_TRUE(images.render(all.data(), 5, view, b.store, *b.buffer, b.frame));
    ASSERT_EQ(b.buffer->draw.count - before, 3u);
    // The low 24 bits of the key's high word tell the classes apart: 1 for opaque, 0 for blended.
    // The entries are read before the run, while they still stand in recording order, so index 0
    // is the first widget.
    auto keyClass = [&](uint32_t i) { return b.buffer->draw.entries[before + i].high & 0xFFFFFFu; };
    EXPECT_EQ(keyClass(0), 1u);
    EXPECT_EQ(keyClass(1), 0u);
    EXPECT_EQ(keyClass(2), 1u);
    b.rc.log.clear();
    EXPECT_EQ(b.run(), 0u);
    // The two plain images are drawn as arrays and only the nine-patch uses indices.
    EXPECT_EQ(b.rc.count("drawArrays"), 2u);
    ASSERT_EQ(b.rc.count("drawElements"), 1u);
    // The count matches one strip over the grid: 3 rows of 2 x 4 = 8 indices make 24, and 2 joins
    // between rows add 2 each, giving 28.
    EXPECT_EQ(arguments(b.rc.calls("drawElements")[0])[3], 28);
    // The same image is one texture through the cache; the next frame
    // loads nothing more for the widgets that have their textures.
    unsigned loads = loader.loads;
    ASSERT_TRUE(images.update(all.data(), 5, &loader, view, b.store, *b.buffer, b.frame));
    // The widget with the malformed ranges does not cause a load either: it lacks a grid, but its
    // image is not asked for again.
    EXPECT_EQ(loader.loads - loads, 1u); // only the image that is still missing
    // Release is given all five widgets, including the two that were never drawn.
    images.release(all.data(), 5, b.store, *b.buffer);
    images.shutdown(b.store, *b.buffer, b.frame);
    b.run();
}
