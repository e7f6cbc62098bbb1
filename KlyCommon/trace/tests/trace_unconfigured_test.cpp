/*
 * Checks that channels get mask 0 while nothing is configured, whatever mask they were constructed
 * with, and that records stay away from the outputs until setChannelMask opens a channel.
 */
#include <gtest/gtest.h>

#include "container/KlyString.h"
#include "trace/KlyTraceServer.h"

using namespace kly::tracing;

namespace {

// No tracer configuration is ever loaded in this program.

TraceChannel s_declaredOpen("KLY_TestDeclaredOpen", 2020, 31);

struct CountingOutput : TraceOutput
{
    int calls = 0;
    void trace(TraceChannel const&, unsigned, kly::container::String const&) override { ++calls; }
    void trace(TraceChannel const&, unsigned, TraceData&) override { ++calls; }
};

TEST(TraceServerUnconfigured, EveryMaskIsZeroAndNothingReachesTheOutputs)
{
    EXPECT_EQ(s_declaredOpen.getMask(), 0u);
    TraceChannel local("KLY_TestLocal", 2021, 0xFF);
    EXPECT_EQ(local.getMask(), 0u);

    // Static because the test never removes the output from the server, so it must outlive this
    // function.
    static CountingOutput out;
    // Without a start reference records are dropped whatever the mask, and the count of 0 below
    // would say nothing about masks.
    TraceServer::startup();
    TraceServer::addOutput(out);
    TraceServer::trace(local, TraceLevelError, kly::container::String("x"));
    TraceData d;
    d.append(1);
    TraceServer::trace(s_declaredOpen, TraceLevelProfiling, d);
    EXPECT_EQ(out.calls, 0);

    // A mask set by hand lets records through.
    TraceServer::setChannelMask(local, TraceLevelError);
    TraceServer::trace(local, TraceLevelError, kly::container::String("x"));
    EXPECT_EQ(out.calls, 1);
    TraceServer::shutdown();
}

} // namespace
