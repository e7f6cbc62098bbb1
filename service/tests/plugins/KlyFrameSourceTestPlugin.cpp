// A test plug-in that stands in for a renderer: it takes the remote frame
// buffer (interface 56) and, while a viewer asks for frames, hands it a
// 4 x 2 frame of format 9 every 20 ms from a thread of its own, read back
// bottom row first as the GLES read-back does: the lower source row (row 0)
// is all 0x11, the upper one all 0x22, so a viewer sees 0x22 first. Frames
// stop at run level 752 going down, before the frame buffer goes.
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "KlyExport.h"
#include "KlyInterfaceIds.h"
#include "KlyRemoteFramebuffer.h"
#include "container/KlyChunkArray.h"
#include "container/KlyChunkStringArray.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPlugin.h"
#include "loader/KlyPluginCreation.h"
#include "messenger/KlyMessenger.h"

namespace {

uint32_t const kSceneKey = 0x01020304u;

class FrameSource : public KlyPlugin, public KlyMsgReceiver
{
public:
    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    void setInterface(uint32_t id, uint32_t token, void* object) override
    {
        if (token == KLY_INTERFACE_TOKEN && id == KLY_IID_MESSENGER)
            m_messenger = static_cast<KlyMessenger*>(object);
    }
    bool initialize() override { return m_messenger != nullptr && m_messenger->SubscribeSysMsg(this); }
    void shutdown() override
    {
        stop();
        m_messenger->UnsubscribeSysMsg(this);
    }
    ~FrameSource() override { stop(); }

    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override
    {
        if (id != KLY_IID_REMOTE_FRAMEBUFFER || token != KLY_INTERFACE_TOKEN || m_thread.joinable())
            return;
        m_remote = static_cast<KlyRemoteFramebuffer*>(object);
        m_running = true;
        m_thread = std::thread([this] { run(); });
    }
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override
    {
        if (direction < 0 && level > KLY_RUNLEVEL_IPC)
            return KLY_RUNLEVEL_IPC;
        if (direction < 0 && level == KLY_RUNLEVEL_IPC)
            stop();
        return level;
    }

private:
    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    void run()
    {
        uint8_t pixels[32];
        for (unsigned i = 0; i < 16; ++i)
        {
            pixels[i] = 0x11;
            pixels[16 + i] = 0x22;
        }
        KlyChunkStringArray names;
        KlyChunkArray<uint32_t> quads;
        while (m_running)
        {
            if (m_remote->isRequested())
            {
                KlyRemoteFrameInfo frame;
                frame.format = 9;
                frame.width = 4;
                frame.height = 2;
                frame.stride = 16;
                frame.rowOrder = KLY_REMOTE_FRAME_BOTTOM_ROW_FIRST;
                frame.pixels = pixels;
                m_remote->sendFrame(kSceneKey, frame, names, quads);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    KlyMessenger* m_messenger = nullptr;
    KlyRemoteFramebuffer* m_remote = nullptr;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

} // namespace

extern "C" {

KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    kly_preparePluginCreation(argc, argv);
    return new FrameSource();
}

KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    delete static_cast<FrameSource*>(plugin);
}
}
