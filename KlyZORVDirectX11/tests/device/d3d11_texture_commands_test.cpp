// Texture and frame-buffer commands on a real device (wine's Direct3D over
// llvmpipe), the format table and the defines-to-macros conversion.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "D3d11Trace.h"
#include "D3dDeviceFixture.h"
#include "ZorvTraceCapture.h"
#include "commands/TextureCommands.h"
#include "datastore/D3d11FramebufferManager.h"
#include "datastore/D3d11TextureManager.h"

using namespace zorv::d3d11;

namespace {

// Each test builds a record by hand or through a manager, queues commands on it, runs the buffer
// on the base class's device and reads the result back. Records are allocated from m_records and
// commands from the command buffer's allocator, so a test can fail command allocations alone
// through m_frame and can prove that no record leaked by counting live blocks in m_records.
class D3d11TextureCommandsTest : public zorvd3dtest::DeviceFixture
{
protected:
    // The zeroed block gives the record null texture and view pointers, which the failure cases
    // rely on when they check that both are still null. The caller owns the record until it is
    // passed to releaseTexture or freed into m_records directly.
    Texture* newTexture(TextureDescription const& description)
    {
        void* raw = m_records.allocate(sizeof(Texture), "test", __LINE__);
        memset(raw, 0, sizeof(Texture));
        Texture* t = static_cast<Texture*>(raw);
        t->description = description;
        return t;
    }
    // Queues the command in the first group and runs the buffer.
    zorv::CommandStatus runCommand(zorv::Command* command)
    {
        // ASSERT_NE cannot be used in a function that returns a value, so a null command is
        // reported here and then turned into a critical status instead of being queued.
        EXPECT_NE(command, nullptr);
        if (command == nullptr)
            return zorv::kCommandCritical;
        EXPECT_TRUE(m_commands->appendSetup(command));
        return run();
    }
    void releaseTexture(Texture* t)
    {
        // The release command gets freeTexture together with m_records as its argument, so the
        // record's block goes back to the allocator newTexture took it from. The record must not
        // be touched after this call.
        runCommand(releaseTextureCommand(t, &freeTexture, &m_records, *m_commands->allocator));
    }
    static void freeTexture(void* manager, Texture* t) { static_cast<zorv::Allocator*>(manager)->free(t); }
    std::vector<uint8_t> pixels(Texture* t)
    {
        // The 4 is the size of a texel in bytes, so this helper suits four-byte formats such as
        // code 5. The result holds the top level of the first slice only: the tests compare it
        // with 64 bytes for a 4 x 4 texture, even where the texture has more levels or faces.
        return zorvd3dtest::readBack(m_context->getDevice(), m_context->getDeviceContext(), t->texture, 4);
    }
    static std::vector<uint8_t> pattern(size_t bytes, uint8_t seed)
    {
        std::vector<uint8_t> p(bytes);
        // The step 13 is odd, so the byte values repeat only after 256 bytes and all 64 bytes of a
        // 4 x 4 image differ. Seed 3 gives 3, 16, 29, 42 and so on; a shifted row or a swapped
        // channel therefore changes the comparison.
        for (size_t i = 0; i < bytes; ++i)
            p[i] = static_cast<uint8_t>(seed + i * 13);
        return p;
    }
};

TEST(D3d11Formats, CodesMapToTheirDxgiFormats)
{
    // The position in the array is the format code. Codes 13 and 15 share one depth format, so a
    // code cannot be recovered from its DXGI format, and the last entry, code 16, checks a value
    // past the last mapped one.
    DXGI_FORMAT const expected[] = {
        DXGI_FORMAT_UNKNOWN,          DXGI_FORMAT_R8_UNORM,        DXGI_FORMAT_R8G8_UNORM,    DXGI_FORMAT_UNKNOWN,
        DXGI_FORMAT_UNKNOWN,          DXGI_FORMAT_R8G8B8A8_UNORM,  DXGI_FORMAT_B5G5R5A1_UNORM, DXGI_FORMAT_B5G6R5_UNORM,
        DXGI_FORMAT_A8_UNORM,         DXGI_FORMAT_UNKNOWN,         DXGI_FORMAT_UNKNOWN,       DXGI_FORMAT_UNKNOWN,
        DXGI_FORMAT_D16_UNORM,        DXGI_FORMAT_D24_UNORM_S8_UINT, DXGI_FORMAT_D32_FLOAT,   DXGI_FORMAT_D24_UNORM_S8_UINT,
        DXGI_FORMAT_UNKNOWN};
    for (uint32_t code = 0; code < sizeof(expected) / sizeof(expected[0]); ++code)
        EXPECT_EQ(dxgiFormat(code), expected[code]) << "code " << code;
}

TEST(D3d11Defines, LinesBecomeMacrosEndingInNulls)
{
    zorvtest::GuardedAllocator frame;
    D3D_SHADER_MACRO* macros = definesToMacros("#define A 1\n#define B 0\n", frame);
    ASSERT_NE(macros, nullptr);
    EXPECT_STREQ(macros[0].Name, "A");
    EXPECT_STREQ(macros[0].Definition, "1");
    EXPECT_STREQ(macros[1].Name, "B");
    EXPECT_STREQ(macros[1].Definition, "0");
    // D3DCompile reads macros until it meets a pair of null pointers, so two define lines need
    // three entries.
    EXPECT_EQ(macros[2].Name, nullptr);
    EXPECT_EQ(macros[2].Definition, nullptr);
    // The array and the texts it points to share one block, which is why the single free below
    // releases the whole list and why the names must not be used after it.
    EXPECT_EQ(frame.liveBlocks(), 1u);
    frame.free(macros);
    EXPECT_EQ(definesToMacros(nullptr, frame), nullptr);
    // A line without a value is left out, the list still ends in nulls.
    macros = definesToMacros("#define ONLY\n#define C 2\n", frame);
    ASSERT_NE(macros, nullptr);
    EXPECT_STREQ(macros[0].Name, "C");
    EXPECT_EQ(macros[1].Name, nullptr);
    frame.free(macros);
    // With the next allocation failing, the result is a plain null rather than a partly filled
    // list.
    frame.failAfter(0);
    EXPECT_EQ(definesToMacros("#define A 1\n", frame), nullptr);
}

TEST_F(D3d11TextureCommandsTest, TexturesAreCreatedUploadedAndReleased)
{
    // Every subresource given: exact pixels.
    std::vector<uint8_t> rgba = pattern(4 * 4 * 4, 3);
    void const* data[] = {rgba.data()};
    // One row is 4 texels of 4 bytes.
    uint32_t pitches[] = {16};
    // The description starts with the slice count and the two sizes, then has the flags, and ends
    // with the format code, here 5 for R8G8B8A8. The managers' descriptors further down use
    // another order, so the initializers cannot be copied between the two.
    Texture* plain = newTexture({1, 4, 4, 0, 1, 5});
    EXPECT_EQ(runCommand(createTextureCommand(plain, data, pitches, 1, *m_commands->allocator)), zorv::kCommandDone);
    ASSERT_NE(plain->texture, nullptr);
    ASSERT_NE(plain->view, nullptr);
    EXPECT_EQ(pixels(plain), rgba);
    releaseTexture(plain);

    // Dynamic: created empty, then written by the update command.
    Texture* dynamic = newTexture({1, 4, 4, kTextureDynamic, 1, 5});
    EXPECT_EQ(runCommand(createTextureCommand(dynamic, nullptr, nullptr, 0, *m_commands->allocator)),
              zorv::kCommandDone);
    EXPECT_EQ(runCommand(updateTextureCommand(dynamic, data, pitches, 1, *m_commands->allocator)), zorv::kCommandDone);
    EXPECT_EQ(pixels(dynamic), rgba);
    releaseTexture(dynamic);

    // Generated chain from the top level: 3 levels for 4 x 4.
    Texture* mipped = newTexture({1, 4, 4, kTextureGenerateMips, 1, 5});
    EXPECT_EQ(runCommand(createTextureCommand(mipped, data, pitches, 1, *m_commands->allocator)), zorv::kCommandDone);
    ASSERT_NE(mipped->texture, nullptr);
    D3D11_TEXTURE2D_DESC desc;
    mipped->texture->GetDesc(&desc);
    EXPECT_EQ(desc.MipLevels, 3u);
    // The comparison is for equality, so it also shows that a plain mipped texture gets no other
    // flag, such as the cube one.
    EXPECT_EQ(desc.MiscFlags, static_cast<UINT>(D3D11_RESOURCE_MISC_GENERATE_MIPS));
    EXPECT_EQ(pixels(mipped), rgba);
    releaseTexture(mipped);

    // Cube with six top levels: every face uploaded (face 0 read back).
    std::vector<std::vector<uint8_t>> faces;
    void const* faceData[6];
    uint32_t facePitches[6];
    for (int f = 0; f < 6; ++f)
    {
        // Seeds run from 0 to 200 in steps of 40, so they fit a byte and each face has different
        // contents.
        faces.push_back(pattern(4 * 4 * 4, static_cast<uint8_t>(40 * f)));
        // The pointer stays valid while the outer vector grows, because moving an inner vector
        // hands over its heap buffer without copying the bytes.
        faceData[f] = faces.back().data();
        facePitches[f] = 16;
    }
    Texture* cube = newTexture({6, 4, 4, kTextureGenerateMips | kTextureCube, 1, 5});
    // The cube has 6 x 3 = 18 subresources but only six entries are passed, one per face; the
    // lower levels are generated from them.
    EXPECT_EQ(runCommand(createTextureCommand(cube, faceData, facePitches, 6, *m_commands->allocator)),
              zorv::kCommandDone);
    ASSERT_NE(cube->texture, nullptr);
    cube->texture->GetDesc(&desc);
    EXPECT_EQ(desc.ArraySize, 6u);
    EXPECT_EQ(desc.MipLevels, 3u);
    EXPECT_EQ(pixels(cube), faces[0]);
    releaseTexture(cube);
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

TEST_F(D3d11TextureCommandsTest, TexturesThatCannotBeMadeFailWithATrace)
{
    struct Case
    {
        TextureDescription description;
        uint32_t entries;
        char const* text;
    };
    // The first case has two slices of one level, so two subresources against three entries. The
    // second uses code 4, which the format table maps to DXGI_FORMAT_UNKNOWN.
    Case const cases[] = {
        {{2, 4, 4, 0, 1, 5}, 3, "[CreateTexture2DCommand::execute] The initial data does not match the texture's subresources\n"},
        {{1, 4, 4, 0, 1, 4}, 1, "[CreateTexture2DCommand::execute] The texture's format code has no DXGI format\n"},
    };
    std::vector<uint8_t> rgba = pattern(4 * 4 * 4, 9);
    void const* data[] = {rgba.data(), rgba.data(), rgba.data()};
    uint32_t pitches[] = {16, 16, 16};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.text);
        // A new capture for each case keeps the text of one from satisfying the check of the next.
        zorvtest::TraceCapture traces({&KLY_ZORV_ResourceError});
        Texture* t = newTexture(c.description);
        EXPECT_EQ(runCommand(createTextureCommand(t, data, pitches, c.entries, *m_commands->allocator)),
                  zorv::kCommandFailed);
        EXPECT_EQ(t->texture, nullptr);
        EXPECT_EQ(t->view, nullptr);
        EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_ResourceError, kly::tracing::TraceLevelError, c.text));
        // The failed command leaves the record with the caller, and the release command has to
        // accept one whose texture and view are null.
        releaseTexture(t);
    }
    // No memory for the command: none.
    Texture* t = newTexture({1, 4, 4, 0, 1, 5});
    m_frame.failAfter(0);
    EXPECT_EQ(createTextureCommand(t, data, pitches, 1, *m_commands->allocator), nullptr);
    m_frame.failAfter(-1);
    // There is no command to run here, so the record is freed directly.
    m_records.free(t);
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

