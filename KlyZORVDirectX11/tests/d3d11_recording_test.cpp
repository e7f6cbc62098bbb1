// The data store, managers and program commands of the Direct3D 11 back-end
// against the recording render context: the exact calls they make, scripted
// refusals, and that every object they make is released again.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "D3d11Trace.h"
#include "D3dStateDescriptions.h"
#include "RecordingRenderContext.h"
#include "ZorvTestAllocator.h"
#include "ZorvTraceCapture.h"
#include "commands/TextureCommands.h"
#include "datastore/D3d11DataStore.h"
#include "datastore/StateTables.h"
#include "zorv/Command.h"

using namespace zorv::d3d11;
using zorvd3dtest::RecordingRenderContext;

namespace {

// Shared set-up for the tests. Operations on the store append commands to m_commands, run()
// executes them against the recording context, and the tests then compare the context's log.
// Records and command buffers use separate allocators, so that leaked records can be counted apart
// from frame memory.
class D3d11RecordingTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(zorv::CommandBuffer::create(m_frame, m_commands)); }
    void TearDown() override
    {
        // The pointer is null if a creation failed, in which case there is nothing to destroy.
        if (m_commands != nullptr)
            zorv::CommandBuffer::destroy(m_frame, m_commands);
    }
    // Executes what has been queued and puts a new, empty command buffer in its place, so each run
    // covers just the commands added since the previous one. The old buffer is gone afterwards:
    // read m_commands again after each call and keep no reference to it.
    zorv::CommandStatus run()
    {
        zorv::CommandStatus status = 0;
        zorv::CommandBuffer::execute(status, *m_commands, nullptr, nullptr, &m_context, &m_frame);
        zorv::CommandBuffer::destroy(m_frame, m_commands);
        m_commands = nullptr;
        EXPECT_TRUE(zorv::CommandBuffer::create(m_frame, m_commands));
        return status;
    }
    // The log from here on.
    std::vector<std::string> since(size_t mark) const
    {
        // Copies the tail of the log. Take the mark as log.size() before the step to be examined.
        return std::vector<std::string>(m_context.log.begin() + static_cast<long>(mark), m_context.log.end());
    }

    RecordingRenderContext m_context;
    zorvtest::GuardedAllocator m_records;
    zorvtest::GuardedAllocator m_frame;
    zorv::CommandBuffer* m_commands = nullptr;
};

