// Shader and program resources of the Direct3D 11 back-end and the command
// that compiles them, on a real device (wine's compiler and Direct3D over
// llvmpipe). Every program is printed before it is compiled.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "D3d11Trace.h"
#include "D3dDeviceFixture.h"
#include "D3dStateDescriptions.h"
#include "ZorvTraceCapture.h"
#include "commands/ProgramCommands.h"
#include "datastore/D3d11DataStore.h"
#include "rendercontext/D3d11Api.h"

using namespace zorv::d3d11;

namespace {

// The position goes through unchanged with z 0 and w 1, so vertex data is given directly in clip
// space.
char const kVertexShader[] = "float4 main(float2 p : POSITION) : SV_POSITION { return float4(p, 0.0, 1.0); }\n";
// RED falls back to 0.0 but GREEN has no default, so this source compiles only when the defines
// reach the compiler. They must take effect ahead of the source, or the #ifndef would settle RED
// at 0.0 first.
char const kPixelShader[] = "#ifndef RED\n#define RED 0.0\n#endif\n"
                            "float4 main() : SV_TARGET { return float4(RED, GREEN, 0.0, 1.0); }\n";
// Both values differ from what the source gives by itself: red 1.0 and green 1.0 make yellow,
// while a lost RED would leave green.
char const kPixelDefines[] = "#define GREEN 1.0\n#define RED 1.0\n";
char const kBluePixelShader[] = "float4 main() : SV_TARGET { return float4(0.0, 0.0, 1.0, 1.0); }\n";
char const kBrokenPixelShader[] = "float4 main() : SV_TARGET { return undefinedName; }\n";

// The defines are printed directly before the source with nothing between them, so they must end
// in their own newline. The flush puts the text out before the compile starts, where it remains
// even if the compile brings the process down.
void printProgram(char const* what, char const* source, char const* defines = nullptr)
{
    printf("%s:\n%s%s\n", what, defines != nullptr ? defines : "", source);
    fflush(stdout);
}

// Counts the compiler calls of the real device.
class CountingContext : public RenderContextImpl
{
public:
    CountingContext() : RenderContextImpl(systemD3d11Api()) {}
    // The call is counted before it is forwarded, so a source that fails to compile counts as
    // well.
    ID3D11VertexShader* compileVertexShader(char const* source, D3D_SHADER_MACRO const* defines, ID3DBlob** code,
                                            ID3DBlob** errors) override
    {
        ++vertexCompiles;
        return RenderContextImpl::compileVertexShader(source, defines, code, errors);
    }
    ID3D11PixelShader* compilePixelShader(char const* source, D3D_SHADER_MACRO const* defines, ID3DBlob** code,
                                          ID3DBlob** errors) override
    {
        ++pixelCompiles;
        return RenderContextImpl::compilePixelShader(source, defines, code, errors);
    }
    int vertexCompiles = 0;
    int pixelCompiles = 0;
};

// The tests queue work in m_commands and carry it out with run(). Records come from m_records,
// whose count of live blocks shows leaks at the end of a test.
class D3d11ProgramCommandsTest : public zorvd3dtest::DeviceFixture
{
};

// Checks the memory layout of a shader record: the struct, its source and its optional defines lie
// in one block, and the record points into that block instead of at the caller's strings.
TEST_F(D3d11ProgramCommandsTest, AShaderResourceHoldsCopiesOfItsTexts)
{
    struct Case
    {
        std::string source;
        // The lengths 14, 15 and 16 take 15, 16 and 17 bytes with the terminator. Counted from a
        // 16-byte boundary, the defines then start at offsets 16, 16 and 32: with padding, with an
        // exact fit and just past it.
        char const* defines;
    } const cases[] = {
        {"a", nullptr},
        {std::string(14, 's'), "#define A 1\n"},
        {std::string(15, 's'), "#define A 1\n"},
        {std::string(16, 's'), "#define B 0\n"},
    };
    for (Case const& c : cases)
    {
        zorv::ShaderKey const key = {kPixelShaderStage, c.source.c_str(), c.defines};
        ShaderResource* shader = newShaderResource(key, m_records);
        ASSERT_NE(shader, nullptr);
        char const* base = reinterpret_cast<char const*>(shader);
        EXPECT_EQ(shader->key.type, kPixelShaderStage);
        EXPECT_EQ(shader->key.source, base + sizeof(ShaderResource));
        EXPECT_EQ(c.source, shader->key.source);
        // Making the record compiles nothing; the Direct3D objects are filled in later, when the
        // create command runs.
        EXPECT_EQ(shader->shader, nullptr);
        EXPECT_EQ(shader->code, nullptr);
        // The extra byte is the source's terminator. Without defines the block ends there, with no
        // padding up to a 16-byte boundary.
        uint32_t expected = static_cast<uint32_t>(sizeof(ShaderResource) + c.source.size() + 1);
        if (c.defines == nullptr)
        {
            EXPECT_EQ(shader->key.preamble, nullptr);
        }
        else
        {
            // The defines start at the next 16-byte boundary after the source.
            size_t const at = (sizeof(ShaderResource) + c.source.size() + 1 + 15) / 16 * 16;
            EXPECT_EQ(shader->key.preamble, base + at);
            EXPECT_STREQ(shader->key.preamble, c.defines);
            expected = static_cast<uint32_t>(at + strlen(c.defines) + 1);
        }
        // The size computed from the key must agree with the size really allocated, or the copied
        // texts would overrun the block.
        EXPECT_EQ(shaderResourceSize(key), expected);
        EXPECT_EQ(m_records.sizeOf(shader), expected);
        // One free gives back the struct and both texts, since they share the block.
        m_records.free(shader);
    }
    // A key without a source is refused with null before anything stays allocated; the live block
    // count below covers this case too.
    zorv::ShaderKey const noSource = {kVertexShaderStage, nullptr, nullptr};
    EXPECT_EQ(newShaderResource(noSource, m_records), nullptr);
    // failAfter(n) lets n more allocations succeed and fails the next, so 0 fails the first one. A
    // value of -1 lifts the limit again.
    m_records.failAfter(0);
    zorv::ShaderKey const key = {kVertexShaderStage, "x", nullptr};
    EXPECT_EQ(newShaderResource(key, m_records), nullptr);
    m_records.failAfter(-1);
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

// One command buffer makes a vertex buffer, a mip-mapped texture, a frame
// buffer, the three states, a program and its pipeline; a triangle drawn
// with them covers the frame buffer in the colour the program's defines
// chose.
TEST_F(D3d11ProgramCommandsTest, OneBufferMakesEverythingADrawNeeds)
{
    {
        // The inner scope destroys the store before the live blocks are counted at the end of the
        // test.
        DataStore store(m_records);
        ASSERT_TRUE(store.init(1 << 20, *m_commands, m_frame));
        ASSERT_EQ(run(), zorv::kCommandDone);

        // The corners are (-1,-1), (-1,3) and (3,-1). The long edge runs along x + y = 2 and
        // touches the clip square just at its corner (1,1), so one triangle covers the whole
        // target.
        float const triangle[] = {-1.0f, -1.0f, -1.0f, 3.0f, 3.0f, -1.0f};
        zorv::BufferRecord* vertices =
            store.getBufferManager().createBuffer({zorv::kVertexBuffer, zorv::kBufferUsageImmutable, sizeof(triangle)},
                                                  triangle, m_commands);
        ASSERT_NE(vertices, nullptr);
        std::vector<uint8_t> texels(16 * 16 * 4, 0x5A);
        void const* data[] = {texels.data()};
        // One row is 16 texels of 4 bytes, which makes 64.
        uint32_t const pitches[] = {64};
        TextureManager::LevelData levels = {data, pitches};
        zorv::TextureResourceKey const none = {0, 0};
        zorv::TextureRecord* texture = store.getTextureManager().create({16, 16, 5, 1, kTextureGenerateMips, 0}, none,
                                                                        &levels, m_commands, nullptr);
        ASSERT_NE(texture, nullptr);
        zorv::FramebufferRecord* target = store.getFramebufferManager().create({{8, 4, 5, 13}}, m_commands);
        ASSERT_NE(target, nullptr);

        BlendStateTable::Entry* b = store.getBlendState(zorvd3dtest::opaqueBlend(), *m_commands);
        RasterizerStateTable::Entry* r =
            store.getRasterizerState(zorvd3dtest::solidRasterizer(D3D11_CULL_NONE), *m_commands);
        DepthStencilStateTable::Entry* d = store.getDepthStencilState(zorvd3dtest::lessDepth(), *m_commands);
        printProgram("vertex program", kVertexShader);
        printProgram("pixel program", kPixelShader, kPixelDefines);
        // acquire returns the record before its shaders exist. The program is queued ahead of the
        // pipeline below because Direct3D checks an input layout against the compiled vertex
        // shader, which must be there by then.
        ProgramResource* program =
            store.getProgramTable().acquire(kVertexShader, nullptr, kPixelShader, kPixelDefines, *m_commands);
        ASSERT_NE(program, nullptr);
        // The semantic name must match the shader's POSITION input, and two 32-bit floats feed its
        // float2.
        D3D11_INPUT_ELEMENT_DESC const element = {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0,
                                                  D3D11_INPUT_PER_VERTEX_DATA, 0};
        PipelineStateEntry* pipeline = store.getPipelineStateObject({&element, 1, program, b, d, r}, *m_commands);
        ASSERT_NE(pipeline, nullptr);
        ASSERT_EQ(run(), zorv::kCommandDone);

        Framebuffer* fb = static_cast<Framebuffer*>(target);
        ASSERT_NE(fb->renderTargetView, nullptr);
        ASSERT_NE(TextureManager::view(texture), nullptr);
        // Blue differs from the expected yellow, so a pixel the triangle misses shows up in the
        // comparison.
        float const clear[4] = {0.0f, 0.0f, 1.0f, 1.0f};
        m_context->setRenderTarget(fb->renderTargetView, fb->depthStencilView);
        m_context->clearRenderTarget(fb->renderTargetView, clear);
        // The triangle lies at depth 0, which is less than the cleared 1.0 and so passes the depth
        // test.
        m_context->clearDepthStencil(fb->depthStencilView, kClearDepth | kClearStencil, 1.0f, 0);
        // The native objects are read from the records only after run(), which is what fills them
        // in.
        PipelineStateRecord state = {};
        state.inputLayout = pipeline->inputLayout;
        state.vertexShader = static_cast<ID3D11VertexShader*>(vertexShaderOf(program).shader);
        state.pixelShader = static_cast<ID3D11PixelShader*>(pixelShaderOf(program).shader);
        state.rasterizerState = DataStore::rasterizerStateOf(r);
        state.depthStencilState = DataStore::depthStencilStateOf(d);
        state.blendState = DataStore::blendStateOf(b);
        state.sampleMask = 0xFFFFFF;
        m_context->applyPipelineState(state);
        m_context->setPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        // The viewport has the 8 by 4 size of the frame buffer, so clip space maps onto the full
        // target.
        D3D11_VIEWPORT const viewport = {0.0f, 0.0f, 8.0f, 4.0f, 0.0f, 1.0f};
        m_context->setViewport(viewport);
        ID3D11Buffer* buffers[] = {BufferManager::d3dBuffer(vertices)};
        // A vertex is two floats of 4 bytes, hence a stride of 8.
        uint32_t const strides[] = {8};
        uint32_t const offsets[] = {0};
        m_context->setVertexBuffers(buffers, strides, offsets, 1);
        m_context->draw(3, 0);

        ID3D11Resource* resource = nullptr;
        // GetResource adds a reference, which the Release after the read-back gives up again.
        fb->renderTargetView->GetResource(&resource);
        std::vector<uint8_t> const pixels =
            zorvd3dtest::readBack(m_context->getDevice(), m_context->getDeviceContext(),
                                  static_cast<ID3D11Texture2D*>(resource), 4);
        resource->Release();
        // Red and green of 1.0 are stored as 0xFF, blue of 0.0 as 0x00 and alpha of 1.0 as 0xFF.
        // The 8 * 4 pixels give 32 such groups, 128 bytes.
        std::vector<uint8_t> yellow;
        for (int i = 0; i < 8 * 4; ++i)
            yellow.insert(yellow.end(), {0xFF, 0xFF, 0x00, 0xFF});
        EXPECT_EQ(pixels, yellow);
        Texture* t = static_cast<Texture*>(texture);
        std::vector<uint8_t> const top =
            zorvd3dtest::readBack(m_context->getDevice(), m_context->getDeviceContext(), t->texture, 4);
        // Generating the smaller levels must leave the uploaded top level as it was.
        EXPECT_EQ(top, texels);

        // The pipeline goes first, then the states and the program it was built from. Each
        // acquired object is released once, and the run() that follows carries out the queued
        // ends.
        store.releasePipelineStateObject(pipeline, *m_commands);
        store.releaseBlendState(b, *m_commands);
        store.releaseRasterizerState(r, *m_commands);
        store.releaseDepthStencilState(d, *m_commands);
        store.getProgramTable().release(program, *m_commands);
        store.getBufferManager().destroyBuffer(vertices, m_commands);
        store.getTextureManager().release(texture, m_commands);
        store.getFramebufferManager().destroy(target, m_commands);
        EXPECT_EQ(run(), zorv::kCommandDone);
        // Shutdown is given the command buffer as well, so it needs a run() of its own while the
        // store still exists.
        store.shutdown(*m_commands, m_frame);
        EXPECT_EQ(run(), zorv::kCommandDone);
    }
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

// A compile error surfaces when the command runs, not in acquire: the program record exists, the
// run fails, and the compiler's messages are kept on the shader and traced.
TEST_F(D3d11ProgramCommandsTest, AShaderThatDoesNotCompileFailsTheCommandWithItsMessages)
{
    {
        DataStore store(m_records);
        ASSERT_TRUE(store.init(0, *m_commands, m_frame));
        ASSERT_EQ(run(), zorv::kCommandDone);
        // The capture starts after the store's own setup has run, so the single line expected
        // below can only come from the failed compile.
        zorvtest::TraceCapture traces({&KLY_ZORV_Init});
        printProgram("vertex program", kVertexShader);
        printProgram("pixel program", kBrokenPixelShader);
        ProgramResource* program =
            store.getProgramTable().acquire(kVertexShader, nullptr, kBrokenPixelShader, nullptr, *m_commands);
        ASSERT_NE(program, nullptr);
        EXPECT_EQ(run(), zorv::kCommandFailed);
        // The failure of the pixel shader does not cost the program its vertex shader.
        EXPECT_NE(vertexShaderOf(program).shader, nullptr);
        EXPECT_EQ(pixelShaderOf(program).shader, nullptr);
        ShaderResource const* pixel = static_cast<ShaderResource const*>(program->key.fragment);
        ASSERT_NE(pixel->errors, nullptr);
        // The blob's bytes up to its first terminator or its end: the
        // compiler need not end its messages with one.
        char const* blob = static_cast<char const*>(pixel->errors->GetBufferPointer());
        std::string const messages(blob, strnlen(blob, pixel->errors->GetBufferSize()));
        ASSERT_FALSE(messages.empty());
        std::vector<std::string> const lines = traces.texts();
        ASSERT_EQ(lines.size(), 1u);
        // A captured line reads trace id, level and text, separated by colons.
        std::string const prefix = std::to_string(KLY_TRACE_ID_ZORV_Init) + ":" +
                                   std::to_string(kly::tracing::TraceLevelError) +
                                   ":[CreateProgramCommand::execute] The pixel shader does not compile: ";
        EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
        EXPECT_NE(lines[0].find(messages), std::string::npos);
        // This release is carried out by the next run(), in the same buffer that creates the
        // second program.
        store.getProgramTable().release(program, *m_commands);

        // A pipeline of a vertex shader that does not compile, made in the
        // same buffer: no input layout besides the failed program; neither
        // is critical (the meshes of the variant are skipped).
        char const brokenVertex[] = "float4 main(float2 p : POSITION) : SV_POSITION { return q; }\n";
        printProgram("vertex program", brokenVertex);
        printProgram("pixel program", kBluePixelShader);
        ProgramResource* noVertex =
            store.getProgramTable().acquire(brokenVertex, nullptr, kBluePixelShader, nullptr, *m_commands);
        ASSERT_NE(noVertex, nullptr);
        BlendStateTable::Entry* b = store.getBlendState(zorvd3dtest::opaqueBlend(), *m_commands);
        RasterizerStateTable::Entry* r =
            store.getRasterizerState(zorvd3dtest::solidRasterizer(D3D11_CULL_NONE), *m_commands);
        DepthStencilStateTable::Entry* d = store.getDepthStencilState(zorvd3dtest::lessDepth(), *m_commands);
        D3D11_INPUT_ELEMENT_DESC const element = {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0,
                                                  D3D11_INPUT_PER_VERTEX_DATA, 0};
        PipelineStateEntry* pipeline = store.getPipelineStateObject({&element, 1, noVertex, b, d, r}, *m_commands);
        // The entry is handed out before its layout is attempted, so a caller must be ready for a
        // pipeline whose inputLayout stays null.
        ASSERT_NE(pipeline, nullptr);
        EXPECT_EQ(run(), zorv::kCommandFailed);
        // Without compiled code there is nothing to check an input layout against, so the pipeline
        // gets none.
        EXPECT_EQ(vertexShaderOf(noVertex).code, nullptr);
        EXPECT_EQ(pipeline->inputLayout, nullptr);
        store.releasePipelineStateObject(pipeline, *m_commands);
        store.releaseBlendState(b, *m_commands);
        store.releaseRasterizerState(r, *m_commands);
        store.releaseDepthStencilState(d, *m_commands);
        store.getProgramTable().release(noVertex, *m_commands);
        // Releasing the failed program and the pipeline without a layout succeeds like any other
        // release.
        EXPECT_EQ(run(), zorv::kCommandDone);
        store.shutdown(*m_commands, m_frame);
        EXPECT_EQ(run(), zorv::kCommandDone);
    }
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

// Follows the reference counts of programs and shaders through the create and teardown commands
// they queue, and through the number of compiler calls.
TEST_F(D3d11ProgramCommandsTest, ProgramsShareShadersAndCompileEachOnce)
{
    // Declared outside the store's scope so that it outlives the store. It is passed to each run()
    // of this test, which sends the compiles through the counters.
    CountingContext counting;
    ASSERT_TRUE(counting.init(&m_display));
    {
        DataStore store(m_records);
        ASSERT_TRUE(store.init(0, *m_commands, m_frame));
        ASSERT_EQ(run(&counting), zorv::kCommandDone);
        ShaderProgramTable& table = store.getProgramTable();
        printProgram("vertex program", kVertexShader);
        printProgram("pixel program", kBluePixelShader);
        printProgram("pixel program", kPixelShader, kPixelDefines);
        ProgramResource* blue = table.acquire(kVertexShader, nullptr, kBluePixelShader, nullptr, *m_commands);
        ProgramResource* again = table.acquire(kVertexShader, nullptr, kBluePixelShader, nullptr, *m_commands);
        EXPECT_EQ(blue, again);
        // Two acquires with the same texts queue one create command, which covers the program and
        // both of its shaders.
        EXPECT_EQ(m_commands->setup.count, 1u);
        ASSERT_EQ(run(&counting), zorv::kCommandDone);
        ProgramResource* coloured = table.acquire(kVertexShader, nullptr, kPixelShader, kPixelDefines, *m_commands);
        ASSERT_NE(coloured, nullptr);
        EXPECT_EQ(coloured->key.vertex, blue->key.vertex);
        ASSERT_EQ(run(&counting), zorv::kCommandDone);
        // Three acquires name two different programs: they share one vertex shader and have a
        // pixel shader each, so 1 and 2 compiles.
        EXPECT_EQ(counting.vertexCompiles, 1);
        EXPECT_EQ(counting.pixelCompiles, 2);
        EXPECT_NE(pixelShaderOf(coloured).shader, nullptr);
        EXPECT_EQ(table.shaders().count(), 3u);

        // The last release of a program queues its and its own shaders' ends.
        table.release(blue, *m_commands);
        // The program was acquired twice, so the first release just drops a reference and queues
        // nothing.
        EXPECT_EQ(m_commands->teardown.count, 0u);
        table.release(again, *m_commands);
        // One end is for the program and one for its blue pixel shader. The vertex shader is still
        // held by the other program, which leaves 2 of the 3 shaders in the table, already before
        // run().
        EXPECT_EQ(m_commands->teardown.count, 2u);
        EXPECT_EQ(table.shaders().count(), 2u);
        EXPECT_EQ(run(&counting), zorv::kCommandDone);
        table.release(coloured, *m_commands);
        // The run() in between emptied the list, so these 3 are new: the program, its pixel shader
        // and the vertex shader, which has now lost its last user.
        EXPECT_EQ(m_commands->teardown.count, 3u);
        EXPECT_EQ(run(&counting), zorv::kCommandDone);
        store.shutdown(*m_commands, m_frame);
        EXPECT_EQ(run(&counting), zorv::kCommandDone);
    }
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

// Fails each allocation step of acquire in turn and checks that the steps before it are undone, so
// no table entry, block or failing command stays behind.
TEST_F(D3d11ProgramCommandsTest, AllocationFailuresGiveNoProgramAndLeaveNothing)
{
    {
        DataStore store(m_records);
        ASSERT_TRUE(store.init(0, *m_commands, m_frame));
        ASSERT_EQ(run(), zorv::kCommandDone);
        // The initialised store may hold blocks of its own, so the cases compare with this count
        // instead of zero.
        size_t const before = m_records.liveBlocks();
        zorvtest::TraceCapture traces({&KLY_ZORV_OutOfMemory});
        unsigned const error = kly::tracing::TraceLevelError;
        struct Case
        {
            zorvtest::GuardedAllocator* failing;
            // The number of allocations that still succeed. With 0 the first shader fails; with 2
            // both shaders are made and the program's record is the one that fails.
            long allowed;
            char const* text;
        } const cases[] = {
            {&m_records, 0, "[ShaderProgramTable::createShader] Could not allocate memory for the shader.\n"},
            {&m_records, 2, "[ShaderProgramTable::createProgram] Could not allocate memory for the program.\n"},
            {&m_frame, 0, "[ShaderProgramTable::createProgram] Could not allocate memory for the create command.\n"},
        };
        for (Case const& c : cases)
        {
            c.failing->failAfter(c.allowed);
            EXPECT_EQ(store.getProgramTable().acquire(kVertexShader, nullptr, kBluePixelShader, nullptr, *m_commands),
                      nullptr);
            // The limit is lifted before the checks, so that run() and the next case start with a
            // working allocator.
            c.failing->failAfter(-1);
            EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_OutOfMemory, error, c.text)) << c.text;
            EXPECT_EQ(store.getProgramTable().programs().count(), 0u);
            EXPECT_EQ(store.getProgramTable().shaders().count(), 0u);
            // The buffer must still run cleanly, which shows that no create command for the
            // abandoned program was left in a state that fails.
            EXPECT_EQ(run(), zorv::kCommandDone);
            EXPECT_EQ(m_records.liveBlocks(), before) << c.text;
        }
        store.shutdown(*m_commands, m_frame);
        EXPECT_EQ(run(), zorv::kCommandDone);
    }
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

} // namespace
