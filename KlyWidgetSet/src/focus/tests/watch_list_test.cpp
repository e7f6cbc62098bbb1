#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "KlyTestMemory.h"
#include "KlyWidgetHarness.h"
#include "focus/KlyWatchList.h"

using klytest::HarnessWidget;
using klytest::WidgetHarness;

namespace {

typedef std::vector<std::pair<KlyWidgetModel*, uint16_t>> Calls;

void record(void* calls, KlyWidgetModel* owner, uint16_t role)
{
    static_cast<Calls*>(calls)->push_back({owner, role});
}

// Widgets whose `visible` and `x` the lists watch, two roles each, owned
// by the widget itself: 4 watches per widget.
struct Watched
{
    WidgetHarness h;
    std::vector<HarnessWidget*> widgets;
    uint16_t visible = 0xFFFFu, x = 0xFFFFu;

    explicit Watched(unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
            widgets.push_back(h.make("KlyRectangle"));
        visible = static_cast<uint16_t>(widgets[0]->value("visible") - widgets[0]->values.data());
        x = static_cast<uint16_t>(widgets[0]->value("x") - widgets[0]->values.data());
    }
    // The result of each watch, in order.
    std::vector<bool> watchAll(KlyWatchList& list)
    {
        std::vector<bool> results;
        for (HarnessWidget* w : widgets)
            for (uint16_t role = 0; role < 2; ++role)
                for (uint16_t index : {visible, x})
                    results.push_back(list.watch(&h.core.context, w, index, w, role, true));
        return results;
    }
    void changeAll()
    {
        for (HarnessWidget* w : widgets)
        {
            w->change("x", w->getInt("x") + 1);
            w->change("visible", 1);
        }
    }
};

} // namespace

// Watches take their records from the list's pool, which grows by blocks:
// a failed block allocation fails exactly the watches that needed it, and
// the list frees every block it made.
TEST(WatchList, PoolBlocksUnderAllocationFailure)
{
    // 10 widgets: 40 watches, two blocks of 32 records.
    struct Case
    {
        long allowed;  // memory-manager allocations that succeed
        unsigned watched;
    } const cases[] = {{0, 0}, {1, 32}, {2, 40}, {-1, 40}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.allowed);
        klytest::MemoryBalance balance;
        {
            Watched w(10);
            Calls calls;
            KlyWatchList list(&calls, &record);
            std::vector<bool> results;
            {
                klytest::FailAfter fail(c.allowed);
                results = w.watchAll(list);
            }
            std::vector<bool> expected(40, false);
            for (unsigned i = 0; i < c.watched; ++i)
                expected[i] = true;
            EXPECT_EQ(expected, results);
            EXPECT_EQ(c.watched, list.count());
            w.changeAll();
            // Each live watch fires once per change of its property.
            EXPECT_EQ(c.watched, calls.size());
        }
        EXPECT_EQ(0, balance.leaked());
    }
}

// Records taken off come back to the pool at the sweep; watches made from
// reused records behave as those of a fresh list (same results, same calls
// in the same order), and take no memory.
TEST(WatchList, ReusedRecordsWatchLikeFreshOnes)
{
    klytest::MemoryBalance balance;
    {
        Watched w(10);
        Calls freshCalls, reusedCalls;
        KlyWatchList fresh(&freshCalls, &record);
        KlyWatchList reused(&reusedCalls, &record);
        w.watchAll(reused);
        unsigned const blocks = reused.pooled();
        // Off by owner and role in a scattered order, then swept.
        for (size_t i = 0; i < w.widgets.size(); i += 3)
            reused.unwatch(&w.h.core.context, w.widgets[i], KlyWatchList::AnyRole);
        for (size_t i = 1; i < w.widgets.size(); i += 3)
            reused.unwatch(&w.h.core.context, w.widgets[i], 1);
        reused.unwatch(&w.h.core.context, nullptr, 0);
        EXPECT_EQ(6u, reused.count());
        reused.unwatch(&w.h.core.context, nullptr, 1);
        EXPECT_EQ(0u, reused.count());
        reused.sweep();

        std::vector<bool> freshResults = w.watchAll(fresh);
        std::vector<bool> reusedResults;
        {
            klytest::FailAfter fail(0);
            reusedResults = w.watchAll(reused);
        }
        EXPECT_EQ(freshResults, reusedResults);
        EXPECT_EQ(blocks, reused.pooled());
        EXPECT_EQ(fresh.count(), reused.count());
        w.changeAll();
        EXPECT_EQ(freshCalls, reusedCalls);
        EXPECT_EQ(40u, reusedCalls.size());

        // Taken off but not yet swept: not fired, and not reused before the
        // sweep (the 24 records left in the two blocks go first).
        KlyCoreContext* context = &w.h.core.context;
        reused.unwatch(context, w.widgets[0], KlyWatchList::AnyRole);
        reusedCalls.clear();
        w.changeAll();
        EXPECT_EQ(36u, reusedCalls.size());
        {
            klytest::FailAfter fail(0);
            for (size_t i = 1; i < 4; ++i)
                for (uint16_t role = 2; role < 6; ++role)
                    for (uint16_t index : {w.visible, w.x})
                        EXPECT_TRUE(reused.watch(context, w.widgets[i], index, w.widgets[i], role, true));
            EXPECT_FALSE(reused.watch(context, w.widgets[0], w.x, w.widgets[0], 0, true));
            reused.sweep();
            EXPECT_TRUE(reused.watch(context, w.widgets[0], w.x, w.widgets[0], 0, true));
        }
        EXPECT_EQ(blocks, reused.pooled());
    }
    EXPECT_EQ(0, balance.leaked());
}
