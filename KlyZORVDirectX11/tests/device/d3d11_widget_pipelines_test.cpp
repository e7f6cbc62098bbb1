// The 2D programs, their states, input layouts, view constants and
// resource binding, on wine's Direct3D over llvmpipe and an Xvfb of the
// test's own.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "D3dFrameImage.h"
#include "D3dTestDisplay.h"
#include "ReferenceImage.h"
#include "ZorvTestAllocator.h"
#include "commands/DrawSteps.h"
#include "commands/TextureCommands.h"
#include "datastore/ViewCache.h"
#include "commands/WidgetPipelines.h"
#include "commands/WidgetPrograms.h"
#include "datastore/PipelineStateObjectTable.h"
#include "datastore/ShaderResourceTable.h"
#include "rendercontext/RenderContextImpl.h"
#include "zorv/Command.h"
#include "zorv/HashTable.h"
#include "zorv/Matrix.h"

using namespace zorv::d3d11;
using zorv::Matrix4;
using zorvd3dtest::TestDisplay;
using zorvtest::Image;

namespace {

// The byte offset of a resource pointer in the block a table reads.
constexpr uint32_t kSlot = sizeof(void*);

// The clip-space point of (x, y, z) through the uploaded (transposed)
// view-projection matrix, as mul(float4(x, y, z, 1), viewProjMat) does.
void project(ViewData const& c, float x, float y, float z, float out[3])
{
    // The point is treated as a row vector, with w = 1 so that the translation takes effect.
    float const v[4] = {x, y, z, 1.0f};
    float r[4];
    for (int column = 0; column < 4; ++column)
    {
        // HLSL reads a constant-buffer matrix column by column: column j
        // is the 4 floats at j * 4.
        r[column] = 0.0f;
        for (int k = 0; k < 4; ++k)
            r[column] += v[k] * c.viewProjMat[column * 4 + k];
    }
    // Dividing by w gives normalized coordinates, where x and y run from -1 to 1 and z from 0 to
    // 1.
    for (int i = 0; i < 3; ++i)
        out[i] = r[i] / r[3];
}

// Checks ViewCache::setup through its results: pass points in pixels, with y pointing down and z
// up to the given depth, are projected through the uploaded matrix and compared with clip-space
// values worked out by hand.
TEST(D3d11ViewCacheTest, MapsPassPointsToClipSpace)
{
    ViewCache view;
    view.setup(0.0f, 0.0f, 800.0f, 480.0f, 100);
    struct Case
    {
        float x, y, z;
        float cx, cy, cz;
    };
    // For (100, 50) in 800 x 480: x = 2 x 100 / 800 - 1 = -0.75 and y = 1 - 2 x 50 / 480. Depth is
    // linear, so z = 10 of 100 gives 0.1.
    Case const cases[] = {
        {0, 0, 0, -1.0f, 1.0f, 0.0f},
        {100, 50, 0, -0.75f, 1.0f - 100.0f / 480.0f, 0.0f},
        {800, 480, 100, 1.0f, -1.0f, 1.0f},
        {400, 240, 10, 0.0f, 0.0f, 0.1f},
    };
    for (Case const& c : cases)
    {
        float p[3];
        project(view.data, c.x, c.y, c.z, p);
        EXPECT_NEAR(p[0], c.cx, 1e-5f) << c.x << "," << c.y;
        EXPECT_NEAR(p[1], c.cy, 1e-5f) << c.x << "," << c.y;
        EXPECT_NEAR(p[2], c.cz, 1e-5f) << c.z;
    }
    // The second corner of a 100 x 50 widget: y about 0.79.
    float p[3];
    project(view.data, 100, 50, 0, p);
    EXPECT_NEAR(p[1], 0.79f, 0.005f);

    // The rectangle is the viewport; the matrices use its integer size.
    view.setup(8.0f, 4.0f, 64.5f, 32.9f, 1);
    D3D11_VIEWPORT const v = view.viewport();
    EXPECT_EQ(v.TopLeftX, 8.0f);
    EXPECT_EQ(v.TopLeftY, 4.0f);
    EXPECT_EQ(v.Width, 64.5f);
    EXPECT_EQ(v.Height, 32.9f);
    EXPECT_EQ(v.MinDepth, 0.0f);
    EXPECT_EQ(v.MaxDepth, 1.0f);
    // The width 64.5 counts as 64 and the height 32.9 as 32, so (64, 32) is exactly the lower
    // right corner. The rectangle's origin (8, 4) appears only in the viewport; points are
    // relative to it.
    project(view.data, 64, 32, 0, p);
    EXPECT_NEAR(p[0], 1.0f, 1e-6f);
    EXPECT_NEAR(p[1], -1.0f, 1e-6f);
    // viewProj is projection x view, both stored the same way.
    Matrix4 proj, viewM, expected;
    // writeTransposed takes the source first and the destination second. Transposing the stored
    // matrices again restores the form that Matrix4 multiplies, and the product is transposed once
    // more before it is compared with the stored one.
    writeTransposed(view.data.projMat, proj.m);
    writeTransposed(view.data.viewMat, viewM.m);
    Matrix4 const product = proj * viewM;
    writeTransposed(product.m, expected.m);
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(view.data.viewProjMat[i], expected.m[i]) << i;
}

TEST(D3d11ViewCacheTest, ClearFlagsFollowTheDepthFormat)
{
    struct Case
    {
        DXGI_FORMAT format;
        uint32_t flags;
    };
    // The flags are D3D11_CLEAR_DEPTH (1) and D3D11_CLEAR_STENCIL (2). Formats with stencil bits
    // give 3, plain depth formats 1, and others 0.
    Case const cases[] = {
        {DXGI_FORMAT_D32_FLOAT_S8X24_UINT, 3}, {DXGI_FORMAT_D24_UNORM_S8_UINT, 3}, {DXGI_FORMAT_D32_FLOAT, 1},
        {DXGI_FORMAT_D16_UNORM, 1},            {DXGI_FORMAT_R8G8B8A8_UNORM, 0},    {DXGI_FORMAT_UNKNOWN, 0},
    };
    for (Case const& c : cases)
        EXPECT_EQ(ViewCache::clearFlagsOf(c.format), c.flags) << c.format;
    // The cast selects the overload that takes a view, since a bare nullptr names no type. A
    // missing view means there is nothing to clear.
    EXPECT_EQ(ViewCache::clearFlagsOf(static_cast<ID3D11DepthStencilView*>(nullptr)), 0u);

    ViewCache view;
    float const color[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    view.setClear(3, color, 0.5f, 7);
    EXPECT_EQ(view.clearFlags, 3u);
    EXPECT_EQ(memcmp(view.clearColor, color, sizeof(color)), 0);
    EXPECT_EQ(view.clearDepth, 0.5f);
    EXPECT_EQ(view.clearStencil, 7);
}

TEST(D3d11WidgetPipelinesTest, InputElementsCompareFieldByFieldThenByNameText)
{
    // Two arrays with equal text at different addresses: the first case below would fail if names
    // were compared by pointer.
    char nameA[] = "TEXCOORD";
    char nameB[] = "TEXCOORD";
    D3D11_INPUT_ELEMENT_DESC const base = {nameA, 1, DXGI_FORMAT_R32G32_FLOAT, 1, 8, D3D11_INPUT_PER_INSTANCE_DATA, 1};
    struct Case
    {
        char const* what;
        D3D11_INPUT_ELEMENT_DESC other;
        int order;
    };
    // Several cases also change the fields after the one they name, some of them so that they
    // point the other way. In "class", per-vertex data (0) sorts below per-instance (1) although
    // its step rate 9 is above 1, so the earlier field has to decide. In "format" the four-float
    // format has the smaller enum value, hence a result of 1.
    Case const cases[] = {
        {"same text elsewhere", {nameB, 1, DXGI_FORMAT_R32G32_FLOAT, 1, 8, D3D11_INPUT_PER_INSTANCE_DATA, 1}, 0},
        {"index", {nameA, 2, DXGI_FORMAT_R32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0}, -1},
        {"format", {nameA, 1, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0}, 1},
        {"slot", {nameA, 1, DXGI_FORMAT_R32G32_FLOAT, 2, 0, D3D11_INPUT_PER_VERTEX_DATA, 0}, -1},
        {"offset", {nameA, 1, DXGI_FORMAT_R32G32_FLOAT, 1, 4, D3D11_INPUT_PER_VERTEX_DATA, 0}, 1},
        {"class", {nameA, 1, DXGI_FORMAT_R32G32_FLOAT, 1, 8, D3D11_INPUT_PER_VERTEX_DATA, 9}, 1},
        {"step rate", {nameA, 1, DXGI_FORMAT_R32G32_FLOAT, 1, 8, D3D11_INPUT_PER_INSTANCE_DATA, 2}, -1},
        {"name", {"POSITION", 1, DXGI_FORMAT_R32G32_FLOAT, 1, 8, D3D11_INPUT_PER_INSTANCE_DATA, 1}, 1},
    };
    for (Case const& c : cases)
    {
        EXPECT_EQ(compareInputElements(base, c.other), c.order) << c.what;
        // Swapping the arguments must flip the sign; without that the function could not serve as
        // an ordering.
        EXPECT_EQ(compareInputElements(c.other, base), -c.order) << c.what;
    }
}

TEST(D3d11WidgetPipelinesTest, VariantsDifferOnlyInBlendAndScissor)
{
    // Variant 0 has neither bit set and serves as the baseline for the others.
    PipelineStates const opaque = widgetVariantStates(0);
    D3D11_BLEND_DESC const alpha = alphaBlendDescription();
    D3D11_BLEND_DESC const none = opaqueBlendDescription();
    // Checking target 7 as well as target 0 shows that the description fills all eight render
    // targets, not only the first.
    EXPECT_EQ(alpha.RenderTarget[7].BlendEnable, TRUE);
    EXPECT_EQ(alpha.RenderTarget[7].SrcBlend, D3D11_BLEND_SRC_ALPHA);
    // With the source alpha taken whole, the target's alpha builds up as coverage instead of being
    // multiplied by itself.
    EXPECT_EQ(alpha.RenderTarget[0].SrcBlendAlpha, D3D11_BLEND_ONE);
    EXPECT_EQ(none.RenderTarget[0].BlendEnable, FALSE);
    for (uint32_t variant = 0; variant < kVariantCount; ++variant)
    {
        PipelineStates const s = widgetVariantStates(variant);
        D3D11_BLEND_DESC const& blend = (variant & kVariantBlended) != 0 ? alpha : none;
        // A byte comparison includes the padding behind each target's one-byte write mask, so the
        // descriptions must agree there too; code that fills them has to start from zeroed memory.
        EXPECT_EQ(memcmp(&s.blend, &blend, sizeof(blend)), 0) << variant;
        D3D11_RASTERIZER_DESC r = s.rasterizer;
        EXPECT_EQ(r.ScissorEnable, (variant & kVariantScissor) != 0 ? TRUE : FALSE) << variant;
        // The scissor flag is the one rasterizer field allowed to differ. Clearing it in the copy
        // lets the rest be compared as a whole with variant 0.
        r.ScissorEnable = FALSE;
        EXPECT_EQ(memcmp(&r, &opaque.rasterizer, sizeof(r)), 0) << variant;
        EXPECT_EQ(memcmp(&s.depthStencil, &opaque.depthStencil, sizeof(s.depthStencil)), 0) << variant;
    }
    // Bit 0 is blending and bit 1 the scissor, so the order of creation is opaque, clipped,
    // blended, then both.
    EXPECT_EQ(kVariantCreationOrder[0], 0u);
    EXPECT_EQ(kVariantCreationOrder[1], 2u);
    EXPECT_EQ(kVariantCreationOrder[2], 1u);
    EXPECT_EQ(kVariantCreationOrder[3], 3u);
    EXPECT_EQ(labelStates(true).depthStencil.DepthFunc, D3D11_COMPARISON_LESS_EQUAL);
    EXPECT_EQ(labelStates(false).rasterizer.FrontCounterClockwise, FALSE);
    // Without a depth test the overlay is drawn whatever depth the scene has left behind.
    EXPECT_EQ(overlayStates().depthStencil.DepthEnable, FALSE);
    EXPECT_EQ(overlayStates().rasterizer.CullMode, D3D11_CULL_NONE);
}

TEST(D3d11ShaderResourceTableTest, EntriesAreSortedByStageThenKind)
{
    zorvtest::GuardedAllocator allocator;
    // Each descriptor is name, kind, stage and byte offset, with kinds 0 to 2 for constant buffer,
    // texture and sampler, and stages 1 and 2 for vertex and pixel. They are listed out of order
    // on purpose, and the offsets are numbered so that the sorted table reads 0, 8, 16, 24, 32.
    ShaderResourceDescriptor const d[] = {
        {"glyphSampler", 2, 2, 32}, {"cbGlyphColor", 0, 2, 16}, {"cbViewCache", 0, 1, 0},
        {"glyphTexture", 1, 2, 24}, {"cbLabelParams", 0, 1, 8},
    };
    ShaderResourceTable* t = allocateShaderResourceTable(allocator, d, 5);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count, 5u);
    uint32_t const offsets[] = {0, 8, 16, 24, 32};
    for (uint32_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ(t->entries[i].offset, offsets[i]) << i;
        // Allocation cannot know the registers; they stay at this marker until the compiled code
        // has been reflected.
        EXPECT_EQ(t->entries[i].registerIndex, kRegisterNotFound);
    }
    // The table keeps a hash of the name instead of the text.
    EXPECT_EQ(t->entries[0].nameHash, zorv::fnv1aText(zorv::kFnvOffsetBasis, "cbViewCache"));
    // The entries follow the header in the same block, so freeing the table frees them as well.
    EXPECT_EQ(reinterpret_cast<void*>(t->entries), reinterpret_cast<void*>(t + 1));
    allocator.free(t);

    struct KindCase
    {
        D3D_SHADER_INPUT_TYPE type;
        uint32_t kind;
    };
    // Texture buffers and structured buffers both fall under kind 3, apart from the three kinds
    // the tables in these tests list.
    KindCase const kinds[] = {{D3D_SIT_CBUFFER, 0}, {D3D_SIT_TBUFFER, 3}, {D3D_SIT_TEXTURE, 1},
                              {D3D_SIT_SAMPLER, 2}, {D3D_SIT_STRUCTURED, 3}};
    for (KindCase const& k : kinds)
        EXPECT_EQ(resourceKindOfInput(k.type), k.kind) << k.type;
}

// A render context on a window of its own.
class D3d11WidgetDrawTest : public ::testing::Test
{
protected:
    static constexpr uint32_t kWidth = 80;
    static constexpr uint32_t kHeight = 48;

