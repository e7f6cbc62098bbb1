// The draw-command factories of the 2D widgets and the overlay on a data
// store and a real device (wine's Direct3D over llvmpipe, an Xvfb of the
// test's own): pipelines and resource tables made by init, commands drawn
// in key order, released by shutdown.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "D3d11Trace.h"
#include "D3dFrameImage.h"
#include "D3dTestDisplay.h"
#include "ReferenceImage.h"
#include "ZorvTestAllocator.h"
#include "ZorvTraceCapture.h"
#include "commands/DrawSteps.h"
#include "commands/WidgetDrawCommands.h"
#include "datastore/D3d11DataStore.h"
#include "datastore/ShaderResourceTable.h"
#include "rendercontext/RenderContextImpl.h"

using namespace zorv::d3d11;
using zorv::CommandKey;
using zorv::Matrix4;
using zorvtest::Image;

namespace {

// Size of the window and of the image read back from it. The scene coordinates below are pixels
// inside this 64 x 48 area.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 48;

// Runs the widget factories against a real DataStore. Factories, buffers and textures only queue
// their work on m_commands; run() sorts and executes it and leaves an empty buffer for the next
// step. The context lives in m_allocator, the store's records in m_records and the commands in
// m_frame, so a test can make command allocations fail without touching the other two.
class D3d11WidgetCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_context = RenderContextImpl::create(m_allocator, &m_display);
        ASSERT_NE(m_context, nullptr);
        ASSERT_TRUE(zorv::CommandBuffer::create(m_frame, m_commands));
        m_store = new DataStore(m_records);
        // init only queues the creation of the store's device objects, so the default view cache
        // is checked after the run.
        ASSERT_TRUE(m_store->init(0, *m_commands, m_frame));
        ASSERT_EQ(run(), zorv::kCommandDone);
        ASSERT_NE(m_store->defaultViewCache(), nullptr);
    }
    void TearDown() override
    {
        // The store's shutdown queues release commands, which must run before the store is deleted
        // and while the context still exists. The byte count at the end then shows that the store
        // gave back every record, along with whatever the test created.
        m_store->shutdown(*m_commands, m_frame);
        EXPECT_EQ(run(), zorv::kCommandDone);
        delete m_store;
        zorv::CommandBuffer::destroy(m_frame, m_commands);
        RenderContextImpl::destroy(m_allocator, m_context);
        EXPECT_EQ(m_records.usedBytes(), 0u);
    }
    zorv::CommandStatus run()
    {
        zorv::CommandStatus status = 0;
        // Tests append draws in any order; sorting by key is what puts the clear first and the
        // blended draws after the opaque ones.
        zorv::CommandBuffer::sort(*m_commands);
        zorv::CommandBuffer::execute(status, *m_commands, m_store, nullptr, m_context, &m_frame);
        // A command buffer is used for one run. Commands and pointers taken from the old one are
        // invalid after this, so tests must read m_commands again rather than keep a copy.
        zorv::CommandBuffer::destroy(m_frame, m_commands);
        m_commands = nullptr;
        EXPECT_TRUE(zorv::CommandBuffer::create(m_frame, m_commands));
        return status;
    }
    Buffer* vertexBuffer(void const* data, uint32_t size)
    {
        // The leading 0 is the buffer type that destroyBuffers tests for; constant buffers carry 2
        // there.
        zorv::BufferDescriptor const d = {0, 2, size};
        zorv::BufferRecord* out = nullptr;
        // Creation is queued, yet the returned record can already be given to draw commands of the
        // same run.
        EXPECT_TRUE(m_store->getBufferManager().createVertexBuffer(d, data, out, m_commands));
        return static_cast<Buffer*>(out);
    }
    Buffer* constantBuffer(uint32_t size)
    {
        zorv::BufferDescriptor const d = {2, 2, size};
        zorv::BufferRecord* out = nullptr;
        // No initial data is given: the draw command that uses the buffer writes its contents.
        EXPECT_TRUE(m_store->getBufferManager().createConstantBuffer(d, nullptr, out, m_commands));
        return static_cast<Buffer*>(out);
    }
    zorv::TextureRecord* texture(uint32_t width, uint32_t height, uint32_t format, void const* pixels, uint32_t pitch)
    {
        void const* data[1] = {pixels};
        uint32_t const pitches[1] = {pitch};
        TextureManager::LevelData levels = {data, pitches};
        zorv::TextureDescriptor const d = {width, height, format, 1, 0, 0};
        zorv::TextureResourceKey const none = {0, 0};
        return m_store->getTextureManager().create(d, none, &levels, m_commands, nullptr);
    }
    void destroyBuffers(std::vector<Buffer*> const& buffers)
    {
        for (Buffer* b : buffers)
        {
            // Each type has its own destroy method in the buffer manager, so the record's type
            // decides which one is called.
            if (b->type == 0)
                m_store->getBufferManager().destroyVertexBuffer(b, m_commands);
            else
                m_store->getBufferManager().destroyConstantBuffer(b, m_commands);
        }
    }
    void clear()
    {
        ViewCache const& v = *m_store->defaultViewCache();
        float const black[4] = {0, 0, 0, 0};
        void* raw = m_commands->allocator->allocate(sizeof(ClearViewCommand), "test", __LINE__);
        // The clear has to sort ahead of the scene's draws, whose keys hold 1 or 0 where this one
        // holds 2; executed after them it would wipe the picture. Flags 3 clear depth (1) and
        // stencil (2) together, with depth set to the far value 1.
        ASSERT_TRUE(m_commands->appendDraw(CommandKey::compose(0, 0, 2, 0, 0),
                                           new (raw) ClearViewCommand(v.renderTarget, 3, black, 1.0f, 0)));
    }
    Image frame() { return zorvd3dtest::backBufferImage(*m_context, kWidth, kHeight); }

    zorvd3dtest::TestDisplay m_display{kWidth, kHeight};
    zorvtest::GuardedAllocator m_allocator;
    zorvtest::GuardedAllocator m_records;
    zorvtest::GuardedAllocator m_frame;
    RenderContextImpl* m_context = nullptr;
    zorv::CommandBuffer* m_commands = nullptr;
    DataStore* m_store = nullptr;
};

