/*
 * Runs the external and the internal event system from several threads at once, then checks
 * counts, order and memory balance. In the first test one thread publishes numbered events for
 * client 1, another keeps changing the subscriptions of other clients, and the main thread fetches
 * until every number has arrived. In the second, two threads publish and deliver while
 * subscriptions change both inside a handler and on a third thread. Each test keeps its event
 * system in an inner block, so that it is destroyed before the leak count is read.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "events/KlyExternalEventSystem.h"
#include "events/KlyInternalEventSystem.h"
#include "KlyFakeTypeManager.h"
#include "KlyTestMemory.h"

namespace {

// Ends the process when a test does not finish in time: a deadlock would
// otherwise hang the whole run.
class Watchdog
{
public:
    explicit Watchdog(int seconds)
        : m_done(false), m_thread([this, seconds]() {
              std::unique_lock<std::mutex> lock(m_mutex);
              // The predicate covers spurious wake-ups and a destructor that sets the flag before
              // this wait begins; the result is false only if the time is up with the flag still
              // unset.
              if (!m_cv.wait_for(lock, std::chrono::seconds(seconds), [this]() { return m_done; }))
              {
                  fprintf(stderr, "watchdog: test did not finish within %d s (deadlock?)\n", seconds);
                  fflush(stderr);
                  abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            // Setting the flag under the mutex keeps the waiting thread from testing it too early
            // and then missing the notification. The inner block releases the mutex before the
            // join, because the thread must take it again to leave its wait.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done;
    // Declared last: members are built in declaration order, and the thread uses the mutex, the
    // condition variable and the flag as soon as it starts.
    std::thread m_thread;
};

int const Events = 4000;

// One thread publishes; one client takes every event; another thread keeps
// subscribing, fetching and unsubscribing other clients meanwhile.
TEST(ExternalEventSystemThreads, PublishWhileOthersSubscribeAndUnsubscribe)
{
    Watchdog watchdog(120);
    klytest::MemoryBalance balance;
    klytest::FakeTypeManager types;
    {
        KlyExternalEventSystemImpl system;
        system.SetTypeManager(types);
        std::atomic<int> wakeups(0);
        ASSERT_TRUE(system.SetInvoker(1, KlyFunctor0<void>::fromCallable([&wakeups]() { ++wakeups; })));
        ASSERT_TRUE(system.Subscribe(1, 1, 0, SubscribeToGroup));
        std::atomic<bool> publishing(true);

        std::thread publisher([&system]() {
            for (int32_t i = 0; i < Events; ++i)
            {
                KlyEventTractor* record = system.Create(system, 1, static_cast<unsigned>(i % 7), static_cast<unsigned>(i % 7));
                KlyEvent ev(record);
                // Field 7 carries the sequence number that the receiver reads back to check the
                // order.
                system.AppendValue(ev, 7, &i, 4);
                system.AppendValue(ev, 11, "payload", 8);
                system.Publish(ev, &system);
                system.DecrementRef(*record);
            }
        });

        std::thread churn([&system, &publishing]() {
            unsigned round = 0;
            auto drop = KlyFunctor1<void, KlyEventHandle>::fromCallable([](KlyEventHandle) {});
            while (publishing.load())
            {
                // Clients 2 to 6 in turn: round 4 gives 6, round 5 gives 2 again. Client 1 is left
                // alone, so its subscription lasts for the whole run. With event numbers taken
                // modulo 7, every pair of client and event comes up within 35 rounds.
                unsigned char client = static_cast<unsigned char>(2 + round % 5);
                system.SetInvoker(client, KlyFunctor0<void>());
                system.Subscribe(client, 1, round % 7, SubscribeToEvent);
                system.Subscribe(client, 1, 0, SubscribeToGroup);
                system.Fetch(client, drop);
                system.Unsubscribe(client, 1, 0, SubscribeToGroup);
                system.UnsubscribeAll(client);
                // Events may have come in between the first fetch and the unsubscribing; this
                // fetch runs once the client has given up its subscriptions.
                system.Fetch(client, drop);
                ++round;
            }
        });

        std::vector<int32_t> received;
        KlyExternalEventSystemImpl* sys = &system;
        auto take = KlyFunctor1<void, KlyEventHandle>::fromCallable([sys, &received](KlyEventHandle h) {
            KlyEvent ev(h);
            // No event carries -1, so a value left unread would fail the order check.
            int32_t v = -1;
            sys->ReadValue(ev, 0, 7, &v, 4);
            received.push_back(v);
        });
        // A lost event would keep this loop running until the watchdog ends the process.
        while (received.size() < static_cast<size_t>(Events))
        {
            system.Fetch(1, take);
            std::this_thread::yield();
        }
        publisher.join();
        // Cleared only after the publisher has ended, so the churn overlaps all of the publishing;
        // its loop has no other way out.
        publishing = false;
        churn.join();

        ASSERT_EQ(static_cast<size_t>(Events), received.size());
        for (int32_t i = 0; i < Events; ++i)
            ASSERT_EQ(i, received[i]);
        // Only bounds can be checked, as the number of events that share a wake-up depends on
        // timing.
        EXPECT_GE(wakeups.load(), 1);
        EXPECT_LE(wakeups.load(), Events);
    }
    // Destruction released whatever the churning clients still held.
    EXPECT_EQ(0, balance.leaked());
}

// Several threads publish and deliver on one thread-safe system while a
// subscriber changes subscriptions from inside its own handler.
TEST(ThreadSafeDispatcher, SubscribersChangeSubscriptionsDuringDelivery)
{
    Watchdog watchdog(120);
    klytest::MemoryBalance balance;
    {
        KlyInternalEventSystemImpl system(true);
        static char toggler, toggled;
        std::atomic<int> handled(0), toggledCalls(0);
        KlyInternalEventSystemImpl* sys = &system;
        auto toggledHandler = KlyFunctor1<void, KlyEventHandle>::fromCallable([&toggledCalls](KlyEventHandle) {
            ++toggledCalls;
        });
        ASSERT_TRUE(system.Subscribe(
            SubscribeToAll, 0, 0, &toggler,
            KlyFunctor1<void, KlyEventHandle>::fromCallable([sys, &handled, &toggledHandler](KlyEventHandle) {
                // The increment is atomic, so each call gets its own number: odd calls subscribe,
                // even ones unsubscribe.
                if (++handled % 2 != 0)
                    sys->Subscribe(SubscribeToGroup, 1, 0, &toggled, toggledHandler);
                else
                    sys->Unsubscribe(SubscribeToGroup, 1, 0, &toggled);
                KlyEventHandle current = sys->GetCurrentEvent();
                EXPECT_FALSE(current.isEmpty());
            })));

        auto work = [&system](int count) {
            for (int i = 0; i < count; ++i)
            {
                KlyEventTractor* record = system.Create(system, 1, 1, 1);
                KlyEvent ev(record);
                system.Publish(ev, nullptr);
                system.DecrementRef(*record);
                system.DeliverEvents();
            }
        };
        std::thread a(work, 1500), b(work, 1500);
        std::thread subscriber([&system]() {
            static char other;
            for (int i = 0; i < 500; ++i)
            {
                system.Subscribe(SubscribeToEvent, 1, 1, &other, KlyFunctor1<void, KlyEventHandle>());
                system.Unsubscribe(SubscribeToEvent, 1, 1, &other);
            }
        });
        a.join();
        b.join();
        subscriber.join();
        // Delivers what may still be queued once the workers have ended; 2 x 1500 events must then
        // have given 3000 calls.
        system.DeliverEvents();
        EXPECT_EQ(3000, handled.load());
        EXPECT_LE(toggledCalls.load(), 3000);
    }
    EXPECT_EQ(0, balance.leaked());
}

} // namespace