    void SetUp() override
    {
        m_context = RenderContextImpl::create(m_allocator, &m_display);
        ASSERT_NE(m_context, nullptr);
        ASSERT_TRUE(zorv::CommandBuffer::create(m_frame, m_commands));
        m_view.setup(0.0f, 0.0f, static_cast<float>(kWidth), static_cast<float>(kHeight), 100);
        // The view constants are uploaded once here, from the same m_view that later supplies the
        // viewport, so the two always agree in size.
        ASSERT_EQ(m_context->createBuffer(&m_view.data, sizeof(ViewData), D3D11_BIND_CONSTANT_BUFFER,
                                          D3D11_CPU_ACCESS_WRITE, D3D11_USAGE_DYNAMIC, &m_viewBuffer),
                  S_OK);
        // These are the context's own views and are only borrowed: they are not put into m_objects
        // and TearDown does not release them.
        m_target.renderTargetView = m_context->getDefaultRenderTargetView();
        m_target.depthStencilView = m_context->getDefaultDepthStencilView();
        float const black[4] = {0, 0, 0, 0};
        m_context->clearRenderTarget(m_target.renderTargetView, black);
        // Depth starts at the far value 1, so the first widget drawn passes the depth test.
        m_context->clearDepthStencil(m_target.depthStencilView, 3, 1.0f, 0);
    }
    void TearDown() override
    {
        // Device objects have to go before the context that made them is destroyed at the end.
        for (IUnknown* o : m_objects)
            o->Release();
        if (m_viewBuffer != nullptr)
            m_viewBuffer->Release();
        for (ShaderResourceTable* t : m_tables)
            m_records.free(t);
        if (m_commands != nullptr)
            zorv::CommandBuffer::destroy(m_frame, m_commands);
        RenderContextImpl::destroy(m_allocator, m_context);
    }