TEST_F(D3d11TextureCommandsTest, FramebuffersGetTheirThreeViewsAndAreFreedByTheirDestruction)
{
    for (uint32_t depthCode : {13u, 15u})
    {
        SCOPED_TRACE(depthCode);
        void* raw = m_records.allocate(sizeof(Framebuffer), "test", __LINE__);
        memset(raw, 0, sizeof(Framebuffer));
        Framebuffer* fb = new (raw) Framebuffer();
        // Width, height, colour code and depth code, in that order.
        fb->description = {20, 10, 5, depthCode};
        EXPECT_EQ(runCommand(createFramebufferCommand(fb, *m_commands->allocator)), zorv::kCommandDone);
        ASSERT_NE(fb->shaderResourceView, nullptr);
        ASSERT_NE(fb->renderTargetView, nullptr);
        ASSERT_NE(fb->depthStencilView, nullptr);
        D3D11_DEPTH_STENCIL_VIEW_DESC dsv;
        fb->depthStencilView->GetDesc(&dsv);
        EXPECT_EQ(dsv.Format, DXGI_FORMAT_D24_UNORM_S8_UINT);
        // Cleared green and read back through the colour texture.
        float const green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
        m_context->clearRenderTarget(fb->renderTargetView, green);
        ID3D11Resource* resource = nullptr;
        fb->renderTargetView->GetResource(&resource);
        std::vector<uint8_t> read = zorvd3dtest::readBack(m_context->getDevice(), m_context->getDeviceContext(),
                                                          static_cast<ID3D11Texture2D*>(resource), 4);
        // GetResource added a reference, which has to be given back or the texture would outlive
        // its framebuffer.
        resource->Release();
        // This has to stop the test on a wrong size, since the loop below reads four bytes at a
        // time.
        ASSERT_EQ(read.size(), 20u * 10u * 4u);
        size_t wrong = 0;
        for (size_t i = 0; i < read.size(); i += 4)
            wrong += (read[i] != 0 || read[i + 1] != 255 || read[i + 2] != 0 || read[i + 3] != 255) ? 1 : 0;
        EXPECT_EQ(wrong, 0u);
        // The command takes m_records because it frees the record as well as the views; fb is
        // dangling once the buffer has run.
        ASSERT_TRUE(m_commands->appendTeardown(destroyFramebufferCommand(fb, m_records, *m_commands->allocator)));
        EXPECT_EQ(run(), zorv::kCommandDone);
        EXPECT_EQ(m_records.liveBlocks(), 0u);
    }
    // A colour code without a DXGI format: critical, nothing kept.
    Framebuffer fb;
    memset(&fb, 0, sizeof(fb));
    fb.description = {8, 8, 4, 13};
    // An unmapped format is critical for a framebuffer, whereas the texture command reports the
    // same problem as kCommandFailed.
    EXPECT_EQ(runCommand(createFramebufferCommand(&fb, *m_commands->allocator)), zorv::kCommandCritical);
    EXPECT_EQ(fb.renderTargetView, nullptr);
}

