// Shared state objects through command buffers on a real device (wine's
// Direct3D over llvmpipe).
#include <gtest/gtest.h>

#include <string.h>

#include "D3d11Trace.h"
#include "D3dDeviceFixture.h"
#include "ZorvTraceCapture.h"
#include "datastore/StateTables.h"

using namespace zorv::d3d11;

namespace {

D3D11_BLEND_DESC alphaBlend()
{
    D3D11_BLEND_DESC d;
    memset(&d, 0, sizeof(d));
    d.RenderTarget[0].BlendEnable = TRUE;
    d.RenderTarget[0].SrcBlend = D3D11_BLEND_SRC_ALPHA;
    d.RenderTarget[0].DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
    d.RenderTarget[0].BlendOp = D3D11_BLEND_OP_ADD;
    d.RenderTarget[0].SrcBlendAlpha = D3D11_BLEND_ONE;
    d.RenderTarget[0].DestBlendAlpha = D3D11_BLEND_ZERO;
    d.RenderTarget[0].BlendOpAlpha = D3D11_BLEND_OP_ADD;
    d.RenderTarget[0].RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    for (int i = 1; i < 8; ++i)
        d.RenderTarget[i] = d.RenderTarget[0];
    return d;
}

D3D11_SAMPLER_DESC linearSampler()
{
    D3D11_SAMPLER_DESC d;
    memset(&d, 0, sizeof(d));
    d.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    d.AddressU = d.AddressV = d.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    d.ComparisonFunc = D3D11_COMPARISON_NEVER;
    d.MaxLOD = D3D11_FLOAT32_MAX;
    return d;
}

class D3d11StateTablesTest : public zorvd3dtest::DeviceFixture
{
};

TEST_F(D3d11StateTablesTest, EqualDescriptionsShareOneEntryAndOneObject)
{
    BlendStateTable table;
    ASSERT_TRUE(table.init(m_records));
    size_t const empty = m_records.liveBlocks();
    BlendStateTable::Entry* a = table.get(alphaBlend(), *m_commands);
    BlendStateTable::Entry* b = table.get(alphaBlend(), *m_commands);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refCount, 2u);
    EXPECT_EQ(m_commands->setup.count, 1u);
    EXPECT_EQ(a->object, nullptr);
    EXPECT_EQ(run(), zorv::kCommandDone);
    ASSERT_NE(a->object, nullptr);

    table.release(a, *m_commands);
    EXPECT_EQ(m_commands->teardown.count, 0u);
    EXPECT_EQ(table.count(), 1u);
    table.release(b, *m_commands);
    EXPECT_EQ(m_commands->teardown.count, 1u);
    EXPECT_EQ(table.count(), 0u);
    // Asked for again before the release ran: a new entry.
    BlendStateTable::Entry* c = table.get(alphaBlend(), *m_commands);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    EXPECT_EQ(c->refCount, 1u);
    EXPECT_EQ(run(), zorv::kCommandDone);
    table.release(c, *m_commands);
    EXPECT_EQ(run(), zorv::kCommandDone);
    EXPECT_EQ(m_records.liveBlocks(), empty);
    table.destroy(m_context);
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

TEST_F(D3d11StateTablesTest, PaddingBytesDoNotMakeANewKey)
{
    DepthStencilStateTable table;
    ASSERT_TRUE(table.init(m_records));
    D3D11_DEPTH_STENCIL_DESC clean;
    memset(&clean, 0, sizeof(clean));
    clean.DepthEnable = TRUE;
    clean.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
    clean.DepthFunc = D3D11_COMPARISON_LESS;
    clean.StencilReadMask = 0xFF;
    clean.StencilWriteMask = 0xFF;
    D3D11_DEPTH_STENCILOP_DESC op = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                     D3D11_COMPARISON_ALWAYS};
    clean.FrontFace = op;
    clean.BackFace = op;
    D3D11_DEPTH_STENCIL_DESC dirty;
    memset(&dirty, 0xCD, sizeof(dirty));
    dirty.DepthEnable = clean.DepthEnable;
    dirty.DepthWriteMask = clean.DepthWriteMask;
    dirty.DepthFunc = clean.DepthFunc;
    dirty.StencilEnable = clean.StencilEnable;
    dirty.StencilReadMask = clean.StencilReadMask;
    dirty.StencilWriteMask = clean.StencilWriteMask;
    dirty.FrontFace = op;
    dirty.BackFace = op;
    DepthStencilStateTable::Entry* a = table.get(clean, *m_commands);
    DepthStencilStateTable::Entry* b = table.get(dirty, *m_commands);
    EXPECT_EQ(a, b);
    EXPECT_EQ(table.count(), 1u);
    EXPECT_EQ(run(), zorv::kCommandDone);
    table.release(a, *m_commands);
    table.release(b, *m_commands);
    EXPECT_EQ(run(), zorv::kCommandDone);
    table.destroy(m_context);
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

// A device that refuses every sampler state.
class RefusingSamplers : public RenderContextImpl
{
public:
    RefusingSamplers() : RenderContextImpl(systemD3d11Api()) {}
    HRESULT createSamplerState(D3D11_SAMPLER_DESC const&, ID3D11SamplerState** out) override
    {
        *out = nullptr;
        return E_INVALIDARG;
    }
};

TEST_F(D3d11StateTablesTest, ADescriptionTheDeviceRefusesGivesTheCriticalStatus)
{
    RefusingSamplers refusing;
    ASSERT_TRUE(refusing.init(&m_display));
    SamplerStateTable table;
    ASSERT_TRUE(table.init(m_records));
    SamplerStateTable::Entry* e = table.get(linearSampler(), *m_commands);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(run(&refusing), zorv::kCommandCritical);
    EXPECT_EQ(e->object, nullptr);
    EXPECT_EQ(table.count(), 1u);
    table.release(e, *m_commands);
    EXPECT_EQ(run(&refusing), zorv::kCommandDone);
    table.destroy(m_context);
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

TEST_F(D3d11StateTablesTest, SamplerAllocationFailuresAreTraced)
{
    SamplerStateTable table;
    ASSERT_TRUE(table.init(m_records));
    zorvtest::TraceCapture traces({&KLY_ZORV_OutOfMemory});
    unsigned const error = kly::tracing::TraceLevelError;

    m_records.failAfter(0);
    EXPECT_EQ(table.get(linearSampler(), *m_commands), nullptr);
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_OutOfMemory, error, SamplerStateTraits::kEntryText));
    m_records.failAfter(-1);

    m_frame.failAfter(0);
    EXPECT_EQ(table.get(linearSampler(), *m_commands), nullptr);
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_OutOfMemory, error, SamplerStateTraits::kCreateCommandText));
    EXPECT_EQ(table.count(), 0u);
    m_frame.failAfter(-1);

    SamplerStateTable::Entry* e = table.get(linearSampler(), *m_commands);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(run(), zorv::kCommandDone);
    ID3D11SamplerState* object = e->object;
    ASSERT_NE(object, nullptr);
    object->AddRef();
    m_frame.failAfter(0);
    table.release(e, *m_commands);
    m_frame.failAfter(-1);
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_OutOfMemory, error, SamplerStateTraits::kDestroyCommandText));
    EXPECT_EQ(table.count(), 0u);
    // The object was not released by the table: both references remain.
    EXPECT_EQ(object->Release(), 1u);
    object->Release();
    // 46 blanks between the two sentences.
    std::string text = SamplerStateTraits::kEntryText;
    EXPECT_NE(text.find("memory." + std::string(46, ' ') + "Error"), std::string::npos);
    table.destroy(m_context);
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

} // namespace