    // Hands a reference to the fixture for release in TearDown and returns the object in its own
    // type, so that a creation can be wrapped in place. Null is passed through without being
    // stored, and the caller must not release what it has handed over.
    template <typename T>
    T* keep(T* object)
    {
        if (object != nullptr)
            m_objects.push_back(object);
        return object;
    }

    // A program's pipeline with the given states, and its resource table
    // reflected through the last-group command.
    struct Pipeline
    {
        // The record's pointers are kept by the fixture and the table by m_tables, so a Pipeline
        // can be copied and dropped freely within a test.
        PipelineStateRecord state;
        ShaderResourceTable* table;
    };
    Pipeline pipeline(WidgetProgramId id, InputLayout layout, PipelineStates const& states,
                      ShaderResourceDescriptor const* resources, uint32_t count)
    {
        // Compiles both stages, creates the input layout and the three states, and then has the
        // resource table filled in. Every object goes through keep, so returning early leaks
        // nothing.
        WidgetProgram const& p = widgetProgram(id);
        Pipeline out = {};
        ID3DBlob* errors = nullptr;
        ID3DBlob* vsCode = nullptr;
        ID3DBlob* psCode = nullptr;
        out.state.vertexShader = keep(m_context->compileVertexShader(p.vertexSource, nullptr, &vsCode, &errors));
        EXPECT_NE(out.state.vertexShader, nullptr) << p.name;
        // The blob is handed over before the pointer is reset; otherwise the second compile would
        // overwrite it and the first blob could not be released.
        keep(errors);
        errors = nullptr;
        out.state.pixelShader = keep(m_context->compilePixelShader(p.pixelSource, nullptr, &psCode, &errors));
        EXPECT_NE(out.state.pixelShader, nullptr) << p.name;
        keep(errors);
        keep(vsCode);
        keep(psCode);
        // Without both blobs there is no layout and nothing to reflect. The table is then null,
        // which is why the tests assert on it before drawing.
        if (vsCode == nullptr || psCode == nullptr)
            return out;
        // Direct3D checks the layout against the vertex shader's input signature, so it needs the
        // compiled code and not the shader object.
        EXPECT_EQ(m_context->createInputLayout(layout.elements, layout.count, vsCode, &out.state.inputLayout), S_OK);
        keep(out.state.inputLayout);
        EXPECT_EQ(m_context->createBlendState(states.blend, &out.state.blendState), S_OK);
        keep(out.state.blendState);
        EXPECT_EQ(m_context->createRasterizerState(states.rasterizer, &out.state.rasterizerState), S_OK);
        keep(out.state.rasterizerState);
        EXPECT_EQ(m_context->createDepthStencilState(states.depthStencil, &out.state.depthStencilState), S_OK);
        keep(out.state.depthStencilState);
        // The command below keeps the addresses of these two slots until it runs. A deque does not
        // move its elements when it grows at the end, so the addresses stay good across several
        // pipelines, which a vector would not guarantee.
        m_slots.push_back({vsCode, psCode});
        out.table = createShaderResourceTable(m_records, &m_slots.back().vs, &m_slots.back().ps, resources, count,
                                              *m_commands);
        EXPECT_NE(out.table, nullptr);
        // The registers in the table are filled in when the commands execute, so it cannot be used
        // for binding before this.
        runCommands();
        m_tables.push_back(out.table);
        return out;
    }
    void runCommands()
    {
        zorv::CommandStatus status = 0;
        // The commands run here without a data store, and they are not sorted, so they execute in
        // the order they were added to their group.
        zorv::CommandBuffer::execute(status, *m_commands, nullptr, nullptr, m_context, &m_frame);
        EXPECT_EQ(status, 0u);
        zorv::CommandBuffer::destroy(m_frame, m_commands);
        m_commands = nullptr;
        EXPECT_TRUE(zorv::CommandBuffer::create(m_frame, m_commands));
    }
    ID3D11Buffer* buffer(void const* data, uint32_t size, uint32_t bind, bool dynamic = false)
    {
        ID3D11Buffer* b = nullptr;
        // Immutable buffers cannot be written later and need their data at creation, so data must
        // not be null unless dynamic is set.
        EXPECT_EQ(m_context->createBuffer(data, size, bind, dynamic ? D3D11_CPU_ACCESS_WRITE : 0,
                                          dynamic ? D3D11_USAGE_DYNAMIC : D3D11_USAGE_IMMUTABLE, &b),
                  S_OK);
        return keep(b);
    }
    ID3D11ShaderResourceView* texture(uint32_t width, uint32_t height, DXGI_FORMAT format, void const* pixels,
                                      uint32_t bytesPerTexel)
    {
        D3D11_TEXTURE2D_DESC d = {};
        d.Width = width;
        d.Height = height;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = format;
        d.SampleDesc.Count = 1;
        d.Usage = D3D11_USAGE_DEFAULT;
        d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        // Rows are taken as tightly packed. The slice pitch matters only for 3D textures and is
        // left at 0.
        D3D11_SUBRESOURCE_DATA data = {pixels, width * bytesPerTexel, 0};
        ID3D11Texture2D* t = nullptr;
        EXPECT_EQ(m_context->createTexture2D(d, &data, &t), S_OK);
        keep(t);
        ID3D11ShaderResourceView* view = nullptr;
        EXPECT_EQ(m_context->createShaderResourceView(t, nullptr, &view), S_OK);
        return keep(view);
    }
    ID3D11SamplerState* sampler(D3D11_SAMPLER_DESC const& d)
    {
        ID3D11SamplerState* s = nullptr;
        EXPECT_EQ(m_context->createSamplerState(d, &s), S_OK);
        return keep(s);
    }
    // Sets everything a draw needs apart from vertex buffers. resources points to a block of
    // pointers, and each table entry finds its own by byte offset, so the block has to follow the
    // descriptors' offsets and not the sorted order of the entries.
    void start(Pipeline const& p, D3D11_PRIMITIVE_TOPOLOGY topology, void const* resources)
    {
        setRenderTargets(*m_context, &m_target);
        setPipeline(*m_context, p.state, topology, m_view.viewport());
        int32_t const none[4] = {0, 0, 0, 0};
        // Clipping is switched off for every draw, so a test that wants a scissor has to set it
        // after start.
        setScissor(*m_context, none);
        bindResources(*m_context, *p.table, resources);
    }
    Image frame() { return zorvd3dtest::backBufferImage(*m_context, kWidth, kHeight); }
    // A fill instance: the world matrix of a w x h widget at (x, y, z),
    // written transposed (or not), and the colour bytes.
    static void fillInstance(uint8_t out[68], float x, float y, float z, float w, float h, uint32_t rgba,
                             bool transposed = true)
    {
        Matrix4 const m = Matrix4::translation(x, y, z) * Matrix4::scale(w, h, 1.0f);
        float t[16];
        // The untransposed form exists for the test that shows the shader cannot use it.
        if (transposed)
            writeTransposed(m.m, t);
        else
            memcpy(t, m.m, sizeof(t));
        memcpy(out, t, 64);
        uint8_t const c[4] = {static_cast<uint8_t>(rgba >> 24), static_cast<uint8_t>(rgba >> 16),
                              static_cast<uint8_t>(rgba >> 8), static_cast<uint8_t>(rgba)};
        memcpy(out + 64, c, 4);
    }

