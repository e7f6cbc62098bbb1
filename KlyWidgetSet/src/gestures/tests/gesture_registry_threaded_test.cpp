// The registry of gesture holders is one for the process: the cores of
// several models make and destroy their views' holders on their own
// threads at once.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gestures/KlyGestures.h"
#include "memory/KlyMemoryObjects.h"

// Four threads each make 3,000 holders, look every one up, destroy them,
// twice over: each of them finds all of its own, and the table grows and
// empties while the others use it.
TEST(GestureHolderRegistry, CoresMakeAndDestroyHoldersAtOnce)
{
    constexpr unsigned threads = 4, perThread = 3000;
    std::vector<unsigned> unknown(threads, 0);
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t)
    {
        running.emplace_back([t, &unknown]() {
            for (int round = 0; round < 2; ++round)
            {
                std::vector<KlyGestureHolder*> holders;
                for (unsigned i = 0; i < perThread; ++i)
                    holders.push_back(KlyGestureHolder::make(nullptr, nullptr));
                for (KlyGestureHolder* h : holders)
                    unknown[t] += h == nullptr || KlyGestureHolder::of(h) != h ? 1 : 0;
                for (KlyGestureHolder* h : holders)
                    kly::memory::destroy(h);
            }
        });
    }
    for (std::thread& r : running)
        r.join();
    for (unsigned t = 0; t < threads; ++t)
        EXPECT_EQ(0u, unknown[t]) << "thread " << t;
}