TEST_F(D3d11TextureCommandsTest, TheTextureManagerQueuesCreationUpdateAndRelease)
{
    zorv::TextureBudget budget = {0, zorv::TextureBudget::kDefaultLimit};
    zorv::d3d11::TextureManager manager(m_records, budget);
    // Sizes: a cube counts six slices; bit 1 the whole chain.
    EXPECT_EQ(manager.descriptorByteSize({256, 256, 5, 1, kTextureGenerateMips, 0}), 349524u);
    EXPECT_EQ(manager.descriptorByteSize({4, 4, 5, 1, kTextureCube, 0}), 6u * 64u);

    std::vector<uint8_t> rgba = pattern(4 * 4 * 4, 21);
    void const* data[] = {rgba.data()};
    uint32_t pitches[] = {16};
    zorv::d3d11::TextureManager::LevelData levels = {data, pitches};
    zorv::TextureResourceKey none = {0, 0};
    zorv::TextureRecord* r = manager.createTexture({4, 4, 5, 1, kTextureDynamic, 0}, none, &levels, m_commands, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(m_commands->setup.count, 1u);
    EXPECT_EQ(run(), zorv::kCommandDone);
    ASSERT_NE(zorv::d3d11::TextureManager::view(r), nullptr);
    Texture* t = static_cast<Texture*>(r);
    EXPECT_EQ(pixels(t), rgba);

    std::vector<uint8_t> other = pattern(4 * 4 * 4, 99);
    // levels refers to the data array, so replacing its element is enough to make the same
    // LevelData describe the new pixels.
    data[0] = other.data();
    EXPECT_TRUE(manager.updateTexture(r, &levels, m_commands));
    EXPECT_EQ(run(), zorv::kCommandDone);
    EXPECT_EQ(pixels(t), other);

    // Without a key pointer: released in the last group; with one: in the first.
    EXPECT_TRUE(manager.destroyTexture(r, m_commands));
    EXPECT_EQ(m_commands->teardown.count, 1u);
    EXPECT_EQ(run(), zorv::kCommandDone);
    zorv::TextureRecord* keyed = manager.createTexture({4, 4, 5, 1, 0, 0}, none, nullptr, m_commands, nullptr);
    ASSERT_NE(keyed, nullptr);
    EXPECT_EQ(run(), zorv::kCommandDone);
    // The record was created with an empty key, so the pointer is set by hand to reach the other
    // branch of destroyTexture.
    keyed->hashLink.key = &keyed->key;
    EXPECT_TRUE(manager.destroyTexture(keyed, m_commands));
    // The run above emptied the group, so this one command is the release.
    EXPECT_EQ(m_commands->setup.count, 1u);
    EXPECT_EQ(run(), zorv::kCommandDone);
    EXPECT_EQ(m_records.liveBlocks(), 0u);

    // No command: no record.
    m_frame.failAfter(0);
    EXPECT_EQ(manager.createTexture({4, 4, 5, 1, 0, 0}, none, nullptr, m_commands, nullptr), nullptr);
    m_frame.failAfter(-1);
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

TEST_F(D3d11TextureCommandsTest, TheFramebufferManagerMakesTheDefaultAndOwnFramebuffers)
{
    zorv::d3d11::FramebufferManager manager(m_records);
    ASSERT_TRUE(manager.init(*m_commands));
    ASSERT_NE(manager.defaultFramebuffer(), nullptr);
    EXPECT_EQ(run(), zorv::kCommandDone);
    // The default framebuffer uses the context's own views rather than new ones, and it has them
    // only after the queued commands have run.
    EXPECT_EQ(manager.defaultFramebuffer()->renderTargetView, m_context->getDefaultRenderTargetView());
    EXPECT_EQ(manager.defaultFramebuffer()->depthStencilView, m_context->getDefaultDepthStencilView());

    // Codes 5 and 13 together count 7 bytes a pixel: 100 x 50 x 7 = 35000.
    EXPECT_EQ(manager.descriptorByteSize({{100, 50, 5, 13}}), 35000u);
    // Taken before the creation, so the later check holds whether or not the default framebuffer
    // is counted.
    uint32_t const used = manager.usedCount();
    zorv::FramebufferRecord* record = manager.create({{100, 50, 5, 13}}, m_commands);
    ASSERT_NE(record, nullptr);
    // The total equals the new framebuffer alone, so the default one adds nothing to it.
    EXPECT_EQ(manager.totalBytes(), 35000u);
    EXPECT_EQ(run(), zorv::kCommandDone);
    Framebuffer* fb = static_cast<Framebuffer*>(record);
    EXPECT_NE(fb->renderTargetView, nullptr);
    EXPECT_NE(fb->depthStencilView, nullptr);
    EXPECT_NE(fb->shaderResourceView, nullptr);
    EXPECT_TRUE(manager.destroy(record, m_commands));
    EXPECT_EQ(m_commands->teardown.count, 1u);
    EXPECT_EQ(run(), zorv::kCommandDone);
    EXPECT_EQ(manager.usedCount(), used);

    // Out of memory for the command: traced, nothing made or kept.
    zorvtest::TraceCapture traces({&KLY_ZORV_OutOfMemory});
    m_frame.failAfter(0);
    EXPECT_EQ(manager.create({{8, 8, 5, 13}}, m_commands), nullptr);
    m_frame.failAfter(-1);
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_OutOfMemory, kly::tracing::TraceLevelError,
                           "[FramebufferManager::createFramebuffer]: Could not allocate memory for command.\n"));
    // Shutdown takes no command buffer: the default record is freed at once, without another run.
    manager.shutdown();
    EXPECT_EQ(manager.defaultFramebuffer(), nullptr);
    EXPECT_EQ(m_records.liveBlocks(), 0u);
}

} // namespace
