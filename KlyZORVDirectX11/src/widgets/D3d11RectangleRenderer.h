#ifndef ZORV_D3D11_RECTANGLE_RENDERER_H
#define ZORV_D3D11_RECTANGLE_RENDERER_H

#include "commands/WidgetDrawCommands.h"
#include "widgets/D3d11WidgetRenderer.h"

namespace zorv {
namespace d3d11 {

// Rectangles drawn instanced: one fill instance (68 bytes) and one border
// instance (80 bytes) per widget in two dynamic instance buffers that grow
// and never shrink.
class RectangleRenderer : public WidgetRenderer
{
public:
    static constexpr uint32_t kInitialInstances = 64;

    // GPU buffer, its capacity in bytes and the (first, end) instances of
    // the ranges: blended, opaque, blended clipped, opaque clipped.
    struct InstanceRecord
    {
        Buffer* buffer;
        uint32_t capacity;
        uint32_t first[4];
        uint32_t end[4];
    };

    bool init(DataStore& store, CommandBuffer& commands, Allocator& frame) override;
    bool shutdown(DataStore& store, CommandBuffer& commands, Allocator& frame) override;
    bool update(WidgetCache* const*, uint32_t, ResourceLoaderImpl*, ViewCache&, DataStore&, CommandBuffer&,
                Allocator&) override
    {
        return true;
    }
    bool render(WidgetCache* const* widgets, uint32_t count, ViewCache& pass, DataStore& store,
                CommandBuffer& commands, Allocator& frame) override;
    bool release(WidgetCache* const*, uint32_t, DataStore&, CommandBuffer&) override { return true; }

    InstanceRecord const& fills() const { return m_fills; }
    InstanceRecord const& borders() const { return m_borders; }

    // The border a rectangle draws: its thickness, at most half its smaller
    // side.
    static uint32_t drawnBorder(WidgetCache const& widget);

private:
    // Instance data of both lists, grown buffers, uploads; the depth words
    // of the fills and borders (instance order) come back.
    bool buildInstances(WidgetCache const* const* fill, WidgetCache const* const* border, uint32_t const fr[4][2],
                        uint32_t const br[4][2], DataStore& store, CommandBuffer& commands, Allocator& frame,
                        uint32_t const*& fillDepths, uint32_t const*& borderDepths);
    bool record(RectangleDrawCommandFactory const& factory, InstanceRecord const& instances,
                WidgetCache const* const* list, uint32_t const ranges[4][2], uint32_t const* depths,
                ViewCache& pass, CommandBuffer& commands, bool border);
    bool grow(DataStore& store, CommandBuffer& commands, InstanceRecord& record, uint32_t bytes);

    RectangleDrawCommandFactory m_fillFactory;
    RectangleBorderDrawCommandFactory m_borderFactory;
    InstanceRecord m_fills = {};
    InstanceRecord m_borders = {};
};

} // namespace d3d11
} // namespace zorv

#endif
