// The Direct3D 11 render context on a real device: wine's Direct3D over
// llvmpipe, on a window of an Xvfb of the test's own.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "D3d11Trace.h"
#include "D3dTestDisplay.h"
#include "ZorvTestAllocator.h"
#include "ZorvTraceCapture.h"
#include "rendercontext/RenderContextImpl.h"

using zorv::d3d11::D3d11Api;
using zorv::d3d11::RenderContextImpl;
using zorvd3dtest::TestDisplay;

namespace {

// An entry-point table over the system one that fails one chosen entry and
// counts compiler calls.
enum FailingEntry
{
    kFailNone,
    kFailFactory,
    kFailDevice,
    kFailCompile
};
// The table holds plain function pointers with no argument for test state, so the choice and the
// counter have to be globals.
FailingEntry g_failing = kFailNone;
int g_compileCalls = 0;

// Signature and calling convention must match the table's entry, since the address of this
// function goes into kWrappedApi.
HRESULT WINAPI wrappedFactory(REFIID riid, void** out)
{
    // Fails before the system is called, so no object is made and out is left untouched.
    if (g_failing == kFailFactory)
        return E_FAIL;
    return zorv::d3d11::systemD3d11Api().createDxgiFactory1(riid, out);
}

HRESULT WINAPI wrappedDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE type, HMODULE software, UINT flags,
                             D3D_FEATURE_LEVEL const* levels, UINT count, UINT sdk, ID3D11Device** device,
                             D3D_FEATURE_LEVEL* obtained, ID3D11DeviceContext** context)
{
    if (g_failing == kFailDevice)
        return E_FAIL;
    return zorv::d3d11::systemD3d11Api().createDevice(adapter, type, software, flags, levels, count, sdk, device,
                                                      obtained, context);
}

HRESULT WINAPI wrappedCompile(void const* source, SIZE_T size, char const* name, D3D_SHADER_MACRO const* defines,
                              ID3DInclude* include, char const* entry, char const* target, UINT f1, UINT f2,
                              ID3DBlob** code, ID3DBlob** errors)
{
    // Counted before the failure check, so a call that is made to fail counts as well.
    ++g_compileCalls;
    if (g_failing == kFailCompile)
        return E_FAIL;
    return zorv::d3d11::systemD3d11Api().compile(source, size, name, defines, include, entry, target, f1, f2, code,
                                                 errors);
}

HRESULT WINAPI wrappedReflect(void const* code, SIZE_T size, REFIID riid, void** out)
{
    return zorv::d3d11::systemD3d11Api().reflect(code, size, riid, out);
}

// The initialisers go by position: factory, device, compiler, reflection.
D3d11Api const kWrappedApi = {&wrappedFactory, &wrappedDevice, &wrappedCompile, &wrappedReflect};

char const kVertexShader[] = "float4 main(float2 p : POSITION) : SV_POSITION { return float4(p, 0.0, 1.0); }";
// The #ifndef gives VALUE a default of 0.5, so the source compiles without macros, while a macro
// passed to the compiler takes precedence.
char const kPixelShader[] = "#ifndef VALUE\n#define VALUE 0.5\n#endif\n"
                            "float4 main() : SV_TARGET { return float4(1.0, VALUE, 0.0, 1.0); }";

class D3d11DeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The globals outlive the fixture object, which is new for each test, so they are reset by
        // hand.
        g_failing = kFailNone;
        g_compileCalls = 0;
    }
    void TearDown() override { g_failing = kFailNone; }

    // Returns null when a step of the creation fails. Otherwise the caller owns the context and
    // must destroy it with this same allocator.
    RenderContextImpl* make(TestDisplay& display) { return RenderContextImpl::create(m_allocator, &display, kWrappedApi); }

    std::vector<uint8_t> readBuffer(RenderContextImpl& context, ID3D11Buffer* buffer)
    {
        return zorvd3dtest::readBuffer(context.getDevice(), context.getDeviceContext(), buffer);
    }

    zorvtest::GuardedAllocator m_allocator;
};

