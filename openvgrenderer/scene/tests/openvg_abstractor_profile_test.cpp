// The profiling records that span the abstractor's frame steps: start (1)
// and stop (0) on each step's channel, nested as the steps run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KlyFakeWidgetTree.h"
#include "KlyOpenVGSceneModel.h"
#include "KlyTraceRecorder.h"
#include "SceneAbstractorImpl.h"
#include "openvg_scene_fixture.h"

using kly::openvg::sceneAbstractorProfile;
using klytest::FakeWidget;
using namespace vgscenetest;

namespace {

// Checks that the abstractor's frame steps emit their profiling records in the right order and
// nesting. steps turns what the recorder captured on the six profile channels into short strings,
// and the test compares them with the exact sequence for a frame with a client, then for one
// without, followed by a removal.
std::vector<std::string> steps(klytest::TraceRecorder const& trace)
{
    std::string const prefix = "KLYPRF_Rendering_SceneAbstractor_";
    std::vector<std::string> out;
    for (auto const& l : trace.lines())
    {
        EXPECT_EQ(l.level, kly::tracing::TraceLevelProfiling);
        // Prefix and leading word are cut off by length: the SceneChanged channel with the text
        // "profile 1" becomes "SceneChanged 1".
        out.push_back(l.channel.substr(prefix.size()) + " " + l.text.substr(std::string("profile ").size()));
    }
    return out;
}

} // namespace

TEST(OpenVGAbstractorProfile, FrameStepsAreSpannedInOrder)
{
    TouchScene s;
    FakeWidget& w = s.add(s.view, s.m.rectangle, 0, 0, 10, 10);
    std::vector<kly::tracing::TraceChannel*> channels;
    for (unsigned i = 0; i < 6; ++i)
        channels.push_back(&sceneAbstractorProfile(i));
    // Recording starts after the scene is built, so records from its construction cannot appear in
    // the expected lists.
    klytest::TraceRecorder trace(channels, kly::tracing::TraceLevelProfiling);

    s.abstractor->widgetAdded(&s.view);
    s.abstractor->sceneChanged(&s.client);
    KlyRect dirty{};
    s.abstractor->processChangedWidgets(dirty, &s.client, true);
    EXPECT_EQ(steps(trace), (std::vector<std::string>{
                                "SceneChanged 1", "SceneChanged 0", "ProcessChangedWidgets 1",
                                "IterateOverChangedSubTrees 1", "IterateOverChangedSubTrees 0",
                                "RemoveInvisibleObjects 1", "RemoveInvisibleObjects 0", "PropagateEvents 1",
                                "PropagateEvents 0", "ProcessChangedWidgets 0"}));

    // Emptied so that the second list holds just the records of the calls below, where a null
    // client leaves out the PropagateEvents pair.
    trace.clear();
    s.abstractor->processChangedWidgets(dirty, nullptr, true);
    s.abstractor->widgetRemoved(&w, 1);
    s.abstractor->processRemovals();
    EXPECT_EQ(steps(trace), (std::vector<std::string>{
                                "ProcessChangedWidgets 1", "IterateOverChangedSubTrees 1",
                                "IterateOverChangedSubTrees 0", "RemoveInvisibleObjects 1",
                                "RemoveInvisibleObjects 0", "ProcessChangedWidgets 0", "ProcessRemovals 1",
                                "ProcessRemovals 0"}))
        << "no client: nothing propagated";
}
