#ifndef ZORV_D3D11_SEND_TO_REMOTE_FB_COMMAND_H
#define ZORV_D3D11_SEND_TO_REMOTE_FB_COMMAND_H

#include <stdint.h>

#include "zorv/Command.h"

class KlyRemoteFramebuffer;

namespace zorv {

struct WidgetTable;

namespace d3d11 {

// Reads the back buffer through a staging texture before the swap and
// hands it, with the scene's widget names and screen quads when the viewer
// accepts the scene, to the remote frame buffer. A read-back that fails
// gives status 1 and a trace: a viewer's trouble never ends the run.
class SendToRemoteFBCommand : public Command
{
public:
    KlyRemoteFramebuffer* remote = nullptr;
    uint16_t frameWidth = 0;
    uint16_t frameHeight = 0;
    uint32_t sceneKey = 0;
    // Kept for the viewer's colour mode; the read-back is always RGBA.
    uint32_t colorMode = 0;
    WidgetTable const* table = nullptr;
    uint8_t acceptsScene = 0;

    void execute(CommandStatus& status, void* context2, void* context3, void* context1, void* context4) override;
    // Queued with the read-back key; none when that fails.
    static SendToRemoteFBCommand* record(CommandBuffer& commands);
};

} // namespace d3d11
} // namespace zorv

#endif