// Writes one 68-byte fill instance: 64 bytes of transposed matrix, then four colour bytes.
void fillInstance(uint8_t* out, float x, float y, float z, float w, float h, uint32_t rgba)
{
    // The scale applies first, to the unit quad, and the translation after it. With x = 2, y = 2,
    // w = 20, h = 12 the corner (1, 1) lands on (22, 14).
    Matrix4 const m = Matrix4::translation(x, y, z) * Matrix4::scale(w, h, 1.0f);
    float t[16];
    writeTransposed(m.m, t);
    memcpy(out, t, 64);
    // Taking the bytes out by shifts stores red first on any byte order: 0xFF0000FF becomes FF 00
    // 00 FF.
    uint8_t const c[4] = {static_cast<uint8_t>(rgba >> 24), static_cast<uint8_t>(rgba >> 16),
                          static_cast<uint8_t>(rgba >> 8), static_cast<uint8_t>(rgba)};
    memcpy(out + 64, c, 4);
}

// Writes one 80-byte border instance: 12 bytes of border width, widget width and height, 64 bytes
// of matrix, 4 of colour.
void borderInstance(uint8_t* out, float x, float y, float z, float w, float h, float b, uint32_t rgba)
{
    float const head[3] = {b, w, h};
    memcpy(out, head, 12);
    float t[16];
    // The matrix only translates. The size travels in the three leading floats, so the border
    // keeps its width in pixels instead of being stretched with the widget.
    writeTransposed(Matrix4::translation(x, y, z).m, t);
    memcpy(out + 12, t, 64);
    uint8_t const c[4] = {static_cast<uint8_t>(rgba >> 24), static_cast<uint8_t>(rgba >> 16),
                          static_cast<uint8_t>(rgba >> 8), static_cast<uint8_t>(rgba)};
    memcpy(out + 76, c, 4);
}

