// The uniform type names and the texture helper: description flags, a
// cached key, and a pending list that cannot grow.

#include <gtest/gtest.h>

#include <vector>

#include "KlyImageInfo.h"
#include "RecordingRenderContext.h"
#include "ZorvMemoryImages.h"
#include "ZorvTestAllocator.h"
#include "commands/Commands.h"
#include "widgets/RendererUtils.h"

using zorv::CommandBuffer;
using zorv::CommandStatus;
using zorv::HeapAllocator;
using zorv::TextureResourceKey;
namespace gl = zorv::gl;
using zorv::gles20::DataStore;
using zorv::gles20::RendererUtils;
using zorv::gles20::RenderState;
using zorv::gles20::Texture;
using zorv::gles20::glUniformTypeName;
using zorv::gles20::kTextureFullMipChain;

// The table mixes known values with neighbours that must fall through to the default: 0x8B5D sits
// between a matrix and a sampler and has no name, and 0 is unknown too. A failure prints the value
// in hex.
TEST(RendererUtils, UniformTypeNames)
{
    struct Case
    {
        uint32_t value;
        char const* name;
    } const cases[] = {{0x1400, "Unknown type"},   {0x1402, "GL_SHORT"},      {0x1406, "GL_FLOAT"},
                       {0x8B52, "GL_FLOAT_VEC4"},  {0x8B56, "GL_BOOL"},       {0x8B5C, "GL_FLOAT_MAT4"},
                       {0x8B5D, "Unknown type"},   {0x8B5E, "GL_SAMPLER_2D"}, {0x8B60, "GL_SAMPLER_CUBE"},
                       {0, "Unknown type"}};
    for (Case const& c : cases)
        EXPECT_STREQ(c.name, glUniformTypeName(c.value)) << std::hex << c.value;
}

namespace {

// Member order matters: store keeps using heap, so heap is declared first and destroyed last. Test
// objects come from the guarded heap, while the command buffer comes from frame, so heap counts
// leave the buffer out.
struct Store
{
    zorvtest::GuardedAllocator heap;
    HeapAllocator frame;
    zorvtest::RecordingRenderContext rc;
    DataStore store{heap};
    RenderState state;
    CommandBuffer* buffer = nullptr;
    KlyResourceDataRef image;

    Store()
    {
        EXPECT_TRUE(CommandBuffer::create(frame, buffer));
        EXPECT_TRUE(store.init(*buffer, 0x2000000));
        // The buffer is run between the two init calls, so what store.init recorded is carried out
        // before the render state is built on that store.
        run();
        EXPECT_TRUE(state.init(store));
        // 4 x 4 pixels of 4 bytes make 64 bytes, in rows of 16.
        std::vector<uint8_t> pixels(4 * 4 * 4, 200);
        image = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, 4, 4, 16, pixels, true);
    }
    ~Store()
    {
        // Shutdown takes the command buffer, so it has to be run once more before the state is
        // released and the buffer destroyed.
        store.shutdown(*buffer, frame);
        run();
        state.release(store);
        CommandBuffer::destroy(frame, buffer);
    }
    void run()
    {
        CommandStatus s = 0;
        CommandBuffer::sort(*buffer);
        zorv::gles20::executeCommands(s, *buffer, rc, store, state, frame);
    }
    KlyImageInfo const& info() { return *klyAsImage(image.get()); }
    Texture* make(uint32_t handle, uint32_t flags)
    {
        return RendererUtils::createTexture(info(), image, info().getPixels(), gl::RGBA,
                                            TextureResourceKey::fromHandle(handle), flags, store, *buffer);
    }
};

} // namespace

TEST(RendererUtils, CreateTextureFlagsCacheAndFullPendingList)
{
    Store s;
    // The image's opaque flag is bit 0; bit 1 asks for the full mip chain
    // and leaves the level count open.
    Texture* plain = s.make(1, 0);
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(1u, plain->descriptor.levels);
    EXPECT_EQ(1u, plain->descriptor.flags);
    EXPECT_EQ(1u, s.store.pendingCount());
    Texture* mips = s.make(2, kTextureFullMipChain | 16);
    ASSERT_NE(nullptr, mips);
    EXPECT_EQ(0u, mips->descriptor.levels);
    // Caller flags are merged with the image's own bit rather than replacing it: 1 | 2 | 16 = 19.
    EXPECT_EQ(1u | kTextureFullMipChain | 16u, mips->descriptor.flags);
    // A cached key: the same texture, and the image is still held.
    EXPECT_EQ(plain, s.make(1, 0));
    // Each successful call adds one pending entry, the cached one included: 1 + 1 + 1 = 3. Running
    // the buffer empties the list.
    EXPECT_EQ(3u, s.store.pendingCount());
    s.run();
    EXPECT_EQ(0u, s.store.pendingCount());
    // A pending list that cannot take the holder: no texture, nothing kept.
    for (uint32_t i = 0; i < DataStore::kPendingGrowth; ++i)
        ASSERT_NE(nullptr, s.make(1, 0));
    // The loop has filled the list to exactly kPendingGrowth, so the next call must grow it. Usage
    // is measured here so that the comparison below shows the refused call gave back all it took.
    uint32_t used = s.heap.usedBytes();
    s.heap.failAfter(1);
    EXPECT_EQ(nullptr, s.make(1, 0));
    // Allocation failures are switched off again before the last run and the destructor, which
    // work on the same heap.
    s.heap.failAfter(-1);
    EXPECT_EQ(DataStore::kPendingGrowth, s.store.pendingCount());
    EXPECT_EQ(used, s.heap.usedBytes());
    s.run();
}