TEST_F(D3d11RecordingTest, InitAndShutdownMakeAndReleaseTheDefaultViewCache)
{
    {
        // The inner scope destroys the store before the record allocator is checked for live
        // blocks.
        DataStore store(m_records);
        ASSERT_TRUE(store.init(0, *m_commands, m_frame));
        ASSERT_EQ(run(), zorv::kCommandDone);
        ViewCache* view = store.defaultViewCache();
        ASSERT_NE(view, nullptr);
        // The full log of an initialisation, in order. In Direct3D's numbering, bind 0x4 is a
        // constant buffer and usage 1 is immutable, which is why the buffer is created with its
        // data.
        std::vector<std::string> const expected = {
            "getCapabilities()",
            "getViewport()",
            "createBuffer(208 bind 0x4 cpu 0x0 usage 1 data yes) -> " +
                m_context.nameOf(view->viewConstantBuffer->buffer),
        };
        EXPECT_EQ(m_context.log, expected);
        // The default view cache uses the context's own target and depth views and creates none
        // itself.
        EXPECT_EQ(view->renderTarget->renderTargetView, m_context.getDefaultRenderTargetView());
        EXPECT_EQ(view->renderTarget->depthStencilView, m_context.getDefaultDepthStencilView());
        EXPECT_EQ(view->clearFlags, kClearDepth | kClearStencil);
        EXPECT_EQ(view->viewport().Width, 800.0f);
        EXPECT_EQ(store.capabilities().depthRange, 65534u);
        // The name is taken now because the view cache that leads to the buffer is gone after the
        // shutdown.
        std::string const buffer = m_context.nameOf(view->viewConstantBuffer->buffer);

        size_t const mark = m_context.log.size();
        store.shutdown(*m_commands, m_frame);
        ASSERT_EQ(run(), zorv::kCommandDone);
        // The buffer is the one object released. The two default views belong to the context and
        // must not be released here.
        EXPECT_EQ(since(mark), std::vector<std::string>{"releaseObject(" + buffer + ")"});
        EXPECT_EQ(store.defaultViewCache(), nullptr);
        EXPECT_EQ(m_context.liveObjects(), 0u);
    }
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

// Refuses one kind of creation per case and checks that the failure shows up as the status of the
// run, and that the clean-up afterwards still works and leaves no object behind.
TEST_F(D3d11RecordingTest, RefusedCreationsGiveTheCriticalStatus)
{
    struct Case
    {
        char const* operation;
        zorv::CommandStatus status;
    } const cases[] = {
        {"createBuffer", zorv::kCommandCritical},
        {"createTexture2D", zorv::kCommandCritical},
        {"createDepthStencilView", zorv::kCommandCritical},
        {"createBlendState", zorv::kCommandCritical},
    };
    for (Case const& c : cases)
    {
        {
            DataStore store(m_records);
            ASSERT_TRUE(store.init(0, *m_commands, m_frame));
            ASSERT_EQ(run(), zorv::kCommandDone);
            // Scripted after the initialisation has run, so that its own createBuffer succeeds and
            // the refusal meets the buffer requested below.
            m_context.script(c.operation, {E_OUTOFMEMORY});
            // The three requests are queued in one batch and together use each of the four
            // operations. Their records come back non-null even in the refused case, because the
            // device is not called until run().
            zorv::BufferRecord* buffer = store.getBufferManager().createBuffer(
                {zorv::kVertexBuffer, zorv::kBufferUsageDynamic, 64}, nullptr, m_commands);
            zorv::FramebufferRecord* target = store.getFramebufferManager().create({{8, 8, 5, 13}}, m_commands);
            BlendStateTable::Entry* entry = store.getBlendState(zorvd3dtest::opaqueBlend(), *m_commands);
            ASSERT_NE(buffer, nullptr);
            ASSERT_NE(target, nullptr);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(run(), c.status) << c.operation;
            // Confirms that the refused operation was really reached and the status did not come
            // from an earlier failure.
            EXPECT_EQ(m_context.calls(std::string(c.operation) + "(").size() >= 1, true);

            // Records whose device object was never made are given back in the same way as
            // complete ones, and that run must succeed.
            store.getBufferManager().destroyBuffer(buffer, m_commands);
            store.getFramebufferManager().destroy(target, m_commands);
            store.releaseBlendState(entry, *m_commands);
            EXPECT_EQ(run(), zorv::kCommandDone);
            store.shutdown(*m_commands, m_frame);
            EXPECT_EQ(run(), zorv::kCommandDone);
            // A frame buffer that failed half-way released what it made.
            EXPECT_EQ(m_context.liveObjects(), 0u) << c.operation;
        }
        EXPECT_EQ(m_records.liveBlocks(), 0u);
    }
}

// Follows one dynamic index buffer through an update that fits, one that does not, and one the
// device refuses.
TEST_F(D3d11RecordingTest, AGrowingBufferIsRecreatedWithItsKind)
{
    DataStore store(m_records);
    ASSERT_TRUE(store.init(0, *m_commands, m_frame));
    ASSERT_EQ(run(), zorv::kCommandDone);
    // As large as the biggest update below.
    uint8_t bytes[96] = {};
    zorv::BufferRecord* buffer = store.getBufferManager().createBuffer(
        {zorv::kIndexBuffer, zorv::kBufferUsageDynamic, 32}, bytes, m_commands);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(run(), zorv::kCommandDone);
    std::string const first = m_context.nameOf(BufferManager::d3dBuffer(buffer));

    size_t mark = m_context.log.size();
    EXPECT_TRUE(store.getBufferManager().update(buffer, bytes, 16, m_commands));
    ASSERT_EQ(run(), zorv::kCommandDone);
    // 16 bytes fit in the 32 the buffer has, so its object is kept and written in place.
    EXPECT_EQ(since(mark), std::vector<std::string>{"updateBuffer(16, " + first + ")"});

    mark = m_context.log.size();
    EXPECT_TRUE(store.getBufferManager().update(buffer, bytes, 96, m_commands));
    ASSERT_EQ(run(), zorv::kCommandDone);
    std::string const second = m_context.nameOf(BufferManager::d3dBuffer(buffer));
    // 96 bytes exceed 32, so a new object is made with the data already in it, and the old one is
    // released after that. Bind 0x2, CPU access 0x10000 and usage 2 are Direct3D's index buffer,
    // CPU write and dynamic: the kind survives the growth.
    std::vector<std::string> const grown = {"createBuffer(96 bind 0x2 cpu 0x10000 usage 2 data yes) -> " + second,
                                            "releaseObject(" + first + ")"};
    EXPECT_EQ(since(mark), grown);
    EXPECT_EQ(buffer->size, 96u);

    // A refused update of a buffer that fits is critical.
    m_context.script("updateBuffer", {E_INVALIDARG});
    // The update itself returns true because it has queued its command; the refusal appears in the
    // status of the run.
    EXPECT_TRUE(store.getBufferManager().update(buffer, bytes, 8, m_commands));
    EXPECT_EQ(run(), zorv::kCommandCritical);

    store.getBufferManager().destroyBuffer(buffer, m_commands);
    store.shutdown(*m_commands, m_frame);
    EXPECT_EQ(run(), zorv::kCommandDone);
    EXPECT_EQ(m_context.liveObjects(), 0u);
}

TEST_F(D3d11RecordingTest, ProgramsCompileWithTheirMacrosAndPipelinesUseTheVertexCode)
{
    {
        DataStore store(m_records);
        ASSERT_TRUE(store.init(0, *m_commands, m_frame));
        ASSERT_EQ(run(), zorv::kCommandDone);
        // Collects traces from here on, for the check of the compile error message below.
        zorvtest::TraceCapture traces({&KLY_ZORV_Init});
        // The vertex stage gets no defines and the pixel stage gets two, which the log shows as
        // A=1 B=0 for the pixel shader alone.
        ProgramResource* program = store.getProgramTable().acquire("vs source", nullptr, "ps source",
                                                                   "#define A 1\n#define B 0\n", *m_commands);
        ASSERT_NE(program, nullptr);
        BlendStateTable::Entry* b = store.getBlendState(zorvd3dtest::opaqueBlend(), *m_commands);
        RasterizerStateTable::Entry* r =
            store.getRasterizerState(zorvd3dtest::solidRasterizer(D3D11_CULL_NONE), *m_commands);
        DepthStencilStateTable::Entry* d = store.getDepthStencilState(zorvd3dtest::lessDepth(), *m_commands);
        D3D11_INPUT_ELEMENT_DESC const elements[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"TEXCOORD", 1, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0}};
        // The description lists blend, depth-stencil and rasterizer state in that order, which is
        // not the order in which they were requested above.
        PipelineStateEntry* pipeline = store.getPipelineStateObject({elements, 2, program, b, d, r}, *m_commands);
        ASSERT_NE(pipeline, nullptr);
        size_t const mark = m_context.log.size();
        ASSERT_EQ(run(), zorv::kCommandDone);
        // Read after the run, since the shaders are compiled by the queued commands.
        CompiledShader const vs = vertexShaderOf(program);
        CompiledShader const ps = pixelShaderOf(program);
        // The calls follow the order of the requests. The input layout has to come last: Direct3D
        // checks its elements against the compiled vertex shader, so that code must exist first.
        std::vector<std::string> const expected = {
            "compileVertexShader() -> " + m_context.nameOf(vs.shader),
            "compilePixelShader(A=1 B=0) -> " + m_context.nameOf(ps.shader),
            "createBlendState(blend 0) -> " + m_context.nameOf(DataStore::blendStateOf(b)),
            "createRasterizerState(cull 1) -> " + m_context.nameOf(DataStore::rasterizerStateOf(r)),
            "createDepthStencilState(depth 1) -> " + m_context.nameOf(DataStore::depthStencilStateOf(d)),
            "createInputLayout(POSITION0@0 TEXCOORD1@8, code " + m_context.nameOf(vs.code) + ") -> " +
                m_context.nameOf(pipeline->inputLayout),
        };
        EXPECT_EQ(since(mark), expected);
        // The recording context hands back the source as the code, which shows that the layout got
        // the vertex stage's blob.
        EXPECT_STREQ(static_cast<char const*>(vs.code->GetBufferPointer()), "vs source");

        // A pixel shader that does not compile: status 1, its messages traced,
        // the vertex shader it shares is not compiled again.
        m_context.script("compilePixelShader", {E_FAIL});
        ProgramResource* broken =
            store.getProgramTable().acquire("vs source", nullptr, "broken ps", nullptr, *m_commands);
        ASSERT_NE(broken, nullptr);
        EXPECT_EQ(run(), zorv::kCommandFailed);
        // One compilation over the whole test: the second program found the vertex shader by its
        // source.
        EXPECT_EQ(m_context.count("compileVertexShader"), 1u);
        EXPECT_EQ(pixelShaderOf(broken).shader, nullptr);
        EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_Init, kly::tracing::TraceLevelError,
                               "[CreateProgramCommand::execute] The pixel shader does not compile: " +
                                   m_context.compileErrors + "\n"));

        // Each acquired object is given back once, the broken program included. Both programs hold
        // the shared vertex shader, so it can go only when the second of them is released.
        store.releasePipelineStateObject(pipeline, *m_commands);
        store.releaseBlendState(b, *m_commands);
        store.releaseRasterizerState(r, *m_commands);
        store.releaseDepthStencilState(d, *m_commands);
        store.getProgramTable().release(program, *m_commands);
        store.getProgramTable().release(broken, *m_commands);
        EXPECT_EQ(run(), zorv::kCommandDone);
        store.shutdown(*m_commands, m_frame);
        EXPECT_EQ(run(), zorv::kCommandDone);
        EXPECT_EQ(m_context.liveObjects(), 0u);
    }
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

