#ifndef KLY_REMOTE_FRAMEBUFFER_H
#define KLY_REMOTE_FRAMEBUFFER_H

#include <stdint.h>

template <typename T>
class KlyChunkArray;
class KlyChunkStringArray;

// Row order of a frame's pixels.
enum KlyRemoteFrameRowOrder : uint32_t
{
    KLY_REMOTE_FRAME_TOP_ROW_FIRST = 0,
    // As OpenGL ES reads a frame back.
    KLY_REMOTE_FRAME_BOTTOM_ROW_FIRST = 1
};

// One finished frame as a renderer hands it to the remote frame buffer. The
// pixels belong to the caller and are freed when the call returns.
struct KlyRemoteFrameInfo
{
    // 3: 2 bytes a pixel; 6 and 9: 4 bytes a pixel (9: RGBA, 8 bits each).
    uint32_t format = 9;
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    // Bytes from the start of one source row to the start of the next.
    uint32_t stride = 0;
    uint32_t rowOrder = KLY_REMOTE_FRAME_TOP_ROW_FIRST;
    uint8_t const* pixels = nullptr;
};

// Six 32-bit words on 32-bit targets; elsewhere the pixel pointer is
// pointer-sized and aligned behind the five words.
static_assert(sizeof(void*) == 4 ? sizeof(KlyRemoteFrameInfo) == 24
                                 : sizeof(KlyRemoteFrameInfo) == 24 + sizeof(void*),
              "remote frame: format, four 16-bit fields, stride, row order, pixel pointer");

// Lets one outside viewer watch the frames that the renderers draw
// (interface 56). sendFrame runs on the renderer's thread.
//
// Operations in table order.
class KlyRemoteFramebuffer
{
public:
    virtual ~KlyRemoteFramebuffer() {}
    // Sends one frame to the viewer; the names and quads are not sent.
    virtual void sendFrame(uint32_t sceneKey, KlyRemoteFrameInfo const& frame, KlyChunkStringArray const& names,
                           KlyChunkArray<uint32_t> const& quads) = 0;
    // A viewer is attached and wants frames.
    virtual bool isRequested() = 0;
    // Whether the viewer wants widget names and screen quads of the scene.
    virtual bool acceptsScene(uint32_t sceneKey) = 0;
};

#endif