TEST_F(D3d11DeviceTest, ClearsTheWindowRedAndReadsItBackExactly)
{
    TestDisplay display(64, 32);
    ASSERT_TRUE(display.isCreated());
    RenderContextImpl* context = make(display);
    ASSERT_NE(context, nullptr);
    ASSERT_NE(context->getDefaultRenderTargetView(), nullptr);
    ASSERT_NE(context->getDefaultDepthStencilView(), nullptr);
    EXPECT_EQ(context->getDevice()->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_0);

    float const red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    context->clearRenderTarget(context->getDefaultRenderTargetView(), red);
    context->clearDepthStencil(context->getDefaultDepthStencilView(), D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0);
    ID3D11Texture2D* backBuffer = nullptr;
    ASSERT_TRUE(SUCCEEDED(context->getBackBuffer(&backBuffer)));
    D3D11_TEXTURE2D_DESC desc;
    backBuffer->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 64u);
    EXPECT_EQ(desc.Height, 32u);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
    // The rows come back without padding at 4 bytes a pixel, so 64 * 32 * 4 = 8192 bytes are
    // expected.
    std::vector<uint8_t> pixels = zorvd3dtest::readBack(context->getDevice(), context->getDeviceContext(), backBuffer, 4);
    // getBackBuffer() hands out a reference of its own, which has to go before the context is
    // destroyed.
    backBuffer->Release();
    ASSERT_EQ(pixels.size(), 64u * 32u * 4u);
    // Wrong pixels are counted, so a bad clear gives one failure and not up to 2048. The
    // comparison can be exact because 0.0 and 1.0 map to 0 and 255 in a UNORM format without
    // rounding.
    size_t wrong = 0;
    for (size_t i = 0; i < pixels.size(); i += 4)
        if (pixels[i] != 255 || pixels[i + 1] != 0 || pixels[i + 2] != 0 || pixels[i + 3] != 255)
            ++wrong;
    EXPECT_EQ(wrong, 0u);

    D3D11_VIEWPORT viewport;
    ASSERT_TRUE(context->getViewport(viewport));
    EXPECT_EQ(viewport.TopLeftX, 0.0f);
    EXPECT_EQ(viewport.TopLeftY, 0.0f);
    EXPECT_EQ(viewport.Width, 64.0f);
    EXPECT_EQ(viewport.Height, 32.0f);
    EXPECT_EQ(viewport.MinDepth, 0.0f);
    EXPECT_EQ(viewport.MaxDepth, 1.0f);
    EXPECT_TRUE(SUCCEEDED(context->present(0, 0)));

    RenderContextImpl::destroy(m_allocator, context);
    EXPECT_EQ(m_allocator.liveBlocks(), 0u);
}

TEST_F(D3d11DeviceTest, EachFailingInitStepLeavesNoContextAndTracesItsText)
{
    // The cases follow the order of the initialisation, so each one gets a step further than the
    // one before. The last needs no failing entry: the display has no window, and the swap chain
    // cannot be made without one.
    struct Case
    {
        FailingEntry failing;
        bool window;
        char const* text;
    };
    Case const cases[] = {
        {kFailFactory, true, "Error creating DXGI factory"},
        {kFailDevice, true, "Error creating DX11 device"},
        {kFailNone, false, "Error creating swap chain"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.text);
        TestDisplay display(32, 32, c.window);
        // A new capture for each case keeps the text of an earlier case from satisfying the check.
        zorvtest::TraceCapture traces({&KLY_ZORV_Init});
        g_failing = c.failing;
        EXPECT_EQ(make(display), nullptr);
        EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_Init, kly::tracing::TraceLevelError, c.text));
        EXPECT_EQ(m_allocator.liveBlocks(), 0u);
    }
    // No memory for the object: none, nothing made.
    TestDisplay display(32, 32);
    // g_failing is still kFailNone from the last case, so the allocator is the only thing that
    // fails. It need not be switched back, since the allocator belongs to this test's fixture
    // object and is not used again.
    m_allocator.failAfter(0);
    EXPECT_EQ(make(display), nullptr);
}

