/*
 * Records frames sent to a remote frame buffer so that a test can inspect them after the sender
 * has released its data. sendFrame turns each call into one self-contained entry appended to
 * frames, in order of arrival. The two queries answer from plain fields that the test sets
 * beforehand; sendFrame does not consult them.
 */
#ifndef ZORV_REMOTE_FRAMEBUFFER_DOUBLE_H
#define ZORV_REMOTE_FRAMEBUFFER_DOUBLE_H

#include <stdint.h>
#include <string>
#include <vector>

#include "KlyRemoteFramebuffer.h"
#include "container/KlyChunkArray.h"
#include "container/KlyChunkStringArray.h"

namespace zorvtest {

// A remote frame buffer (interface 56) that copies every frame it gets, as
// the service must: the caller frees pixels and arrays when sendFrame
// returns.
class RemoteFramebufferDouble : public KlyRemoteFramebuffer
{
public:
    struct Frame
    {
        uint32_t sceneKey;
        KlyRemoteFrameInfo info;
        std::vector<uint8_t> pixels;
        std::vector<std::string> names;
        std::vector<int32_t> quads;
    };

    void sendFrame(uint32_t sceneKey, KlyRemoteFrameInfo const& frame, KlyChunkStringArray const& names,
                   KlyChunkArray<uint32_t> const& quads) override
    {
        Frame f;
        f.sceneKey = sceneKey;
        f.info = frame;
        // Stride counts bytes, so row padding is copied too: stride 400 and height 50 give 20000
        // bytes.
        size_t bytes = static_cast<size_t>(frame.stride) * frame.height;
        if (frame.pixels != nullptr)
            f.pixels.assign(frame.pixels, frame.pixels + bytes);
        // The copied info would otherwise keep the caller's pointer; read Frame::pixels instead,
        // which is empty if none were sent.
        f.info.pixels = nullptr;
        for (unsigned i = 0; i < names.GetLength(); ++i)
        {
            kly::container::String s;
            names.GetStringEx(i, s);
            // A null text becomes an empty entry, so indices still match the sender's.
            f.names.push_back(s.getUTF8() != nullptr ? s.getUTF8() : "");
        }
        std::vector<uint32_t> raw(quads.GetCount());
        if (!raw.empty())
            quads.Read(0, raw.data(), static_cast<unsigned>(raw.size()));
        // Values turn signed here: 0xFFFFFFFF is stored as -1.
        f.quads.assign(raw.begin(), raw.end());
        frames.push_back(f);
    }
    bool isRequested() override { return requested; }
    // An acceptKey of 0 accepts no scene, not even key 0.
    bool acceptsScene(uint32_t sceneKey) override { return acceptKey != 0 && sceneKey == acceptKey; }

    bool requested = true;
    uint32_t acceptKey = 0;
    std::vector<Frame> frames;
};

} // namespace zorvtest

#endif
