// Shared state objects through command buffers on a real device (wine's
// Direct3D over llvmpipe).
#include <gtest/gtest.h>

#include <string.h>

#include "D3d11Trace.h"
#include "D3dDeviceFixture.h"
#include "D3dStateDescriptions.h"
#include "ZorvTraceCapture.h"
#include "datastore/StateTables.h"

using namespace zorv::d3d11;

namespace {

// Exercises the tables that share one reference-counted entry, and one Direct3D object, between
// equal state descriptions. get() returns an entry at once but only queues the object's creation,
// so entry->object stays null until run() executes the commands; the last release() queues the
// destruction the same way. Entries take their memory from m_records and commands theirs from
// m_frame, which lets a test fail either one alone. Each test destroys its table at the end and
// expects m_records to hold no live block.
class D3d11StateTablesTest : public zorvd3dtest::DeviceFixture
{
};

TEST_F(D3d11StateTablesTest, EqualDescriptionsShareOneEntryAndOneObject)
{
    BlendStateTable table;
    ASSERT_TRUE(table.init(m_records));
    size_t const empty = m_records.liveBlocks();
    BlendStateTable::Entry* a = table.get(zorvd3dtest::alphaBlend(), *m_commands);
    BlendStateTable::Entry* b = table.get(zorvd3dtest::alphaBlend(), *m_commands);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refCount, 2u);
    // Two gets but one create command: the second finds the entry and only raises its count from 1
    // to 2.
    EXPECT_EQ(m_commands->setup.count, 1u);
    EXPECT_EQ(a->object, nullptr);
    EXPECT_EQ(run(), zorv::kCommandDone);
    ASSERT_NE(a->object, nullptr);

    // The count goes from 2 to 1, so nothing is queued and the entry stays for the holder of b.
    table.release(a, *m_commands);
    EXPECT_EQ(m_commands->teardown.count, 0u);
    EXPECT_EQ(table.count(), 1u);
    table.release(b, *m_commands);
    EXPECT_EQ(m_commands->teardown.count, 1u);
    EXPECT_EQ(table.count(), 0u);
    // Asked for again before the release ran: a new entry.
    BlendStateTable::Entry* c = table.get(zorvd3dtest::alphaBlend(), *m_commands);
    ASSERT_NE(c, nullptr);
    // Only the address of a is compared here; its entry has left the table and must not be read
    // any more.
    EXPECT_NE(c, a);
    EXPECT_EQ(c->refCount, 1u);
    // One run covers both the creation for c and the destruction still queued for a.
    EXPECT_EQ(run(), zorv::kCommandDone);
    table.release(c, *m_commands);
    EXPECT_EQ(run(), zorv::kCommandDone);
    // Both entries have given their blocks back; what init() itself took stays until destroy().
    EXPECT_EQ(m_records.liveBlocks(), empty);
    table.destroy(m_context);
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

TEST_F(D3d11StateTablesTest, PaddingBytesDoNotMakeANewKey)
{
    DepthStencilStateTable table;
    ASSERT_TRUE(table.init(m_records));
    D3D11_DEPTH_STENCIL_DESC const clean = zorvd3dtest::lessDepth();
    D3D11_DEPTH_STENCIL_DESC dirty;
    // The two one-byte stencil masks are followed by two padding bytes before FrontFace. Filling
    // everything with 0xCD first and then assigning member by member leaves those two bytes at
    // 0xCD, where a whole-struct assignment could overwrite them.
    memset(&dirty, 0xCD, sizeof(dirty));
    dirty.DepthEnable = clean.DepthEnable;
    dirty.DepthWriteMask = clean.DepthWriteMask;
    dirty.DepthFunc = clean.DepthFunc;
    dirty.StencilEnable = clean.StencilEnable;
    dirty.StencilReadMask = clean.StencilReadMask;
    dirty.StencilWriteMask = clean.StencilWriteMask;
    dirty.FrontFace = clean.FrontFace;
    dirty.BackFace = clean.BackFace;
    DepthStencilStateTable::Entry* a = table.get(clean, *m_commands);
    DepthStencilStateTable::Entry* b = table.get(dirty, *m_commands);
    EXPECT_EQ(a, b);
    EXPECT_EQ(table.count(), 1u);
    EXPECT_EQ(run(), zorv::kCommandDone);
    // Both gets counted on the one entry, so it takes two releases to let it go.
    table.release(a, *m_commands);
    table.release(b, *m_commands);
    EXPECT_EQ(run(), zorv::kCommandDone);
    table.destroy(m_context);
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

// Comparison samplers that differ only in their comparison function are two
// objects on the device, each made with its own function (NEVER is not
// dropped to 0).
TEST_F(D3d11StateTablesTest, SamplersDifferingInTheComparisonFunctionAreTwoObjects)
{
    SamplerStateTable table;
    ASSERT_TRUE(table.init(m_records));
    D3D11_SAMPLER_DESC never = zorvd3dtest::linearClampSampler();
    never.Filter = D3D11_FILTER_COMPARISON_MIN_MAG_MIP_LINEAR;
    D3D11_SAMPLER_DESC less = never;
    less.ComparisonFunc = D3D11_COMPARISON_LESS;
    SamplerStateTable::Entry* a = table.get(never, *m_commands);
    SamplerStateTable::Entry* b = table.get(less, *m_commands);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(run(), zorv::kCommandDone);
    ASSERT_NE(a->object, nullptr);
    ASSERT_NE(b->object, nullptr);
    EXPECT_NE(a->object, b->object);
    D3D11_SAMPLER_DESC made;
    // GetDesc reports what the device object was made with, so this checks the create command's
    // description and not just the table's key.
    a->object->GetDesc(&made);
    EXPECT_EQ(made.ComparisonFunc, D3D11_COMPARISON_NEVER);
    b->object->GetDesc(&made);
    EXPECT_EQ(made.ComparisonFunc, D3D11_COMPARISON_LESS);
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
    // Only sampler creation is replaced; the other calls still reach the system's Direct3D.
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
    SamplerStateTable::Entry* e = table.get(zorvd3dtest::linearClampSampler(), *m_commands);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(run(&refusing), zorv::kCommandCritical);
    EXPECT_EQ(e->object, nullptr);
    // The failed entry still counts and holds its reference, so the caller has to release it like
    // any other.
    EXPECT_EQ(table.count(), 1u);
    table.release(e, *m_commands);
    // Destroying an entry whose object is null completes normally.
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

    // A limit of 0 makes the next allocation fail, and -1 lifts the limit again.
    m_records.failAfter(0);
    EXPECT_EQ(table.get(zorvd3dtest::linearClampSampler(), *m_commands), nullptr);
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_OutOfMemory, error, SamplerStateTraits::kEntryText));
    m_records.failAfter(-1);

    // Now the entry can be allocated but its create command cannot: get() takes the entry back
    // out, leaving a count of 0.
    m_frame.failAfter(0);
    EXPECT_EQ(table.get(zorvd3dtest::linearClampSampler(), *m_commands), nullptr);
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_OutOfMemory, error, SamplerStateTraits::kCreateCommandText));
    EXPECT_EQ(table.count(), 0u);
    m_frame.failAfter(-1);

    SamplerStateTable::Entry* e = table.get(zorvd3dtest::linearClampSampler(), *m_commands);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(run(), zorv::kCommandDone);
    ID3D11SamplerState* object = e->object;
    ASSERT_NE(object, nullptr);
    // With the entry's own reference this makes two. Release() returns what is left, so 1 below
    // means the entry's reference was still held; it would be 0 had the table dropped it.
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
    // The entry's block was returned even though its destroy command could not be allocated.
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

} // namespace
