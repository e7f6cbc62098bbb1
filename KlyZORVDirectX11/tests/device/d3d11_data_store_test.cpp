// The data store of the Direct3D 11 back-end on a real device (wine's
// Direct3D over llvmpipe): initialisation and shutdown through command
// buffers, the default view cache, pipeline states and the program table.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "D3d11Trace.h"
#include "D3dDeviceFixture.h"
#include "D3dStateDescriptions.h"
#include "ZorvTraceCapture.h"
#include "datastore/D3d11DataStore.h"
#include "datastore/SystemObjects.h"
#include "rendercontext/D3d11Api.h"

using namespace zorv::d3d11;

namespace {

// POSITION is the sole input, so each input layout made for this program needs an element of that
// name. Direct3D accepts further elements the shader does not read, such as COLOR in the sharing
// test.
char const kVertexShader[] = "float4 main(float2 p : POSITION) : SV_POSITION { return float4(p, 0.0, 1.0); }\n";
// VALUE is not defined here, so the source compiles only with kPixelDefines supplied next to it.
char const kPixelShader[] = "float4 main() : SV_TARGET { return float4(1.0, VALUE, 0.0, 1.0); }\n";
char const kPixelDefines[] = "#define VALUE 0.25\n";
char const kOtherPixelShader[] = "float4 main() : SV_TARGET { return float4(0.0, 0.0, 1.0, 1.0); }\n";
char const kBrokenPixelShader[] = "float4 main() : SV_TARGET { return undefinedName; }\n";

// An abort inside wine's compiler names the program it was compiling.
void printProgram(char const* what, char const* source)
{
    printf("%s:\n%s\n", what, source);
    // abort() need not flush stdio buffers, so without the flush the program text could be lost in
    // just the case it is printed for.
    fflush(stdout);
}

// The row vector (x, y, z, 1) through a matrix the way the shaders read the
// view data: mul(float4(p, 1), m) with HLSL's default column-major packing.
void throughShader(float const m[16], float x, float y, float z, float out[4])
{
    float const v[4] = {x, y, z, 1.0f};
    for (int c = 0; c < 4; ++c)
    {
        // Column c lies in four consecutive floats, so out[0] is x * m[0] + y * m[1] + z * m[2] +
        // m[3]. A translation therefore sits in m[3], m[7] and m[11]. Swapping the two indices
        // would test the transposed matrix.
        float s = 0.0f;
        for (int r = 0; r < 4; ++r)
            s += v[r] * m[c * 4 + r];
        out[c] = s;
    }
}

// The helpers only record into m_commands. Nothing reaches the device until run() executes the
// buffer, so the tests can look at a store both before and after its commands take effect.
class D3d11DataStoreTest : public zorvd3dtest::DeviceFixture
{
protected:
    // The store's three states and a program, ready for pipelines.
    struct Parts
    {
        BlendStateTable::Entry* blend;
        DepthStencilStateTable::Entry* depthStencil;
        RasterizerStateTable::Entry* rasterizer;
        ProgramResource* program;
    };
    // Takes one reference on each part, which dropParts() gives back. The entries are there at
    // once, but the program's shaders are compiled only when the recorded commands run.
    Parts acquireParts(DataStore& store)
    {
        printProgram("vertex program", kVertexShader);
        printProgram("pixel program", kPixelShader);
        Parts p;
        p.blend = store.getBlendState(zorvd3dtest::opaqueBlend(), *m_commands);
        p.depthStencil = store.getDepthStencilState(zorvd3dtest::lessDepth(), *m_commands);
        p.rasterizer = store.getRasterizerState(zorvd3dtest::solidRasterizer(D3D11_CULL_BACK), *m_commands);
        p.program = store.getProgramTable().acquire(kVertexShader, nullptr, kPixelShader, kPixelDefines, *m_commands);
        return p;
    }
    // Gives back only the references of acquireParts(). A pipeline made from the parts holds its
    // own, so the parts may outlive this call.
    void dropParts(DataStore& store, Parts const& p)
    {
        store.releaseBlendState(p.blend, *m_commands);
        store.releaseDepthStencilState(p.depthStencil, *m_commands);
        store.releaseRasterizerState(p.rasterizer, *m_commands);
        store.getProgramTable().release(p.program, *m_commands);
    }
    // The description only borrows the element array and the part pointers and takes no reference.
    // Both must stay valid until getPipelineStateObject() has returned, which copies the elements
    // and references the parts.
    PipelineStateDescription describe(Parts const& p, D3D11_INPUT_ELEMENT_DESC const* elements, uint32_t count)
    {
        PipelineStateDescription d = {elements, count, p.program, p.blend, p.depthStencil, p.rasterizer};
        return d;
    }
    // Shutdown is recorded like any other work, so the buffer has to run before the store goes out
    // of scope. Block counts are compared only after that.
    void shutdown(DataStore& store)
    {
        store.shutdown(*m_commands, m_frame);
        EXPECT_EQ(run(), zorv::kCommandDone);
    }
};

TEST_F(D3d11DataStoreTest, InitFillsCapabilitiesAndTheDefaultViewCacheAndShutdownFreesAll)
{
    {
        // The inner scope destroys the store before the live blocks are counted at the end, so
        // memory held by the store itself is covered too.
        DataStore store(m_records);
        EXPECT_TRUE(store.init(4096, *m_commands, m_frame));
        EXPECT_EQ(store.textureBudget().limit, 4096u);
        EXPECT_EQ(store.textureBudget().cachedBytes, 0u);
        EXPECT_EQ(store.glyphCacheWidth, 256u);
        EXPECT_EQ(store.glyphCacheHeight, 512u);
        EXPECT_EQ(store.glyphCount, 1000u);
        // Filled by the first execution.
        EXPECT_EQ(store.defaultViewCache(), nullptr);
        EXPECT_EQ(store.capabilities().depthRange, 0u);
        ASSERT_EQ(run(), zorv::kCommandDone);

        EXPECT_EQ(store.capabilities().depthRange, 65534u);
        ViewCache* view = store.defaultViewCache();
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(view->renderTarget, store.getFramebufferManager().defaultFramebuffer());
        EXPECT_EQ(view->renderTarget->renderTargetView, m_context->getDefaultRenderTargetView());
        // The back buffer's depth-stencil view is D24_UNORM_S8_UINT.
        EXPECT_EQ(view->clearFlags, kClearDepth | kClearStencil);
        float const black[4] = {0, 0, 0, 0};
        EXPECT_EQ(memcmp(view->clearColor, black, sizeof(black)), 0);
        EXPECT_EQ(view->clearDepth, 1.0f);
        EXPECT_EQ(view->clearStencil, 0u);
        D3D11_VIEWPORT const v = view->viewport();
        EXPECT_EQ(v.Width, 16.0f);
        EXPECT_EQ(v.Height, 16.0f);
        EXPECT_EQ(v.MaxDepth, 1.0f);
        // The constant buffer holds the view data as the shaders read it.
        ASSERT_NE(view->viewConstantBuffer, nullptr);
        EXPECT_EQ(view->viewConstantBuffer->usage, zorv::kBufferUsageImmutable);
        // The new variable is already in scope in its own initialiser and hides the fixture's
        // bytes(), so the call needs this->.
        std::vector<uint8_t> const bytes = this->bytes(view->viewConstantBuffer->buffer);
        ASSERT_EQ(bytes.size(), 208u);
        // The structure is compared byte for byte with the buffer, so its C++ layout has to be the
        // constant buffer's layout. 208 is 13 * 16, as Direct3D wants constant buffer sizes in
        // multiples of 16.
        EXPECT_EQ(memcmp(bytes.data(), &view->data, 208), 0);
        float clip[4];
        // The bottom right corner at the full depth range of a 16 by 16 view: x is 2 * 16 / 16 - 1
        // = 1, y is 1 - 2 * 16 / 16 = -1 and z is 65534 / 65534 = 1.
        throughShader(view->data.viewProjMat, 16.0f, 16.0f, 65534.0f, clip);
        EXPECT_FLOAT_EQ(clip[0], 1.0f);
        EXPECT_FLOAT_EQ(clip[1], -1.0f);
        EXPECT_FLOAT_EQ(clip[2], 1.0f);

        shutdown(store);
        EXPECT_EQ(store.defaultViewCache(), nullptr);
    }
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

TEST_F(D3d11DataStoreTest, ViewSetupMapsWidgetSpaceToClipSpace)
{
    // Clip x is 2x / width - 1, y is 1 - 2y / height and z is z / depth. For (32, 8, 50) in 64 by
    // 32 by 100 that gives 0, 0.5 and 0.5. In the last case 100.7 by 50.9 becomes 100 by 50, which
    // puts (50, 25) exactly in the centre; the untruncated width would give about -0.007, far
    // outside the tolerance.
    struct Case
    {
        float width, height;
        uint32_t depth;
        float x, y, z;
        float clip[3];
    } const cases[] = {
        {64, 32, 100, 0, 0, 0, {-1, 1, 0}},
        {64, 32, 100, 64, 32, 100, {1, -1, 1}},
        {64, 32, 100, 32, 8, 50, {0, 0.5f, 0.5f}},
        // Width and height are truncated for the matrices.
        {100.7f, 50.9f, 65534, 50, 25, 0, {0, 0, 0}},
    };
    for (Case const& c : cases)
    {
        ViewCache view;
        // The origin (3, 4) must show up in the viewport only. The expected clip positions do not
        // depend on it, as Direct3D applies the viewport offset after clipping.
        view.setup(3, 4, c.width, c.height, c.depth);
        float clip[4];
        throughShader(view.data.viewProjMat, c.x, c.y, c.z, clip);
        EXPECT_NEAR(clip[0], c.clip[0], 1e-5f) << c.x << "," << c.y;
        EXPECT_NEAR(clip[1], c.clip[1], 1e-5f) << c.x << "," << c.y;
        EXPECT_NEAR(clip[2], c.clip[2], 1e-5f) << c.x << "," << c.y;
        // The projection is orthographic: w stays 1, so the perspective divide changes nothing.
        EXPECT_FLOAT_EQ(clip[3], 1.0f);
        D3D11_VIEWPORT const v = view.viewport();
        EXPECT_EQ(v.TopLeftX, 3.0f);
        EXPECT_EQ(v.TopLeftY, 4.0f);
        // The viewport keeps the fractional size, unlike the matrices, so the last case expects
        // 100.7 here and not 100.
        EXPECT_EQ(v.Width, c.width);
        EXPECT_EQ(v.Height, c.height);
        EXPECT_EQ(v.MinDepth, 0.0f);
        EXPECT_EQ(v.MaxDepth, 1.0f);
        EXPECT_EQ(view.data.viewport[2], c.width);
        // The view alone: y flipped from the top edge, z negated.
        throughShader(view.data.viewMat, 1, 2, 3, clip);
        // The cast repeats the truncation of the matrices: a height of 50.9 gives 50 - 2 = 48.
        EXPECT_FLOAT_EQ(clip[1], static_cast<float>(static_cast<int>(c.height)) - 2.0f);
        EXPECT_FLOAT_EQ(clip[2], -3.0f);
    }
    // 3 is depth and stencil together, 1 is depth alone, and formats without depth give 0.
    struct Format
    {
        DXGI_FORMAT format;
        uint32_t flags;
    } const formats[] = {
        {DXGI_FORMAT_D32_FLOAT_S8X24_UINT, 3}, {DXGI_FORMAT_D24_UNORM_S8_UINT, 3}, {DXGI_FORMAT_D32_FLOAT, 1},
        {DXGI_FORMAT_D16_UNORM, 1},            {DXGI_FORMAT_R8G8B8A8_UNORM, 0},    {DXGI_FORMAT_UNKNOWN, 0},
    };
    for (Format const& f : formats)
        EXPECT_EQ(ViewCache::clearFlagsOf(f.format), f.flags) << f.format;
    // With no view there is no format to look at, and the result is that nothing gets cleared.
    EXPECT_EQ(ViewCache::clearFlagsOf(static_cast<ID3D11DepthStencilView*>(nullptr)), 0u);
}

// A device whose viewport cannot be read.
class NoViewport : public RenderContextImpl
{
public:
    NoViewport() : RenderContextImpl(systemD3d11Api()) {}
    // Only the viewport read fails, everything else works on a real device. A critical status can
    // then be put down to the view cache command.
    bool getViewport(D3D11_VIEWPORT&) override { return false; }
};

TEST_F(D3d11DataStoreTest, ADefaultViewCacheThatCannotBeMadeIsCritical)
{
    NoViewport noViewport;
    ASSERT_TRUE(noViewport.init(&m_display));
    zorvtest::TraceCapture traces({&KLY_ZORV_OutOfMemory});
    // Both failures are expected under this one event and text, the unreadable viewport as well as
    // the refused allocation.
    char const text[] = "[InitSystemObjectViewCacheCommand::createDefaultViewCache] Failed to allocate a ViewCache\n";
    enum Failure
    {
        kViewport,
        kAllocation
    };
    for (Failure failure : {kViewport, kAllocation})
    {
        {
            DataStore store(m_records);
            // init() succeeds in both cases because it only records. The failure shows up later,
            // as the status of the execution.
            EXPECT_TRUE(store.init(0, *m_commands, m_frame));
            // The capability command runs first, the view cache command last.
            if (failure == kAllocation)
            {
                // The buffer is executed by hand here so that the allocator fails during the
                // execution alone.
                zorv::CommandStatus status = 0;
                // Everything but the view cache's first block is there.
                m_records.failAfter(0);
                zorv::CommandBuffer::execute(status, *m_commands, nullptr, nullptr, m_context, &m_frame);
                m_records.failAfter(-1);
                // shutdown() below records into m_commands, so the executed buffer is replaced by
                // an empty one. This comes before the status check, which therefore finds the
                // fixture usable again.
                zorv::CommandBuffer::destroy(m_frame, m_commands);
                ASSERT_TRUE(zorv::CommandBuffer::create(m_frame, m_commands));
                EXPECT_EQ(status, zorv::kCommandCritical);
            }
            else
            {
                EXPECT_EQ(run(&noViewport), zorv::kCommandCritical);
            }
            EXPECT_EQ(store.defaultViewCache(), nullptr);
            EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_OutOfMemory, kly::tracing::TraceLevelError, text));
            shutdown(store);
        }
        // A failed creation must still leave the store in a state that shutdown can free
        // completely.
        EXPECT_EQ(m_records.liveBlocks(), 0u) << failure;
    }
}

