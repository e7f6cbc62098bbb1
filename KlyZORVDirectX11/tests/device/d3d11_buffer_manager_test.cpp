// Buffers through command buffers on a real device (wine's Direct3D over
// llvmpipe), and the byte sizes of textures and frame buffers.
#include <gtest/gtest.h>

#include <vector>

#include "D3d11Trace.h"
#include "D3dDeviceFixture.h"
#include "ZorvTestAllocator.h"
#include "ZorvTraceCapture.h"
#include "datastore/D3d11BufferManager.h"
#include "datastore/D3d11TextureSizes.h"
#include "rendercontext/RenderContextImpl.h"

using zorv::BufferDescriptor;
using zorv::CommandBuffer;
using zorv::CommandStatus;
using zorv::d3d11::BufferManager;
using zorv::d3d11::RenderContextImpl;

namespace {

class D3d11BufferManagerTest : public zorvd3dtest::DeviceFixture
{
protected:
    // The live block count is read after the base class has torn down, and it makes every test in
    // this fixture a leak check for buffer records as well.
    void TearDown() override
    {
        DeviceFixture::TearDown();
        EXPECT_EQ(m_records.liveBlocks(), 0u);
    }
    // This overload hides the base class's bytes(), hence the qualified call. It reads the
    // contents of the Direct3D buffer behind the record, so the record must already have one.
    std::vector<uint8_t> bytes(zorv::BufferRecord* record) { return DeviceFixture::bytes(BufferManager::d3dBuffer(record)); }
};

TEST_F(D3d11BufferManagerTest, DeferredBuffersAreMadeUpdatedGrownAndDestroyedByTheirCommands)
{
    BufferManager manager(m_records);
    std::vector<uint8_t> initial(32, 0x21);
    zorv::BufferRecord* record = nullptr;
    // The record comes back at once, but its Direct3D buffer stays null until run() executes the
    // recorded command. Code that needs the buffer has to wait for that.
    ASSERT_TRUE(manager.createVertexBuffer({zorv::kVertexBuffer, zorv::kBufferUsageDynamic, 32}, initial.data(), record,
                                           m_commands));
    EXPECT_EQ(BufferManager::d3dBuffer(record), nullptr);
    EXPECT_EQ(run(), zorv::kCommandDone);
    ASSERT_NE(BufferManager::d3dBuffer(record), nullptr);
    EXPECT_EQ(bytes(record), initial);

    // Fewer bytes: the same buffer, exactly those bytes written.
    ID3D11Buffer* first = BufferManager::d3dBuffer(record);
    std::vector<uint8_t> smaller(8, 0x42);
    ASSERT_TRUE(manager.update(record, smaller.data(), 8, m_commands));
    EXPECT_EQ(run(), zorv::kCommandDone);
    // The same pointer shows that the 8 bytes went into the existing buffer, and the record keeps
    // its size of 32 rather than shrinking to the update.
    EXPECT_EQ(BufferManager::d3dBuffer(record), first);
    EXPECT_EQ(record->size, 32u);
    std::vector<uint8_t> read = bytes(record);
    ASSERT_EQ(read.size(), 32u);
    // Compares the first 8 bytes only; nothing is checked about the other 24.
    EXPECT_TRUE(std::equal(smaller.begin(), smaller.end(), read.begin()));

    // More bytes: a larger buffer of the same usage holding them.
    std::vector<uint8_t> larger(48, 0x63);
    // 48 bytes exceed the 32 available, so the buffer is replaced. The pointer saved in first must
    // not be used after this command has run.
    ASSERT_TRUE(manager.update(record, larger.data(), 48, m_commands));
    EXPECT_EQ(run(), zorv::kCommandDone);
    EXPECT_EQ(record->size, 48u);
    D3D11_BUFFER_DESC desc;
    BufferManager::d3dBuffer(record)->GetDesc(&desc);
    EXPECT_EQ(desc.ByteWidth, 48u);
    EXPECT_EQ(desc.Usage, D3D11_USAGE_DYNAMIC);
    EXPECT_EQ(desc.BindFlags, static_cast<UINT>(D3D11_BIND_VERTEX_BUFFER));
    EXPECT_EQ(bytes(record), larger);

    // Destruction waits for the last group.
    ASSERT_TRUE(manager.destroyVertexBuffer(record, m_commands));
    // The destroy command goes to the teardown group, so commands of the same buffer that still
    // use the resource run before it. The record's memory is freed by that run as well, not by the
    // call above.
    EXPECT_EQ(m_commands->teardown.count, 1u);
    EXPECT_EQ(m_commands->setup.count, 0u);
    EXPECT_EQ(run(), zorv::kCommandDone);
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

TEST_F(D3d11BufferManagerTest, TypesAndUsagesMapToTheirBindFlagsAndBadOnesFail)
{
    struct Case
    {
        uint32_t type;
        uint32_t usage;
        bool creates;
        UINT bind;
        D3D11_USAGE d3dUsage;
        UINT cpu;
    };
    // The last two rows each break one field, a type of 3 and a usage of 3, so each lookup is
    // shown to fail on its own.
    Case const cases[] = {
        {zorv::kVertexBuffer, zorv::kBufferUsageDefault, true, D3D11_BIND_VERTEX_BUFFER, D3D11_USAGE_DEFAULT, 0},
        {zorv::kIndexBuffer, zorv::kBufferUsageImmutable, true, D3D11_BIND_INDEX_BUFFER, D3D11_USAGE_IMMUTABLE, 0},
        {zorv::kConstantBuffer, zorv::kBufferUsageDynamic, true, D3D11_BIND_CONSTANT_BUFFER, D3D11_USAGE_DYNAMIC,
         D3D11_CPU_ACCESS_WRITE},
        {3, zorv::kBufferUsageDefault, false, 0, D3D11_USAGE_DEFAULT, 0},
        {zorv::kVertexBuffer, 3, false, 0, D3D11_USAGE_DEFAULT, 0},
    };
    BufferManager manager(m_records);
    // Sixteen bytes suit all rows: Direct3D 11 wants constant buffer sizes in multiples of 16, and
    // an immutable buffer must get its data on creation.
    std::vector<uint8_t> data(16, 7);
    for (Case const& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " usage " << c.usage);
        // At once: the record or the critical-failure text.
        zorvtest::TraceCapture traces({&KLY_ZORV_CriticalFailure});
        zorv::d3d11::Buffer* now = manager.createAtOnce({c.type, c.usage, 16}, data.data(), *m_context);
        EXPECT_EQ(now != nullptr, c.creates);
        EXPECT_EQ(traces.has(KLY_TRACE_ID_ZORV_CriticalFailure, kly::tracing::TraceLevelError,
                             "[d3d11::BufferManager::create] Could not create the GPU buffer resource.\n"),
                  !c.creates);
        if (now != nullptr)
        {
            D3D11_BUFFER_DESC desc;
            now->buffer->GetDesc(&desc);
            EXPECT_EQ(desc.BindFlags, c.bind);
            EXPECT_EQ(desc.Usage, c.d3dUsage);
            EXPECT_EQ(desc.CPUAccessFlags, c.cpu);
            EXPECT_EQ(bytes(now), data);
            EXPECT_TRUE(manager.destroyAtOnce(now, *m_context));
        }
        // Deferred: the critical status when the command buffer runs.
        zorv::BufferRecord* later = manager.createBuffer({c.type, c.usage, 16}, data.data(), m_commands);
        // Even a bad type or usage yields a record here, because the values are only turned into a
        // Direct3D description when the command runs. The caller learns of the error from the
        // run's status.
        ASSERT_NE(later, nullptr);
        EXPECT_EQ(run(), c.creates ? zorv::kCommandDone : zorv::kCommandCritical);
        // Also covers records whose creation failed: they have no usable buffer but still own a
        // block that must be returned.
        EXPECT_TRUE(manager.destroyAtOnce(later, *m_context));
    }
}

TEST_F(D3d11BufferManagerTest, AllocationFailuresAreTracedAndLeaveNothing)
{
    BufferManager manager(m_records);
    zorvtest::TraceCapture traces({&KLY_ZORV_OutOfMemory});
    // Two allocators are made to fail in turn: m_records supplies the buffer records, m_frame the
    // commands. An argument of 0 fails the next allocation, and -1 ends the failing.
    m_records.failAfter(0);
    EXPECT_EQ(manager.createAtOnce({zorv::kVertexBuffer, 0, 16}, nullptr, *m_context), nullptr);
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_OutOfMemory, kly::tracing::TraceLevelError,
                           "[d3d11::BufferManager::create] Could not create the buffer handle.\n"));
    EXPECT_EQ(manager.createBuffer({zorv::kVertexBuffer, 0, 16}, nullptr, m_commands), nullptr);
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_OutOfMemory, kly::tracing::TraceLevelError,
                           "[d3d11::BufferManager::create] Failed to create a buffer resource handle.\n"));
    m_records.failAfter(-1);

    // The record is made, its command is not: the record is freed again.
    m_frame.failAfter(0);
    EXPECT_EQ(manager.createBuffer({zorv::kVertexBuffer, 0, 16}, nullptr, m_commands), nullptr);
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_OutOfMemory, kly::tracing::TraceLevelError,
                           "[d3d11::BufferManager::create] Could not create the create command.\n"));
    // Checked here and not left to TearDown, so a record kept after the failed command is noticed
    // before the next buffer is made.
    EXPECT_EQ(m_records.liveBlocks(), 0u);
    m_frame.failAfter(-1);

    // No destroy command: traced, the buffer stays, the result is still true.
    zorv::d3d11::Buffer* b = manager.createAtOnce({zorv::kVertexBuffer, 0, 16}, nullptr, *m_context);
    ASSERT_NE(b, nullptr);
    m_frame.failAfter(0);
    // True does not mean the buffer is gone. The record is still live afterwards, as the count of
    // 1 shows, and has to be destroyed by another call.
    EXPECT_TRUE(manager.destroyBuffer(b, m_commands));
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_OutOfMemory, kly::tracing::TraceLevelError,
                           "[d3d11::BufferManager::destroy] Could not allocate the destroy command\n"));
    m_frame.failAfter(-1);
    EXPECT_EQ(m_records.liveBlocks(), 1u);
    EXPECT_TRUE(manager.destroyAtOnce(b, *m_context));
}

