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
