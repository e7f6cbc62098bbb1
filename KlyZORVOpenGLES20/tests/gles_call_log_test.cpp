/*
 * Records draws and resource commands, executes them against a render context that logs its calls,
 * and compares the log with the expected text. Backend holds the data store, render state, command
 * buffer and logging context of a test, and Scene adds the objects a widget draw needs. Creating,
 * drawing and releasing only record, so GL calls appear in the log, and GL names become usable,
 * after run(). The log carries over from one run to the next, which is why tests clear it where
 * the part they check begins. The later tests cover name matching, byte sizes, a context that
 * fails, and the pass order of RenderCore with stub renderers.
 */
#include "GlesTestBackend.h"

#include <algorithm>
#include <string>
#include <vector>

#include "GlesTrace.h"
#include "ZorvTraceCapture.h"
#include "rendercore/RenderCore.h"

namespace glestest {
namespace {

// Two interleaved float pairs: a_position fills bytes 0 to 7 and a_uv bytes 8 to 15, which gives
// the stride of 16 that draw() passes.
VertexAttributeDescriptor const kTwoAttributes[] = {{"a_position", gl::FLOAT_VEC2, 0, 0},
                                                    {"a_uv", gl::FLOAT_VEC2, 0, 8}};
// The last number is the byte offset in a draw's uniform data: the matrix takes 0 to 63, the
// colour 64 to 79, then two 4-byte values end at 88, inside the 96 bytes that draw() asks for.
UniformDescriptor const kUniforms[] = {{"u_mvp", gl::FLOAT_MAT4, 1, 0},
                                       {"u_color", gl::FLOAT_VEC4, 1, 64},
                                       {"u_count", gl::INT, 1, 80},
                                       {"u_texture", gl::SAMPLER_2D, 1, 84}};
// The texture is listed here and among the uniforms; its uniform entry must not lead to an upload,
// which a test below checks.
SamplerDescriptor const kSamplers[] = {{"u_texture", gl::SAMPLER_2D, 0}};

// Everything a widget draw needs, made once.
struct Scene
{
    // The backend has to outlive the scene, whose destructor still records into it and runs it.
    // Tests therefore declare the backend first.
    Backend& b;
    ProgramResource* program;
    PipelineState* pso;
    UniformBindingTable* uniforms;
    TextureBindingTable* textures;
    // One edge case below destroys this buffer and stores a new one here; the destructor releases
    // whichever is held at the end.
    Buffer* vertices;
    Texture* texture;

    // Records all creations and executes them in one run at the end, so the GL names can be read
    // once the constructor is done. The count n must not exceed the length of the attribute array.
    explicit Scene(Backend& backend, VertexAttributeDescriptor const* attributes = kTwoAttributes, uint32_t n = 2)
        : b(backend)
    {
        program = b.program();
        PipelineStateDescription d = b.description(program, attributes, n);
        pso = b.store.acquirePipelineState(d, *b.buffer);
        uniforms = b.store.createUniformBindingTable(program, kUniforms, 4, *b.buffer);
        textures = b.store.createTextureBindingTable(program, kSamplers, 1, *b.buffer);
        vertices = b.vertexBuffer();
        // A 2 x 2 texture with one level. Format 5 takes 4 bytes a pixel, as the size table
        // further down shows, hence the 16 bytes of pixels.
        TextureDescriptor td = {2, 2, 5, 1, 0, 0};
        static unsigned char const pixels[16] = {};
        void const* levels[1] = {pixels};
        texture = static_cast<Texture*>(b.store.textureManager().create(td, TextureResourceKey(), levels, b.buffer,
                                                                        nullptr));
        EXPECT_EQ(b.run(), 0u);
    }
    ~Scene()
    {
        b.store.textureManager().release(texture, b.buffer);
        b.store.bufferManager().destroyVertexBuffer(vertices, b.buffer);
        b.store.destroyTextureBindingTable(textures, *b.buffer);
        b.store.destroyUniformBindingTable(uniforms, *b.buffer);
        b.store.releasePipelineState(pso, *b.buffer);
        b.store.releaseProgram(program, *b.buffer);
        // The releases above are only recorded. This run carries them out while the backend still
        // exists.
        b.run();
    }

