// The remote frame buffer component's run-level hold with --remotefb: armed
// at 0, taken at 752, released by the first viewer, by message 101 or at
// 65535 going down, and never taken twice in one start-up. (A program of its
// own: the switch is process-wide.)
#include "KlyServiceComponents.h"

#include "KlyFakeMessenger.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "loader/KlyPluginLoader.h"
#include "pd/KlySocketServicePD.h"
#include "system/KlyDebugMode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kly::service;

namespace {

class MessengerLoader : public KlyPluginLoader
{
public:
    bool loadPlugin(KlyPath const&, unsigned, char const* const*) override { return false; }
    bool loadPlugin(KlyCreatePluginFunction, KlyDestroyPluginFunction, unsigned, char const* const*) override
    {
        return false;
    }
    bool loadPlugins(KlyPath const&, unsigned, char const* const*) override { return false; }
    void* getInterface(uint32_t id, uint32_t token) override
    {
        return id == KLY_IID_MESSENGER && token == KLY_INTERFACE_TOKEN ? &messenger : nullptr;
    }
    void unloadPlugins() override {}
    bool run(bool&, bool) override { return false; }
    void exit() override {}

    klytest::FakeMessenger messenger;
};

// Steps: "0" level 0 up, "751", "752" up, "viewer" a connection on id 1,
// "101" the shut-down message, "top" level 65535 down.
struct Row
{
    std::vector<std::string> steps;
    size_t locks;
    size_t unlocks;
    unsigned heldAtEnd;
};

TEST(RemoteFramebufferHold, Table)
{
    KlyDebugMode::setRemoteFb();
    std::vector<Row> const rows = {
        {{"0", "751", "752"}, 1, 0, 1},
        {{"0", "751", "752", "viewer"}, 1, 1, 0},
        {{"0", "751", "752", "viewer", "viewer", "101", "top"}, 1, 1, 0},
        {{"0", "751", "752", "101"}, 1, 1, 0},
        {{"0", "751", "752", "top"}, 1, 1, 0},
        // Not armed: no level 0 seen in this start-up.
        {{"751", "752", "viewer"}, 0, 0, 0},
        // Released once: taken again only after the next level 0.
        {{"0", "751", "752", "viewer", "752"}, 1, 1, 0},
    };
    for (size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(i);
        MessengerLoader loader;
        klytest::RecordingServiceMapper mapper;
        RemoteFramebufferComponent c;
        c.setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN, static_cast<KlyPluginLoader*>(&loader));
        ASSERT_TRUE(c.initialize());
        c.HandleInterface(KLY_IID_SERVICE_MAPPER, KLY_INTERFACE_TOKEN, 101, &mapper);
        std::vector<KlySocketServicePD*> sockets;
        for (std::string const& s : rows[i].steps)
        {
            if (s == "viewer")
            {
                ASSERT_EQ(1u, mapper.handlers.count(KLY_SID_REMOTE_FRAMEBUFFER));
                sockets.push_back(new KlySocketServicePD());  // closed: refused and handed back
                mapper.handlers[KLY_SID_REMOTE_FRAMEBUFFER](sockets.back());
            }
            else if (s == "101")
            {
                KlyMsgHandle m = loader.messenger.CreateMsg(KLY_MID_RUN_SHUTDOWN, 0);
                c.HandleMessage(m);
                loader.messenger.DestroyMsg(m);
            }
            else if (s == "top")
                c.HandleRunlevel(65535, -1);
            else
                c.HandleRunlevel(static_cast<uint16_t>(std::stoi(s)), 1);
        }
        EXPECT_EQ(rows[i].locks, loader.messenger.publishedWithId(KLY_MID_RUN_RUNLEVEL_LOCK).size());
        EXPECT_EQ(rows[i].unlocks, loader.messenger.publishedWithId(KLY_MID_RUN_RUNLEVEL_UNLOCK).size());
        EXPECT_EQ(rows[i].heldAtEnd, c.holdCount());
        EXPECT_EQ(sockets.size(), mapper.released.size());
        c.HandleRunlevel(751, -1);
        c.shutdown();
        for (KlySocketServicePD* s : sockets)
            delete s;
    }
}

} // namespace