TEST_F(D3d11DeviceTest, CapabilitiesKeepFlagsAlreadySet)
{
    TestDisplay display(16, 16);
    RenderContextImpl* context = make(display);
    ASSERT_NE(context, nullptr);
    // The flag 0x100 is set beforehand and must survive: 0x100 | 0x7 is 0x107. A plain assignment
    // in getCapabilities() would lose it.
    zorv::d3d11::Capabilities caps = {0x100, 0, 0};
    EXPECT_TRUE(context->getCapabilities(caps));
    EXPECT_EQ(caps.flags, 0x107u);
    EXPECT_EQ(caps.depthRange, 65534u);
    EXPECT_EQ(caps.vertexInputs, 32u);
    RenderContextImpl::destroy(m_allocator, context);
}

// fillShaderProfile() is static and needs neither a device nor a window, hence no fixture.
TEST(D3d11ShaderProfile, EveryFeatureLevelHasItsTarget)
{
    // The stage letters come from the buffer and the version from the level. 9_2 shares the target
    // of 9_1, because HLSL has level-9 targets for 9_1 and 9_3 only.
    struct Case
    {
        D3D_FEATURE_LEVEL level;
        char const* vertex;
    };
    Case const cases[] = {
        {D3D_FEATURE_LEVEL_11_1, "vs_5_1"},
        {D3D_FEATURE_LEVEL_11_0, "vs_5_0"},
        {D3D_FEATURE_LEVEL_10_1, "vs_4_1"},
        {D3D_FEATURE_LEVEL_10_0, "vs_4_0"},
        {D3D_FEATURE_LEVEL_9_3, "vs_4_0_level_9_3"},
        {D3D_FEATURE_LEVEL_9_2, "vs_4_0_level_9_1"},
        {D3D_FEATURE_LEVEL_9_1, "vs_4_0_level_9_1"},
    };
    for (Case const& c : cases)
    {
        // The profile is rewritten in place and the x placeholders are gone afterwards, so each
        // case starts from a new template.
        char profile[24] = "vs_x_x";
        EXPECT_TRUE(RenderContextImpl::fillShaderProfile(c.level, profile, sizeof(profile)));
        EXPECT_STREQ(profile, c.vertex);
    }
    char pixel[24] = "ps_x_x";
    EXPECT_TRUE(RenderContextImpl::fillShaderProfile(D3D_FEATURE_LEVEL_11_0, pixel, sizeof(pixel)));
    EXPECT_STREQ(pixel, "ps_5_0");
    // Too short for a level-9 target, or not a profile template.
    char shortBuffer[8] = "vs_x_x";
    EXPECT_FALSE(RenderContextImpl::fillShaderProfile(D3D_FEATURE_LEVEL_9_1, shortBuffer, sizeof(shortBuffer)));
    EXPECT_STREQ(shortBuffer, "vs_x_x");
    // A profile that is already filled in has no placeholders left, so it is refused even though
    // the result would be the same.
    char other[24] = "vs_5_0";
    EXPECT_FALSE(RenderContextImpl::fillShaderProfile(D3D_FEATURE_LEVEL_11_0, other, sizeof(other)));
}

