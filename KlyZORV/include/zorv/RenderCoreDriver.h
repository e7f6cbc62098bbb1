#ifndef ZORV_RENDER_CORE_DRIVER_H
#define ZORV_RENDER_CORE_DRIVER_H

#include <stdint.h>

#include "zorv/Allocator.h"
#include "zorv/Command.h"
#include "zorv/WidgetCache.h"

namespace zorv {

class ResourceLoaderImpl;

// The view widget's renderer words: the view a frame is drawn into and
// whether that is the data store's default one.
unsigned const kRenderCoreViewWord = 0;
unsigned const kRenderCoreDefaultViewWord = 1;

// The view a frame is drawn into: the view widget's, else the default.
template <class View>
View* renderCoreFrameView(WidgetTable const& table, View* defaultView)
{
    if (table.view != nullptr && table.view->renderData[kRenderCoreViewWord] != nullptr)
        return static_cast<View*>(table.view->renderData[kRenderCoreViewWord]);
    return defaultView;
}

// A view widget without a view of its own draws into the default one.
template <class View>
void attachDefaultView(WidgetTable& table, View* defaultView)
{
    if (table.view != nullptr && table.view->renderData[kRenderCoreViewWord] == nullptr)
    {
        table.view->renderData[kRenderCoreViewWord] = defaultView;
        table.view->renderData[kRenderCoreDefaultViewWord] = reinterpret_cast<void*>(static_cast<uintptr_t>(1));
    }
}

// The four widget renderers of a back-end's render core, driven in the
// order rectangle, image, label, model. Every renderer runs in a pass; one
// that fails leaves only its widgets out and fails the pass. Renderer is
// the back-end's widget renderer interface over its Store and View.
template <class Renderer, class Store, class View>
class WidgetRendererSet
{
public:
    WidgetRendererSet(Renderer& rectangles, Renderer& images, Renderer& labels, Renderer& models)
        : rectangles(rectangles), images(images), labels(labels), models(models)
    {
    }

    bool update(WidgetTable& table, ResourceLoaderImpl* loader, View& view, Store& store, CommandBuffer& commands,
                Allocator& frame)
    {
        bool ok = rectangles.update(table.rectangles.entries, table.rectangles.count, loader, view, store, commands,
                                    frame);
        ok = images.update(table.images.entries, table.images.count, loader, view, store, commands, frame) && ok;
        ok = labels.update(table.labels.entries, table.labels.count, loader, view, store, commands, frame) && ok;
        ok = models.update(table.models.entries, table.models.count, loader, view, store, commands, frame) && ok;
        return ok;
    }

    bool render(WidgetTable& table, View& view, Store& store, CommandBuffer& commands, Allocator& frame)
    {
        bool ok = rectangles.render(table.rectangles.entries, table.rectangles.count, view, store, commands, frame);
        ok = images.render(table.images.entries, table.images.count, view, store, commands, frame) && ok;
        ok = labels.render(table.labels.entries, table.labels.count, view, store, commands, frame) && ok;
        ok = models.render(table.models.entries, table.models.count, view, store, commands, frame) && ok;
        return ok;
    }

    // By the cache's render type: a view's two renderer words are cleared,
    // rectangles, images, labels and models go to their renderer.
    void release(WidgetCache& cache, Store& store, CommandBuffer& commands)
    {
        WidgetCache* list[1] = {&cache};
        switch (cache.type)
        {
        case kRenderView:
            cache.renderData[kRenderCoreViewWord] = nullptr;
            cache.renderData[kRenderCoreDefaultViewWord] = nullptr;
            break;
        case kRenderRectangle:
            rectangles.release(list, 1, store, commands);
            break;
        case kRenderImage:
            images.release(list, 1, store, commands);
            break;
        case kRenderLabel:
            labels.release(list, 1, store, commands);
            break;
        case kRenderModel:
            models.release(list, 1, store, commands);
            break;
        default:
            break;
        }
    }

    Renderer& rectangles;
    Renderer& images;
    Renderer& labels;
    Renderer& models;
};

} // namespace zorv

#endif