TEST_F(D3d11WidgetCommandsTest, FactoriesMakePipelinesAndTablesAndReleaseThem)
{
    RectangleDrawCommandFactory fills;
    RectangleBorderDrawCommandFactory borders;
    LabelRendererDrawCommandFactory labels;
    ImageDrawCommandFactory images;
    OverlayRendererDrawCommandFactory overlay;
    ASSERT_TRUE(fills.init(*m_store, *m_commands));
    ASSERT_TRUE(borders.init(*m_store, *m_commands));
    ASSERT_TRUE(labels.init(*m_store, *m_commands));
    ASSERT_TRUE(images.init(*m_store, *m_commands));
    ASSERT_TRUE(overlay.init(*m_store, *m_commands));
    EXPECT_EQ(run(), zorv::kCommandDone);

    // One pipeline per variant, each with a key of its own; the label's
    // two slots likewise.
    std::vector<uint16_t> keys;
    for (uint32_t v = 0; v < 4; ++v)
    {
        keys.push_back(fills.pipelineKey(v));
        keys.push_back(borders.pipelineKey(v));
        keys.push_back(images.pipelineKey(v));
    }
    keys.push_back(labels.pipelineKey(false));
    keys.push_back(labels.pipelineKey(true));
    // Compares each pair once. The list holds 14 keys, 12 from the variants and 2 from the label;
    // the overlay's two pipelines are part of the count below but not of this check.
    for (size_t i = 0; i < keys.size(); ++i)
    {
        EXPECT_NE(keys[i], 0u) << i;
        for (size_t j = i + 1; j < keys.size(); ++j)
            EXPECT_NE(keys[i], keys[j]) << i << " " << j;
    }
    // Fill, border and image pipelines share the program and the states of a
    // variant but not the layout: 12 + 2 + 2 pipelines in the table.
    EXPECT_EQ(m_store->pipelineStates().count(), 16u);

    // The shutdowns run in the reverse order of the inits and only queue the releases, so the
    // tables are counted after the run.
    overlay.shutdown(*m_store, *m_commands);
    images.shutdown(*m_store, *m_commands);
    labels.shutdown(*m_store, *m_commands);
    borders.shutdown(*m_store, *m_commands);
    fills.shutdown(*m_store, *m_commands);
    EXPECT_EQ(run(), zorv::kCommandDone);
    EXPECT_EQ(m_store->pipelineStates().count(), 0u);
    // Blend and sampler states are shared between pipelines, so an empty table means that each
    // user has given its share back.
    EXPECT_EQ(m_store->blendStates().count(), 0u);
    EXPECT_EQ(m_store->samplerStates().count(), 0u);
}

