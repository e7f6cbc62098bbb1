#ifndef ZORV_D3D11_WIDGET_RENDERER_H
#define ZORV_D3D11_WIDGET_RENDERER_H

#include <stdint.h>

#include "zorv/Command.h"
#include "zorv/WidgetCache.h"

namespace zorv {

class ResourceLoaderImpl;

namespace d3d11 {

class DataStore;
struct ViewCache;

// What each widget renderer of the back-end implements, in table order.
// Every operation but the destructor reports success.
class WidgetRenderer
{
public:
    virtual ~WidgetRenderer() {}
    virtual bool init(DataStore& store, CommandBuffer& commands, Allocator& frame) = 0;
    virtual bool shutdown(DataStore& store, CommandBuffer& commands, Allocator& frame) = 0;
    virtual bool update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, ViewCache& pass,
                        DataStore& store, CommandBuffer& commands, Allocator& frame) = 0;
    virtual bool render(WidgetCache* const* widgets, uint32_t count, ViewCache& pass, DataStore& store,
                        CommandBuffer& commands, Allocator& frame) = 0;
    virtual bool release(WidgetCache* const* widgets, uint32_t count, DataStore& store, CommandBuffer& commands) = 0;
};

// A renderer that draws nothing (for a render core whose other slots are
// under test).
class NullWidgetRenderer : public WidgetRenderer
{
public:
    bool init(DataStore&, CommandBuffer&, Allocator&) override { return true; }
    bool shutdown(DataStore&, CommandBuffer&, Allocator&) override { return true; }
    bool update(WidgetCache* const*, uint32_t, ResourceLoaderImpl*, ViewCache&, DataStore&, CommandBuffer&,
                Allocator&) override
    {
        return true;
    }
    bool render(WidgetCache* const*, uint32_t, ViewCache&, DataStore&, CommandBuffer&, Allocator&) override
    {
        return true;
    }
    bool release(WidgetCache* const*, uint32_t, DataStore&, CommandBuffer&) override { return true; }
};

// Colour bytes R, G, B, A of a colour, each channel clamped to [0, 1].
void packRGBA8(Color4 const& color, uint8_t out[4]);

// The sort key of a widget draw: opaque draws grouped by pipeline, then the
// blended ones from the farthest to the nearest.
CommandKey widgetDrawKey(ViewCache const& pass, bool opaque, uint16_t pipelineKey, uint32_t depth);

// The clip rectangle of a widget as a scissor rectangle.
void clipScissor(WidgetCache const& widget, int32_t out[4]);

// Appends a draw with its key; a command the sorted group cannot take is
// destroyed and freed, and the result is false.
bool appendWidgetDraw(CommandBuffer& commands, CommandKey key, Command* command);

} // namespace d3d11
} // namespace zorv

#endif