TEST_F(D3d11DeviceTest, CompilesBothStagesAndRefusesOtherStagesWithoutTheCompiler)
{
    TestDisplay display(16, 16);
    RenderContextImpl* context = make(display);
    ASSERT_NE(context, nullptr);
    printf("vertex program: %s\n", kVertexShader);
    ID3DBlob* code = nullptr;
    ID3DBlob* errors = nullptr;
    // Besides the shader the call returns its compiled code, which the input layout and the
    // reflection below both need. The code is therefore released only after them.
    ID3D11VertexShader* vs = context->compileVertexShader(kVertexShader, nullptr, &code, &errors);
    ASSERT_NE(vs, nullptr);
    ASSERT_NE(code, nullptr);
    D3D11_INPUT_ELEMENT_DESC element;
    // Zero is the right value for the rest: semantic index 0, slot 0, offset 0 and per-vertex
    // data.
    memset(&element, 0, sizeof(element));
    element.SemanticName = "POSITION";
    // Two floats, matching the float2 that the shader takes as POSITION.
    element.Format = DXGI_FORMAT_R32G32_FLOAT;
    ID3D11InputLayout* layout = nullptr;
    EXPECT_TRUE(SUCCEEDED(context->createInputLayout(&element, 1, code, &layout)));
    ID3D11ShaderReflection* reflection = nullptr;
    EXPECT_TRUE(SUCCEEDED(context->reflectShader(code, &reflection)));
    context->releaseObject(reflection);
    context->releaseObject(layout);
    context->releaseObject(code);
    context->releaseObject(errors);
    context->releaseObject(vs);

    printf("pixel program: %s\n", kPixelShader);
    // The compiler reads macros up to a pair of null pointers, so the last element must stay.
    D3D_SHADER_MACRO const defines[] = {{"VALUE", "1.0"}, {nullptr, nullptr}};
    // The stage in the record selects the kind of shader. On success both pointers are filled in,
    // and the caller releases both.
    zorv::d3d11::ShaderRecord record = {zorv::d3d11::kPixelShaderStage, nullptr, nullptr};
    // The earlier blob has been released, so the old pointer must not be carried into the next
    // call.
    errors = nullptr;
    EXPECT_TRUE(context->compileShader(kPixelShader, defines, record, &errors));
    EXPECT_NE(record.shader, nullptr);
    EXPECT_NE(record.code, nullptr);
    context->releaseObject(record.shader);
    context->releaseObject(record.code);
    context->releaseObject(errors);

    // The counter already includes the compilations above, so the check compares with a snapshot
    // and not with zero. Stage 3 must be turned away before the compiler is reached.
    int const calls = g_compileCalls;
    zorv::d3d11::ShaderRecord other = {3, nullptr, nullptr};
    EXPECT_FALSE(context->compileShader(kPixelShader, nullptr, other, nullptr));
    EXPECT_EQ(g_compileCalls, calls);

    // A source that does not compile: none, and the compiler says why.
    errors = nullptr;
    EXPECT_EQ(context->compilePixelShader("float4 main( : SV_TARGET {", nullptr, nullptr, &errors), nullptr);
    EXPECT_NE(errors, nullptr);
    context->releaseObject(errors);
    RenderContextImpl::destroy(m_allocator, context);
}

