#ifndef KLY_RENDERER_DISPLAY_H
#define KLY_RENDERER_DISPLAY_H

#include <stdint.h>
#include <string.h>

#include "container/KlyString.h"

class KlySceneRoot;
class KlyWorkLoop;
class TouchConfigMapper;

// What a display calls back in the renderer that owns it.
//
// Operations in table order.
class RendererDisplayCallbacks
{
public:
    // The window was closed (failed: because of an error).
    virtual void requestShutdown(bool failed) = 0;
    virtual bool isReady() = 0;
    // The window needs a frame; called on the thread that pumps the window.
    virtual bool renderFrame() = 0;
    virtual KlySceneRoot* getScene() = 0;

protected:
    ~RendererDisplayCallbacks() {}
};

// Ends the run on behalf of a display or renderer.
class KlyShutdownRequester
{
public:
    virtual ~KlyShutdownRequester() {}
    // A critical request also tells that the run failed.
    virtual void requestShutdown(bool critical) = 0;
};

// What a renderer asks a display for; the display keeps a copy.
struct KlyRendererDisplayDescription
{
    // Position of the window's outer top-left corner on the virtual screen.
    int32_t x = 0;
    int32_t y = 0;
    // Client size.
    uint16_t width = 0;
    uint16_t height = 0;
    // Key of the touch configuration.
    int32_t displayId = 0;
    uint32_t hardwareLayerId = 0;
    // 1: framed window with caption.
    uint8_t windowFrame = 0;
    // 1: show, activate and focus the window and let it paint and take input.
    uint8_t showWindow = 0;
    uint8_t verticalSync = 0;
    RendererDisplayCallbacks* callbacks = nullptr;
    KlyShutdownRequester* shutdownRequester = nullptr;
    // The work loop the display belongs to (the window's thread).
    KlyWorkLoop* workLoop = nullptr;
    // The platform's display object, where the platform has one.
    void* nativeDisplay = nullptr;
    kly::container::String caption;
    // Given by the renderer; its meaning is the display factory's.
    uint32_t option = 0;
};

// A window (or the host's native surface) to draw into. Created by the
// display factory on the thread that will pump its messages.
//
// Operations in table order.
class KlyRendererDisplay
{
public:
    // The window was created completely.
    virtual bool isCreated() = 0;
    // Asks the shutdown requester to end the run.
    virtual void requestClose() = 0;
    virtual void release() = 0;
    // After every frame.
    virtual void onFrame() = 0;
    // Property `id` into `out` of `size` bytes: 0 the native window and 1
    // the native display (each a pointer-sized word), 3 hardware layer wanted
    // (one byte), 4 colour resolution, 5 client width, 6 client height
    // (Int32 each), 7 the caption as UTF-8 into the buffer whose address is
    // stored at `out`. False for a null out, a short buffer or an unknown id.
    virtual bool getProperty(uint32_t id, void* out, uint32_t size) = 0;
    virtual ~KlyRendererDisplay() {}
};

namespace kly {
namespace display {

// Display property 7: the caption as UTF-8 into the buffer whose address is
// stored at `out`, terminated within `size` bytes and cut between
// characters. False for a null out, size 0 or a null buffer.
inline bool captionProperty(kly::container::String const& caption, void* out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return false;
    char* buffer = nullptr;
    memcpy(&buffer, out, sizeof(buffer));
    if (buffer == nullptr)
        return false;
    caption.toUTF8(buffer, size);
    return true;
}

} // namespace display
} // namespace kly

// Makes displays for renderers (interface 77, published at run level 0).
//
// Operations in table order.
class KlyRendererDisplayFactory
{
public:
    // A display owned by the caller, or null.
    virtual KlyRendererDisplay* createDisplay(uint32_t type, KlyRendererDisplayDescription const& description) = 0;
    // The virtual screen's size less the borders of a framed window when
    // windowFrame is set.
    virtual int32_t getUsableWidth(bool windowFrame) = 0;
    virtual int32_t getUsableHeight(bool windowFrame) = 0;
    virtual ~KlyRendererDisplayFactory() {}
    // The touch configuration mapper (interface 83).
    virtual void setTouchConfigMapper(TouchConfigMapper* mapper) = 0;
};

#endif
