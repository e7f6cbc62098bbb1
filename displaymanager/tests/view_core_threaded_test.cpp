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

template <typename P>
bool waitFor(P predicate, int ms = 10000)
{
    for (int i = 0; i < ms; ++i)
    {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return predicate();
}

struct OnLoop : kly::Task
{
    std::function<void()> function;
    std::atomic<bool> done{false};
    void execute() override
    {
        function();
        done = true;
    }
};

std::vector<std::unique_ptr<OnLoop>>& tasks()
{
    static std::vector<std::unique_ptr<OnLoop>> all;
    return all;
}

bool runOn(KlyCoreRuntimeIntegrator* integrator, std::function<void()> const& f)
{
    tasks().emplace_back(new OnLoop);
    OnLoop* task = tasks().back().get();
    task->function = f;
    integrator->getLoop()->PerformTask(task, 16);
    return waitFor([task] { return task->done.load(); });
}

} // namespace

TEST(ViewCoreThreaded, ADatapoolBoundPropertyShowsAnotherContextsCommit)
{
    typedef klytest::ViewStreamBuilder S;
    klytest::ViewFileWriter w;
    w.addClass("KlyAbstractWidget", 0xFFFF, {"name", "value"});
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
    KlyWidgetModel* root = nullptr;
    std::atomic<int> calls{0};
    ASSERT_TRUE(runOn(owner, [&] {
        root = factory.createView(0, &record);
        ASSERT_NE(nullptr, root);
        EXPECT_EQ(KLY_TYPE_INT32, root->getPropertyType(c, 1));
        root->subscribe(c, 1, 7, KlyFunctor0<void>::fromCallable([&]() { ++calls; }), false);
    }));
    ASSERT_NE(nullptr, root);

    context.access.changeOnCommit(2, 1, 5);
    {
        KlyExternalEventSystemImpl& external = context.external;
        KlyEventHandle h = KlyEventHandle::adopt(external.Create(external, 6, 1, 1));
        KlyEvent e(h);
        external.Publish(e, nullptr);
    }
    EXPECT_TRUE(waitFor([&] { return calls.load() >= 1; }));
    // The observer goes with the tree.
    ASSERT_TRUE(runOn(owner, [&] { root->removeObserver(c, 1, 7); }));

    ASSERT_TRUE(runOn(owner, [&] {
        factory.prepareWidgetForDeletion(root, &record);
        factory.destroyView(root, &record);
    }));
    owner->stop(&messenger);
    other->stop(&messenger);
    EXPECT_TRUE(waitFor([&] { return messenger.count(KLY_MID_RUN_RUNLEVEL_UNLOCK) == 2; }));
    owner->haltLoop();
    other->haltLoop();
    tasks().clear();
    other->destroy(&context);
    owner->destroy(&context);
    KlyCoreRuntimeIntegrator::destroy(other);
    KlyCoreRuntimeIntegrator::destroy(owner);
    mainLoop.Shutdown();
}