TEST(D3d11TextureSizes, LevelsFormatsAndFramebuffers)
{
    using zorv::d3d11::TextureDescription;
    struct Case
    {
        TextureDescription description;
        uint32_t mips;
        uint32_t bytes;
    };
    // The full chain sums 65536 + 16384 + ... + 4 + 1 = 87381 pixels, times 4 bytes = 349524. The
    // second row counts two levels at one byte per pixel, 81920 in all, and the third gives 6 * 11
    // * 4 = 264.
    Case const cases[] = {
        // Full chain: 9 levels of 256 x 256, four bytes each.
        {{1, 256, 256, zorv::d3d11::kTextureGenerateMips, 1, 5}, 9, 349524},
        // The description's levels without bit 1.
        {{1, 256, 256, 0, 2, 1}, 2, 65536 + 16384},
        // Six slices of a 4 x 2 RGBA texture with its chain (4x2, 2x1, 1x1).
        {{6, 4, 2, zorv::d3d11::kTextureGenerateMips, 1, 5}, 3, 6 * (8 + 2 + 1) * 4},
        // A format code without a size.
        {{1, 16, 16, 0, 1, 99}, 1, 0},
    };
    for (Case const& c : cases)
    {
        EXPECT_EQ(zorv::d3d11::textureMipCount(c.description), c.mips);
        EXPECT_EQ(zorv::d3d11::textureByteSize(c.description), c.bytes);
    }
    // The position in the table is the format code. The last entry, code 16, is 0 like code 99
    // above, so an unknown code yields size 0 rather than an error.
    uint32_t const perFormat[] = {0, 1, 2, 2, 3, 4, 2, 2, 1, 0, 0, 1, 2, 3, 4, 4, 0};
    for (uint32_t f = 0; f < sizeof(perFormat) / sizeof(perFormat[0]); ++f)
        EXPECT_EQ(zorv::d3d11::formatBytesPerPixel(f), perFormat[f]) << "format " << f;
    // The two formats are sized separately and added: 5000 pixels at 4 bytes for code 5 and at 3
    // bytes for code 13, 35000 together.
    EXPECT_EQ(zorv::d3d11::framebufferByteSize({100, 50, 5, 13}), 100u * 50u * 4u + 100u * 50u * 3u);
}

} // namespace
