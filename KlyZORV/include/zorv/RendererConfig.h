#ifndef ZORV_RENDERER_CONFIG_H
#define ZORV_RENDERER_CONFIG_H

#include <stdint.h>

#include "container/KlyString.h"

struct KlyRendererDisplayDescription;

namespace zorv {

// Window flags of a renderer configuration.
enum WindowFlags
{
    kWindowEnableRemoteFramebuffer = 1,
    kWindowShow = 2,
    kWindowShowFrame = 4,
    kWindowDisableVSync = 16,
    kWindowSwapThread = 32
};

struct GlyphCacheSettings
{
    uint16_t width;
    uint16_t height;
    uint32_t count;
};

// One scene's renderer configuration.
struct RendererConfig
{
    typedef void (*FailureFunction)(void* context);

    int16_t x;
    int16_t y;
    int16_t width;
    int16_t height;
    uint32_t hwLayerId;
    uint32_t windowFlags;
    uint32_t sceneId;
    uint32_t showFPS;
    uint32_t multisampling;
    uint8_t editModeActive;
    void* nativeDisplay;
    char const* windowCaption;
    char const* projectName;
    uint32_t resourceCacheSize;
    uint32_t colorMode;
    void* failureContext;
    FailureFunction failureFunction;
    GlyphCacheSettings const* glyphCache;
    // Frames per second at most; 0: no limit.
    int32_t maxFPS;
};

// The caption of a renderer's window.
struct WindowCaption
{
    static char const* const kProductText;
    // windowCaption when not empty; else the scene's name, " - " and the
    // project name when that is not empty, then " - " and the product text.
    static kly::container::String make(RendererConfig const& config, char const* sceneName);
};

// The display description's window part from a configuration: position,
// size, display id, hardware layer, frame, show and vertical sync, the
// platform's display object.
void describeWindow(RendererConfig const& config, KlyRendererDisplayDescription& d);

} // namespace zorv

#endif
