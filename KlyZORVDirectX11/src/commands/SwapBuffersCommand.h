#ifndef ZORV_D3D11_SWAP_BUFFERS_COMMAND_H
#define ZORV_D3D11_SWAP_BUFFERS_COMMAND_H

#include <stdint.h>

#include "zorv/Command.h"

namespace zorv {
namespace d3d11 {

// Presents the frame with its sync interval and flags: done when the
// present succeeded, else the non-critical failure (the run goes on).
class SwapBuffersCommand : public Command
{
public:
    uint32_t syncInterval = 1;
    uint32_t presentFlags = 0;

    void execute(CommandStatus& status, void* context2, void* context3, void* context1, void* context4) override;
    // Queued with the swap key, after every draw; none when that fails.
    static SwapBuffersCommand* record(CommandBuffer& commands, uint32_t syncInterval, uint32_t presentFlags);
};

} // namespace d3d11
} // namespace zorv

#endif
