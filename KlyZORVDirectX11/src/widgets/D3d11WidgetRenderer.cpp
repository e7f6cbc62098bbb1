/*
 * Helpers that turn widget values into what a draw needs: colours become bytes, and the view's
 * layer, the pipeline and the depth become a sort key. A finished command then goes into the
 * command buffer under that key. They keep no state.
 */
#include "widgets/D3d11WidgetRenderer.h"

#include "commands/CommandQueueing.h"
#include "datastore/ViewCache.h"

namespace zorv {
namespace d3d11 {

namespace {

uint8_t channel(float value)
{
    // The negated test also sends NaN, which fails every comparison, to 0.
    if (!(value > 0.0f))
        return 0;
    if (value >= 1.0f)
        return 255;
    // Adding 0.5 rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
    return static_cast<uint8_t>(value * 255.0f + 0.5f);
}

} // namespace

void packRGBA8(Color4 const& color, uint8_t out[4])
{
    out[0] = channel(color.r);
    out[1] = channel(color.g);
    out[2] = channel(color.b);
    out[3] = channel(color.a);
}

CommandKey widgetDrawKey(ViewCache const& pass, bool opaque, uint16_t pipelineKey, uint32_t depth)
{
    // The key gets the low 16 bits of the depth, so 0x10002 arrives as 2.
    return CommandKey::compose(pass.layer, 0, opaque ? CommandKey::kOpaque : CommandKey::kTranslucent, pipelineKey,
                               static_cast<uint16_t>(depth & 0xFFFFu));
}

void clipScissor(WidgetCache const& widget, int32_t out[4])
{
    ClipRect const& c = widget.getClipRect();
    out[0] = c.left;
    out[1] = c.top;
    out[2] = c.right;
    out[3] = c.bottom;
}

bool appendWidgetDraw(CommandBuffer& commands, CommandKey key, Command* command)
{
    if (command == nullptr)
        return false;
    if (commands.appendDraw(key, command))
        return true;
    dropCommand(commands, command);
    return false;
}

} // namespace d3d11
} // namespace zorv