// A context without a viewport makes the initialisation critical. No buffer is created and no
// default view cache is left, and a shutdown after that still succeeds.
TEST_F(D3d11RecordingTest, AFailingViewportFailsTheDefaultViewCache)
{
    m_context.viewportAvailable = false;
    {
        DataStore store(m_records);
        // Returns true all the same: it queues the work, and the viewport is asked for during the
        // run.
        ASSERT_TRUE(store.init(0, *m_commands, m_frame));
        EXPECT_EQ(run(), zorv::kCommandCritical);
        EXPECT_EQ(store.defaultViewCache(), nullptr);
        EXPECT_EQ(m_context.count("createBuffer"), 0u);
        store.shutdown(*m_commands, m_frame);
        EXPECT_EQ(run(), zorv::kCommandDone);
    }
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

TEST_F(D3d11RecordingTest, ShutdownFreesEntriesStillHeldButLeavesTheirObjects)
{
    {
        DataStore store(m_records);
        ASSERT_TRUE(store.init(0, *m_commands, m_frame));
        ASSERT_EQ(run(), zorv::kCommandDone);
        ProgramResource* program = store.getProgramTable().acquire("vs", nullptr, "ps", nullptr, *m_commands);
        // A single element is enough here, as the test is about ownership and not about the
        // layout.
        D3D11_INPUT_ELEMENT_DESC const element = {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0,
                                                  D3D11_INPUT_PER_VERTEX_DATA, 0};
        PipelineStateDescription const description = {
            &element,
            1,
            program,
            store.getBlendState(zorvd3dtest::opaqueBlend(), *m_commands),
            store.getDepthStencilState(zorvd3dtest::lessDepth(), *m_commands),
            store.getRasterizerState(zorvd3dtest::solidRasterizer(D3D11_CULL_NONE), *m_commands)};
        // The returned entry is deliberately not kept: none of the entries acquired here is given
        // back before the shutdown.
        ASSERT_NE(store.getPipelineStateObject(description, *m_commands), nullptr);
        ASSERT_EQ(run(), zorv::kCommandDone);
        // Nothing is released before the shutdown.
        store.shutdown(*m_commands, m_frame);
        ASSERT_EQ(run(), zorv::kCommandDone);
        // The program table's shaders go; the three states and the input
        // layout stay with the device.
        // (the shaders and their code, the view constant buffer)
        EXPECT_EQ(m_context.count("releaseObject(#"), 5u);
        // Blend, rasterizer and depth-stencil state plus the input layout make 4.
        EXPECT_EQ(m_context.liveObjects(), 4u);
    }
    // The entries' memory is returned even though their device objects stay alive.
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

// The subresource entries a texture's creation takes, by the description.
TEST_F(D3d11RecordingTest, TextureCreationFollowsItsEntries)
{
    // One 8x8 image of 4 bytes per pixel, the largest level any case uploads. Every entry points
    // to it.
    std::vector<uint8_t> pixels(8 * 8 * 4, 0x11);
    struct Case
    {
        char const* what;
        // The fields are slices, width, height, flags, levels and format. The generated cube asks
        // for 1 level but gets the full chain 8, 4, 2, 1, which is 4 levels, so the top level of
        // face 2 is subresource 2 x 4 = 8. Its bind 0x28 joins shader resource and render target,
        // which Direct3D requires for generating mips, and misc 0x5 joins the mip generation and
        // cube flags.
        TextureDescription description;
        uint32_t entries;
        zorv::CommandStatus status;
        // The expected log, with T for the texture and V for its view, as real object names differ
        // from case to case.
        std::vector<std::string> calls;
    } const cases[] = {
        {"no data",
         {1, 4, 4, 0, 1, 5},
         0,
         zorv::kCommandDone,
         {"createTexture2D(4x4 levels 1 slices 1 format 28 usage 0 bind 0x8 cpu 0x0 misc 0x0 data no) -> T",
          "createShaderResourceView(T, format 28) -> V"}},
        {"levels x slices",
         {1, 8, 8, kTextureDynamic, 3, 5},
         3,
         zorv::kCommandDone,
         {"createTexture2D(8x8 levels 3 slices 1 format 28 usage 2 bind 0x8 cpu 0x10000 misc 0x0 data yes) -> T",
          "createShaderResourceView(T, format 28) -> V"}},
        // The generated chain of a cube: created empty, each face's top level
        // at subresource i x levels, then the chain is generated.
        {"generated cube",
         {6, 8, 8, kTextureGenerateMips | kTextureCube, 1, 5},
         6,
         zorv::kCommandDone,
         {"createTexture2D(8x8 levels 4 slices 6 format 28 usage 0 bind 0x28 cpu 0x0 misc 0x5 data no) -> T",
          "updateSubresource(T, 0, 0,0-8,8, 32, 256)", "updateSubresource(T, 4, 0,0-8,8, 32, 256)",
          "updateSubresource(T, 8, 0,0-8,8, 32, 256)", "updateSubresource(T, 12, 0,0-8,8, 32, 256)",
          "updateSubresource(T, 16, 0,0-8,8, 32, 256)", "updateSubresource(T, 20, 0,0-8,8, 32, 256)",
          "createShaderResourceView(T, format 28) -> V", "getDeviceContext()"}},
        // Entries that fit no subresource layout: no Direct3D call at all,
        // the plain failure (traced as a resource error).
        {"3 entries for 1 level x 2 slices", {2, 4, 4, 0, 1, 5}, 3, zorv::kCommandFailed, {}},
    };
    for (Case const& c : cases)
    {
        Texture texture;
        // Clears the pointers, so that a case that creates nothing leaves both null for the checks
        // and the release below.
        memset(static_cast<void*>(&texture), 0, sizeof(texture));
        texture.description = c.description;
        std::vector<void const*> data(c.entries, pixels.data());
        // 8 pixels x 4 bytes; the updates in the log show this as 32, with 32 x 8 = 256 for a
        // whole slice.
        std::vector<uint32_t> pitches(c.entries, 32);
        // Without entries both arrays are passed as null, the case of a texture created without
        // data.
        zorv::Command* command = createTextureCommand(&texture, c.entries != 0 ? data.data() : nullptr,
                                                      c.entries != 0 ? pitches.data() : nullptr, c.entries,
                                                      *m_commands->allocator);
        ASSERT_NE(command, nullptr);
        // The command is built directly, without the store, and joins the set-up commands of the
        // buffer.
        ASSERT_TRUE(m_commands->appendSetup(command));
        size_t const mark = m_context.log.size();
        EXPECT_EQ(run(), c.status) << c.what;
        // Object names as T (texture) and V (view).
        std::vector<std::string> calls = since(mark);
        // A name is replaced only before a comma or at the end of a line. A plain search could
        // also hit a longer name that starts with the same characters.
        for (std::string& line : calls)
        {
            for (auto const& named : {std::make_pair(m_context.nameOf(texture.texture), std::string("T")),
                                      std::make_pair(m_context.nameOf(texture.view), std::string("V"))})
            {
                // An object that was not created is named "null"; replacing that would alter
                // unrelated text.
                if (named.first == "null")
                    continue;
                for (size_t at = line.find(named.first + ","); at != std::string::npos;
                     at = line.find(named.first + ","))
                    line.replace(at, named.first.size(), named.second);
                if (line.size() >= named.first.size() &&
                    line.compare(line.size() - named.first.size(), named.first.size(), named.first) == 0)
                    line.replace(line.size() - named.first.size(), named.first.size(), named.second);
            }
        }
        EXPECT_EQ(calls, c.calls) << c.what;
        // No manager owns this texture, so the test releases what the command made, the view first
        // and then the texture under it.
        if (texture.view != nullptr)
            m_context.releaseObject(texture.view);
        if (texture.texture != nullptr)
            m_context.releaseObject(texture.texture);
    }
    EXPECT_EQ(m_context.liveObjects(), 0u);
}

// One field of a state description changed from the base.
template <class Desc>
struct FieldChange
{
    char const* field;
    std::function<void(Desc&)> change;
};

// Each field of a state description makes a key of its own: every change
// from the base is a new entry, and the description reaches the device
// whole, as asked for.
template <class Table, class Desc>
void eachFieldMakesItsOwnEntry(zorv::CommandBuffer*& commands, std::function<zorv::CommandStatus()> run,
                               std::vector<Desc> const& seen, Desc const& base,
                               std::vector<FieldChange<Desc>> const& changes, zorvtest::GuardedAllocator& records,
                               zorv::d3d11::RenderContext* context)
{
    // The command buffer comes in as a reference to the fixture's pointer because run replaces the
    // buffer; a copy of the pointer would dangle after the first run.
    Table table;
    ASSERT_TRUE(table.init(records));
    std::vector<typename Table::Entry*> entries;
    // The base entry comes first, so that each change is compared with a description already in
    // the table.
    entries.push_back(table.get(base, *commands));
    EXPECT_EQ(run(), zorv::kCommandDone);
    for (auto const& c : changes)
    {
        SCOPED_TRACE(c.field);
        // Starts from the base again each time, so an entry differs from it in one field and not
        // in the sum of all changes so far.
        Desc d = base;
        c.change(d);
        size_t const before = table.count();
        // seen refers to the context's own list of received descriptions, which grows while the
        // commands run.
        size_t const made = seen.size();
        typename Table::Entry* e = table.get(d, *commands);
        ASSERT_NE(e, nullptr);
        // A field the key ignored would find the base entry, and the count would stay as it was.
        EXPECT_EQ(table.count(), before + 1);
        entries.push_back(e);
        EXPECT_EQ(run(), zorv::kCommandDone);
        // Exactly one state object is created per change. The test must stop otherwise, as back()
        // would be some other description.
        ASSERT_EQ(seen.size(), made + 1);
        // Compares the whole description as bytes, so the fields that were not changed must arrive
        // intact as well.
        EXPECT_EQ(memcmp(&seen.back(), &d, sizeof d), 0);
    }
    // One release for each get, the base included, and the run carries them out before the table
    // is destroyed.
    for (auto* e : entries)
        table.release(e, *commands);
    EXPECT_EQ(run(), zorv::kCommandDone);
    table.destroy(context);
}

TEST_F(D3d11RecordingTest, EachFieldOfTheFourStateDescriptionsMakesItsOwnEntry)
{
    // Wraps the fixture's run() so that the free function template can call it.
    auto runner = [this]() { return run(); };
    // Each value must differ from the base, or the count check fails. Blending is off in the base,
    // yet its factors and operations still make separate entries. The last row changes target 7,
    // which shows that the key covers the whole target array even without independent blending.
    eachFieldMakesItsOwnEntry<BlendStateTable, D3D11_BLEND_DESC>(
        m_commands, runner, m_context.blendDescs, zorvd3dtest::opaqueBlend(),
        {{"AlphaToCoverageEnable", [](D3D11_BLEND_DESC& d) { d.AlphaToCoverageEnable = TRUE; }},
         {"IndependentBlendEnable", [](D3D11_BLEND_DESC& d) { d.IndependentBlendEnable = TRUE; }},
         {"BlendEnable", [](D3D11_BLEND_DESC& d) { d.RenderTarget[0].BlendEnable = TRUE; }},
         {"SrcBlend", [](D3D11_BLEND_DESC& d) { d.RenderTarget[0].SrcBlend = D3D11_BLEND_SRC_ALPHA; }},
         {"DestBlend", [](D3D11_BLEND_DESC& d) { d.RenderTarget[0].DestBlend = D3D11_BLEND_INV_SRC_ALPHA; }},
         {"BlendOp", [](D3D11_BLEND_DESC& d) { d.RenderTarget[0].BlendOp = D3D11_BLEND_OP_SUBTRACT; }},
         {"SrcBlendAlpha", [](D3D11_BLEND_DESC& d) { d.RenderTarget[0].SrcBlendAlpha = D3D11_BLEND_ZERO; }},
         {"DestBlendAlpha", [](D3D11_BLEND_DESC& d) { d.RenderTarget[0].DestBlendAlpha = D3D11_BLEND_ONE; }},
         {"BlendOpAlpha", [](D3D11_BLEND_DESC& d) { d.RenderTarget[0].BlendOpAlpha = D3D11_BLEND_OP_MAX; }},
         {"RenderTargetWriteMask", [](D3D11_BLEND_DESC& d) { d.RenderTarget[0].RenderTargetWriteMask = 1; }},
         {"last target", [](D3D11_BLEND_DESC& d) { d.RenderTarget[7].SrcBlend = D3D11_BLEND_SRC_COLOR; }}},
        m_records, &m_context);
    // The base culls back faces and each row changes one field, the three depth bias values
    // included. Two descriptions that differ in a bias alone must not share a state.
    eachFieldMakesItsOwnEntry<RasterizerStateTable, D3D11_RASTERIZER_DESC>(
        m_commands, runner, m_context.rasterizerDescs, zorvd3dtest::solidRasterizer(D3D11_CULL_BACK),
        {{"FillMode", [](D3D11_RASTERIZER_DESC& d) { d.FillMode = D3D11_FILL_WIREFRAME; }},
         {"CullMode", [](D3D11_RASTERIZER_DESC& d) { d.CullMode = D3D11_CULL_NONE; }},
         {"FrontCounterClockwise", [](D3D11_RASTERIZER_DESC& d) { d.FrontCounterClockwise = FALSE; }},
         {"DepthBias", [](D3D11_RASTERIZER_DESC& d) { d.DepthBias = 3; }},
         {"DepthBiasClamp", [](D3D11_RASTERIZER_DESC& d) { d.DepthBiasClamp = 0.5f; }},
         {"SlopeScaledDepthBias", [](D3D11_RASTERIZER_DESC& d) { d.SlopeScaledDepthBias = 1.5f; }},
         {"DepthClipEnable", [](D3D11_RASTERIZER_DESC& d) { d.DepthClipEnable = FALSE; }},
         {"ScissorEnable", [](D3D11_RASTERIZER_DESC& d) { d.ScissorEnable = TRUE; }},
         {"MultisampleEnable", [](D3D11_RASTERIZER_DESC& d) { d.MultisampleEnable = TRUE; }},
         {"AntialiasedLineEnable", [](D3D11_RASTERIZER_DESC& d) { d.AntialiasedLineEnable = TRUE; }}},
        m_records, &m_context);
    // The four stencil settings are changed separately for front and back faces. They count even
    // though the rows leave StencilEnable as the base has it.
    eachFieldMakesItsOwnEntry<DepthStencilStateTable, D3D11_DEPTH_STENCIL_DESC>(
        m_commands, runner, m_context.depthStencilDescs, zorvd3dtest::lessDepth(),
        {{"DepthEnable", [](D3D11_DEPTH_STENCIL_DESC& d) { d.DepthEnable = FALSE; }},
         {"DepthWriteMask", [](D3D11_DEPTH_STENCIL_DESC& d) { d.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ZERO; }},
         {"DepthFunc", [](D3D11_DEPTH_STENCIL_DESC& d) { d.DepthFunc = D3D11_COMPARISON_LESS_EQUAL; }},
         {"StencilEnable", [](D3D11_DEPTH_STENCIL_DESC& d) { d.StencilEnable = TRUE; }},
         {"StencilReadMask", [](D3D11_DEPTH_STENCIL_DESC& d) { d.StencilReadMask = 0x0F; }},
         {"StencilWriteMask", [](D3D11_DEPTH_STENCIL_DESC& d) { d.StencilWriteMask = 0xF0; }},
         {"FrontFace.StencilFailOp", [](D3D11_DEPTH_STENCIL_DESC& d) { d.FrontFace.StencilFailOp = D3D11_STENCIL_OP_ZERO; }},
         {"FrontFace.StencilDepthFailOp",
          [](D3D11_DEPTH_STENCIL_DESC& d) { d.FrontFace.StencilDepthFailOp = D3D11_STENCIL_OP_INCR; }},
         {"FrontFace.StencilPassOp", [](D3D11_DEPTH_STENCIL_DESC& d) { d.FrontFace.StencilPassOp = D3D11_STENCIL_OP_REPLACE; }},
         {"FrontFace.StencilFunc", [](D3D11_DEPTH_STENCIL_DESC& d) { d.FrontFace.StencilFunc = D3D11_COMPARISON_EQUAL; }},
         {"BackFace.StencilFailOp", [](D3D11_DEPTH_STENCIL_DESC& d) { d.BackFace.StencilFailOp = D3D11_STENCIL_OP_ZERO; }},
         {"BackFace.StencilDepthFailOp",
          [](D3D11_DEPTH_STENCIL_DESC& d) { d.BackFace.StencilDepthFailOp = D3D11_STENCIL_OP_DECR; }},
         {"BackFace.StencilPassOp", [](D3D11_DEPTH_STENCIL_DESC& d) { d.BackFace.StencilPassOp = D3D11_STENCIL_OP_INVERT; }},
         {"BackFace.StencilFunc", [](D3D11_DEPTH_STENCIL_DESC& d) { d.BackFace.StencilFunc = D3D11_COMPARISON_NEVER; }}},
        m_records, &m_context);
    // The border colour is changed in its first and last component, so a key that stopped short of
    // the full array would be noticed.
    eachFieldMakesItsOwnEntry<SamplerStateTable, D3D11_SAMPLER_DESC>(
        m_commands, runner, m_context.samplerDescs, zorvd3dtest::linearClampSampler(),
        {{"Filter", [](D3D11_SAMPLER_DESC& d) { d.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT; }},
         {"AddressU", [](D3D11_SAMPLER_DESC& d) { d.AddressU = D3D11_TEXTURE_ADDRESS_WRAP; }},
         {"AddressV", [](D3D11_SAMPLER_DESC& d) { d.AddressV = D3D11_TEXTURE_ADDRESS_MIRROR; }},
         {"AddressW", [](D3D11_SAMPLER_DESC& d) { d.AddressW = D3D11_TEXTURE_ADDRESS_BORDER; }},
         {"MipLODBias", [](D3D11_SAMPLER_DESC& d) { d.MipLODBias = 0.25f; }},
         {"MaxAnisotropy", [](D3D11_SAMPLER_DESC& d) { d.MaxAnisotropy = 4; }},
         {"ComparisonFunc", [](D3D11_SAMPLER_DESC& d) { d.ComparisonFunc = D3D11_COMPARISON_LESS; }},
         {"BorderColor[0]", [](D3D11_SAMPLER_DESC& d) { d.BorderColor[0] = 1.0f; }},
         {"BorderColor[3]", [](D3D11_SAMPLER_DESC& d) { d.BorderColor[3] = 1.0f; }},
         {"MinLOD", [](D3D11_SAMPLER_DESC& d) { d.MinLOD = 1.0f; }},
         {"MaxLOD", [](D3D11_SAMPLER_DESC& d) { d.MaxLOD = 4.0f; }}},
        m_records, &m_context);
}

} // namespace