    struct CodeSlots
    {
        ID3DBlob* vs;
        ID3DBlob* ps;
    };

    TestDisplay m_display{kWidth, kHeight};
    zorvtest::GuardedAllocator m_allocator;
    zorvtest::GuardedAllocator m_records;
    zorvtest::GuardedAllocator m_frame;
    RenderContextImpl* m_context = nullptr;
    zorv::CommandBuffer* m_commands = nullptr;
    ViewCache m_view;
    ID3D11Buffer* m_viewBuffer = nullptr;
    Framebuffer m_target = {};
    std::vector<IUnknown*> m_objects;
    std::deque<CodeSlots> m_slots;
    std::vector<ShaderResourceTable*> m_tables;
};

// The fill and border programs need only the view constants, at the start of the resource block.
ShaderResourceDescriptor const kViewOnly[] = {{"cbViewCache", kResourceConstantBuffer, 1, 0}};

} // namespace

namespace {

// Each program compiles at shader models 5.0 and 4.0 and gives every
// resource of its table the register its source names.
TEST(D3d11WidgetProgramsTest, EveryProgramCompilesAndReflectsItsResources)
{
    // This test calls the compiler and the reflection directly and needs no device or window.
    D3d11Api const& api = systemD3d11Api();
    // The second index is the stage, 0 for vertex and 1 for pixel, the same order as the sources
    // below.
    char const* const profiles[][2] = {{"vs_5_0", "ps_5_0"}, {"vs_4_0", "ps_4_0"}};
    for (int id = 0; id < kWidgetProgramCount; ++id)
    {
        WidgetProgram const& p = widgetProgram(static_cast<WidgetProgramId>(id));
        for (auto const& profile : profiles)
        {
            char const* const sources[2] = {p.vertexSource, p.pixelSource};
            // Reset for each profile, so a resource found at one shader model does not count for
            // the other.
            std::vector<bool> found(p.resourceCount, false);
            for (int stage = 0; stage < 2; ++stage)
            {
                ID3DBlob* code = nullptr;
                ID3DBlob* errors = nullptr;
                HRESULT const hr = api.compile(sources[stage], strlen(sources[stage]), p.name, nullptr, nullptr, "main",
                                               profile[stage], 0, 0, &code, &errors);
                // The compiler also returns this blob for mere warnings, so it is printed and
                // released whether or not the compile succeeded.
                if (errors != nullptr)
                {
                    printf("%s %s: %.*s\n", p.name, profile[stage], static_cast<int>(errors->GetBufferSize()),
                           static_cast<char const*>(errors->GetBufferPointer()));
                    errors->Release();
                }
                ASSERT_EQ(hr, S_OK) << p.name << " " << profile[stage] << "\n" << sources[stage];
                ID3D11ShaderReflection* reflection = nullptr;
                ASSERT_EQ(api.reflect(code->GetBufferPointer(), code->GetBufferSize(), IID_ID3D11ShaderReflection,
                                      reinterpret_cast<void**>(&reflection)),
                          S_OK);
                D3D11_SHADER_INPUT_BIND_DESC b;
                // The number of bindings is not asked for: the call fails for the first index past
                // the end, and that stops the loop.
                for (UINT i = 0; SUCCEEDED(reflection->GetResourceBindingDesc(i, &b)); ++i)
                {
                    for (uint32_t r = 0; r < p.resourceCount; ++r)
                    {
                        ProgramBinding const& res = p.resources[r];
                        // The loop counts stages from 0 while the table uses 1 and 2. Comparing
                        // the stage as well matters because both shaders may declare the same
                        // name. The name belongs to the reflection object and is read before its
                        // release.
                        if (res.stage == static_cast<uint32_t>(stage + 1) && strcmp(res.name, b.Name) == 0)
                        {
                            EXPECT_EQ(resourceKindOfInput(b.Type), res.kind) << p.name << " " << res.name;
                            EXPECT_EQ(b.BindPoint, res.registerIndex) << p.name << " " << res.name;
                            found[r] = true;
                        }
                    }
                }
                reflection->Release();
                code->Release();
            }
            // A resource the shader declares but does not use can be dropped by the compiler and
            // is then reported as missing here.
            for (uint32_t r = 0; r < p.resourceCount; ++r)
                EXPECT_TRUE(found[r]) << p.name << " " << profile[0] << " lacks " << p.resources[r].name;
        }
    }
}

TEST_F(D3d11WidgetDrawTest, FillsAreOpaqueBlendedOrClippedAndNeedTransposedInstances)
{
    struct Case
    {
        char const* name;
        uint32_t variant;
        bool transposed;
        uint32_t rgba;
        int32_t scissor[4];
        uint32_t expectRGBA;
        uint32_t x0, y0, x1, y1;
    };
    // Every case draws a 20 x 10 rectangle at (8, 4) over a red one
    // covering (0, 0) to (40, 24).
    Case const cases[] = {
        {"opaque", 0, true, 0x00FF00FF, {0, 0, 0, 0}, 0x00FF00FF, 8, 4, 28, 14},
        {"blended", 1, true, 0x00FF0080, {0, 0, 0, 0}, 0x7F8000FF, 8, 4, 28, 14},
        {"clipped", 2, true, 0x00FF00FF, {12, 6, 18, 40}, 0x00FF00FF, 12, 6, 18, 14},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        float const black[4] = {0, 0, 0, 0};
        // All cases draw into the same window, so colour and depth are reset each time; a leftover
        // depth of 10 would hide the red rectangle at 50.
        m_context->clearRenderTarget(m_target.renderTargetView, black);
        m_context->clearDepthStencil(m_target.depthStencilView, 3, 1.0f, 0);
        // The rectangle underneath is always drawn with the opaque variant, whichever one the case
        // tests.
        Pipeline under = pipeline(kRectangleProgram, rectangleInputLayout(), widgetVariantStates(0), kViewOnly, 1);
        Pipeline p = pipeline(kRectangleProgram, rectangleInputLayout(), widgetVariantStates(c.variant), kViewOnly, 1);
        ASSERT_NE(p.table, nullptr);
        EXPECT_EQ(p.table->entries[0].registerIndex, 0u);
        uint8_t instances[2][68];
        // The red rectangle lies at z = 50 and the tested one at 10, nearer to the viewer, so the
        // second draw passes the depth test.
        fillInstance(instances[0], 0, 0, 50, 40, 24, 0xFF0000FF);
        fillInstance(instances[1], 8, 4, 10, 20, 10, c.rgba, c.transposed);
        ID3D11Buffer* quad = buffer(kUnitQuadVertices, sizeof(kUnitQuadVertices), D3D11_BIND_VERTEX_BUFFER);
        ID3D11Buffer* inst = buffer(instances, sizeof(instances), D3D11_BIND_VERTEX_BUFFER, true);
        ID3D11Buffer* const vbs[2] = {quad, inst};
        // Slot 0 advances per vertex through the shared unit quad, slot 1 per instance through the
        // 68-byte records.
        uint32_t const strides[2] = {kUnitQuadStride, kRectangleInstanceStride};
        uint32_t const offsets[2] = {0, 0};
        ID3D11Buffer* const resources[1] = {m_viewBuffer};

        start(under, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, resources);
        m_context->setVertexBuffers(vbs, strides, offsets, 2);
        m_context->drawInstanced(4, 1, 0, 0);
        start(p, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, resources);
        // This has to come after start, which resets the scissor.
        setScissor(*m_context, c.scissor);
        m_context->setVertexBuffers(vbs, strides, offsets, 2);
        // The last argument is the first instance, so this draw reads the second record.
        m_context->drawInstanced(4, 1, 0, 1);

        Image expected = Image::filled(kWidth, kHeight, 0);
        expected.fill(0, 0, 40, 24, 0xFF0000FF);
        // For the blended case half of the red remains: 255 x 127 / 255 = 7F, with 80 of green on
        // top and full alpha. The scissor of the clipped case reaches down to y = 40, but the
        // rectangle ends at 14, so only the intersection is filled.
        expected.fill(c.x0, c.y0, c.x1, c.y1, c.expectRGBA);
        zorvtest::Comparison const r = zorvtest::compareImages(std::string("fill_") + c.name, expected, frame());
        EXPECT_TRUE(r.equal) << r.text;
    }
}

// Instance matrices are read one column per TEXCOORD register: written
// untransposed, the rectangle is not drawn where the widget is.
TEST_F(D3d11WidgetDrawTest, UntransposedInstanceMatrixMissesTheWidget)
{
    Pipeline p = pipeline(kRectangleProgram, rectangleInputLayout(), widgetVariantStates(0), kViewOnly, 1);
    ASSERT_NE(p.table, nullptr);
    // The transposed pass is the control: it shows that the same pipeline and buffers do draw, so
    // the empty second pass comes from the matrix alone.
    for (bool transposed : {true, false})
    {
        float const black[4] = {0, 0, 0, 0};
        m_context->clearRenderTarget(m_target.renderTargetView, black);
        m_context->clearDepthStencil(m_target.depthStencilView, 3, 1.0f, 0);
        uint8_t instance[68];
        fillInstance(instance, 8, 4, 10, 20, 10, 0x00FF00FF, transposed);
        ID3D11Buffer* quad = buffer(kUnitQuadVertices, sizeof(kUnitQuadVertices), D3D11_BIND_VERTEX_BUFFER);
        ID3D11Buffer* inst = buffer(instance, sizeof(instance), D3D11_BIND_VERTEX_BUFFER, true);
        ID3D11Buffer* const vbs[2] = {quad, inst};
        uint32_t const strides[2] = {kUnitQuadStride, kRectangleInstanceStride};
        uint32_t const offsets[2] = {0, 0};
        ID3D11Buffer* const resources[1] = {m_viewBuffer};
        start(p, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, resources);
        m_context->setVertexBuffers(vbs, strides, offsets, 2);
        m_context->drawInstanced(4, 1, 0, 0);
        Image const actual = frame();
        // Counts green pixels in the widget's own area, 20 x 10 = 200 when it is covered
        // completely.
        uint32_t covered = 0;
        for (uint32_t y = 4; y < 14; ++y)
            for (uint32_t x = 8; x < 28; ++x)
                covered += actual.at(x, y)[1] == 255 ? 1 : 0;
        EXPECT_EQ(covered, transposed ? 200u : 0u) << (transposed ? "transposed" : "untransposed");
    }
}

// A ring of width 4 around a 40 x 24 widget, blended at half alpha: the
// strip covers each pixel of the ring once, corners included.
TEST_F(D3d11WidgetDrawTest, BorderRingCoversCornersOnce)
{
    // Blending makes double coverage visible: a pixel drawn twice at half alpha would come out
    // near 192 instead of 128.
    Pipeline p = pipeline(kBorderProgram, borderInputLayout(), widgetVariantStates(1), kViewOnly, 1);
    ASSERT_NE(p.table, nullptr);
    uint8_t instance[80];
    // Border width, widget width and widget height come first in the instance. The matrix after
    // them carries only the position, so the ring stays 4 pixels wide on all sides.
    float const head[3] = {4.0f, 40.0f, 24.0f};
    memcpy(instance, head, 12);
    Matrix4 const world = Matrix4::translation(20, 12, 10);
    float t[16];
    writeTransposed(world.m, t);
    memcpy(instance + 12, t, 64);
    uint8_t const color[4] = {0, 0, 255, 128};
    memcpy(instance + 76, color, 4);
    ID3D11Buffer* strip = buffer(kBorderStripVertices2D, sizeof(kBorderStripVertices2D), D3D11_BIND_VERTEX_BUFFER);
    ID3D11Buffer* inst = buffer(instance, sizeof(instance), D3D11_BIND_VERTEX_BUFFER, true);
    ID3D11Buffer* const vbs[2] = {strip, inst};
    uint32_t const strides[2] = {kBorderStripStride, kBorderInstanceStride};
    uint32_t const offsets[2] = {0, 0};
    ID3D11Buffer* const resources[1] = {m_viewBuffer};
    start(p, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, resources);
    m_context->setVertexBuffers(vbs, strides, offsets, 2);
    m_context->drawInstanced(kBorderStripVertices, 1, 0, 0);

    Image const actual = frame();
    Image expected = Image::filled(kWidth, kHeight, 0);
    // The ring runs from (20, 12) to (60, 36). Blue 255 at alpha 128 over an empty target gives
    // 128 for both blue and alpha; the area 4 pixels further in stays empty.
    expected.fill(20, 12, 60, 36, 0x00008080);
    expected.fill(24, 16, 56, 32, 0);
    zorvtest::Comparison const r = zorvtest::compareImages("border_ring", expected, actual);
    EXPECT_TRUE(r.equal) << r.text;
    zorvtest::Comparison const ref =
        zorvtest::compareWithReference(KLY_D3D11_REFERENCE_DIR, "border_ring", actual);
    EXPECT_TRUE(ref.equal) << ref.text;
}

// Label coverage comes from the red channel: colour (1, 0, 0, 0.5) over a
// texel of 255 gives (1, 0, 0, 0.5), over 0 alpha 0.
TEST_F(D3d11WidgetDrawTest, LabelTakesCoverageFromTheRedChannel)
{
    // The last descriptor names a resource that the program does not have, to show that its
    // register stays unset while the others are still found.
    ShaderResourceDescriptor const d[] = {
        {"cbViewCache", kResourceConstantBuffer, 1, 0}, {"cbLabelParams", kResourceConstantBuffer, 1, 1 * kSlot},
        {"cbGlyphColor", kResourceConstantBuffer, 2, 2 * kSlot}, {"glyphTexture", kResourceTexture, 2, 3 * kSlot},
        {"glyphSampler", kResourceSampler, 2, 4 * kSlot},      {"unknownName", kResourceConstantBuffer, 2, 5 * kSlot},
    };
    PipelineStates states = labelStates(false);
    // Blending is turned off so that the shader's own output reaches the target. With it on, the
    // red of a texel without coverage would vanish and could not be checked.
    states.blend = opaqueBlendDescription();
    Pipeline p = pipeline(kLabelProgram, texturedInputLayout(), states, d, 6);
    ASSERT_NE(p.table, nullptr);
    // These follow the table's sorted order, not the order above: the unknown name is a constant
    // buffer of the pixel stage, so it moves ahead of the texture and the sampler to position 3.
    uint32_t const expectedRegisters[] = {0, 1, 0, kRegisterNotFound, 0, 0};
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(p.table->entries[i].registerIndex, expectedRegisters[i]) << i;

    uint8_t const texels[8] = {255, 255, 255, 255, 0, 0, 0, 0};
    ID3D11ShaderResourceView* glyphs = texture(8, 1, DXGI_FORMAT_R8_UNORM, texels, 1);
    Matrix4 const world = Matrix4::translation(8, 8, 10);
    float params[16];
    writeTransposed(world.m, params);
    float const color[4] = {1.0f, 0.0f, 0.0f, 0.5f};
    // Clockwise triangles on the screen: the label's front faces.
    float const vertices[] = {0, 0, 0, 0, 32, 0, 1, 0, 0, 16, 0, 1, 32, 0, 1, 0, 32, 16, 1, 1, 0, 16, 0, 1};
    // Laid out by the offsets in the descriptors, so the unknown resource has the last slot, which
    // may be null because it has no register.
    void* const resources[6] = {m_viewBuffer,
                                buffer(params, 64, D3D11_BIND_CONSTANT_BUFFER, true),
                                buffer(color, 16, D3D11_BIND_CONSTANT_BUFFER, true),
                                glyphs,
                                sampler(linearClampSamplerDescription()),
                                nullptr};
    ID3D11Buffer* vb = buffer(vertices, sizeof(vertices), D3D11_BIND_VERTEX_BUFFER);
    uint32_t const stride = kTexturedVertexStride;
    uint32_t const offset = 0;
    start(p, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, resources);
    m_context->setVertexBuffers(&vb, &stride, &offset, 1);
    m_context->draw(6, 0);

    Image const actual = frame();
    // The label covers x = 8 to 40, four pixels to a texel. Pixel 12 falls among the full texels
    // and pixel 36 among the empty ones, both well away from the filtered middle.
    uint8_t const* left = actual.at(8 + 4, 16);
    uint8_t const* right = actual.at(8 + 28, 16);
    EXPECT_EQ(left[0], 255);
    EXPECT_EQ(left[1], 0);
    EXPECT_NEAR(left[3], 128, 1);
    EXPECT_EQ(right[3], 0);
    // The colour is not scaled by coverage; only alpha is. The red channel is therefore still full
    // where the glyph is empty.
    EXPECT_EQ(right[0], 255);
    EXPECT_EQ(right[1], 0);
}

// texScaleOffset (0.5, 0.5, 0.25, 0.25) samples the central quarter.
TEST_F(D3d11WidgetDrawTest, ImageScaleOffsetSamplesTheCentralQuarter)
{
    ShaderResourceDescriptor const d[] = {
        {"cbViewCache", kResourceConstantBuffer, 1, 0},
        {"cbImageParams", kResourceConstantBuffer, 1, 1 * kSlot},
        {"tex", kResourceTexture, 2, 2 * kSlot},
        {"texSampler", kResourceSampler, 2, 3 * kSlot},
    };
    Pipeline p = pipeline(kImageProgram, texturedInputLayout(), widgetVariantStates(0), d, 4);
    ASSERT_NE(p.table, nullptr);
    // The other programs have cbViewCache at register 0. Registers are looked up by name for each
    // program, so the resource block can keep the view constants first in every case.
    EXPECT_EQ(p.table->entries[0].registerIndex, 1u); // cbViewCache at b1
    EXPECT_EQ(p.table->entries[1].registerIndex, 0u);

    std::vector<uint32_t> texels(16 * 16, 0xFF0000FFu); // bytes FF 00 00 FF: red
    // The green block spans texels 4 to 12 of 16, that is 0.25 to 0.75 in texture coordinates,
    // which is the range u x 0.5 + 0.25 covers as u goes from 0 to 1.
    for (int y = 4; y < 12; ++y)
        for (int x = 4; x < 12; ++x)
            texels[y * 16 + x] = 0xFF00FF00u; // little-endian RGBA: green
    ID3D11ShaderResourceView* image = texture(16, 16, DXGI_FORMAT_R8G8B8A8_UNORM, texels.data(), 4);
    float block[24];
    Matrix4 const world = Matrix4::translation(16, 8, 10) * Matrix4::scale(32, 32, 1);
    writeTransposed(world.m, block);
    // Scale and offset, followed by a white coloration that leaves the texels as they are. With
    // the matrix this fills the 24 floats.
    float const tail[8] = {0.5f, 0.5f, 0.25f, 0.25f, 1.0f, 1.0f, 1.0f, 1.0f};
    memcpy(block + 16, tail, sizeof(tail));
    void* const resources[4] = {m_viewBuffer, buffer(block, 96, D3D11_BIND_CONSTANT_BUFFER, true), image,
                                sampler(imageSamplerDescription())};
    ID3D11Buffer* vb = buffer(kImageQuadVertices, sizeof(kImageQuadVertices), D3D11_BIND_VERTEX_BUFFER);
    uint32_t const stride = kImageQuadStride;
    uint32_t const offset = 0;
    start(p, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP, resources);
    m_context->setVertexBuffers(&vb, &stride, &offset, 1);
    m_context->draw(4, 0);

    Image const actual = frame();
    // The image covers (16, 8) to (48, 40) with four pixels to a texel. The outer two pixels on
    // each side lie beyond the centre of the last green texel and are mixed with red, so the check
    // starts at 18 and 10.
    for (uint32_t y = 10; y < 38; ++y)
    {
        for (uint32_t x = 18; x < 46; ++x)
        {
            uint8_t const* px = actual.at(x, y);
            ASSERT_GE(px[1], 220) << x << "," << y;
            ASSERT_LE(px[0], 35) << x << "," << y;
        }
    }
    EXPECT_EQ(actual.at(32, 24)[1], 255);
    EXPECT_EQ(actual.at(32, 24)[0], 0);
    EXPECT_EQ(actual.at(10, 24)[1], 0); // outside the image
}

// Constant buffers bind by register; register 14 and unknown registers are
// skipped, and each kind is set from its lowest to its highest register.
TEST_F(D3d11WidgetDrawTest, ResourcesBindByRegisterAndSkipRegister14)
{
    // Built by hand, with hash 0 because binding goes by register, kind, stage and offset and not
    // by name. The entries are already in stage order, as a real table's would be.
    ShaderResourceEntry entries[4] = {
        {0, 3, kResourceConstantBuffer, 1, 0},
        {0, 14, kResourceConstantBuffer, 1, 1 * kSlot},
        {0, kRegisterNotFound, kResourceConstantBuffer, 1, 2 * kSlot},
        {0, 5, kResourceConstantBuffer, 2, 3 * kSlot},
    };
    ShaderResourceTable table = {entries, 4};
    float const zeros[4] = {};
    ID3D11Buffer* a = buffer(zeros, 16, D3D11_BIND_CONSTANT_BUFFER, true);
    ID3D11Buffer* b = buffer(zeros, 16, D3D11_BIND_CONSTANT_BUFFER, true);
    ID3D11Buffer* c = buffer(zeros, 16, D3D11_BIND_CONSTANT_BUFFER, true);
    // The second buffer appears twice: it must be bound for the pixel stage at register 5, but not
    // through the entry for register 14. The third belongs to the unknown register and must not
    // appear at all.
    ID3D11Buffer* const resources[4] = {a, b, c, b};
    bindResources(*m_context, table, resources);
    ID3D11Buffer* vs[15] = {};
    ID3D11Buffer* ps[15] = {};
    m_context->getDeviceContext()->VSGetConstantBuffers(0, 15, vs);
    m_context->getDeviceContext()->PSGetConstantBuffers(0, 15, ps);
    for (int i = 0; i < 15; ++i)
    {
        // Checking every index also shows that the gaps below the used registers stay null,
        // although each kind is set as one range.
        EXPECT_EQ(vs[i], i == 3 ? a : nullptr) << i;
        EXPECT_EQ(ps[i], i == 5 ? b : nullptr) << i;
        // The Get calls add a reference to each buffer they return, and it has to be given back
        // here.
        if (vs[i] != nullptr)
            vs[i]->Release();
        if (ps[i] != nullptr)
            ps[i]->Release();
    }
}

} // namespace
