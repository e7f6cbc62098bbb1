// The crash-handler flags receiver of the Windows build: message 10 with an
// Int32 replaces the crash handler's flags; anything else changes nothing.

#include <gtest/gtest.h>

#if defined(_WIN32)

#include "../../messenger/tests/KlyFakeMessenger.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"
#include "main/KlyExceptionFlagsReceiver.h"
#include "pd/KlyExceptionHandler.h"

namespace {

// A loader that can do nothing but hand out a messenger, and that only for the right id and token.
// This is enough because bind calls getInterface and nothing else.
class MessengerOnlyLoader : public KlyPluginLoader
{
public:
    explicit MessengerOnlyLoader(KlyMessenger* m) : m_messenger(m) {}
    bool loadPlugin(KlyPath const&, unsigned, char const* const*) override { return false; }
    bool loadPlugin(KlyCreatePluginFunction, KlyDestroyPluginFunction, unsigned, char const* const*) override
    {
        return false;
    }
    bool loadPlugins(KlyPath const&, unsigned, char const* const*) override { return false; }
    void* getInterface(uint32_t id, uint32_t token) override
    {
        return id == KLY_IID_MESSENGER && token == KLY_INTERFACE_TOKEN ? m_messenger : nullptr;
    }
    void unloadPlugins() override {}
    bool run(bool&, bool) override { return false; }
    void exit() override {}

private:
    KlyMessenger* m_messenger;
};

TEST(ExceptionFlagsReceiver, MessageTenSetsTheFlags)
{
    // The flags are a static shared by the whole process, so the test puts the old value back at
    // the end.
    uint32_t const saved = ExceptionHandler::s_configFlags;
    klytest::FakeMessenger m;
    MessengerOnlyLoader loader(&m);
    KlyExceptionFlagsReceiver receiver;
    ASSERT_TRUE(receiver.bind(&loader));

    KlyMsgHandle h = m.CreateMsg(KLY_MID_EXCEPTION_FLAGS, 0);
    m.AppendMsgParamInt32(h, 3);
    m.PublishMsg(h);
    m.DestroyMsg(h);
    // Publishing alone does not reach the receiver in this fake; the flags are checked after the
    // queued messages have been delivered.
    m.deliverAll();
    EXPECT_EQ(3u, ExceptionHandler::s_configFlags);

    // A parameter of another type is not read.
    m.publish(KLY_MID_EXCEPTION_FLAGS, {16});
    m.deliverAll();
    // Still 3 from the first message. Had the second one been read, 16 would be here.
    EXPECT_EQ(3u, ExceptionHandler::s_configFlags);

    receiver.unbind();
    // unbind must leave no subscription, or the messenger would keep a pointer to a receiver that
    // is about to be destroyed.
    EXPECT_EQ(0u, m.subscriptionCount(&receiver));
    ExceptionHandler::s_configFlags = saved;
}

} // namespace

#endif
