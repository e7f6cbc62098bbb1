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
    return m_rectangles.init(store, commands, frame) && m_images.init(store, commands, frame) &&
           m_labels.init(store, commands, frame) && m_models.init(store, commands, frame);
}

void RenderCore::shutdown(DataStore& store, CommandBuffer& commands, Allocator& frame)
{
    m_models.shutdown(store, commands, frame);
    m_labels.shutdown(store, commands, frame);
    m_images.shutdown(store, commands, frame);
    m_rectangles.shutdown(store, commands, frame);
}

ViewCache* RenderCore::frameView(WidgetTable const& table, DataStore& store)
{
    if (table.view != nullptr && table.view->renderData[kViewWord] != nullptr)
        return static_cast<ViewCache*>(table.view->renderData[kViewWord]);
    return store.defaultViewCache();
}

bool RenderCore::update(WidgetTable& table, ResourceLoaderImpl* loader, DataStore& store, CommandBuffer& commands,
                        Allocator& frame)
{
    if (table.view != nullptr && table.view->renderData[kViewWord] == nullptr)
    {
        table.view->renderData[kViewWord] = store.defaultViewCache();
        table.view->renderData[kDefaultViewWord] = reinterpret_cast<void*>(static_cast<uintptr_t>(1));
    }
    ViewCache* view = frameView(table, store);
    if (view == nullptr)
        return false;
    // Every renderer runs: one whose widgets fail leaves only those out.
    bool ok = m_rectangles.update(table.rectangles.entries, table.rectangles.count, loader, *view, store, commands,
                                  frame);
    ok = m_images.update(table.images.entries, table.images.count, loader, *view, store, commands, frame) && ok;
    ok = m_labels.update(table.labels.entries, table.labels.count, loader, *view, store, commands, frame) && ok;
    ok = m_models.update(table.models.entries, table.models.count, loader, *view, store, commands, frame) && ok;
    return ok;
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
    if (clear != nullptr && !commands.appendDraw(CommandKey::compose(view->layer, 0, CommandKey::kLayerSetup, 0, 0), clear))
    {
        dropCommand(commands, clear);
        ok = false;
    }
    ok = m_rectangles.render(table.rectangles.entries, table.rectangles.count, *view, store, commands, frame);
    ok = m_images.render(table.images.entries, table.images.count, *view, store, commands, frame) && ok;
    ok = m_labels.render(table.labels.entries, table.labels.count, *view, store, commands, frame) && ok;
    ok = m_models.render(table.models.entries, table.models.count, *view, store, commands, frame) && ok;
    return ok;
}

void RenderCore::releaseWidgetCache(WidgetCache& cache, DataStore& store, CommandBuffer& commands)
{
    WidgetCache* list[1] = {&cache};
    switch (cache.type)
    {
    case kRenderView:
        cache.renderData[kViewWord] = nullptr;
        cache.renderData[kDefaultViewWord] = nullptr;
        break;
    case kRenderRectangle:
        m_rectangles.release(list, 1, store, commands);
        break;
    case kRenderImage:
        m_images.release(list, 1, store, commands);
        break;
    case kRenderLabel:
        m_labels.release(list, 1, store, commands);
        break;
    case kRenderModel:
        m_models.release(list, 1, store, commands);
        break;
    default:
        break;
    }
}

} // namespace d3d11
} // namespace zorv
