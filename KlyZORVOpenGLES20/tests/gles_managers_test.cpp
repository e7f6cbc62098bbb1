#include "GlesTestBackend.h"

#include <string>
#include <vector>

#include "GlesTrace.h"
#include "ZorvTraceCapture.h"

namespace glestest {
namespace {

TEST(GlesBuffers, OnlyDynamicBuffersUpdateAndConstantBuffersKeepTheirHandle)
{
    Backend b;
    zorvtest::TraceCapture traces({&KLY_ZORV_Info});
    BufferRecord* immutable = nullptr;
    BufferDescriptor d = {kVertexBuffer, kBufferUsageImmutable, 16};
    ASSERT_TRUE(b.store.bufferManager().createVertexBuffer(d, nullptr, immutable, b.buffer));
    uint32_t queued = b.buffer->setup.count;
    EXPECT_FALSE(b.store.bufferManager().update(immutable, nullptr, 16, b.buffer));
    EXPECT_EQ(b.buffer->setup.count, queued) << "nothing recorded";
    EXPECT_TRUE(traces.has(200, 4, "[gles20::BufferManager::update] Cannot update a buffer with usage BufferUsageImmutable"));

    unsigned char first[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char second[24] = {9};
    BufferRecord* constant = nullptr;
    BufferDescriptor c = {kConstantBuffer, kBufferUsageDynamic, sizeof(first)};
    ASSERT_TRUE(b.store.bufferManager().createConstantBuffer(c, first, constant, b.buffer));
    Buffer* handle = static_cast<Buffer*>(constant);
    EXPECT_EQ(memcmp(handle->data, first, 8), 0);
    EXPECT_TRUE(b.store.bufferManager().update(constant, second, sizeof(second), b.buffer));
    EXPECT_EQ(handle->size, sizeof(second));
    EXPECT_EQ(static_cast<unsigned char*>(handle->data)[0], 9);
    EXPECT_NE(handle->id, static_cast<Buffer*>(immutable)->id);
    b.store.bufferManager().destroyConstantBuffer(constant, b.buffer);
    b.store.bufferManager().destroyVertexBuffer(immutable, b.buffer);
    EXPECT_EQ(b.run(), 0u);
}

TEST(GlesBuffers, AVertexBufferDestroyedInItsFrameGoesAfterTheDraws)
{
    Backend b;
    Buffer* v = b.vertexBuffer();
    // A draw of this frame still reads it: the deletion waits for the
    // teardown queue.
    b.store.bufferManager().destroyVertexBuffer(v, b.buffer);
    ClearCommand* marker = new (b.buffer->allocator->allocate(sizeof(ClearCommand), "test", 1)) ClearCommand();
    b.buffer->appendDraw(CommandKey::compose(0, 0, 2, 0, 0), marker);
    b.run();
    std::vector<std::string> order = b.rc.without({"makeCurrent"});
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].substr(0, 18), "createVertexBuffer");
    EXPECT_EQ(order[1].substr(0, 6), "clear(");
    EXPECT_EQ(order[2].substr(0, 18), "deleteVertexBuffer");
}

TEST(GlesSystemObjects, DefaultViewMapsWidgetCornersToTheWindowCorners)
{
    Backend b;
    RenderView* view = b.store.defaultView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->viewport[2], 800u);
    EXPECT_EQ(view->viewport[3], 480u);
    EXPECT_EQ(view->clearMask, 0x4500u);
    float out[3];
    view->viewProjection.transformPoint(0, 0, 65533, out);
    EXPECT_NEAR(out[0], -1.0f, 1e-5f);
    EXPECT_NEAR(out[1], 1.0f, 1e-5f);
    view->viewProjection.transformPoint(800, 480, 0, out);
    EXPECT_NEAR(out[0], 1.0f, 1e-5f);
    EXPECT_NEAR(out[1], -1.0f, 1e-5f);
    // Earlier widgets of the walk (greater values) lie behind later ones.
    float behind[3];
    view->viewProjection.transformPoint(0, 0, 100, behind);
    EXPECT_GT(out[2], -1.0f - 1e-5f);
    EXPECT_LT(behind[2], 1.0f);
    float front[3];
    view->viewProjection.transformPoint(0, 0, 50, front);
    EXPECT_LT(front[2], behind[2]);
}

