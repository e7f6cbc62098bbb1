// Popups in a real core runtime: the state-machine set's factory gives the
// main handle its popup-stack manager, the processing step's step markers
// run its rounds, group-2 events reach the popups through it, and shutdown
// and destruction of the core leave no popup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KlyCoreTraceChannels.h"
#include "KlyMachineTestSteps.h"
#include "KlyPopupFixture.h"
#include "KlyTraceRecorder.h"
#include "core_runtime_test_support.h"
#include "workloop/KlyWorkLoop.h"

namespace {

class PopupCoreModelContext : public klytest::CoreTestModelContext
{
public:
    PopupStackDescriptor const* getPopupStackDescriptor(uint32_t index) override
    {
        return index == 0 ? &descriptor : nullptr;
    }
    PopupStackDescriptor descriptor = {0x401, nullptr, "PriorityStack", "", &klyCreatePriorityStack,
                                       &klyDestroyPriorityStack};
};

struct PopupCore
{
    PopupCore()
    {
        klytest::PopupOptions o;
        o.mainAction = "";
        for (unsigned k = 1; k <= o.popups; ++k)
            o.popupAction[k] = "";
        context.functions = o.functions;
        writer = klytest::PopupWorld::makeWriter(o);
        bytes = writer.bytes();
        model.reset(new KlyStateMachineModel(bytes.data(), bytes.size()));
        model->load();
        model->setStateMachineEnabled("main", true);
        core = KlyCoreRuntimeImpl::create(1, &context, model.get(), &types, &loop, nullptr);
    }
    ~PopupCore() { KlyCoreRuntimeImpl::destroy(core); }
    // A script function of the core, called as a script calls it.
    void call(std::string const& name, std::vector<int32_t> const& args)
    {
        KlyActionRecord r = core->getUserActionRegistry()->find(context.getFunctionIndex(name.c_str()));
        ASSERT_NE(nullptr, r.implementation) << name;
        KlyParameterStackImpl stack(types);
        for (int32_t a : args)
            stack.Number_Push(KLY_TYPE_INT32, 4, static_cast<uint32_t>(a));
        r.implementation(r.target, stack);
    }
    void publish(uint32_t group, uint32_t id) { klytest::publishAndStep(core, group, id); }
    KlyMainStateMachineHandleImpl* main()
    {
        return static_cast<KlyMainStateMachineHandleImpl*>(core->getStateMachineById(0));
    }
    std::string current(KlyStateMachineHandle* h) { return klytest::currentStateName(*model, h); }

    klytest::QwsmWriter writer;
    std::vector<uint8_t> bytes;
    std::unique_ptr<KlyStateMachineModel> model;
    KlyTypeManagerImpl types;
    KlyWorkLoop loop;
    PopupCoreModelContext context;
    KlyCoreRuntimeImpl* core = nullptr;
};

TEST(CorePopups, PushedPopupsRunInTheCoresRounds)
{
    klytest::TraceRecorder traces({&KLY_CoreRuntime_PopupStackManager}, kly::tracing::TraceLevelInfo);
    PopupCore c;
    ASSERT_NE(nullptr, c.core);
    c.core->start();
    c.core->processStep();
    ASSERT_NE(nullptr, c.main());
    ASSERT_NE(nullptr, c.main()->getPopupStackManager());
    EXPECT_TRUE(c.main()->isRunning());
    c.main()->activatePopupStack(0, 0);

    c.call("pushDynamicStateMachine", {0, 5, 1});
    EXPECT_TRUE(c.core->isDynamicStateMachineActive(5, 0));
    c.core->processStep();
    KlyStateMachineHandle* popup = c.main()->findPopupById(5);
    ASSERT_NE(nullptr, popup);
    EXPECT_TRUE(popup->isRunning());
    EXPECT_EQ("p5.idle", c.current(popup));
    EXPECT_TRUE(traces.contains("[KlyPopupStackManagerImpl::handleProcessingRound] Starting SM:5"));

    // A model event reaches the popup (once) and the main machine.
    c.publish(2, 3);
    EXPECT_EQ("p5.dialog", c.current(popup));
    c.publish(2, 4);
    EXPECT_EQ("p5.idle", c.current(popup));

    c.call("popDynamicStateMachine", {0, 5});
    c.core->processStep();
    EXPECT_EQ(nullptr, c.main()->findPopupById(5));
    EXPECT_TRUE(traces.contains("[KlyPopupStackManagerImpl::handleProcessingRound] Stopping SM:5"));

    // A popup whose root completes leaves in the next round.
    c.call("pushDynamicStateMachine", {0, 6, 1});
    c.core->processStep();
    c.publish(2, 9);
    EXPECT_EQ(nullptr, c.main()->findPopupById(6));
    EXPECT_FALSE(c.core->isDynamicStateMachineActive(6, 0));

    // Left running at shutdown: stopped and destroyed with the core.
    c.call("pushDynamicStateMachine", {0, 7, 1});
    c.core->processStep();
    c.core->shutdown();
    EXPECT_EQ(0u, c.main()->getPopupCount());
}

} // namespace
