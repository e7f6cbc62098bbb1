// Messages published on other threads are delivered on the loop's thread,
// each publisher's messages in its publication order.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KlyMessengerTestUtil.h"

namespace {

// Checks thread and order of each delivery and stops the loop after the last one. The counters
// need no lock as long as deliveries stay on the loop's thread.
class OrderReceiver : public KlyMsgReceiver
{
public:
    OrderReceiver(KlyMessenger& m, KlyWorkLoop& loop, unsigned total)
        : m_messenger(m), m_loop(loop), m_total(total)
    {
    }
    void HandleMessage(KlyMsgHandle h) override
    {
        uint32_t sender = 0;
        uint32_t seq = 0;
        m_messenger.GetMsgParamUInt32(h, 0, sender);
        m_messenger.GetMsgParamUInt32(h, 1, seq);
        if (std::this_thread::get_id() != m_thread)
            ++wrongThread;
        if (sender < 4)
        {
            // After a gap the expected number restarts from the one received, so 0, 1, 3, 4 counts
            // as one error and not two.
            if (seq != next[sender])
                ++outOfOrder;
            next[sender] = seq + 1;
        }
        // Nothing else stops the loop, so a lost message shows as a test that never ends.
        if (++received == m_total)
            m_loop.Shutdown();
    }
    // The receiver has to be constructed on the thread that later calls RunBlocking.
    std::thread::id m_thread = std::this_thread::get_id();
    unsigned next[4] = {};
    unsigned received = 0;
    int wrongThread = 0;
    int outOfOrder = 0;

private:
    KlyMessenger& m_messenger;
    KlyWorkLoop& m_loop;
    unsigned m_total;
};

TEST(MessengerThreaded, PublishersOnOtherThreadsAreDeliveredInOrderOnTheLoop)
{
    unsigned const perThread = 2000;
    KlyWorkLoop loop(65535);
    KlyMessengerImpl messenger(&loop);
    OrderReceiver receiver(messenger, loop, 4 * perThread);
    ASSERT_TRUE(messenger.SubscribeMsg(1000, &receiver));

    std::vector<std::thread> publishers;
    for (uint32_t t = 0; t < 4; ++t)
    {
        publishers.emplace_back([&messenger, t, perThread]() {
            for (uint32_t i = 0; i < perThread; ++i)
            {
                KlyMsgHandle h = messenger.CreateMsg(1000, 0);
                messenger.AppendMsgParamUInt32(h, t);
                messenger.AppendMsgParamUInt32(h, i);
                messenger.PublishMsg(h);
                messenger.DestroyMsg(h);
            }
        });
    }
    loop.RunBlocking("Main@KLY");
    // The last message can be delivered while its publisher is still in DestroyMsg, so the threads
    // must end before the messenger they refer to goes away.
    for (auto& p : publishers)
        p.join();
    EXPECT_EQ(4 * perThread, receiver.received);
    EXPECT_EQ(0, receiver.wrongThread);
    EXPECT_EQ(0, receiver.outOfOrder);
    messenger.UnsubscribeMsg(1000, &receiver);
    loop.CancelAll();
}

} // namespace