TEST_F(D3d11DeviceTest, BufferUpdatesCopyExactlyTheirBytes)
{
    TestDisplay display(16, 16);
    RenderContextImpl* context = make(display);
    ASSERT_NE(context, nullptr);
    // The fill 0xAA does not occur among the update's values 1 to 16, so each overwritten byte can
    // be told from an untouched one.
    std::vector<uint8_t> initial(64, 0xAA);
    std::vector<uint8_t> update(16);
    for (size_t i = 0; i < update.size(); ++i)
        update[i] = static_cast<uint8_t>(i + 1);

    // Default usage: the first 16 bytes change, the rest stays.
    ID3D11Buffer* vertices = nullptr;
    ASSERT_TRUE(SUCCEEDED(context->createBuffer(initial.data(), 64, D3D11_BIND_VERTEX_BUFFER, 0, D3D11_USAGE_DEFAULT,
                                                &vertices)));
    EXPECT_TRUE(SUCCEEDED(context->updateBuffer(update.data(), 16, vertices)));
    std::vector<uint8_t> expected = initial;
    // Bytes 0 to 15 become 1 to 16, and bytes 16 to 63 stay 0xAA.
    memcpy(expected.data(), update.data(), 16);
    EXPECT_EQ(readBuffer(*context, vertices), expected);
    // More than the buffer holds is refused and changes nothing.
    std::vector<uint8_t> large(65, 0x11);
    EXPECT_TRUE(FAILED(context->updateBuffer(large.data(), 65, vertices)));
    EXPECT_EQ(readBuffer(*context, vertices), expected);

    // Dynamic usage: mapped, discarded, exactly size bytes written.
    ID3D11Buffer* dynamic = nullptr;
    ASSERT_TRUE(SUCCEEDED(context->createBuffer(nullptr, 64, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE,
                                                D3D11_USAGE_DYNAMIC, &dynamic)));
    EXPECT_TRUE(SUCCEEDED(context->updateBuffer(update.data(), 16, dynamic)));
    std::vector<uint8_t> read = readBuffer(*context, dynamic);
    ASSERT_EQ(read.size(), 64u);
    // Only the first 16 bytes are compared. The buffer was created without data, and mapping with
    // discard leaves the bytes that are not written undefined.
    EXPECT_TRUE(std::equal(update.begin(), update.end(), read.begin()));

    // Constant buffers are written whole; a smaller update is refused.
    ID3D11Buffer* constants = nullptr;
    ASSERT_TRUE(SUCCEEDED(context->createBuffer(initial.data(), 64, D3D11_BIND_CONSTANT_BUFFER, 0, D3D11_USAGE_DEFAULT,
                                                &constants)));
    // 16 bytes would be a valid constant buffer size in itself, so it is the difference from the
    // buffer's 64 that gets this refused.
    EXPECT_TRUE(FAILED(context->updateBuffer(update.data(), 16, constants)));
    std::vector<uint8_t> whole(64, 0x5C);
    EXPECT_TRUE(SUCCEEDED(context->updateBuffer(whole.data(), 64, constants)));
    EXPECT_EQ(readBuffer(*context, constants), whole);

    // The buffers belong to the context's device and are released while the context still exists.
    context->releaseObject(vertices);
    context->releaseObject(dynamic);
    context->releaseObject(constants);
    RenderContextImpl::destroy(m_allocator, context);
}

TEST_F(D3d11DeviceTest, UpdateTextureWritesEveryRowOfADynamicTexture)
{
    TestDisplay display(16, 16);
    RenderContextImpl* context = make(display);
    ASSERT_NE(context, nullptr);
    D3D11_TEXTURE2D_DESC desc;
    memset(&desc, 0, sizeof(desc));
    // A row has 3 * 4 = 12 bytes, but the mapped texture may use a larger row pitch. Such a narrow
    // texture shows whether the rows are copied one by one, where a single copy of 60 bytes could
    // put later rows in the wrong place.
    desc.Width = 3;
    desc.Height = 5;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    // Direct3D allows a dynamic texture only with CPU write access, a single mip level and no
    // render target binding, so these fields go together.
    desc.Usage = D3D11_USAGE_DYNAMIC;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    ID3D11Texture2D* texture = nullptr;
    ASSERT_TRUE(SUCCEEDED(context->createTexture2D(desc, nullptr, &texture)));
    std::vector<uint8_t> pixels(3 * 5 * 4);
    // Since 7 is odd, the 60 values are all different modulo 256, and a shifted or repeated row
    // cannot go unnoticed. Row 1, for example, starts with 12 * 7 = 84.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 7);
    // The source is tightly packed: 12 bytes to a row and 5 * 12 = 60 for the whole image.
    D3D11_SUBRESOURCE_DATA data = {pixels.data(), 12, 60};
    EXPECT_TRUE(SUCCEEDED(context->updateTexture(texture, &data)));
    EXPECT_EQ(zorvd3dtest::readBack(context->getDevice(), context->getDeviceContext(), texture, 4), pixels);
    context->releaseObject(texture);
    RenderContextImpl::destroy(m_allocator, context);
}

} // namespace
