// Scene rounds against their plain baselines in the same run:
//   reordering 50 dialogs (setDialogs + handleRound) vs reversing a vector
//   of 50 pointers;
//   1,000 manipulations merged and applied in one round vs a vector, an
//   unordered_map de-duplication and a listener loop;
//   switching a view manager to a view of 200 widgets vs createView and
//   destroyView of such a view.
// Trace channels stay closed, as in a product run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "KlyDisplayManagerWidgetLibrary.h"
#include "KlyInterfaceDoubles.h"
#include "KlySceneDoubles.h"
#include "KlySceneImpl.h"
#include "KlyViewManagerImpl.h"

namespace {

// A running scene on test doubles. The constructor declares the widget classes first, since the
// factory can only create the scene widget from classes it knows.
struct Scene
{
    klytest::SceneTypeManager types;
    klytest::StubCoreRuntime core{1, &types};
    klytest::FakeViewFactory factory;
    KlyDisplayManagerWidgetLibrary library;
    KlyCreationRecord record;
    KlyWidgetModel* widget = nullptr;
    KlySceneImpl* scene = nullptr;

    Scene()
    {
        uint32_t count = 0;
        WidgetTypeDescriptor const* d = library.getWidgetTypeDescriptors(count);
        klytest::declareSceneClasses(factory, d, count);
        core.context.viewFactory = &factory;
        record.widgetContext = &core.context;
        widget = factory.createScene("Main", &record);
        // The scene object is reached through its widget and not created on its own, so the
        // destructor does not delete it separately.
        scene = static_cast<KlySceneImpl*>(widget->getImplementation());
    }
    ~Scene()
    {
        // The scene is shut down while its widget is still whole; only then is the widget prepared
        // for deletion and destroyed.
        scene->shutdownScene();
        factory.prepareWidgetForDeletion(widget, &record);
        factory.destroyView(widget, &record);
    }
};

void BM_SceneReorder50Dialogs(benchmark::State& state)
{
    Scene s;
    std::vector<KlyViewManager*> list;
    for (int i = 0; i < 50; ++i)
        list.push_back(s.scene->createDialog(nullptr, &s.core.context));
    s.scene->setDialogs(list.data(), 50);
    // This round brings the 50 dialogs in before timing starts, so the loop measures only the
    // changes of order.
    s.scene->handleRound();
    for (auto _ : state)
    {
        // With an even count, reversing moves each of the 50 dialogs to another place.
        std::reverse(list.begin(), list.end());
        s.scene->setDialogs(list.data(), 50);
        s.scene->handleRound();
    }
}
BENCHMARK(BM_SceneReorder50Dialogs);

void BM_VectorReorder50(benchmark::State& state)
{
    std::vector<void*> list(50);
    // Each entry is the address of its own slot, which gives 50 distinct values; they are only
    // compared and never followed.
    for (int i = 0; i < 50; ++i)
        list[i] = &list[i];
    std::vector<void*> target(list.rbegin(), list.rend());
    for (auto _ : state)
    {
        std::reverse(list.begin(), list.end());
        // Place each wanted entry, as a reorder does.
        for (size_t i = 0; i < target.size(); ++i)
        {
            // Both vectors hold the same pointers, so the search always succeeds and it + 1 is
            // valid. The rotation moves the found entry to place i and shifts those between by
            // one: for the target a b c, the list c b a becomes a c b and then a b c.
            auto it = std::find(list.begin() + static_cast<long>(i), list.end(), target[i]);
            std::rotate(list.begin() + static_cast<long>(i), it, it + 1);
        }
        // Both vectors are equal at this point, so from the second iteration on the reversal
        // produces the exact opposite of the target. Each search then runs to the end of the list.
        std::swap(list, target);
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_VectorReorder50);

void BM_Scene1000Manipulations(benchmark::State& state)
{
    Scene s;
    klytest::RecordingSceneListener listener;
    s.scene->addSceneListener(&listener);
    uint16_t view = s.factory.getWidgetClassIndex("KlyView");
    std::vector<KlyWidgetModel*> parents;
    std::vector<KlyWidgetModel*> leaves;
    // Ten parents with 100 children each give the 1,000 widgets to manipulate.
    for (int p = 0; p < 10; ++p)
    {
        KlyWidgetModel* parent = s.factory.createWidget(view, nullptr, &s.record);
        s.widget->addChild(nullptr, parent);
        parents.push_back(parent);
        for (int i = 0; i < 100; ++i)
        {
            KlyWidgetModel* w = s.factory.createWidget(view, nullptr, &s.record);
            parent->addChild(nullptr, w);
            leaves.push_back(w);
        }
    }
    for (auto _ : state)
    {
        for (size_t i = 0; i < leaves.size(); ++i)
        {
            // Alternating the two calls gives 500 of each kind, and each widget gets one
            // manipulation per round.
            if (i % 2 == 0)
                s.scene->show(leaves[i]);
            else
                s.scene->reordered(leaves[i]);
        }
        s.scene->observers().handleSmallRound();
        // Emptying the record in each iteration keeps it from growing with the iteration count.
        listener.notes.clear();
    }
    // The listener is destroyed before the scene, so it has to be taken off the scene first.
    s.scene->removeSceneListener(&listener);
}
BENCHMARK(BM_Scene1000Manipulations);

void BM_Vector1000ManipulationsBaseline(benchmark::State& state)
{
    // The integers merely lend their addresses as widget identities. The cast to KlyWidgetModel
    // below is valid only as long as a listener does not look behind the pointer.
    std::vector<int> widgets(1000);
    klytest::RecordingSceneListener listener;
    std::vector<KlySceneListener*> listeners = {&listener};
    for (auto _ : state)
    {
        std::vector<std::pair<void*, int>> pending;
        std::unordered_map<void*, int> seen;
        for (size_t i = 0; i < widgets.size(); ++i)
        {
            // The numbers are local to this function: 3 leads to widgetShown and 1 to
            // widgetReordered in the loop below.
            int op = i % 2 == 0 ? 3 : 1;
            // emplace leaves an existing entry alone and reports that in r.second. A manipulation
            // is queued if its widget is new or was first seen with another operation, so an exact
            // repeat of that first one is dropped.
            auto r = seen.emplace(&widgets[i], op);
            if (r.second || r.first->second != op)
                pending.push_back({&widgets[i], op});
        }
        for (auto const& m : pending)
            for (KlySceneListener* l : listeners)
            {
                if (m.second == 3)
                    l->widgetShown(static_cast<KlyWidgetModel*>(m.first), nullptr);
                else
                    l->widgetReordered(static_cast<KlyWidgetModel*>(m.first), nullptr);
            }
        listener.notes.clear();
    }
}
BENCHMARK(BM_Vector1000ManipulationsBaseline);

void BM_SwitchTo200WidgetView(benchmark::State& state)
{
    Scene s;
    uint16_t view = s.factory.getWidgetClassIndex("KlyView");
    // The last argument adds 199 children to the view's root, which makes 200 widgets. The second
    // view is built alike, so each switch costs the same in either direction.
    s.factory.addView(0, view, 3, klytest::buildViewRecord({}, {}, {}), 199);
    s.factory.addView(1, view, 3, klytest::buildViewRecord({}, {}, {}), 199);
    KlyViewManagerImpl* vm = static_cast<KlyViewManagerImpl*>(s.scene->createDialog(nullptr, &s.core.context));
    KlyViewManager* list[] = {vm};
    s.scene->setDialogs(list, 1);
    uint16_t next = 0;
    for (auto _ : state)
    {
        vm->enterView(next);
        // Alternates between 0 and 1, so each pass enters the view that is not the current one.
        next = static_cast<uint16_t>(1 - next);
        // The switch, the removal's round and the destruction's round.
        s.scene->handleRound();
        s.scene->handleRound();
    }
}
BENCHMARK(BM_SwitchTo200WidgetView);

void BM_CreateAndDestroy200WidgetView(benchmark::State& state)
{
    Scene s;
    uint16_t view = s.factory.getWidgetClassIndex("KlyView");
    s.factory.addView(0, view, 3, klytest::buildViewRecord({}, {}, {}), 199);
    for (auto _ : state)
    {
        KlyWidgetModel* w = s.factory.createView(0, &s.record);
        // Destroying a view takes two steps, and the preparation has to come first.
        s.factory.prepareWidgetForDeletion(w, &s.record);
        s.factory.destroyView(w, &s.record);
    }
}
BENCHMARK(BM_CreateAndDestroy200WidgetView);

} // namespace
