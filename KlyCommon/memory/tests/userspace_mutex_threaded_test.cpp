#include "memory/KlyAtomic.h"
#include "memory/KlyMemoryManager.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

// Eight threads each add 20000 times under the spin lock; the total must be
// exact, which it is not without mutual exclusion.
TEST(UserspaceMutex, EightThreadsCountExactly)
{
    KlyUserspaceMutex mutex;
    long total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i)
            {
                KlyUserspaceMutexLock lock(mutex);
                total = total + 1;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(8 * 20000, total);
    mutex.unlock(); // unlocking an unlocked mutex does no harm
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

TEST(MemoryManager, ThreadsAllocateAndFreeConcurrently)
{
    unsigned long long start = KlyMemoryManager::getSysMemSize();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 5000; ++i)
            {
                void* p = KlyMemoryManager::allocMem(16 + (i % 200));
                ASSERT_NE(nullptr, p);
                KlyMemoryManager::freeMem(p);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(start, KlyMemoryManager::getSysMemSize());
}