// Opaque, blended and clipped fills, a border, an image and a label drawn
// through their factories' commands in key order.
TEST_F(D3d11WidgetCommandsTest, SceneOfFillsBordersImagesAndLabels)
{
    RectangleDrawCommandFactory fills;
    RectangleBorderDrawCommandFactory borders;
    LabelRendererDrawCommandFactory labels;
    ImageDrawCommandFactory images;
    ASSERT_TRUE(fills.init(*m_store, *m_commands));
    ASSERT_TRUE(borders.init(*m_store, *m_commands));
    ASSERT_TRUE(labels.init(*m_store, *m_commands));
    ASSERT_TRUE(images.init(*m_store, *m_commands));
    ASSERT_EQ(run(), zorv::kCommandDone);
    ViewCache const& view = *m_store->defaultViewCache();

    // Three instances in one buffer; each draw below picks its own by index. A smaller z is
    // nearer, so the blended fill at 3 lies in front of the opaque one at 5 and is blended over it
    // where they overlap.
    uint8_t fillData[3 * 68];
    fillInstance(fillData + 0, 2, 2, 5, 20, 12, 0xFF0000FF);    // opaque
    fillInstance(fillData + 68, 12, 8, 3, 20, 12, 0x00FF0080);  // blended
    fillInstance(fillData + 136, 2, 26, 2, 20, 18, 0xFFFF00FF); // clipped
    uint8_t borderData[80];
    borderInstance(borderData, 40, 2, 4, 20, 20, 2, 0x0000FFFF);
    // Stored little-endian, each texel is the bytes 33 66 CC FF, which is the 0x3366CCFF expected
    // further down.
    uint32_t const imageTexels[4] = {0xFFCC6633u, 0xFFCC6633u, 0xFFCC6633u, 0xFFCC6633u};
    uint8_t const glyphTexels[8] = {255, 255, 255, 255, 0, 0, 0, 0};
    // Six vertices of x, y, u, v: two triangles that make a 16 x 4 quad, so each of the 8 glyph
    // texels is two pixels wide.
    float const glyphVertices[] = {0, 0, 0, 0, 16, 0, 1, 0, 0, 4, 0, 1, 16, 0, 1, 0, 16, 4, 1, 1, 0, 4, 0, 1};

    Buffer* fillBuffer = vertexBuffer(fillData, sizeof(fillData));
    Buffer* borderBuffer = vertexBuffer(borderData, sizeof(borderData));
    Buffer* glyphBuffer = vertexBuffer(glyphVertices, sizeof(glyphVertices));
    // 96 bytes hold a matrix (64), the texture scale and offset (16) and the coloration (16), the
    // contents of ImageParameters.
    Buffer* imageParams = constantBuffer(96);
    zorv::TextureRecord* image = texture(2, 2, 5, imageTexels, 8);
    zorv::TextureRecord* glyphs = texture(8, 1, 1, glyphTexels, 8);
    ASSERT_NE(image, nullptr);
    ASSERT_NE(glyphs, nullptr);
    clear();

    // Four zeros mean no clipping; otherwise the values are left, top, right and bottom in pixels.
    int32_t const none[4] = {0, 0, 0, 0};
    int32_t const clip[4] = {6, 30, 14, 40};
    // The two numbers before the scissor are the first instance and the one after the last, so 0,
    // 1 draws only the first fill. The last part of the key repeats the widget's z.
    ASSERT_TRUE(m_commands->appendDraw(CommandKey::compose(0, 0, 1, fills.pipelineKey(0), 5),
                                       fills.create(*m_commands, 0, fillBuffer, view, 0, 1, none)));
    // Appended second but keyed 0 in the third place, so sorting moves it behind the opaque draws.
    // Drawn earlier it would have nothing to blend with.
    ASSERT_TRUE(m_commands->appendDraw(CommandKey::compose(0, 0, 0, fills.pipelineKey(1), 3),
                                       fills.create(*m_commands, 1, fillBuffer, view, 1, 2, none)));
    ASSERT_TRUE(m_commands->appendDraw(CommandKey::compose(0, 0, 1, fills.pipelineKey(2), 2),
                                       fills.create(*m_commands, 2, fillBuffer, view, 2, 3, clip)));
    ASSERT_TRUE(m_commands->appendDraw(CommandKey::compose(0, 0, 1, borders.pipelineKey(0), 4),
                                       borders.create(*m_commands, 0, borderBuffer, view, 0, 1, none)));
    ImageParameters block;
    // The unit quad becomes 16 x 16 pixels at (26, 26), so it ends at (42, 42).
    writeTransposed((Matrix4::translation(26, 26, 1) * Matrix4::scale(16, 16, 1)).m, block.object2World);
    float const scaleOffset[4] = {1, 1, 0, 0};
    float const white[4] = {1, 1, 1, 1};
    memcpy(block.texScaleOffset, scaleOffset, sizeof(scaleOffset));
    memcpy(block.coloration, white, sizeof(white));
    ASSERT_TRUE(m_commands->appendDraw(CommandKey::compose(0, 0, 1, images.pipelineKey(0), 1),
                                       images.createImage(*m_commands, 0, imageParams, image, view, block, none)));
    zorv::Color4 const red = {1.0f, 0.0f, 0.0f, 0.5f};
    // The label blends as well, hence the same 0 in the third place of its key.
    ASSERT_TRUE(m_commands->appendDraw(CommandKey::compose(0, 0, 0, labels.pipelineKey(false), 1),
                                       labels.create(*m_commands, false, glyphBuffer, glyphs, view, none,
                                                     Matrix4::translation(46, 30, 1), red, 6, 0)));
    ASSERT_EQ(run(), zorv::kCommandDone);

    Image expected = Image::filled(kWidth, kHeight, 0);
    expected.fill(2, 2, 22, 14, 0xFF0000FF);
    // Outside the overlap the target is empty: green 255 at alpha 128 / 255 leaves 128, and alpha
    // is stored as 128.
    expected.fill(12, 8, 32, 20, 0x00800080);
    // In the overlap 127 / 255 of the red remains (7F) and green adds 80. Source alpha has factor
    // one, so alpha is 128 + 127 = 255.
    expected.fill(12, 8, 22, 14, 0x7F8000FF);
    expected.fill(40, 2, 60, 22, 0x0000FFFF);
    // The inside of the border stays empty: 20 pixels less 2 on each side, from 42 to 58 and from
    // 4 to 20.
    expected.fill(42, 4, 58, 20, 0);
    expected.fill(6, 30, 14, 40, 0xFFFF00FF);
    expected.fill(26, 26, 42, 42, 0x3366CCFF);
    // The full texels cover x = 46 to 54, but column 53 already lies between the centres of texels
    // 3 and 4 and is mixed with zero, so the exact area stops at 53.
    expected.fill(46, 30, 53, 34, 0x80000080);
    Image const actual = frame();
    // The two label columns where the glyph texels meet are filtered.
    zorvtest::Comparison const r = zorvtest::compareImages("widget_scene", expected, actual, 2, 8);
    EXPECT_TRUE(r.equal) << r.text;
    zorvtest::Comparison const ref = zorvtest::compareWithReference(KLY_D3D11_REFERENCE_DIR, "widget_scene", actual);
    EXPECT_TRUE(ref.equal) << ref.text;

    // Buffers, textures and factories are all released in one run, before TearDown shuts the store
    // down.
    destroyBuffers({fillBuffer, borderBuffer, glyphBuffer, imageParams});
    m_store->getTextureManager().release(image, m_commands);
    m_store->getTextureManager().release(glyphs, m_commands);
    images.shutdown(*m_store, *m_commands);
    labels.shutdown(*m_store, *m_commands);
    borders.shutdown(*m_store, *m_commands);
    fills.shutdown(*m_store, *m_commands);
    EXPECT_EQ(run(), zorv::kCommandDone);
}

