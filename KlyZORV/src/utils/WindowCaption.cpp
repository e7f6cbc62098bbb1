#include "zorv/RendererConfig.h"

namespace zorv {

char const* const WindowCaption::kProductText = "QW Varnok KLY";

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
