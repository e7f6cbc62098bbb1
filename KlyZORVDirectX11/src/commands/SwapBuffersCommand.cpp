/*
 * Presents the finished frame as a queued command. record() makes the command in the buffer's
 * memory, stores the present arguments and appends it under the swap key; execute() later closes
 * the render timing and presents under a timing of its own.
 */
#include "commands/SwapBuffersCommand.h"

#include "commands/CommandQueueing.h"
#include "datastore/D3d11BufferManager.h"
#include "rendercontext/RenderContext.h"
#include "zorv/ZorvTrace.h"

namespace zorv {
namespace d3d11 {

namespace {
char const kTag[] = "commands/SwapBuffersCommand";
}

void SwapBuffersCommand::execute(CommandStatus& status, void*, void* context3, void*, void*)
{
    // The rendering record the renderer began before the buffer ran ends
    // here; the present has its own.
    ProfileScope::record(KLYPRF_Rendering_Render, 0);
    ProfileScope profile(KLYPRF_Rendering_SwapBuffer);
    RenderContext* context = commandRenderContext(context3);
    // A missing context skips the present and gives the same non-critical failure as a present
    // that returns anything but S_OK.
    status = context != nullptr && context->present(syncInterval, presentFlags) == S_OK ? kCommandDone : kCommandFailed;
}

SwapBuffersCommand* SwapBuffersCommand::record(CommandBuffer& commands, uint32_t syncInterval, uint32_t presentFlags)
{
    SwapBuffersCommand* command = makeCommand<SwapBuffersCommand>(commands, kTag);
    if (command == nullptr)
        return nullptr;
    command->syncInterval = syncInterval;
    command->presentFlags = presentFlags;
    if (!commands.appendDraw(CommandKey::fromValue(kSwapCommandKey), command))
    {
        dropCommand(commands, command);
        return nullptr;
    }
    return command;
}

} // namespace d3d11
} // namespace zorv
