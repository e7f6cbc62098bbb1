#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "container/KlyString.h"
#include "path/KlyPath.h"
#include "trace/KlyTraceServer.h"

using namespace kly::tracing;

namespace {

// Counts records; runs under the server lock, so plain counters suffice,
// and a second writer inside would show as a torn record.
struct CountingOutput : TraceOutput
{
    int inside = 0;
    long texts = 0;
    long overlaps = 0;
    void trace(TraceChannel const&, unsigned, kly::container::String const& text) override
    {
        if (++inside != 1)
            ++overlaps;
        if (text.getSize() == 6)
            ++texts;
        --inside;
    }
    void trace(TraceChannel const&, unsigned, TraceData&) override {}
};

TEST(TraceServerThreaded, TracingMaskChangesAndChannelRegistrationsFromManyThreads)
{
    static CountingOutput out;
    TraceServer::addOutput(out);
    std::string conf = "DefaultTraceMask=1\n";
    TraceServer::loadConfigText(conf.data(), static_cast<unsigned>(conf.size()), KlyPath());
    TraceChannel shared("KLY_TestShared", 2300, 0);
    unsigned const base = TraceServer::getNumberOfChannels();

    std::atomic<bool> stop(false);
    std::atomic<long> sent(0);
    std::vector<std::thread> tracers;
    for (int t = 0; t < 4; ++t)
        tracers.emplace_back([&] {
            kly::container::String text("hello");
            for (int i = 0; i < 2000; ++i)
            {
                if (shared.isEnabled(TraceLevelInfo))
                {
                    TraceServer::trace(shared, TraceLevelInfo, text);
                    ++sent;
                }
            }
        });
    std::thread registrar([&] {
        while (!stop.load())
        {
            TraceChannel temporary("KLY_TestTemporary", 2301, 0);
            TraceServer::getNumberOfChannels();
        }
    });
    for (int i = 0; i < 200; ++i)
        TraceServer::setChannelMask("KLY_TestShared", (i % 2) != 0 ? 0u : 1u);
    TraceServer::setChannelMask(shared, TraceLevelInfo);
    for (auto& t : tracers)
        t.join();
    stop = true;
    registrar.join();

    EXPECT_EQ(out.overlaps, 0);
    // A record whose mask test passed may still be dropped when the mask
    // was cleared before the server took its lock; none is counted twice.
    EXPECT_LE(out.texts, sent.load());
    EXPECT_GT(out.texts, 0);
    EXPECT_EQ(TraceServer::getNumberOfChannels(), base);
}

} // namespace
