#ifndef ZORV_D3D11_SYSTEM_OBJECTS_H
#define ZORV_D3D11_SYSTEM_OBJECTS_H

#include "datastore/ViewCache.h"
#include "zorv/Command.h"

namespace zorv {
namespace d3d11 {

class DataStore;
class RenderContext;

// Makes the renderer's default view cache, which draws into the back buffer,
// when it executes (first group) and stores it in the data store: status
// critical when it cannot be made.
class InitSystemObjectViewCacheCommand : public Command
{
public:
    explicit InitSystemObjectViewCacheCommand(DataStore& store) : m_store(store) {}
    void execute(CommandStatus& status, void* context2, void* context3, void* context1, void* context4) override;

    // A view cache over the render context's viewport and the default
    // framebuffer, cleared to (0, 0, 0, 0), depth 1, stencil 0, with its
    // view constant buffer (immutable, 208 bytes) made at once. None, with a
    // trace, when any step fails.
    static ViewCache* createDefaultViewCache(DataStore& store, RenderContext& context);

private:
    DataStore& m_store;
};

// The default view cache's end: queued in the last group. Nothing happens
// when the command cannot be allocated.
bool queueDestroyDefaultViewCache(DataStore& store, CommandBuffer& commands);
// Frees a view cache and its view constant buffer at once.
void destroyViewCache(DataStore& store, ViewCache* view, RenderContext* context);

} // namespace d3d11
} // namespace zorv

#endif