TEST_F(D3d11DataStoreTest, EqualPipelineDescriptionsShareOneEntryAndInputLayout)
{
    {
        DataStore store(m_records);
        ASSERT_TRUE(store.init(0, *m_commands, m_frame));
        Parts const parts = acquireParts(store);
        ASSERT_NE(parts.program, nullptr);
        // Equal names at different addresses.
        std::string position = "POSITION", color = "COLOR";
        std::string position2 = position, color2 = color;
        // The colour starts at byte 8, after the two 4-byte floats of the position.
        D3D11_INPUT_ELEMENT_DESC a[2] = {
            {position.c_str(), 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {color.c_str(), 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0}};
        D3D11_INPUT_ELEMENT_DESC b[2] = {a[0], a[1]};
        // Only the name pointers differ now. A comparison of the raw bytes would see two layouts,
        // so the lookup has to compare the names as strings.
        b[0].SemanticName = position2.c_str();
        b[1].SemanticName = color2.c_str();

        PipelineStateEntry* first = store.getPipelineStateObject(describe(parts, a, 2), *m_commands);
        // Nothing has run yet, so an entry can be shared before its input layout exists.
        PipelineStateEntry* second = store.getPipelineStateObject(describe(parts, b, 2), *m_commands);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first, second);
        EXPECT_EQ(first->refCount, 2u);
        EXPECT_EQ(store.pipelineStates().count(), 1u);
        EXPECT_EQ(DataStore::pipelineKeyOf(first), 1u);
        // The entry keeps copies of the elements and names.
        EXPECT_NE(first->key.elements, a);
        EXPECT_NE(first->key.elements[0].SemanticName, position.c_str());
        EXPECT_STREQ(first->key.elements[1].SemanticName, "COLOR");
        EXPECT_EQ(first->key.elements[1].AlignedByteOffset, 8u);
        // Each get referenced the parts: creator 1 + 2 pipelines.
        EXPECT_EQ(parts.program->refCount, 3u);
        EXPECT_EQ(parts.blend->refCount, 3u);
        EXPECT_EQ(parts.depthStencil->refCount, 3u);
        EXPECT_EQ(parts.rasterizer->refCount, 3u);
        // An element that differs makes another entry.
        D3D11_INPUT_ELEMENT_DESC c[2] = {a[0], a[1]};
        // COLOR1 instead of COLOR0. The vertex shader reads neither, so the layout can still be
        // created.
        c[1].SemanticIndex = 1;
        PipelineStateEntry* other = store.getPipelineStateObject(describe(parts, c, 2), *m_commands);
        ASSERT_NE(other, nullptr);
        EXPECT_NE(other, first);
        EXPECT_EQ(DataStore::pipelineKeyOf(other), 2u);

        // Creating an input layout takes compiled vertex shader code, which does not exist before
        // the run. The program was acquired before the pipelines, and the single run below
        // completes both.
        EXPECT_EQ(first->inputLayout, nullptr);
        ASSERT_EQ(run(), zorv::kCommandDone);
        EXPECT_NE(first->inputLayout, nullptr);
        EXPECT_NE(vertexShaderOf(parts.program).shader, nullptr);

        // The creator's references go; the three pipelines keep the parts alive.
        dropParts(store, parts);
        // One reference of the creator and three of the gets made 4, and dropParts() took one
        // away.
        EXPECT_EQ(parts.program->refCount, 3u);
        store.releasePipelineStateObject(first, *m_commands);
        // first and second are the same entry with a count of 2. This release only lowers it to 1,
        // so no teardown command may be recorded.
        EXPECT_EQ(m_commands->teardown.count, 0u);
        store.releasePipelineStateObject(second, *m_commands);
        store.releasePipelineStateObject(other, *m_commands);
        // The entry leaves its table with the last release, before the buffer runs, and takes its
        // references on the parts along. Their tables are therefore empty at this point too.
        EXPECT_EQ(store.pipelineStates().count(), 0u);
        EXPECT_EQ(store.blendStates().count(), 0u);
        EXPECT_EQ(store.getProgramTable().programs().count(), 0u);
        EXPECT_EQ(run(), zorv::kCommandDone);
        shutdown(store);
    }
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

TEST_F(D3d11DataStoreTest, PipelinesNeedLivePartsAndTheirKeysWrapAfter256)
{
    {
        DataStore store(m_records);
        ASSERT_TRUE(store.init(0, *m_commands, m_frame));
        Parts const parts = acquireParts(store);
        D3D11_INPUT_ELEMENT_DESC element = {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0,
                                            D3D11_INPUT_PER_VERTEX_DATA, 0};

        // A part nobody references any more gives none.
        BlendStateTable::Entry* dead = store.getBlendState(zorvd3dtest::opaqueBlend(), *m_commands);
        ASSERT_EQ(dead, parts.blend);
        store.releaseBlendState(dead, *m_commands);
        Parts withDeadBlend = parts;
        // A copy on the stack with a count of 0 plays the dead part, so the real entry stays alive
        // and is still usable for the pipelines further down.
        BlendStateTable::Entry zeroCount = *parts.blend;
        zeroCount.refCount = 0;
        withDeadBlend.blend = &zeroCount;
        EXPECT_EQ(store.getPipelineStateObject(describe(withDeadBlend, &element, 1), *m_commands), nullptr);
        zorv::ProgramRecord released = *parts.program;
        released.refCount = 0;
        PipelineStateDescription withReleasedProgram = describe(parts, &element, 1);
        withReleasedProgram.program = &released;
        EXPECT_EQ(store.getPipelineStateObject(withReleasedProgram, *m_commands), nullptr);
        Parts missing = parts;
        missing.rasterizer = nullptr;
        EXPECT_EQ(store.getPipelineStateObject(describe(missing, &element, 1), *m_commands), nullptr);
        EXPECT_EQ(store.pipelineStates().count(), 0u);
        // A refused description must not keep references it took on the parts that were fine. The
        // creator's one is all that remains.
        EXPECT_EQ(parts.program->refCount, 1u);

        // 257 distinct pipelines: the last one has the first one's key.
        std::vector<PipelineStateEntry*> entries;
        for (uint32_t i = 0; i < 257; ++i)
        {
            // The offset is the only difference between the descriptions, running from 0 to 1024,
            // so no two of them share an entry.
            element.AlignedByteOffset = 4 * i;
            entries.push_back(store.getPipelineStateObject(describe(parts, &element, 1), *m_commands));
            ASSERT_NE(entries.back(), nullptr);
        }
        // Entry i has the key (i + 1) mod 256: index 254 gives 255, index 255 gives 0 and index
        // 256 gives 1 again. Equal keys therefore do not prove equal pipelines once more than 256
        // have been made.
        EXPECT_EQ(DataStore::pipelineKeyOf(entries[0]), 1u);
        EXPECT_EQ(DataStore::pipelineKeyOf(entries[254]), 255u);
        EXPECT_EQ(DataStore::pipelineKeyOf(entries[255]), 0u);
        EXPECT_EQ(DataStore::pipelineKeyOf(entries[256]), 1u);
        // Another data store counts on its own.
        {
            // This store is never initialised and so needs no shutdown. Its counter starts at 1
            // although the first store has already handed out 257 keys.
            DataStore other(m_records);
            EXPECT_EQ(other.pipelineStates().nextKey(), 1u);
        }
        // No run has happened since the entries were made, so all 257 are released before their
        // layouts exist, and the one run below has to cope with that.
        for (PipelineStateEntry* e : entries)
            store.releasePipelineStateObject(e, *m_commands);
        dropParts(store, parts);
        EXPECT_EQ(run(), zorv::kCommandDone);
        shutdown(store);
    }
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

TEST_F(D3d11DataStoreTest, PipelineAllocationFailuresLeaveNothing)
{
    {
        DataStore store(m_records);
        ASSERT_TRUE(store.init(0, *m_commands, m_frame));
        Parts const parts = acquireParts(store);
        D3D11_INPUT_ELEMENT_DESC element = {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0,
                                            D3D11_INPUT_PER_VERTEX_DATA, 0};
        // The baseline already includes the blocks of the store and the parts, so only what a
        // failed get leaves behind would change it.
        size_t const before = m_records.liveBlocks();
        // Two allocators are involved: m_records holds the lasting records and m_frame the memory
        // for commands. Each one fails in turn, and after both the table, the block count and the
        // reference counts must be as before.
        m_records.failAfter(0);
        EXPECT_EQ(store.getPipelineStateObject(describe(parts, &element, 1), *m_commands), nullptr);
        m_records.failAfter(-1);
        m_frame.failAfter(0);
        EXPECT_EQ(store.getPipelineStateObject(describe(parts, &element, 1), *m_commands), nullptr);
        m_frame.failAfter(-1);
        EXPECT_EQ(store.pipelineStates().count(), 0u);
        EXPECT_EQ(m_records.liveBlocks(), before);
        EXPECT_EQ(parts.program->refCount, 1u);
        EXPECT_EQ(parts.blend->refCount, 1u);
        // A last release without memory for its command frees at once.
        PipelineStateEntry* e = store.getPipelineStateObject(describe(parts, &element, 1), *m_commands);
        ASSERT_NE(e, nullptr);
        // The run creates the input layout first, so the release below has a real device object to
        // free.
        ASSERT_EQ(run(), zorv::kCommandDone);
        ASSERT_NE(e->inputLayout, nullptr);
        m_frame.failAfter(0);
        store.releasePipelineStateObject(e, *m_commands);
        // Memory is restored before dropParts(), whose releases go through the command buffer
        // again.
        m_frame.failAfter(-1);
        EXPECT_EQ(store.pipelineStates().count(), 0u);
        dropParts(store, parts);
        EXPECT_EQ(run(), zorv::kCommandDone);
        shutdown(store);
    }
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

} // namespace