// The overlay: its background over the scene and the text's alpha; a
// background colour that cannot be written draws nothing and fails the
// frame without ending it.
TEST_F(D3d11WidgetCommandsTest, OverlayDrawsBackgroundAndTextOrNothing)
{
    OverlayRendererDrawCommandFactory overlay;
    ASSERT_TRUE(overlay.init(*m_store, *m_commands));
    ASSERT_EQ(run(), zorv::kCommandDone);
    ViewCache const& view = *m_store->defaultViewCache();

    // Four x, y corners of a triangle strip, 32 x 16 pixels from the origin.
    float const back[8] = {0, 0, 0, 16, 32, 0, 32, 16};
    // A glyph quad over texels of alpha 255 (left) and 0 (right).
    float const text[] = {4, 4, 0, 0, 4, 12, 0, 1, 12, 4, 1, 0, 12, 4, 1, 0, 4, 12, 0, 1, 12, 12, 1, 1};
    uint8_t const alpha[8] = {255, 255, 255, 255, 0, 0, 0, 0};
    Buffer* backBuffer = vertexBuffer(back, sizeof(back));
    Buffer* textBuffer = vertexBuffer(text, sizeof(text));
    Buffer* textColor = constantBuffer(16);
    Buffer* backColor = constantBuffer(16);
    // Code 8 is A8_UNORM: the overlay's font has its coverage in alpha, whereas the label's glyph
    // texture uses code 1, R8.
    zorv::TextureRecord* font = texture(8, 1, 8, alpha, 8);
    ASSERT_NE(font, nullptr);
    ASSERT_EQ(run(), zorv::kCommandDone);

    struct Case
    {
        char const* name;
        bool backWritable;
        zorv::CommandStatus status;
        bool drawn;
    };
    Case const cases[] = {{"drawn", true, zorv::kCommandDone, true}, {"no background colour", false, 1, false}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        zorvtest::TraceCapture capture({&KLY_ZORV_ResourceError});
        // Clearing for each case matters most for the second one, which would otherwise still show
        // the background drawn by the first.
        clear();
        OverlayDrawRecord record = {};
        record.viewBuffer = view.viewConstantBuffer;
        record.textColorBuffer = textColor;
        // A null buffer makes the background colour update fail. The text's buffer stays valid, so
        // the case also shows that the text is left out along with the background.
        record.backColorBuffer = c.backWritable ? backColor : nullptr;
        record.textVertices = textBuffer;
        record.textVertexCount = 6;
        record.backVertices = backBuffer;
        record.glyphTexture = font;
        record.target = view.renderTarget;
        record.viewport = view.viewport();
        float const textRGBA[4] = {1, 1, 1, 1};
        float const backRGBA[4] = {0, 0, 0, 0.5f};
        memcpy(record.textColor, textRGBA, sizeof(textRGBA));
        memcpy(record.backColor, backRGBA, sizeof(backRGBA));
        OverlayDrawCommand* command = overlay.create(*m_commands, record);
        ASSERT_NE(command, nullptr);
        // The overlay has one fixed key value instead of one composed from pipeline and depth.
        ASSERT_TRUE(m_commands->appendDraw(CommandKey::fromValue(zorv::kOverlayTextCommandKey), command));
        EXPECT_EQ(run(), c.status);
        Image const actual = frame();
        // Background (0, 0, 0, 0.5) over the cleared target.
        EXPECT_NEAR(actual.at(20, 8)[3], c.drawn ? 128 : 0, 2);
        // White text over the left texels; the right ones leave the
        // background.
        EXPECT_EQ(actual.at(5, 8)[0], c.drawn ? 255 : 0);
        EXPECT_EQ(actual.at(11, 8)[0], 0);
        EXPECT_NEAR(actual.at(11, 8)[3], c.drawn ? 128 : 0, 2);
        if (!c.drawn)
        {
            // The trace is a warning, not an error, and the run of blanks inside the message is
            // part of the text being compared.
            EXPECT_TRUE(capture.has(KLY_TRACE_ID_ZORV_ResourceError, kly::tracing::TraceLevelWarning,
                                    "[ImageDrawCommand::execute] Failed update                                    "
                                    "                  background color constant buffer\n"));
        }
    }
    destroyBuffers({backBuffer, textBuffer, textColor, backColor});
    m_store->getTextureManager().release(font, m_commands);
    overlay.shutdown(*m_store, *m_commands);
    EXPECT_EQ(run(), zorv::kCommandDone);
}

