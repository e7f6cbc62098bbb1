/*
 * Ends a frame with two queued commands: one reads the window's pixels back and sends them to a
 * remote viewer, the other swaps the buffers. Both are allocated from the command buffer's
 * allocator and queued under fixed keys, so their place in the frame is set by the key rather than
 * by the moment record is called.
 */
#include "commands/FrameCommands.h"

#include <new>
#include <string.h>

#include "KlyRemoteFramebuffer.h"
#include "container/KlyChunkArray.h"
#include "container/KlyChunkStringArray.h"
#include "zorv/ZorvTrace.h"

namespace zorv {
namespace gles20 {

namespace {
char const kTag[] = "FrameCommands.cpp";

// Until appendDraw accepts the command this function owns it, so a refused command is destroyed
// and freed here and the caller sees null.
template <typename T>
T* recordDraw(CommandBuffer& buffer, uint64_t key, int line)
{
    void* raw = buffer.allocator->allocate(sizeof(T), kTag, line);
    if (raw == nullptr)
        return nullptr;
    T* command = new (raw) T();
    if (!buffer.appendDraw(CommandKey::fromValue(key), command))
    {
        command->~T();
        buffer.allocator->free(raw);
        return nullptr;
    }
    return command;
}
} // namespace

void SwapBuffersCommand::execute(CommandStatus& status, void*, void*, void* context, void*)
{
    // The rendering record that the renderer began before the command
    // buffer ran ends here; the swap has its own.
    ProfileScope::record(KLYPRF_Rendering_Render, 0);
    ProfileScope profile(KLYPRF_Rendering_SwapBuffer);
    status = ExecutionContext::context(context).swapBuffers() ? kCommandDone : kCommandFailed;
}

bool SwapBuffersCommand::record(CommandBuffer& buffer)
{
    return recordDraw<SwapBuffersCommand>(buffer, kSwapCommandKey, __LINE__) != nullptr;
}

SendToRemoteFBCommand* SendToRemoteFBCommand::record(CommandBuffer& buffer)
{
    return recordDraw<SendToRemoteFBCommand>(buffer, kReadBackCommandKey, __LINE__);
}

void SendToRemoteFBCommand::execute(CommandStatus& status, void*, void*, void* context, void* allocator)
{
    status = kCommandDone;
    if (remote == nullptr)
        return;
    RenderContext& rc = ExecutionContext::context(context);
    Allocator& memory = ExecutionContext::allocator(allocator);
    Rect32 viewport = {0, 0, 0, 0};
    rc.getWindowViewport(viewport);
    uint32_t w = static_cast<uint32_t>(viewport.width) & 0xFFFFu;
    uint32_t h = static_cast<uint32_t>(viewport.height) & 0xFFFFu;
    // The product is taken in 64 bits because two 16-bit sides times 4 can pass 32 bits: 1920 x
    // 1080 gives 8294400 bytes, while 65535 x 65535 is turned down by the range test below.
    uint64_t bytes = static_cast<uint64_t>(w) * h * 4u;
    unsigned char* pixels = nullptr;
    if (bytes > 0 && bytes <= UINT32_MAX)
        pixels = static_cast<unsigned char*>(memory.allocate(static_cast<uint32_t>(bytes), kTag, 80));
    if (pixels == nullptr)
    {
        status = kCommandFailed;
        return;
    }
    // Pixels that the read-back does not write go out as zeros, not as old heap contents.
    memset(pixels, 0, static_cast<size_t>(bytes));
    rc.readPixels(w, h, pixels);
    KlyRemoteFrameInfo frame;
    frame.format = 9;
    frame.width = static_cast<uint16_t>(w);
    frame.height = static_cast<uint16_t>(h);
    frame.stride = w * 4u;
    frame.rowOrder = KLY_REMOTE_FRAME_BOTTOM_ROW_FIRST;
    frame.pixels = pixels;
    KlyChunkStringArray names;
    KlyChunkArray<uint32_t> quads;
    if (acceptsScene != 0 && table != nullptr &&
        !WidgetTable::packScreenQuads(*table, names, quads, windowWidth, windowHeight))
    {
        // Out of memory: the frame still goes, without a scene.
        names.Clear();
        quads.Clear();
    }
    // The pixel block is freed right after this call, so sendFrame must be done with it on return.
    remote->sendFrame(sceneKey, frame, names, quads);
    memory.free(pixels);
}

} // namespace gles20
} // namespace zorv
