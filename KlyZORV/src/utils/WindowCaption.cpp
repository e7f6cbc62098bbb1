/*
 * Builds the window caption from the configuration and scene name, and translates the
 * configuration into the display description used for a window.
 */
#include "zorv/RendererConfig.h"

#include "KlyRendererDisplay.h"

namespace zorv {

char const* const WindowCaption::kProductText = "QW Varnok KLY";

// A non-empty configured caption is used alone. Otherwise the parts are scene, project and product
// text joined by " - ", with an empty project left out together with its separator. A null scene
// name counts as empty, so the caption then starts with " - ".
kly::container::String WindowCaption::make(RendererConfig const& config, char const* sceneName)
{
    kly::container::String caption;
    if (config.windowCaption != nullptr && config.windowCaption[0] != 0)
    {
        caption.appendUTF8(config.windowCaption);
        return caption;
    }
    caption.appendUTF8(sceneName != nullptr ? sceneName : "");
    if (config.projectName != nullptr && config.projectName[0] != 0)
    {
        caption.appendUTF8(" - ");
        caption.appendUTF8(config.projectName);
    }
    caption.appendUTF8(" - ");
    caption.appendUTF8(kProductText);
    return caption;
}

} // namespace zorv

namespace zorv {

void describeWindow(RendererConfig const& config, KlyRendererDisplayDescription& d)
{
    d.x = config.x;
    d.y = config.y;
    // The size fields have 16 bits, so width and height must not exceed 65535.
    d.width = static_cast<uint16_t>(config.width);
    d.height = static_cast<uint16_t>(config.height);
    d.displayId = static_cast<int32_t>(config.sceneId);
    d.hardwareLayerId = config.hwLayerId;
    bool const show = (config.windowFlags & kWindowShow) != 0;
    // A frame needs both flags; the frame flag alone has no effect on a hidden window.
    d.windowFrame = show && (config.windowFlags & kWindowShowFrame) != 0 ? 1 : 0;
    d.showWindow = show ? 1 : 0;
    // Vertical sync is on unless the flag disables it.
    d.verticalSync = (config.windowFlags & kWindowDisableVSync) != 0 ? 0 : 1;
    d.nativeDisplay = config.nativeDisplay;
}

} // namespace zorv