// Allocation failures: the label factory traces a command it cannot
// allocate; the others give none.
TEST_F(D3d11WidgetCommandsTest, CommandsThatCannotBeAllocatedAreNone)
{
    RectangleDrawCommandFactory fills;
    LabelRendererDrawCommandFactory labels;
    ASSERT_TRUE(fills.init(*m_store, *m_commands));
    ASSERT_TRUE(labels.init(*m_store, *m_commands));
    ASSERT_EQ(run(), zorv::kCommandDone);
    ViewCache const& view = *m_store->defaultViewCache();
    zorvtest::TraceCapture capture({&KLY_ZORV_OutOfMemory});
    int32_t const none[4] = {0, 0, 0, 0};
    // Set only after init has run, so the next command allocation is the one that fails.
    m_frame.failAfter(0);
    // The buffers can be null because both factories have to give up before they use them.
    EXPECT_EQ(fills.create(*m_commands, 0, nullptr, view, 0, 1, none), nullptr);
    EXPECT_EQ(labels.create(*m_commands, false, nullptr, nullptr, view, none, Matrix4::identity(),
                            zorv::Color4{1, 1, 1, 1}, 6, 0),
              nullptr);
    // Memory has to be back before the shutdowns, since they queue release commands.
    m_frame.failAfter(-1);
    EXPECT_TRUE(capture.has(KLY_TRACE_ID_ZORV_OutOfMemory, kly::tracing::TraceLevelError,
                            "[LabelRendererDrawCommandFactory::create]:                                          "
                            "         Could not allocate memory for command.\n"));
    labels.shutdown(*m_store, *m_commands);
    fills.shutdown(*m_store, *m_commands);
    EXPECT_EQ(run(), zorv::kCommandDone);
}

} // namespace
