/*
 * Copies the finished back buffer to memory the CPU can read and passes it to a remote frame
 * buffer. record() queues a command with default fields under the read-back key, and its caller
 * has to set at least the remote before the buffer runs. execute() then copies into a staging
 * texture, maps it, adds the scene's names and quads when they are wanted, and sends the frame.
 */
#include "commands/SendToRemoteFBCommand.h"

#include "D3d11Trace.h"
#include "KlyRemoteFramebuffer.h"
#include "commands/CommandQueueing.h"
#include "container/KlyChunkArray.h"
#include "container/KlyChunkStringArray.h"
#include "datastore/D3d11BufferManager.h"
#include "rendercontext/RenderContext.h"
#include "zorv/WidgetCache.h"

using kly::tracing::TraceLevelWarning;

namespace zorv {
namespace d3d11 {

namespace {
char const kTag[] = "commands/SendToRemoteFBCommand";
}

void SendToRemoteFBCommand::execute(CommandStatus& status, void*, void* context3, void*, void*)
{
    // Failure is the starting status, so the early returns need not set it.
    status = kCommandFailed;
    RenderContext* context = commandRenderContext(context3);
    if (context == nullptr || remote == nullptr)
        return;
    ID3D11Texture2D* back = nullptr;
    if (context->getBackBuffer(&back) != S_OK || back == nullptr)
    {
        traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
                  "[SendToRemoteFBCommand::execute] No back buffer to read back.\n");
        return;
    }
    D3D11_TEXTURE2D_DESC desc;
    back->GetDesc(&desc);
    // Size and format stay those of the back buffer, which a whole-resource copy needs to match.
    // Direct3D allows a staging texture no bind flags.
    desc.MipLevels = 1;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ID3D11Texture2D* staging = nullptr;
    bool sent = false;
    if (context->createTexture2D(desc, nullptr, &staging) == S_OK && staging != nullptr)
    {
        context->copyResource(staging, back);
        D3D11_MAPPED_SUBRESOURCE mapped;
        if (context->map(staging, 0, D3D11_MAP_READ, 0, &mapped) == S_OK)
        {
            KlyRemoteFrameInfo frame;
            frame.format = 9;
            frame.width = static_cast<uint16_t>(desc.Width);
            frame.height = static_cast<uint16_t>(desc.Height);
            // Rows can be padded, so the receiver must step by this pitch and not by width times
            // pixel size.
            frame.stride = mapped.RowPitch;
            frame.rowOrder = KLY_REMOTE_FRAME_TOP_ROW_FIRST;
            frame.pixels = static_cast<uint8_t const*>(mapped.pData);
            KlyChunkStringArray names;
            KlyChunkArray<uint32_t> quads;
            if (acceptsScene != 0 && table != nullptr &&
                !WidgetTable::packScreenQuads(*table, names, quads, frameWidth, frameHeight))
            {
                // Out of memory: the frame still goes, without its scene.
                names.Clear();
                quads.Clear();
            }
            // The pixels pointer leads into the mapped texture, so the frame has to be sent before
            // unmap ends its validity.
            remote->sendFrame(sceneKey, frame, names, quads);
            context->unmap(staging, 0);
            sent = true;
        }
        context->releaseObject(staging);
    }
    context->releaseObject(back);
    if (!sent)
        traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
                  "[SendToRemoteFBCommand::execute] The frame could not be read back.\n");
    status = sent ? kCommandDone : kCommandFailed;
}

SendToRemoteFBCommand* SendToRemoteFBCommand::record(CommandBuffer& commands)
{
    SendToRemoteFBCommand* command = makeCommand<SendToRemoteFBCommand>(commands, kTag);
    if (command == nullptr)
        return nullptr;
    if (!commands.appendDraw(CommandKey::fromValue(kReadBackCommandKey), command))
    {
        // A refused command does not belong to the buffer, so it is destroyed and freed here.
        dropCommand(commands, command);
        return nullptr;
    }
    return command;
}

} // namespace d3d11
} // namespace zorv
