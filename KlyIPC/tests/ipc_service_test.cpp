// The IPC component's run levels and interface publications: the admin
// channel is registered on the first mapper at 752 when it is ready by then,
// and withdrawn going down.
#include <gtest/gtest.h>

#include <vector>

#include "KlyIPCService.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "events/KlyExternalEventSystem.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"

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
    void* getInterface(uint32_t, uint32_t) override { return nullptr; }
    void unloadPlugins() override {}
    bool run(bool&, bool) override { return false; }
    void exit() override {}
};

TEST(IPCService, RunLevelAnswersAndRegistration)
{
    struct Row
    {
        uint16_t version;   // the first mapper's ready level; 0: no mapper
        bool secondMapper;  // a second publication of 55 follows
        bool registered;
    };
    std::vector<Row> const rows = {
        {101, false, true},
        {752, false, true},
        {753, false, false},
        {0, false, false},
        {101, true, true},
    };
    for (size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(i);
        kly::ipc::KlyIPCService service;
        MessengerLoader loader;
        service.initialize(&loader);  // no messenger: still usable
        klytest::RecordingServiceMapper first, second;
        if (rows[i].version != 0)
            service.HandleInterface(KLY_IID_SERVICE_MAPPER, KLY_INTERFACE_TOKEN, rows[i].version, &first);
        if (rows[i].secondMapper)
            service.HandleInterface(KLY_IID_SERVICE_MAPPER, KLY_INTERFACE_TOKEN, 101, &second);
        // A wrong token is no publication.
        service.HandleInterface(KLY_IID_SERVICE_MAPPER, KLY_INTERFACE_TOKEN + 1, 101, &second);
        EXPECT_EQ(752, service.HandleRunlevel(0, 1));
        EXPECT_EQ(752, service.HandleRunlevel(752, 1));
        EXPECT_EQ(65535, service.HandleRunlevel(65535, 1));
        EXPECT_EQ(rows[i].registered, first.handlers.count(KLY_SID_IPC) == 1);
        // The event service on the first free id, the datapool service next.
        EXPECT_EQ(rows[i].registered, first.handlers.count(255) == 1);
        EXPECT_EQ(rows[i].registered, first.handlers.count(256) == 1);
        EXPECT_TRUE(second.handlers.empty());
        // Going down the datapool is let go at 1000, the rest stops at 752.
        EXPECT_EQ(1000, service.HandleRunlevel(65535, -1));
        EXPECT_EQ(752, service.HandleRunlevel(1000, -1));
        EXPECT_EQ(752, service.HandleRunlevel(900, -1));
        EXPECT_EQ(752, service.HandleRunlevel(752, -1));
        EXPECT_EQ(100, service.HandleRunlevel(100, -1));
        EXPECT_EQ(7, service.HandleRunlevel(7, 0));
        // The providers' ids stay registered.
        EXPECT_EQ(rows[i].registered ? 2u : 0u, first.handlers.size());
        EXPECT_EQ(rows[i].registered ? 1u : 0u, first.unregistered.size());
        service.shutdown();
    }
}

class EventsContext : public klytest::NullModelContext
{
public:
    KlyExternalEventSystemImpl* getEventSystem() override { return events; }
    KlyExternalEventSystemImpl* events = nullptr;
};

TEST(IPCService, TheLastPublishedModelContextServesEvents)
{
    kly::ipc::KlyIPCService service;
    KlyExternalEventSystemImpl a, b;
    EventsContext first, second, none, wrongToken;
    first.events = &a;
    second.events = &b;
    wrongToken.events = &a;
    service.HandleInterface(KLY_IID_MODEL_CONTEXT, KLY_INTERFACE_TOKEN, 501, &first);
    EXPECT_EQ(&a, service.eventService().eventSystem());
    service.HandleInterface(KLY_IID_MODEL_CONTEXT, KLY_INTERFACE_TOKEN, 501, &second);
    EXPECT_EQ(&b, service.eventService().eventSystem());
    // A context without an event system and a wrong token change nothing.
    service.HandleInterface(KLY_IID_MODEL_CONTEXT, KLY_INTERFACE_TOKEN, 501, &none);
    service.HandleInterface(KLY_IID_MODEL_CONTEXT, KLY_INTERFACE_TOKEN + 1, 501, &wrongToken);
    EXPECT_EQ(&b, service.eventService().eventSystem());
    // 752 going down stops the event service: it forgets the system.
    EXPECT_EQ(752, service.HandleRunlevel(752, -1));
    EXPECT_EQ(nullptr, service.eventService().eventSystem());
}

} // namespace
