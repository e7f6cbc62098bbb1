// Datapool change reports from two threads while connections on the model
// leave: no report reaches a connection after it left, nothing races.
#include "MonitorScript.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using kly::service::MonitorCommands;
using klytest::MonitorFixture;
using klytest::ScriptedMonitorChannel;

namespace {

struct Counted
{
    void want() { ++flushes; }
    std::atomic<unsigned> flushes{0};
};

} // namespace

TEST(MonitorHooks, ConnectionsLeaveDuringReportFloods)
{
    // Select 77, watch item 1, option 1 on.
    std::vector<uint8_t> const script = {4, 0, 0, 0, 77, 47, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1};
    for (int round = 0; round < 20; ++round)
    {
        MonitorFixture f;
        Counted counted;
        auto channel = std::make_unique<ScriptedMonitorChannel>(script);
        auto commands = std::make_unique<MonitorCommands>(*channel, f.table, KlyFunctor0<void>(),
                                                          KlyFunctor0<void>(&counted, &Counted::want));
        ASSERT_TRUE(channel->run(*commands));
        f.dp.observe(0x301, 1);
        // A first change reaches the connection: one flush is asked for
        // (nothing flushes in this test, so later changes find it queued).
        int32_t first = 100 + round;
        f.dp.writeValue(0x301, 1, 7, &first, 4);
        f.dp.commit(0x101);
        f.dp.update(0x101);
        f.dp.fetch(0x101, KlyDpFetchCallback());
        f.dp.trigger(0x101);
        EXPECT_EQ(1u, counted.flushes.load());
        std::atomic<bool> stop(false);
        std::vector<std::thread> cores;
        for (int t = 0; t < 2; ++t)
            cores.emplace_back([&f, &stop, t] {
                int32_t value = t;
                while (!stop.load())
                {
                    ++value;
                    f.dp.writeValue(0x301, 1, 7, &value, 4);
                    f.dp.commit(0x101);
                    f.dp.update(0x101);
                    f.dp.fetch(0x101, KlyDpFetchCallback());
                    f.dp.trigger(0x101);
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        commands->leave();
        unsigned const after = counted.flushes.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(after, counted.flushes.load());
        commands.reset();
        stop.store(true);
        for (auto& c : cores)
            c.join();
    }
}
