/*
 * Runs the rectangle, image, label and model renderers as one group and records the clear that
 * belongs to a frame's pass. The work goes into the command buffer handed in; this code executes
 * nothing itself. Within a frame update must come before render, because update is what attaches
 * the default view cache to a view widget that has none, and both then work on the view that
 * frameView picks.
 */
#include "rendercore/D3d11RenderCore.h"

#include "commands/CommandQueueing.h"
#include "commands/WidgetDrawCommands.h"
#include "datastore/D3d11DataStore.h"
#include "datastore/ViewCache.h"

namespace zorv {
namespace d3d11 {

namespace {
char const kTag[] = "RenderCore";
}

bool RenderCore::init(DataStore& store, ResourceLoaderImpl*, CommandBuffer& commands, Allocator& frame)
{
    return m_renderers.rectangles.init(store, commands, frame) && m_renderers.images.init(store, commands, frame) &&
           m_renderers.labels.init(store, commands, frame) && m_renderers.models.init(store, commands, frame);
}

void RenderCore::shutdown(DataStore& store, CommandBuffer& commands, Allocator& frame)
{
    // All four are shut down even when init stopped at an earlier one, so a renderer's shutdown
    // must cope with an init that failed or never ran.
    m_renderers.models.shutdown(store, commands, frame);
    m_renderers.labels.shutdown(store, commands, frame);
    m_renderers.images.shutdown(store, commands, frame);
    m_renderers.rectangles.shutdown(store, commands, frame);
}

ViewCache* RenderCore::frameView(WidgetTable const& table, DataStore& store)
{
    return renderCoreFrameView(table, store.defaultViewCache());
}

bool RenderCore::update(WidgetTable& table, ResourceLoaderImpl* loader, DataStore& store, CommandBuffer& commands,
                        Allocator& frame)
{
    attachDefaultView(table, store.defaultViewCache());
    ViewCache* view = frameView(table, store);
    if (view == nullptr)
        return false;
    return m_renderers.update(table, loader, *view, store, commands, frame);
}

bool RenderCore::render(WidgetTable& table, DataStore& store, CommandBuffer& commands, Allocator& frame)
{
    ViewCache* view = frameView(table, store);
    if (view == nullptr)
        return false;
    ClearViewCommand* clear = makeCommand<ClearViewCommand>(commands, kTag, view->renderTarget, view->clearFlags,
                                                            view->clearColor, view->clearDepth, view->clearStencil);
    // A clear that cannot be queued fails the pass; the widgets are drawn
    // all the same.
    bool ok = clear != nullptr;
    // The queue takes the command over only when appendDraw succeeds; a refused one is still held
    // here and has to be dropped.
    if (clear != nullptr && !commands.appendDraw(CommandKey::compose(view->layer, 0, CommandKey::kLayerSetup, 0, 0), clear))
    {
        dropCommand(commands, clear);
        ok = false;
    }
    // The call stands to the left of && so that it runs even when ok is already false.
    ok = m_renderers.render(table, *view, store, commands, frame) && ok;
    return ok;
}

void RenderCore::releaseWidgetCache(WidgetCache& cache, DataStore& store, CommandBuffer& commands)
{
    m_renderers.release(cache, store, commands);
}

} // namespace d3d11
} // namespace zorv
