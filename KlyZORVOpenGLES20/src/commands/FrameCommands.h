#ifndef ZORV_GLES_FRAME_COMMANDS_H
#define ZORV_GLES_FRAME_COMMANDS_H

#include <stdint.h>

#include "commands/Commands.h"
#include "zorv/WidgetCache.h"

class KlyRemoteFramebuffer;

namespace zorv {
namespace gles20 {

// Presents the frame: status 0 when the swap succeeded, else 1.
class SwapBuffersCommand : public Command
{
public:
    void execute(CommandStatus& status, void* store, void* state, void* context, void* allocator) override;
    // Allocates one from the buffer's allocator and queues it with the swap
    // key; false (nothing left allocated) when that fails.
    static bool record(CommandBuffer& buffer);
};

// Reads the frame back before the swap and hands it, with the scene's
// widget names and screen quads when the viewer accepts the scene, to the
// remote frame buffer.
class SendToRemoteFBCommand : public Command
{
public:
    uint16_t windowWidth = 0;
    uint16_t windowHeight = 0;
    uint32_t windowFlags = 0;
    uint32_t sceneKey = 0;
    uint8_t acceptsScene = 0;
    uint32_t colorMode = 0;
    KlyRemoteFramebuffer* remote = nullptr;
    WidgetTable const* table = nullptr;

    // Status 0 when the frame was sent; 1 when the pixel block could not be
    // allocated (nothing is sent then).
    void execute(CommandStatus& status, void* store, void* state, void* context, void* allocator) override;
    // Queued with the read-back key; null when that fails.
    static SendToRemoteFBCommand* record(CommandBuffer& buffer);
};

} // namespace gles20
} // namespace zorv

#endif
