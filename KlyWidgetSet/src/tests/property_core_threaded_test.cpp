// Property containers on real core runtimes, each on its own work loop: a
// change made through the container reaches its observer at the next step
// marker of the owning core, and a datapool change that another core commits
// from its own loop reaches the observer of a datapool-backed property in
// the owner's next step, on the owner's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#  include <pthread.h>
#endif

#include "KlyCoreRuntimeIntegrator.h"
#include "KlyMediatorModel.h"
#include "core_runtime_test_support.h"
#include "workloop/KlyWorkLoop.h"
#include "types/KlyTypeIds.h"

namespace {

std::string threadName()
{
#if !defined(_WIN32)
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
#else
    return "";
#endif
}

klytest::LoopRunner& loops()
{
    static klytest::LoopRunner runner;
    return runner;
}

bool runOn(KlyCoreRuntimeIntegrator* integrator, std::function<void()> const& f)
{
    return loops().run(integrator, f);
}

using klytest::waitFor;

struct Observed
{
    std::atomic<int> constantCalls{0};
    std::atomic<int> itemCalls{0};
    std::atomic<bool> wrongThread{false};
};

} // namespace

TEST(PropertyCoreThreaded, ChangesReachObserversOnTheOwningCoresLoop)
{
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
    std::unique_ptr<KlyMediatorModel> model;
    Observed seen;
    Observed* s = &seen;
    ASSERT_TRUE(runOn(owner, [&] {
        model.reset(new KlyMediatorModel(1, KlyPropertyContainerImpl::allocateRecords(2), 2));
        KlyPropertyRecord constant;
        constant.header = KlyPropertyRecord::makeHeader(KlyPropertyImpl_Constant, KLY_TYPE_INT32);
        model->setProperty(c, 0, constant);
        KlyPropertyRecord item;
        item.value = 5;
        item.header = KlyPropertyRecord::makeHeader(KlyPropertyImpl_DatapoolItem, KLY_TYPE_INT32);
        model->setProperty(c, 1, item);
        model->subscribe(c, 0, 1, KlyFunctor0<void>::fromCallable([s]() {
                             if (threadName() != "1@KLY")
                                 s->wrongThread = true;
                             ++s->constantCalls;
                         }),
                         false);
        model->subscribe(c, 1, 2, KlyFunctor0<void>::fromCallable([s]() {
                             if (threadName() != "1@KLY")
                                 s->wrongThread = true;
                             ++s->itemCalls;
                         }),
                         false);
    }));

    // A write on the owner's loop asks for a step; its marker notifies.
    ASSERT_TRUE(runOn(owner, [&] {
        int32_t v = 4;
        model->writeValue(c, 0, KLY_TYPE_INT32, &v, 4);
        EXPECT_EQ(0, s->constantCalls.load());
    }));
    EXPECT_TRUE(waitFor([&] { return seen.constantCalls.load() == 1; }));

    // User 2 commits item 5 from its own loop: the owner learns of it in
    // its next step.
    context.access.changeOnCommit(2, 1, 5);
    {
        KlyExternalEventSystemImpl& external = context.external;
        KlyEventHandle h = KlyEventHandle::adopt(external.Create(external, 6, 1, 1));
        KlyEvent e(h);
        external.Publish(e, nullptr);
    }
    EXPECT_TRUE(waitFor([&] { return seen.itemCalls.load() >= 1; }));
#if !defined(_WIN32)
    EXPECT_FALSE(seen.wrongThread.load());
#endif
    EXPECT_EQ(1, seen.constantCalls.load());

    ASSERT_TRUE(runOn(owner, [&] {
        model->removeObserver(c, 0, 1);
        model->removeObserver(c, 1, 2);
        model->destroyProperties(c);
        model.reset();
    }));
    owner->stop(&messenger);
    other->stop(&messenger);
    EXPECT_TRUE(waitFor([&] { return messenger.count(KLY_MID_RUN_RUNLEVEL_UNLOCK) == 2; }));
    owner->haltLoop();
    other->haltLoop();
    other->destroy(&context);
    owner->destroy(&context);
    KlyCoreRuntimeIntegrator::destroy(other);
    KlyCoreRuntimeIntegrator::destroy(owner);
    mainLoop.Shutdown();
}
