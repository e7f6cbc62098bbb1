#ifndef ZORV_D3D11_BUFFER_MANAGER_H
#define ZORV_D3D11_BUFFER_MANAGER_H

#include <d3d11.h>

#include "zorv/Command.h"
#include "zorv/ResourceManagers.h"

namespace zorv {
namespace d3d11 {

class RenderContext;

// A buffer of the Direct3D 11 back-end: the generic record and its GPU
// buffer (none until created).
struct Buffer : BufferRecord
{
    ID3D11Buffer* buffer;
};

// The execution contexts every command of this back-end gets:
// CommandBuffer::execute(status, buffer, data store, execution context,
// render context, frame allocator).
inline RenderContext* commandRenderContext(void* context3)
{
    return static_cast<RenderContext*>(context3);
}

// Vertex, index and constant buffers (types 0, 1, 2) with default,
// immutable or dynamic usage (0, 1, 2). Deferred operations record commands:
// creation and updates in the command buffer's first group, destruction in
// its last; the "at once" forms act on the render context directly.
class BufferManager : public zorv::BufferManager
{
public:
    explicit BufferManager(Allocator& allocator) : zorv::BufferManager(allocator) {}

    Buffer* createAtOnce(BufferDescriptor const& descriptor, void const* data, RenderContext& context);
    // argument: the CommandBuffer*. The data must stay valid until the
    // command buffer has executed.
    BufferRecord* createBuffer(BufferDescriptor const& descriptor, void const* data, void* argument) override;
    // context: the CommandBuffer*.
    bool updateBuffer(BufferRecord* buffer, void const* data, uint32_t size, void* context) override;
    void freeHandle(BufferRecord* buffer) override;
    bool destroyAtOnce(BufferRecord* buffer, RenderContext& context);
    // context: the CommandBuffer*.
    bool destroyBuffer(BufferRecord* buffer, void* context) override;

    // The GPU work of the commands: false on a Direct3D failure or a type
    // or usage without a Direct3D form.
    static bool createGpuBuffer(Buffer& buffer, void const* data, RenderContext& context);
    static bool updateGpuBuffer(Buffer& buffer, void const* data, uint32_t size, RenderContext& context);

    static ID3D11Buffer* d3dBuffer(BufferRecord const* record) { return static_cast<Buffer const*>(record)->buffer; }

    using zorv::BufferManager::allocator;
};

// Bind flags, usage and CPU access of a buffer's type and usage; false for
// any other type or usage.
bool bufferBindFlags(uint32_t type, uint32_t& bindFlags);
bool bufferUsage(uint32_t usage, D3D11_USAGE& d3dUsage, uint32_t& cpuAccess);

} // namespace d3d11
} // namespace zorv

#endif
