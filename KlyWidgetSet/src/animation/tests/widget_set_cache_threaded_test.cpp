#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "KlyWidgetHarness.h"
#include "KlyWidgetSetCache.h"

// Cores of two models create curves at the same time: each view factory gets
// one entry, found again by every later creation.
TEST(WidgetSetCache, ViewFactoriesOfSeveralThreadsGetOneEntryEach)
{
    klytest::HarnessTypeManager types;
    std::vector<std::unique_ptr<klytest::HarnessFactory>> factories;
    for (int i = 0; i < 4; ++i)
        factories.emplace_back(new klytest::HarnessFactory(types));
    std::vector<KlyViewFactoryCache*> first(4, nullptr);
    std::vector<int> same(4, 1);  // one word per thread
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            first[i] = klyws::cacheFor(factories[i].get());
            for (int k = 0; k < 200; ++k)
                same[i] = same[i] && klyws::cacheFor(factories[i].get()) == first[i] ? 1 : 0;
        });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < 4; ++i)
    {
        ASSERT_NE(first[i], nullptr);
        EXPECT_EQ(same[i], 1);
        EXPECT_EQ(first[i]->factory, factories[i].get());
        for (int k = 0; k < i; ++k)
            EXPECT_NE(first[i], first[k]);
    }
    klyws::forgetAllCaches();
}