    // Records one draw with a full set of state and returns it. The command stays editable until
    // the next run, which the scissor test uses to change target and viewport. A null state means
    // the scene's own pipeline.
    DrawCommand* draw(PipelineState* state = nullptr, float color = 1.0f)
    {
        DrawCommand* c = DrawCommand::create(1, 1, 96, *b.buffer->allocator);
        c->setPipelineState(state != nullptr ? state : pso);
        c->setVertexBuffer(0, vertices, 16, 0);
        c->setUniformBindings(uniforms);
        float* u = reinterpret_cast<float*>(c->uniformData());
        // Writes the identity matrix: i % 5 is 0 for 0, 5, 10 and 15, the diagonal of a 4 x 4
        // matrix.
        for (int i = 0; i < 16; ++i)
            u[i] = i % 5 == 0 ? 1.0f : 0.0f;
        // Float 16 is byte 64, the offset of u_color in kUniforms. It is also the value that ends
        // the logged setUniform4 call, so a changed colour is visible in the log.
        u[16] = color;
        u[17] = u[18] = u[19] = 1.0f;
        c->setTexture(0, texture, kDefaultSamplerState);
        c->setTextureBindings(textures);
        c->setViewport(0, 0, 800, 480);
        // The rectangle is set on each draw, but setScissor is expected in the log only with a
        // pipeline that enables the scissor test.
        c->setScissor(10, 20, 30, 40);
        c->setTarget(b.store.defaultView()->target);
        c->setRange(0, 4);
        // Draws from here share one key, so tests with several draws count on the sort keeping
        // equal keys in the order they were recorded.
        EXPECT_TRUE(b.buffer->appendDraw(CommandKey::compose(0, 0, 1, 0, 0), c));
        return c;
    }
};

TEST(GlesRenderState, SecondEqualDrawIssuesOnlyTextureScissorAndDraw)
{
    Backend b;
    Scene s(b);
    b.rc.log.clear();
    s.draw();
    s.draw();
    ASSERT_EQ(b.run(), 0u);
    // The first draw applies the whole state, the second repeats just the texture bind and the
    // draw call. The vec4 is uploaded before the matrix although kUniforms lists it second,
    // because a binding table is sorted by GL type. A FLOAT_VEC2 attribute is logged as 2
    // components of 5126, which is GL's FLOAT.
    std::vector<std::string> first = {"makeCurrent()",
                                      "useProgram(" + std::to_string(s.program->glName) + ")",
                                      "setRasterState(0, 0)",
                                      "setBlendState(0)",
                                      "setDepthStencilState(1)",
                                      "setVertexAttribute(" + std::to_string(s.vertices->glName) + ", 0, 2, 5126, 16, 0)",
                                      "setVertexAttribute(" + std::to_string(s.vertices->glName) + ", 1, 2, 5126, 16, 8)",
                                      "setUniform4(3, 1, 1)",
                                      "setUniformMatrix4(5, 1, 1)",
                                      "bindTexture2D(" + std::to_string(s.texture->glName) + ", 0, 1)",
                                      "setViewport(0, 0, 800, 480)",
                                      "drawArrays(5, 0, 4)",
                                      "bindTexture2D(" + std::to_string(s.texture->glName) + ", 0, 0)",
                                      "drawArrays(5, 0, 4)"};
    EXPECT_EQ(b.rc.log, first) << "no framebuffer bind: the current framebuffer starts as 0";
}

TEST(GlesRenderState, EdgeCases)
{
    struct Case
    {
        char const* name;
        // Prepares the second frame; answers the calls expected in it
        // (besides makeCurrent).
        std::vector<std::string> (*second)(Backend&, Scene&);
    };
    // Each entry is a lambda without captures, since the member is a plain function pointer;
    // backend and scene arrive as arguments.
    Case const cases[] = {
        {"a changed uniform value is uploaded alone",
         [](Backend&, Scene& s) {
             // Just the first colour component differs from the first frame. The matrix has equal
             // bytes, so no setUniformMatrix4 is expected.
             s.draw(nullptr, 0.5f);
             return std::vector<std::string>{"setUniform4(3, 1, 0.5)",
                                             "bindTexture2D(" + std::to_string(s.texture->glName) + ", 0, 0)",
                                             "drawArrays(5, 0, 4)"};
         }},
        {"a re-created buffer with the same GL name sets the attribute again",
         [](Backend& b, Scene& s) {
             uint32_t name = s.vertices->glName;
             b.store.bufferManager().destroyVertexBuffer(s.vertices, b.buffer);
             // Runs the deletion by itself, so the old buffer is gone before the new one is
             // created.
             b.run();
             s.vertices = b.vertexBuffer();
             b.run();
             // GL may hand out a deleted name again, so the test forces that case. A cache that
             // compared GL names alone would take the attributes as already set and leave them
             // tied to the deleted buffer.
             s.vertices->glName = name;
             b.rc.log.clear();
             s.draw();
             std::string n = std::to_string(name);
             return std::vector<std::string>{"setVertexAttribute(" + n + ", 0, 2, 5126, 16, 0)",
                                             "setVertexAttribute(" + n + ", 1, 2, 5126, 16, 8)",
                                             "bindTexture2D(" + std::to_string(s.texture->glName) + ", 0, 0)",
                                             "drawArrays(5, 0, 4)"};
         }},
        {"after a reset every state is applied again, framebuffer 0 is not bound",
         [](Backend& b, Scene& s) {
             // The state first gives back what it holds of the store, then forgets what it
             // applied, and needs init again before the next draw.
             b.state.release(b.store);
             b.state.reset();
             EXPECT_TRUE(b.state.init(b.store));
             s.draw();
             std::string v = std::to_string(s.vertices->glName);
             // No uniform uploads are expected: GL keeps uniform values in the program object, and
             // the program was not created again.
             return std::vector<std::string>{"useProgram(" + std::to_string(s.program->glName) + ")",
                                             "setRasterState(0, 0)",
                                             "setBlendState(0)",
                                             "setDepthStencilState(1)",
                                             "setVertexAttribute(" + v + ", 0, 2, 5126, 16, 0)",
                                             "setVertexAttribute(" + v + ", 1, 2, 5126, 16, 8)",
                                             "bindTexture2D(" + std::to_string(s.texture->glName) + ", 0, 0)",
                                             "setViewport(0, 0, 800, 480)",
                                             "drawArrays(5, 0, 4)"};
         }},
        {"an attribute the next pipeline drops is switched off",
         [](Backend& b, Scene& s) {
             // Takes just the first entry of the array, so this pipeline has a_position but no
             // a_uv at index 1.
             PipelineStateDescription d = b.description(s.program, kTwoAttributes, 1);
             PipelineState* one = b.store.acquirePipelineState(d, *b.buffer);
             b.run();
             b.rc.log.clear();
             s.draw(one);
             // The draw has to execute here, before the pipeline it refers to is released.
             b.run();
             b.store.releasePipelineState(one, *b.buffer);
             // This case runs its frame itself, so it checks a copy of the log and clears the
             // original for the loop's own run.
             std::vector<std::string> calls = b.rc.log;
             b.rc.log.clear();
             EXPECT_EQ(calls, (std::vector<std::string>{"makeCurrent()", "disableVertexAttribute(1)",
                                                        "bindTexture2D(" + std::to_string(s.texture->glName) +
                                                            ", 0, 0)",
                                                        "drawArrays(5, 0, 4)"}));
             // An empty list means that the loop's run, which carries out the pipeline's release,
             // may add no GL call besides makeCurrent.
             return std::vector<std::string>{};
         }},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new backend and scene for each case, so no cached state carries over from the one
        // before.
        Backend b;
        Scene s(b);
        // The first frame fills the caches. Its calls are cleared from the log, so what remains is
        // what the second frame had to change.
        s.draw();
        b.run();
        b.rc.log.clear();
        std::vector<std::string> want = c.second(b, s);
        b.rc.log.erase(std::remove(b.rc.log.begin(), b.rc.log.end(), "makeCurrent()"), b.rc.log.end());
        b.run();
        std::vector<std::string> got = b.rc.without({"makeCurrent", "deleteVertexBuffer", "createVertexBuffer"});
        EXPECT_EQ(got, want);
    }
}

TEST(GlesRenderState, IntegerAndSamplerUniformsAreNeverUploaded)
{
    Backend b;
    Scene s(b);
    b.rc.log.clear();
    s.draw();
    b.run();
    EXPECT_EQ(b.rc.count("setUniform1"), 0u);
    // Uniform setters log their location first, 3 and 5 in the first test, so this looks for a 6
    // in that place in every logged call.
    for (auto const& call : b.rc.log)
        EXPECT_EQ(call.find("(6,"), std::string::npos) << call;
}

TEST(GlesDataStore, EqualPipelinesShareOneObjectAndOneCreation)
{
    Backend b;
    ProgramResource* p = b.program();
    // Executes the program's creation first, so the log below starts with the pipelines.
    b.run();
    b.rc.log.clear();
    PipelineStateDescription d = b.description(p, kTwoAttributes, 2);
    PipelineState* first = b.store.acquirePipelineState(d, *b.buffer);
    // An equal description built elsewhere, attribute names in other memory.
    std::string names[2] = {"a_position", "a_uv"};
    // Same text at other addresses: sharing works only if the names are compared by content and
    // not by pointer.
    VertexAttributeDescriptor copy[2] = {{names[0].c_str(), gl::FLOAT_VEC2, 0, 0}, {names[1].c_str(), gl::FLOAT_VEC2, 0, 8}};
    PipelineState* second = b.store.acquirePipelineState(b.description(p, copy, 2), *b.buffer);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->refCount, 2u);
    b.run();
    // One creation binds one name per attribute, so two calls mean one creation; two creations
    // would have logged four.
    EXPECT_EQ(b.rc.count("bindVertexAttribute"), 2u) << "one creation command for both";
    EXPECT_EQ(b.store.pipelineStateCount(), 1u);
    // Each acquire needs its own release. The count goes from 2 to 1 here and the object stays;
    // the second release removes it.
    b.store.releasePipelineState(first, *b.buffer);
    EXPECT_EQ(b.store.pipelineStateCount(), 1u);
    b.store.releasePipelineState(second, *b.buffer);
    EXPECT_EQ(b.store.pipelineStateCount(), 0u);
    b.store.releaseProgram(p, *b.buffer);
    b.run();
    EXPECT_EQ(b.rc.count("deleteProgram"), 1u) << "the pipelines' program references are released";
}

TEST(GlesDataStore, PipelineOfAFailedProgramFailsCritically)
{
    Backend b;
    zorvtest::TraceCapture traces({&KLY_ZORV_CriticalFailure});
    // Compiling happens when the commands execute, so acquiring the program and the pipeline still
    // returns objects, and the failure shows in the status of run().
    b.rc.failCompile = true;
    ProgramResource* p = b.program();
    PipelineState* pso = b.store.acquirePipelineState(b.description(p, kTwoAttributes, 2), *b.buffer);
    ASSERT_NE(pso, nullptr);
    // Masked, because the status is a set of bits and others may be set beside the critical one.
    EXPECT_EQ(b.run() & kCommandCritical, kCommandCritical);
    EXPECT_TRUE(traces.has(197, 4, "[CreateProgramCommand::execute]: Could not compile fragment shader: fragment error"));
    EXPECT_EQ(b.rc.count("linkProgram"), 0u);
    // Objects of a failed creation still hold their references and are released like any others.
    b.store.releasePipelineState(pso, *b.buffer);
    b.store.releaseProgram(p, *b.buffer);
    b.run();
}

TEST(GlesDataStore, UniformNamesMatchExactlyOrWithTheArraySuffix)
{
    Backend b;
    ProgramResource* p = b.program();
    // The array of three vec4 takes 3 * 16 = 48 bytes from offset 16, so the next entry starts at
    // 64. GL reports an active array under its name with [0] added, which is the suffix the match
    // has to accept.
    UniformDescriptor const wanted[] = {{"u_color", gl::FLOAT_VEC4, 1, 0},
                                        {"u_lights", gl::FLOAT_VEC4, 3, 16},
                                        {"u_colo", gl::FLOAT_VEC4, 1, 64},
                                        {"u_missing", gl::FLOAT, 1, 80}};
    UniformBindingTable* t = b.store.createUniformBindingTable(p, wanted, 4, *b.buffer);
    ASSERT_NE(t, nullptr);
    // The names are looked up in the program when the creation executes, so programIndex is
    // meaningful only after this run.
    b.run();
    // Searches by name because sorting moves the entries: u_missing, last in the list, ends up
    // first. -2 means the name is not in the table at all, as opposed to -1 for an entry without a
    // match in the program.
    auto indexOf = [&](char const* name) {
        for (uint32_t i = 0; i < t->count; ++i)
            if (std::string(t->entries[i].name) == name)
                return t->entries[i].programIndex;
        return -2;
    };
    EXPECT_EQ(indexOf("u_color"), 0) << "not u_colorMatrix, which comes later";
    EXPECT_EQ(indexOf("u_lights"), 5);
    EXPECT_EQ(indexOf("u_colo"), -1) << "a prefix is no match";
    EXPECT_EQ(indexOf("u_missing"), -1);
    // Sorted by GL type: the float entry first.
    EXPECT_EQ(t->entries[0].type, static_cast<uint32_t>(gl::FLOAT));
    b.store.destroyUniformBindingTable(t, *b.buffer);
    b.store.releaseProgram(p, *b.buffer);
    b.run();
}

TEST(GlesDataStore, ByteSizesNearTheSixteenBitLimit)
{
    struct Row
    {
        uint32_t width, height, format, levels, flags;
        uint32_t bytes;
    };
    // Both sides are rounded up to a multiple of 4. The third row turns 65533 x 2 into 65536 x 4,
    // at 3 bytes a pixel 786432 bytes. The 8 x 8 chain has 64 + 16 + 16 + 16 = 112 pixels, at 4
    // bytes 448. Zero levels give no bytes unless the flags ask for the full chain.
    Row const rows[] = {
        {65535, 1, 5, 1, 0, 65536u * 4 * 4},   // padded side 65536 does not wrap to 0
        {65532, 4, 1, 1, 0, 65532u * 4},       // already whole blocks
        {65533, 2, 4, 1, 0, 65536u * 4 * 3},
        {4, 4, 5, 0, 0, 0},                    // no levels
        {8, 8, 5, 0, 2, (64 + 16 + 16 + 16) * 4}, // full chain: 8, 4, 2 and 1 padded to 4 x 4
        {4, 4, 8, 1, 8, 6 * 16},               // cube map: six faces
        {4, 4, 99, 1, 0, 0},                   // unknown format
    };
    for (Row const& r : rows)
    {
        TextureDescriptor d = {r.width, r.height, r.format, r.levels, r.flags, 0};
        EXPECT_EQ(textureByteSize(d), r.bytes) << r.width << "x" << r.height;
    }
    HeapAllocator heap;
    FramebufferManagerGL fb(heap);
    FramebufferDescriptor d = {{65535, 2, 5, 15}};
    // Two images of the padded size: 65536 * 4 * 4 = 1048576 bytes each, 2097152 together.
    EXPECT_EQ(fb.descriptorByteSize(d), 65536u * 4 * 4 * 2);
}

TEST(GlesCommands, ScissorAndViewportCountRowsFromTheTargetsBottom)
{
    Backend b;
    Scene s(b);
    // A 240-row framebuffer target.
    FramebufferDescriptor fd = {{320, 240, 5, 0}};
    FramebufferRecord* target = b.store.framebufferManager().create(fd, b.buffer);
    ASSERT_NE(target, nullptr);
    b.run();
    // Changes one field of the default state, so the scissor test is all that sets this pipeline
    // apart.
    RasterizerState scissored = defaultRasterizerState();
    scissored.scissorEnable = 1;
    PipelineStateDescription d = b.description(s.program, kTwoAttributes, 2);
    d.rasterizer = scissored;
    PipelineState* pso = b.store.acquirePipelineState(d, *b.buffer);
    b.run();
    b.rc.log.clear();
    s.draw(pso);
    // Changed after it was appended, which works because the command is not read before run().
    DrawCommand* off = s.draw(pso);
    off->setTarget(static_cast<Framebuffer*>(target));
    off->setViewport(0, 0, 320, 240);
    b.run();
    // The first row is target height minus y minus height: 480 - 20 - 40 = 420 on the default view
    // and 240 - 20 - 40 = 180 on the framebuffer. The viewports below cover their whole target, so
    // the same rule leaves them at 0.
    EXPECT_EQ(b.rc.calls("setScissor"),
              (std::vector<std::string>{"setScissor(10, 420, 30, 40)", "setScissor(10, 180, 30, 40)"}));
    EXPECT_EQ(b.rc.calls("setViewport"),
              (std::vector<std::string>{"setViewport(0, 0, 800, 480)", "setViewport(0, 0, 320, 240)"}));
    b.store.releasePipelineState(pso, *b.buffer);
    b.store.framebufferManager().destroy(target, b.buffer);
    b.run();
}

// A recording context that also keeps the first byte of every upload.
struct UploadRecorder : zorvtest::RecordingRenderContext
{
    // Holds ints so that -1, which no byte can be, marks a creation without data. The byte is
    // taken when the creation executes, so it shows what GL would really have received.
    std::vector<int> uploads;
    uint32_t createVertexBuffer(uint32_t size, void const* data, uint32_t usage) override
    {
        uploads.push_back(data != nullptr ? *static_cast<unsigned char const*>(data) : -1);
        return RecordingRenderContext::createVertexBuffer(size, data, usage);
    }
    uint32_t createTexture(uint32_t w, uint32_t h, uint32_t levels, uint32_t format, uint32_t type,
                           void const* const* data) override
    {
        uploads.push_back(data != nullptr && data[0] != nullptr ? *static_cast<unsigned char const*>(data[0]) : -1);
        return RecordingRenderContext::createTexture(w, h, levels, format, type, data);
    }
};

// A render context that cannot be made current for three frames: nothing
// touches GL, the creations of those frames happen once it works (with the
// data as it was recorded, though the recorder's blocks are gone), the
// releases too, and every record is freed at shutdown. When the context
// never comes back, destroying the data store frees the records all the
// same.
TEST(GlesCommands, AContextThatCannotBeMadeCurrentLosesNothing)
{
    for (bool comesBack : {true, false})
    {
        // Two allocators, so a leak of long-lived objects can be told from a leak of frame memory
        // in the checks at the end.
        HeapAllocator heap;
        HeapAllocator frame;
        UploadRecorder rc;
        zorvtest::TraceCapture traces({&KLY_ZORV_CriticalFailure});
        {
            // The inner block destroys the store before the allocators' used bytes are checked.
            DataStore store(heap);
            RenderState state;
            CommandBuffer* buffer = nullptr;
            ASSERT_TRUE(CommandBuffer::create(frame, buffer));
            auto run = [&]() {
                CommandStatus s = 0;
                CommandBuffer::sort(*buffer);
                executeCommands(s, *buffer, rc, store, state, frame);
                return s;
            };
            rc.failMakeCurrent = true;
            // Frame 1: the data store's initialisation and a program.
            ASSERT_TRUE(store.init(*buffer, 0x100000));
            ProgramResource* program = store.acquireProgram("void main() {}", "void main() {}", nullptr, *buffer);
            ASSERT_NE(program, nullptr);
            EXPECT_EQ(run(), static_cast<CommandStatus>(kCommandCritical));
            // Frame 2: a vertex buffer and a texture from frame blocks that
            // the frame frees, and a draw.
            unsigned char* vertices = static_cast<unsigned char*>(frame.allocate(64, "test", __LINE__));
            memset(vertices, 0x11, 64);
            BufferRecord* vb = nullptr;
            BufferDescriptor vd = {kVertexBuffer, kBufferUsageDefault, 64};
            ASSERT_TRUE(store.bufferManager().createVertexBuffer(vd, vertices, vb, buffer));
            void* freeRaw = frame.allocate(sizeof(FreeMemoryCommand), "test", __LINE__);
            // Frees the vertices at the end of this frame although the buffer could not be
            // created, so a creation that waits must have its own copy of the data.
            ASSERT_TRUE(buffer->appendTeardown(new (freeRaw) FreeMemoryCommand(vertices)));
            std::vector<unsigned char> pixels(4 * 4 * 3, 0x22);
            TextureDescriptor td = {4, 4, 4, 1, 0, 0};
            void const* levels[1] = {pixels.data()};
            TextureRecord* texture = store.textureManager().create(td, TextureResourceKey(), levels, buffer, nullptr);
            ASSERT_NE(texture, nullptr);
            ClearCommand* clear = new (frame.allocate(sizeof(ClearCommand), "test", __LINE__)) ClearCommand();
            // Draws are not kept for later: once the context works, no clear may appear in the
            // log, while creations and releases do.
            ASSERT_TRUE(buffer->appendDraw(CommandKey::fromValue(5), clear));
            EXPECT_EQ(run(), static_cast<CommandStatus>(kCommandCritical));
            // If the waiting texture creation still pointed at this memory, the upload recorded
            // later would be 0 and not 0x22.
            std::fill(pixels.begin(), pixels.end(), 0);
            // Frame 3: the buffer is released again before it was ever made.
            store.bufferManager().destroyVertexBuffer(static_cast<Buffer*>(vb), buffer);
            EXPECT_EQ(run(), static_cast<CommandStatus>(kCommandCritical));
            // makeCurrent is tried in each of the three frames, and no other call may have got
            // through.
            EXPECT_EQ(rc.without({"makeCurrent"}), std::vector<std::string>{});
            EXPECT_GT(store.heldCount(), 0u);
            if (comesBack)
            {
                rc.failMakeCurrent = false;
                EXPECT_EQ(run(), 0u);
                EXPECT_EQ(store.heldCount(), 0u);
                EXPECT_NE(store.defaultView(), nullptr);
                EXPECT_NE(program->glName, 0u);
                EXPECT_NE(TextureManagerGL::glName(texture), 0u);
                // Both creations happen with their recorded bytes and in their recorded order,
                // even for the buffer that was released meanwhile; its deletion follows, as the
                // next check shows.
                EXPECT_EQ(rc.uploads, (std::vector<int>{0x11, 0x22}));
                EXPECT_EQ(rc.count("deleteVertexBuffer"), 1u);
                EXPECT_EQ(rc.count("clear"), 0u);
                EXPECT_TRUE(state.init(store));
            }
            store.textureManager().release(texture, buffer);
            store.releaseProgram(program, *buffer);
            store.shutdown(*buffer, frame);
            run();
            // Called on both passes, so it also has to work on a state whose init was never
            // reached.
            state.release(store);
            CommandBuffer::destroy(frame, buffer);
        }
        EXPECT_EQ(heap.usedBytes(), 0u) << comesBack;
        EXPECT_EQ(frame.usedBytes(), 0u) << comesBack;
        // One report per failing episode.
        size_t reports = 0;
        // With the shutdown run, four runs fail when the context stays away and three when it
        // comes back; either way the report may appear once.
        for (std::string const& t : traces.texts())
            reports += t.find("The render context cannot be made current") != std::string::npos;
        EXPECT_EQ(reports, 1u) << comesBack;
    }
}

// Widget renderers that answer a fixed result and record a marker draw.
struct StubRenderer : WidgetRenderer
{
    // One switch for init, update and render, so clearing it makes all three of them fail.
    bool result = true;
    int updates = 0;
    int renders = 0;
    // Counts released widgets, not calls.
    int released = 0;
    bool init(DataStore&, CommandBuffer&, Allocator&) override { return result; }
    void shutdown(DataStore&, CommandBuffer&, Allocator&) override {}
    bool update(WidgetCache* const*, uint32_t, ResourceLoaderImpl*, RenderView&, DataStore&, CommandBuffer&,
                Allocator&) override
    {
        ++updates;
        return result;
    }
    bool render(WidgetCache* const*, uint32_t, RenderView&, DataStore&, CommandBuffer&, Allocator&) override
    {
        ++renders;
        return result;
    }
    void release(WidgetCache* const*, uint32_t count, DataStore&, CommandBuffer&) override { released += count; }
};

TEST(GlesRenderCore, EveryRendererRunsAndOneFailureFailsThePass)
{
    Backend b;
    StubRenderer r, i, l, m;
    RenderCore core(r, i, l, m);
    WidgetTable* table = nullptr;
    ASSERT_TRUE(WidgetTable::create(b.frame, table));
    zorvtest::TraceCapture traces({&KLY_ZORV_RenderCore});
    EXPECT_TRUE(core.render(*table, b.store, *b.buffer, b.frame));
    EXPECT_EQ(b.buffer->draw.count, 1u) << "an empty frame still clears";
    b.run();
    // 17664 is 0x4500, the colour (0x4000), stencil (0x400) and depth (0x100) bits together.
    EXPECT_EQ(b.rc.calls("clear"), std::vector<std::string>{"clear(0, 17664, 0, 0, 0, 0, 1, 0)"});
    i.result = false;
    EXPECT_FALSE(core.render(*table, b.store, *b.buffer, b.frame));
    // Two calls: one from the pass that succeeded and one from the pass in which the image
    // renderer failed.
    EXPECT_EQ(l.renders, 2) << "the label renderer still runs after the image renderer failed";
    EXPECT_EQ(m.renders, 2);
    EXPECT_EQ(traces.texts(), std::vector<std::string>{"207:2:One or more widget renderers failed\n"});
    // The image stub still answers false, so update and init fail as well; the counter below shows
    // that the renderer after it was reached.
    EXPECT_FALSE(core.update(*table, nullptr, b.store, *b.buffer, b.frame));
    EXPECT_EQ(m.updates, 1);
    EXPECT_FALSE(core.init(b.store, nullptr, *b.buffer, b.frame));
    b.run();
    WidgetTable::destroy(b.frame, table);
}

TEST(GlesRenderCore, ViewCacheGetsTheDefaultViewOnceAndReleaseByType)
{
    Backend b;
    StubRenderer r, i, l, m;
    RenderCore core(r, i, l, m);
    WidgetTable* table = nullptr;
    ASSERT_TRUE(WidgetTable::create(b.frame, table));
    WidgetCache view(nullptr, kRenderView);
    table->view = &view;
    EXPECT_TRUE(core.update(*table, nullptr, b.store, *b.buffer, b.frame));
    EXPECT_EQ(view.renderData[RenderCore::kViewWord], b.store.defaultView());
    // This word holds the number 1 in a pointer slot, a mark that the view is the default one. It
    // must not be dereferenced.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(view.renderData[RenderCore::kDefaultViewWord]), 1u);
    // A second update finds the view already set and has to leave it as it is.
    EXPECT_TRUE(core.update(*table, nullptr, b.store, *b.buffer, b.frame));
    EXPECT_EQ(view.renderData[RenderCore::kViewWord], b.store.defaultView());
    // Two types that none of the four renderers handles, so the sum of their counters has to stay
    // 0.
    for (int type : {kRenderCustomEffect, kRenderContainer})
    {
        WidgetCache other(nullptr, type);
        core.release(other, b.store, *b.buffer);
    }
    EXPECT_EQ(r.released + i.released + l.released + m.released, 0);
    WidgetCache label(nullptr, kRenderLabel);
    core.release(label, b.store, *b.buffer);
    EXPECT_EQ(l.released, 1);
    core.release(view, b.store, *b.buffer);
    EXPECT_EQ(view.renderData[RenderCore::kViewWord], nullptr);
    // The view is a local object, so the table lets go of it before it is destroyed.
    table->view = nullptr;
    WidgetTable::destroy(b.frame, table);
}

TEST(GlesRenderCore, HigherLayerRunsEntirelyFirst)
{
    Backend b;
    Scene s(b);
    StubRenderer r, i, l, m;
    RenderCore core(r, i, l, m);
    WidgetTable* table = nullptr;
    ASSERT_TRUE(WidgetTable::create(b.frame, table));
    b.rc.log.clear();
    // Layer 0 through the default view, then a layer-1 view with its draw.
    EXPECT_TRUE(core.render(*table, b.store, *b.buffer, b.frame));
    s.draw();
    // A copy, so the target stays that of the default view while layer and clear colour can change
    // without touching the store's own view.
    RenderView top = *b.store.defaultView();
    top.layer = 1;
    top.clearColor[0] = 1.0f;
    WidgetCache view(nullptr, kRenderView);
    // Sets the view by hand, without core.update, so the pass uses this copy and not the default
    // view.
    view.renderData[RenderCore::kViewWord] = &top;
    table->view = &view;
    EXPECT_TRUE(core.render(*table, b.store, *b.buffer, b.frame));
    DrawCommand* d = DrawCommand::create(1, 1, 96, *b.buffer->allocator);
    d->setPipelineState(s.pso);
    d->setVertexBuffer(0, s.vertices, 16, 0);
    d->setViewport(0, 0, 800, 480);
    // Three vertices instead of the four of s.draw(), which tells the two draws apart in the log.
    d->setRange(0, 3);
    // The first part of the key is the layer. This draw is recorded last and still has to run
    // before everything in layer 0.
    b.buffer->appendDraw(CommandKey::compose(1, 0, 1, 0, 0), d);
    b.run();
    std::vector<std::string> order;
    for (auto const& c : b.rc.log)
        if (c.compare(0, 6, "clear(") == 0 || c.compare(0, 10, "drawArrays") == 0)
            order.push_back(c.substr(0, 8));
    // Cut to 8 characters, the calls show only their kind: each layer clears and then draws before
    // the next one starts. The two checks below tell which layer came first.
    EXPECT_EQ(order, (std::vector<std::string>{"clear(0,", "drawArra", "clear(0,", "drawArra"}));
    EXPECT_EQ(b.rc.calls("clear")[0], "clear(0, 17664, 1, 0, 0, 0, 1, 0)") << "layer 1's clear first";
    EXPECT_EQ(b.rc.calls("drawArrays")[0], "drawArrays(5, 0, 3)");
    table->view = nullptr;
    WidgetTable::destroy(b.frame, table);
}

} // namespace
} // namespace glestest
