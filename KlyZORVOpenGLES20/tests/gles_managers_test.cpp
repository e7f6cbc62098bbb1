/*
 * Checks the resource managers, the data store and the draw command of the OpenGL ES renderer
 * against a recording render context. Manager calls queue commands in the backend's command
 * buffer; run() executes them, and the calls that reached the context can then be read as text in
 * rc.log. A test therefore creates or destroys, runs, and compares the log, leaving out
 * makeCurrent. The recorded names rise by one through textures, renderbuffers and framebuffers
 * alike, so an expected list depends on what the same test created earlier.
 */
#include "GlesTestBackend.h"

#include <string>
#include <vector>

#include "GlesTrace.h"
#include "ZorvTraceCapture.h"

namespace glestest {
namespace {

// The immutable buffer refuses the update before anything is recorded. The constant buffer takes
// 24 bytes in place of its 8 through the same handle, so code holding the handle need not fetch a
// new one.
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
    // The command is built in memory of the command buffer's own allocator. It only stands for
    // some draw whose place in the log can be seen.
    ClearCommand* marker = new (b.buffer->allocator->allocate(sizeof(ClearCommand), "test", 1)) ClearCommand();
    b.buffer->appendDraw(CommandKey::compose(0, 0, 2, 0, 0), marker);
    // The deletion was recorded before the clear but comes out after it, because the run takes
    // setup, draws and teardown in that order, whatever the order of recording.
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
    // Widget y grows downwards and clip y upwards, so (0, 0) must land on (-1, 1) and (800, 480)
    // on (1, -1).
    view->viewProjection.transformPoint(0, 0, 65533, out);
    EXPECT_NEAR(out[0], -1.0f, 1e-5f);
    EXPECT_NEAR(out[1], 1.0f, 1e-5f);
    view->viewProjection.transformPoint(800, 480, 0, out);
    EXPECT_NEAR(out[0], 1.0f, 1e-5f);
    EXPECT_NEAR(out[1], -1.0f, 1e-5f);
    // Earlier widgets of the walk (greater values) lie behind later ones.
    float behind[3];
    view->viewProjection.transformPoint(0, 0, 100, behind);
    // Widget depth 0 is the nearest and must not be cut off by the near plane at -1; the 1e-5 is
    // slack for rounding.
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
    // The record comes back although the framebuffer will fail, because creation is only queued so
    // far. The failure shows in the status of run().
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(b.run(), static_cast<CommandStatus>(kCommandCritical));
    // Names 1 to 3 go to the attachments. When createFramebuffer fails they are deleted in
    // reverse, and the framebuffer itself gets no delete call.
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
    // The failed framebuffer used up no name, so the second set is 4, 5, 6 and 7. The framebuffer
    // goes first, then its attachments, last made first.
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
    // The first run emptied the list, so a second one must not release the same items again.
    b.run();
    EXPECT_EQ(released, 2);
}

TEST(GlesTextures, AFailedCreationTellsWhetherMemoryRanOut)
{
    Backend b;
    TextureDescriptor flat = {4, 4, 4, 1, 0, 0};
    auto& m = b.store.textureManager();
    b.heap.refuse = true;
    EXPECT_EQ(m.create(flat, TextureResourceKey(), nullptr, b.buffer, nullptr), nullptr);
    b.heap.refuse = false;
    // The reason outlasts the failing call and can be read once the heap works again. The next
    // success sets it back to no failure.
    EXPECT_EQ(m.lastCreateFailure(), kTextureCreateOutOfMemory);
    // No command buffer to record into: refused, memory to spare.
    EXPECT_EQ(m.create(flat, TextureResourceKey(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(m.lastCreateFailure(), kTextureCreateRefused);
    TextureRecord* t = m.create(flat, TextureResourceKey(), nullptr, b.buffer, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(m.lastCreateFailure(), kTextureCreateNoFailure);
    m.release(t, b.buffer);
    b.run();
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
    // The GL name is filled in by the queued command, so it is asked for only after run().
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
    // The delete call depends on the kind of texture, so release must still know that t2 was made
    // as a cube.
    EXPECT_EQ(b.rc.without({"makeCurrent"}),
              (std::vector<std::string>{"deleteTexture2D(1)", "deleteTextureCube(2)", "deleteTexture2D(3)"}));
}

TEST(GlesPrograms, AFailedShaderIsCompiledAndTracedOnce)
{
    Backend b;
    zorvtest::TraceCapture traces({&KLY_ZORV_CriticalFailure});
    b.rc.failCompile = true;
    ProgramResource* first = b.store.acquireProgram("void main() { }", "bad", nullptr, *b.buffer);
    b.run();
    // Only the vertex source differs, so this is a second program, while its fragment source "bad"
    // finds the shader that has already failed.
    ProgramResource* second = b.store.acquireProgram("void main() { gl_Position = vec4(1.0); }", "bad", nullptr, *b.buffer);
    b.run();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->fragment, second->fragment) << "one shader for both programs";
    EXPECT_EQ(b.rc.count("createFragmentShader"), 1u);
    int fragmentTraces = 0;
    for (auto const& t : traces.texts())
        fragmentTraces += t == "197:4:[CreateProgramCommand::execute]: Could not compile fragment shader: fragment error";
    EXPECT_EQ(fragmentTraces, 1);
    EXPECT_EQ(b.rc.count("linkProgram"), 0u);
    b.store.releaseProgram(first, *b.buffer);
    b.store.releaseProgram(second, *b.buffer);
    b.run();
    // Two vertex shaders and the one shared fragment shader make 3. The shared one must be deleted
    // once, not once for each program.
    EXPECT_EQ(b.rc.count("deleteShader"), 3u);
}

TEST(GlesPrograms, LinkedProgramReflectsItsUniformsIntoTheValueCache)
{
    Backend b;
    ProgramResource* p = b.program();
    b.run();
    ASSERT_NE(p->glName, 0u);
    ASSERT_EQ(p->uniformCount, 6u);
    // u_color 16, u_colorMatrix 64, u_mvp 64, u_count and u_texture 0,
    // u_lights[0] 3 x 16.
    uint32_t const sizes[] = {16, 64, 64, 0, 0, 48};
    uint32_t offset = 0;
    for (uint32_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ(p->uniforms[i].byteSize, sizes[i]) << p->uniforms[i].name;
        // Offsets run without gaps: 0, 16, 80, 144, 144, 144. The two uniforms of size 0 take no
        // room and share the offset of the one after them; 144 + 48 gives the cache size 192.
        EXPECT_EQ(p->uniforms[i].offset, offset);
        offset += sizes[i];
    }
    EXPECT_EQ(p->cacheSize, 192u);
    EXPECT_EQ(p->uniforms[5].location, 8);
    b.store.releaseProgram(p, *b.buffer);
    b.run();
}

TEST(GlesPipelines, AnAttributeTheProgramLacksIsTracedAndLeftUnresolved)
{
    Backend b;
    zorvtest::TraceCapture traces({&KLY_ZORV_Info});
    ProgramResource* p = b.program();
    VertexAttributeDescriptor const attributes[] = {{"a_position", gl::FLOAT_VEC2, 0, 0},
                                                    {"a_normal", gl::FLOAT_VEC3, 0, 8}};
    PipelineState* pso = b.store.acquirePipelineState(b.description(p, attributes, 2), *b.buffer);
    ASSERT_NE(pso, nullptr);
    // A missing attribute does not fail the run; only the trace and the unresolved binding tell of
    // it.
    EXPECT_EQ(b.run(), 0u);
    EXPECT_TRUE(traces.has(200, 4, "Could not bind attribute: a_normal.\n"));
    EXPECT_EQ(pso->bindings[0].location, 0);
    EXPECT_EQ(pso->bindings[0].components, 2u);
    // Location -1 with 0 components marks the binding as unresolved, the same -1 that GL returns
    // for an attribute name it does not find.
    EXPECT_EQ(pso->bindings[1].location, -1);
    EXPECT_EQ(pso->bindings[1].components, 0u);
    b.store.releasePipelineState(pso, *b.buffer);
    b.store.releaseProgram(p, *b.buffer);
    b.run();
}

TEST(GlesCommands, ScissorBelowTheLastRowIsCutAtTheEdge)
{
    struct Row
    {
        uint16_t y, height;
        uint16_t glY, glHeight;
    };
    // Rows turn from top-down to GL's bottom-up in a target 480 high. Y 20 with height 40 gives
    // 480 - 60 = 420. Y 460 would end at 500, so 20 rows are cut and GL's y stays 0. Y 600 starts
    // below the edge, where 480 - 640 would wrap in a uint16_t, and becomes an empty box.
    Row const rows[] = {{20, 40, 420, 40}, {460, 40, 0, 20}, {470, 40, 0, 10}, {600, 40, 0, 0}, {0, 480, 0, 480}};
    HeapAllocator heap;
    for (Row const& r : rows)
    {
        DrawCommand* c = DrawCommand::create(0, 0, 0, heap);
        c->setScissor(10, r.y, 30, r.height);
        RenderState::DrawDescription d;
        c->describe(d, 480);
        EXPECT_EQ(d.scissor[1], r.glY) << r.y;
        EXPECT_EQ(d.scissor[3], r.glHeight) << r.y;
        // The command was created in the heap's memory, so its destructor is called by hand before
        // the memory goes back to that heap. A plain delete would not match.
        c->~DrawCommand();
        heap.free(c);
    }
}

} // namespace
} // namespace glestest
