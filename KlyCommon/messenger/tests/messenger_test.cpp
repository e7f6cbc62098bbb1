// The messenger on a real work loop and internal event system.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KlyMessengerTestUtil.h"
#include "KlyTestMemory.h"
#include "loader/KlyInterfaceToken.h"

using klytest::LogReceiver;

namespace {

class MessengerTest : public ::testing::Test
{
protected:
    MessengerTest() : loop(65535), messenger(&loop) {}
    ~MessengerTest() override { loop.CancelAll(); }

    void publish(uint32_t id, uint32_t receipt = 0)
    {
        KlyMsgHandle h = messenger.CreateMsg(id, receipt);
        ASSERT_TRUE(messenger.CheckMsg(h));
        EXPECT_TRUE(messenger.PublishMsg(h));
        messenger.DestroyMsg(h);
    }

    KlyWorkLoop loop;
    KlyMessengerImpl messenger;
    std::vector<std::string> log;
};

TEST_F(MessengerTest, ReceiptsCountTheReceiversReached)
{
    LogReceiver a(messenger, log, "a"), b(messenger, log, "b"), watcher(messenger, log, "w");
    ASSERT_TRUE(messenger.isReady());
    messenger.SubscribeMsg(82, &watcher);
    publish(80, 82);  // nobody takes 80
    messenger.SubscribeMsg(80, &a);
    messenger.SubscribeMsg(80, &b);
    publish(80, 82);
    // A receipt id of 0 means the message id: no receipt follows.
    messenger.SubscribeMsg(5, &a);
    publish(5, 0);
    publish(5, 5);
    klytest::drain(messenger, loop);
    EXPECT_EQ((std::vector<std::string>{"w:82(0)", "a:80", "b:80", "w:82(2)", "a:5", "a:5"}), log);

    messenger.UnsubscribeMsg(80, &a);
    messenger.UnsubscribeMsg(80, &b);
    messenger.UnsubscribeMsg(5, &a);
    messenger.UnsubscribeMsg(82, &watcher);
}

TEST_F(MessengerTest, RunLevelStepsAreAnsweredOnTheReceiversBehalf)
{
    LogReceiver plain(messenger, log, "plain"), asking(messenger, log, "asking"), answers(messenger, log, "r");
    asking.answer = 500;
    ASSERT_TRUE(messenger.SubscribeSysMsg(&plain));
    ASSERT_TRUE(messenger.SubscribeSysMsg(&asking));
    messenger.SubscribeMsg(104, &answers);
    messenger.SubscribeMsg(103, &answers);

    KlyMsgHandle h = messenger.CreateMsg(102, 103);
    messenger.AppendMsgParamUInt16(h, 100);
    messenger.AppendMsgParamInt8(h, 1);
    messenger.PublishMsg(h);
    messenger.DestroyMsg(h);
    // A step whose parameters cannot be read is dropped, and not answered.
    h = messenger.CreateMsg(102, 0);
    messenger.AppendMsgParamUInt32(h, 100);
    messenger.PublishMsg(h);
    messenger.DestroyMsg(h);

    EXPECT_TRUE(messenger.PublishInterface(60, KLY_INTERFACE_TOKEN, 501, this));
    klytest::drain(messenger, loop);
    std::string token = std::to_string(KLY_INTERFACE_TOKEN);
    // Receivers of one message run in subscription order.
    EXPECT_EQ((std::vector<std::string>{"plain:level 100/1", "asking:level 100/1", "r:103(2)",
                                        "plain:interface 60 " + token + " 501 obj",
                                        "asking:interface 60 " + token + " 501 obj", "r:104(100)", "r:104(500)"}),
              log);

    EXPECT_TRUE(messenger.UnsubscribeSysMsg(&plain));
    EXPECT_FALSE(messenger.UnsubscribeSysMsg(&plain));
    EXPECT_TRUE(messenger.UnsubscribeSysMsg(&asking));
    messenger.UnsubscribeMsg(104, &answers);
    messenger.UnsubscribeMsg(103, &answers);
}

TEST_F(MessengerTest, OneAdaptorPerReceiverUntilItsLastSubscription)
{
    LogReceiver r(messenger, log, "r");
    // The event system keeps its subscription tables once they exist, and
    // the messenger keeps the task blocks of deliveries that ran: both are
    // made before the balance (three deliveries waiting at once here, more
    // than below).
    messenger.SubscribeMsg(7, &r);
    messenger.SubscribeMsg(8, &r);
    publish(7);
    publish(8);
    klytest::drain(messenger, loop, 1);
    messenger.UnsubscribeMsg(7, &r);
    messenger.UnsubscribeMsg(8, &r);
    log.clear();
    klytest::MemoryBalance balance;
    EXPECT_FALSE(messenger.UnsubscribeMsg(7, &r));  // never subscribed
    ASSERT_TRUE(messenger.SubscribeMsg(7, &r));
    ASSERT_TRUE(messenger.SubscribeMsg(8, &r));
    EXPECT_TRUE(messenger.UnsubscribeMsg(7, &r));
    publish(7);
    publish(8);
    klytest::drain(messenger, loop);
    EXPECT_EQ(std::vector<std::string>{"r:8"}, log);
    EXPECT_FALSE(messenger.UnsubscribeMsg(7, &r));
    EXPECT_TRUE(messenger.UnsubscribeMsg(8, &r));
    EXPECT_FALSE(messenger.UnsubscribeMsg(8, &r));
    EXPECT_LE(balance.leaked(), 0);
}

TEST_F(MessengerTest, QueuedDeliveriesSkipAReceiverThatUnsubscribed)
{
    LogReceiver gone(messenger, log, "gone"), answers(messenger, log, "r");
    messenger.SubscribeSysMsg(&gone);
    messenger.SubscribeMsg(9, &gone);
    messenger.SubscribeMsg(104, &answers);
    publish(9);
    KlyMsgHandle h = messenger.CreateMsg(102, 0);
    messenger.AppendMsgParamUInt16(h, 700);
    messenger.AppendMsgParamInt8(h, -1);
    messenger.PublishMsg(h);
    messenger.DestroyMsg(h);
    // Both deliveries are queued; the receiver leaves before they run.
    messenger.UnsubscribeMsg(9, &gone);
    messenger.UnsubscribeSysMsg(&gone);
    klytest::drain(messenger, loop);
    // The step is still answered, with the level itself.
    EXPECT_EQ(std::vector<std::string>{"r:104(700)"}, log);
    messenger.UnsubscribeMsg(104, &answers);
}

TEST_F(MessengerTest, ParametersAreTypedAndBounded)
{
    KlyMsgHandle h;
    ASSERT_TRUE(messenger.CreateMsg(h, 42, 0));
    unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    char const* text = "text";
    EXPECT_TRUE(messenger.AppendMsgParamBuffer(h, bytes, 8));
    EXPECT_TRUE(messenger.AppendMsgParamInt8(h, -5));
    EXPECT_TRUE(messenger.AppendMsgParamInt16(h, -300));
    EXPECT_TRUE(messenger.AppendMsgParamInt32(h, -70000));
    EXPECT_TRUE(messenger.AppendMsgParamUInt8(h, 250));
    EXPECT_TRUE(messenger.AppendMsgParamUInt16(h, 65000));
    EXPECT_TRUE(messenger.AppendMsgParamUInt32(h, 4000000000u));
    EXPECT_TRUE(messenger.AppendMsgParamPtr(h, text));

    EXPECT_EQ(42u, messenger.GetMsgId(h));
    unsigned char small[4] = {};
    uint16_t size = 4;
    EXPECT_FALSE(messenger.GetMsgParamBuffer(h, 0, small, size));
    EXPECT_EQ(4, size);
    EXPECT_EQ(0, small[0]);
    unsigned char big[16] = {};
    size = 16;
    EXPECT_TRUE(messenger.GetMsgParamBuffer(h, 0, big, size));
    EXPECT_EQ(8, size);
    EXPECT_EQ(8, big[7]);

    int8_t i8;
    int16_t i16;
    int32_t i32;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    void* p;
    EXPECT_TRUE(messenger.GetMsgParamInt8(h, 1, i8));
    EXPECT_EQ(-5, i8);
    EXPECT_TRUE(messenger.GetMsgParamInt16(h, 2, i16));
    EXPECT_EQ(-300, i16);
    EXPECT_TRUE(messenger.GetMsgParamInt32(h, 3, i32));
    EXPECT_EQ(-70000, i32);
    EXPECT_TRUE(messenger.GetMsgParamUInt8(h, 4, u8));
    EXPECT_EQ(250, u8);
    EXPECT_TRUE(messenger.GetMsgParamUInt16(h, 5, u16));
    EXPECT_EQ(65000, u16);
    EXPECT_TRUE(messenger.GetMsgParamUInt32(h, 6, u32));
    EXPECT_EQ(4000000000u, u32);
    EXPECT_TRUE(messenger.GetMsgParamPtr(h, 7, p));
    EXPECT_EQ(text, p);

    // Another type or a missing index fails and leaves the value alone.
    u16 = 1;
    EXPECT_FALSE(messenger.GetMsgParamUInt16(h, 6, u16));
    EXPECT_EQ(1, u16);
    EXPECT_FALSE(messenger.GetMsgParamUInt32(h, 8, u32));
    EXPECT_FALSE(messenger.GetMsgParamInt8(h, 4, i8));
    messenger.DestroyMsg(h);

    KlyMsgHandle invalid;
    EXPECT_FALSE(messenger.CheckMsg(invalid));
    EXPECT_FALSE(messenger.PublishMsg(invalid));
    EXPECT_FALSE(messenger.AppendMsgParamUInt8(invalid, 1));
    EXPECT_FALSE(messenger.GetMsgParamUInt8(invalid, 0, u8));
    uint32_t id = 7;
    EXPECT_FALSE(messenger.GetMsgId(invalid, id));
    EXPECT_EQ(7u, id);
    EXPECT_EQ(0u, messenger.GetMsgId(invalid));
    messenger.DestroyMsg(invalid);
}

TEST_F(MessengerTest, EveryReachedReceiverAnswersEvenWhenMemoryRunsOut)
{
    LogReceiver a(messenger, log, "a"), b(messenger, log, "b");
    messenger.SubscribeSysMsg(&a);
    messenger.SubscribeSysMsg(&b);
    std::vector<std::string> counts;
    LogReceiver counter(messenger, counts, "c");
    messenger.SubscribeMsg(103, &counter);
    messenger.SubscribeMsg(104, &counter);
    for (long allowed = 0; allowed < 40; ++allowed)
    {
        counts.clear();
        KlyMsgHandle h = messenger.CreateMsg(102, 103);
        messenger.AppendMsgParamUInt16(h, 3);
        messenger.AppendMsgParamInt8(h, 1);
        {
            klytest::FailAfter fail(allowed);
            messenger.PublishMsg(h);
        }
        messenger.DestroyMsg(h);
        klytest::drain(messenger, loop);
        // When a receipt got through, as many answers as it counted arrive.
        int answers = 0;
        int reached = -1;
        for (std::string const& c : counts)
        {
            if (c.rfind("c:104", 0) == 0)
                ++answers;
            if (c.rfind("c:103(", 0) == 0)
                reached = std::stoi(c.substr(6));
        }
        if (reached >= 0)
        {
            EXPECT_EQ(reached, answers) << allowed;
        }
    }
    messenger.UnsubscribeSysMsg(&a);
    messenger.UnsubscribeSysMsg(&b);
    messenger.UnsubscribeMsg(103, &counter);
    messenger.UnsubscribeMsg(104, &counter);
}

TEST_F(MessengerTest, FreesMessagesAndAdaptors)
{
    auto cycle = [this]() {
        LogReceiver r(messenger, log, "r");
        messenger.SubscribeMsg(3, &r);
        messenger.SubscribeSysMsg(&r);
        for (int i = 0; i < 10; ++i)
        {
            KlyMsgHandle h = messenger.CreateMsg(3, 4);
            messenger.AppendMsgParamBuffer(h, "0123456789abcdefghijklmnopqrstuvwxyz", 36);
            messenger.PublishMsg(h);
            messenger.DestroyMsg(h);
        }
        klytest::drain(messenger, loop);
        messenger.UnsubscribeMsg(3, &r);
        messenger.UnsubscribeSysMsg(&r);
    };
    cycle();  // the event system keeps its subscription tables once they exist
    klytest::MemoryBalance balance;
    cycle();
    EXPECT_EQ(20u, log.size());
    EXPECT_LE(balance.leaked(), 0);
}

// Delivery tasks that ran are kept for the next deliveries, up to a limit.
// Forty messages waiting at once use more task blocks than are kept: the
// first round fills the spare blocks and allocates the rest; the second
// round takes the spare ones and allocates the others again; both deliver
// every message in order, and the second leaves the memory as it found it.
TEST_F(MessengerTest, DeliveriesBeyondTheSpareTasksStillArriveInOrder)
{
    LogReceiver r(messenger, log, "r");
    ASSERT_TRUE(messenger.SubscribeMsg(9, &r));
    std::vector<std::string> expected;
    auto round = [&] {
        for (uint16_t i = 0; i < 40; ++i)
        {
            KlyMsgHandle h = messenger.CreateMsg(9, 0);
            ASSERT_TRUE(messenger.AppendMsgParamUInt16(h, i));
            ASSERT_TRUE(messenger.PublishMsg(h));
            messenger.DestroyMsg(h);
            expected.push_back("r:9(" + std::to_string(i) + ")");
        }
        klytest::drain(messenger, loop);
    };
    round();
    EXPECT_EQ(expected, log);
    log.clear();
    expected.clear();
    klytest::MemoryBalance balance;
    round();
    EXPECT_EQ(expected, log);
    EXPECT_LE(balance.leaked(), 0);
    messenger.UnsubscribeMsg(9, &r);
}

} // namespace
