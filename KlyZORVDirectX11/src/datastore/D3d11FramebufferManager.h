#ifndef ZORV_D3D11_FRAMEBUFFER_MANAGER_H
#define ZORV_D3D11_FRAMEBUFFER_MANAGER_H

#include "commands/TextureCommands.h"
#include "zorv/ResourceManagers.h"

namespace zorv {
namespace d3d11 {

// The Direct3D 11 half of the render core's frame-buffer manager: frame
// buffers made by a command of the first group and destroyed by one of the
// last, and the default framebuffer whose views are the render context's
// default views. Descriptor words: width, height, colour code, depth code.
class FramebufferManager : public zorv::FramebufferManager
{
public:
    explicit FramebufferManager(Allocator& allocator) : zorv::FramebufferManager(allocator), m_allocator(allocator) {}
    ~FramebufferManager() override;

    // The slot table and the default framebuffer, whose views a first-group
    // command fills in. False when either cannot be made.
    bool init(CommandBuffer& commands);
    // Frees the default framebuffer (its views belong to the render context)
    // and the slot table.
    void shutdown();

    // argument: CommandBuffer*.
    FramebufferRecord* createFramebuffer(FramebufferDescriptor const& descriptor, void* argument) override;
    // context: CommandBuffer*.
    bool destroyFramebuffer(FramebufferRecord* framebuffer, void* context) override;
    uint32_t descriptorByteSize(FramebufferDescriptor const& descriptor) override;

    Framebuffer* defaultFramebuffer() const { return m_default; }

private:
    using zorv::FramebufferManager::init;

    Allocator& m_allocator;
    Framebuffer* m_default = nullptr;
};

} // namespace d3d11
} // namespace zorv

#endif
