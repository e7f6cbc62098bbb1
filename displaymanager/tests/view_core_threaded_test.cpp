// A widget built by the view factory on a real core runtime: the observer of
// its datapool-bound property learns of the commit that another core makes
// from its own loop, in the owner's next step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "KlyBinaryViewFactory.h"
#include "KlyCoreRuntimeIntegrator.h"
#include "KlyViewFileWriter.h"
#include "core_runtime_test_support.h"
#include "types/KlyTypeIds.h"
#include "workloop/KlyWorkLoop.h"

namespace {

using klytest::waitFor;

} // namespace

// Builds a one-widget view on a running core and checks that an observer fires after a different
// core commits the datapool item behind the property. Two cores with loops of their own share one
// context, messenger and main loop. Work on the widget tree is sent to the owner's loop through
// runOn, while the test thread triggers the change, polls a counter and finally takes everything
// down in a fixed order.
TEST(ViewCoreThreaded, ADatapoolBoundPropertyShowsAnotherContextsCommit)
{
    typedef klytest::ViewStreamBuilder S;
    klytest::ViewFileWriter w;
    w.addClass("KlyAbstractWidget", 0xFFFF, {"name", "value"});
    // Property 1 ("value") is bound to datapool item 5, the item changed further down.
    w.addView(S().addWidget(0, 2).overwrite({S::datapoolItem(1, KLY_TYPE_INT32, 5)}).gotoParent().bytes());
    std::vector<uint8_t> file = w.bytes();
    KlyBinaryViewFactory factory(file.data(), file.size(), 1, KlyBinaryViewFactory::SceneCallback());
    ASSERT_TRUE(factory.isValid());

    klytest::CoreTestModelContext context;
    klytest::LockedMessenger messenger;
    KlyWorkLoop mainLoop{0};
    mainLoop.Run("main");
    KlyCoreRuntimeIntegrator* owner = KlyCoreRuntimeIntegrator::createOwnLoop(1);
    KlyCoreRuntimeIntegrator* other = KlyCoreRuntimeIntegrator::createOwnLoop(2);
    ASSERT_TRUE(owner->create(&messenger, &context, &mainLoop, nullptr, nullptr));
    ASSERT_TRUE(other->create(&messenger, &context, &mainLoop, nullptr, nullptr));
    owner->start();
    other->start();

    KlyCoreContext* c = owner->getCore()->getCoreContext();
    KlyCreationRecord record;
    record.widgetContext = c;
    klytest::LoopRunner loops;
    auto runOn = [&loops](KlyCoreRuntimeIntegrator* i, std::function<void()> const& f) { return loops.run(i, f); };
    KlyWidgetModel* root = nullptr;
    // Atomic because the observer increments it on a core's loop while the test thread polls it.
    std::atomic<int> calls{0};
    ASSERT_TRUE(runOn(owner, [&] {
        root = factory.createView(0, &record);
        ASSERT_NE(nullptr, root);
        EXPECT_EQ(KLY_TYPE_INT32, root->getPropertyType(c, 1));
        root->subscribe(c, 1, 7, KlyFunctor0<void>::fromCallable([&]() { ++calls; }), false);
    }));
    // A failed ASSERT inside the lambda leaves just the lambda, so root is checked again here
    // before the test goes on.
    ASSERT_NE(nullptr, root);

    // The 2 matches the number given to the other core, not the owner; the change is set up before
    // the event is published.
    context.access.changeOnCommit(2, 1, 5);
    {
        KlyExternalEventSystemImpl& external = context.external;
        KlyEventHandle h = KlyEventHandle::adopt(external.Create(external, 6, 1, 1));
        KlyEvent e(h);
        external.Publish(e, nullptr);
    }
    // At least one call is required, not exactly one, so repeated notifications do not fail the
    // test.
    EXPECT_TRUE(waitFor([&] { return calls.load() >= 1; }));
    // The observer goes with the tree.
    ASSERT_TRUE(runOn(owner, [&] { root->removeObserver(c, 1, 7); }));

    // The tree has to go while the owner's loop still runs, since runOn depends on that loop.
    ASSERT_TRUE(runOn(owner, [&] {
        factory.prepareWidgetForDeletion(root, &record);
        factory.destroyView(root, &record);
    }));
    owner->stop(&messenger);
    other->stop(&messenger);
    // One unlock message is awaited per core before the loops are halted; EXPECT lets the teardown
    // continue if the wait fails.
    EXPECT_TRUE(waitFor([&] { return messenger.count(KLY_MID_RUN_RUNLEVEL_UNLOCK) == 2; }));
    owner->haltLoop();
    other->haltLoop();
    other->destroy(&context);
    owner->destroy(&context);
    KlyCoreRuntimeIntegrator::destroy(other);
    KlyCoreRuntimeIntegrator::destroy(owner);
    // The main loop ends last because both cores were given its address in create.
    mainLoop.Shutdown();
}