TEST(GlesFramebuffers, AFailedCreationDeletesItsAttachmentsAndDestructionRunsInOrder)
{
    Backend b;
    FramebufferDescriptor d = {{64, 32, 5, 15}};
    b.rc.failFramebuffer = true;
    FramebufferRecord* f = b.store.framebufferManager().create(d, b.buffer);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(b.run(), static_cast<CommandStatus>(kCommandCritical));
    EXPECT_EQ(b.rc.without({"makeCurrent"}),
              (std::vector<std::string>{"createTextureSingleLevel(64, 32, 6408, 5121)",
                                        "createDepthRenderbuffer(64, 32, 35056)",
                                        "createStencilRenderbuffer(64, 32, 35056)", "createFramebuffer(1, 2, 3)",
                                        "deleteStencilRenderbuffer(3)", "deleteDepthRenderbuffer(2)",
                                        "deleteTexture2D(1)"}));
    b.rc.failFramebuffer = false;
    b.store.framebufferManager().destroy(f, b.buffer);
    b.run();
    b.rc.log.clear();
    FramebufferRecord* g = b.store.framebufferManager().create(d, b.buffer);
    b.run();
    b.rc.log.clear();
    b.store.framebufferManager().destroy(g, b.buffer);
    b.run();
    EXPECT_EQ(b.rc.without({"makeCurrent"}),
              (std::vector<std::string>{"deleteFramebuffer(7)", "deleteStencilRenderbuffer(6)",
                                        "deleteDepthRenderbuffer(5)", "deleteTexture2D(4)"}));
}

struct Holder : PendingItem
{
    int* released;
    explicit Holder(int* r) : released(r) {}
    void releasePending() override { ++*released; }
};

TEST(GlesDataStore, PendingItemsAreReleasedAfterEachExecution)
{
    Backend b;
    int released = 0;
    Holder a(&released), c(&released);
    EXPECT_TRUE(b.store.appendPending(&a));
    EXPECT_TRUE(b.store.appendPending(&c));
    EXPECT_FALSE(b.store.appendPending(nullptr));
    EXPECT_EQ(b.store.pendingCount(), 2u);
    b.run();
    EXPECT_EQ(released, 2);
    EXPECT_EQ(b.store.pendingCount(), 0u);
    b.run();
    EXPECT_EQ(released, 2);
}

TEST(GlesTextures, CreationUploadsThroughTheSetupQueueAndCubesUseTheirOwnCall)
{
    Backend b;
    unsigned char pixels[6][16] = {};
    void const* levels[6] = {pixels[0], pixels[1], pixels[2], pixels[3], pixels[4], pixels[5]};
    TextureDescriptor flat = {4, 4, 4, 1, 0, 0};
    TextureDescriptor cube = {4, 4, 5, 0, 8, 0};
    TextureDescriptor chain = {4, 4, 1, 3, 2, 0};
    auto& m = b.store.textureManager();
    TextureRecord* t1 = m.create(flat, TextureResourceKey(), levels, b.buffer, nullptr);
    TextureRecord* t2 = m.create(cube, TextureResourceKey(), levels, b.buffer, nullptr);
    TextureRecord* t3 = m.create(chain, TextureResourceKey(), levels, b.buffer, nullptr);
    ASSERT_TRUE(t1 && t2 && t3);
    EXPECT_EQ(b.run(), 0u);
    EXPECT_EQ(b.rc.without({"makeCurrent"}),
              (std::vector<std::string>{"createTexture(4, 4, 1, 6407, 5121)", "createCubeTexture(4, 4, 0, 6408, 5121)",
                                        "createTexture(4, 4, 0, 6409, 5121)"}));
    EXPECT_NE(TextureManagerGL::glName(t1), 0u);
    b.rc.log.clear();
    EXPECT_TRUE(m.update(t1, levels, b.buffer));
    b.run();
    EXPECT_EQ(b.rc.without({"makeCurrent"}), std::vector<std::string>{"updateTexture(1, 4, 4, 1, 6407, 5121)"});
    b.rc.log.clear();
    m.release(t1, b.buffer);
    m.release(t2, b.buffer);
    m.release(t3, b.buffer);
    b.run();
    EXPECT_EQ(b.rc.without({"makeCurrent"}),
              (std::vector<std::string>{"deleteTexture2D(1)", "deleteTextureCube(2)", "deleteTexture2D(3)"}));
}

} // namespace
} // namespace glestest
