#include "util/KlyBusyLock.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

TEST(BusyLock, SerialisesThreadsAndClearsTheFlag)
{
    KlyCriticalSectionPD section;
    bool busy = false;
    long total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
            {
                KlyBusyLock lock(section, busy);
                total = total + 1;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(8 * 2000, total);
    EXPECT_FALSE(busy);
}

// A scope can give the lock up and take it again; the scope's end releases
// only what is held.
TEST(BusyLock, ReleaseAndEnterAgain)
{
    KlyCriticalSectionPD section;
    bool busy = false;
    {
        KlyBusyLock lock(section, busy);
        EXPECT_TRUE(busy);
        EXPECT_TRUE(lock.isHeld());
        lock.release();
        EXPECT_FALSE(busy);
        EXPECT_FALSE(lock.isHeld());
        lock.release();  // a second release leaves nothing twice
        {
            KlyBusyLock other(section, busy);  // free for another holder meanwhile
            EXPECT_TRUE(busy);
        }
        lock.enter();
        EXPECT_TRUE(busy);
        lock.enter();  // held already: no second hold
    }
    EXPECT_FALSE(busy);
    KlyBusyLock again(section, busy);  // the section was left exactly once per hold
    EXPECT_TRUE(again.isHeld());
}
