// Observers, source subscriptions and the deferred notification at the
// step marker, on the real internal event system.
#include "property_test_support.h"

using namespace proptest;

namespace {

// The value field holds the item number itself, not a pointer to anything, so the record owns no
// memory and can be passed as a temporary.
KlyPropertyRecord itemRecord(uint32_t item)
{
    KlyPropertyRecord r;
    r.value = item;
    r.header = KlyPropertyRecord::makeHeader(IT_ITEM, T_I32);
    return r;
}

} // namespace

// Writes only mark the property as changed; the call to the observer waits for the marker. Two
// writes (1, then 2) therefore reach the observer as a single call, and delivering an unrelated
// event in between does not set it off early.
TEST(PropertyObservers, ChangesBeforeTheMarkerCauseOneNotificationAtIt)
{
    PropCore core;
    Model m(core, 1);
    m.read(PropertyStreamWriter().overwrite(1).constU32(0, T_I32, 0).bytes());
    int calls = 0;
    ASSERT_TRUE(m.model.subscribe(core.ctx(), 0, 1, counter(&calls), false));
    EXPECT_EQ(KlyPropertyStatus::OK, m.writeI32(0, 1));
    EXPECT_EQ(KlyPropertyStatus::OK, m.writeI32(0, 2));
    EXPECT_EQ(0, calls);
    // Requests follow the writes, not the notifications: two writes on an observed property ask
    // for two steps, although just one call results.
    EXPECT_EQ(2u, core.runtime.stepRequests);
    core.publish(7, 7);
    core.events.DeliverEvents();
    EXPECT_EQ(0, calls);
    core.marker();
    EXPECT_EQ(1, calls);
    // The first marker used up the pending change, so a second one without a new write must stay
    // silent.
    core.marker();
    EXPECT_EQ(1, calls);
    m.model.removeObserver(core.ctx(), 0, 1);
}

// Counterpart to the test above: with an empty observer list a write still succeeds, but there is
// nobody to tell, so no step is requested.
TEST(PropertyObservers, AWriteWithoutObserversRequestsNoStep)
{
    PropCore core;
    Model m(core, 1);
    m.read(PropertyStreamWriter().overwrite(1).constU32(0, T_I32, 0).bytes());
    EXPECT_EQ(KlyPropertyStatus::OK, m.writeI32(0, 5));
    EXPECT_EQ(0u, core.runtime.stepRequests);
}

// Storing a value and telling observers are separate steps. The runtime pointer is taken away only
// after the subscription, so the write does have an observer to reach: it returns OK and stores 5,
// while the propagation gives up with a trace.
TEST(PropertyObservers, WithoutCoreRuntimeOnlyThePropagationStops)
{
    PropCore core;
    Model m(core, 1);
    m.read(PropertyStreamWriter().overwrite(1).constU32(0, T_I32, 0).bytes());
    int calls = 0;
    ASSERT_TRUE(m.model.subscribe(core.ctx(), 0, 1, counter(&calls), false));
    core.context().coreRuntime = nullptr;
    klytest::TraceRecorder traces({&KLY_PropertyContainer});
    EXPECT_EQ(KlyPropertyStatus::OK, m.writeI32(0, 5));
    EXPECT_TRUE(traces.contains("[KlyPropertyContainerImpl::propagateChange] CoreRuntime needed - but not available "
                                "- error in integration"));
    core.marker();
    EXPECT_EQ(0, calls);
    EXPECT_EQ(5, m.i32(0));
    // Put back before the removal and the destructors run, so that they work with the context as
    // it was set up.
    core.context().coreRuntime = &core.runtime;
    m.model.removeObserver(core.ctx(), 0, 1);
}

// Entry 2 unsubscribes from within its own callback while the list is being walked. The pass must
// still reach entry 1 behind it, so the entry may not be unlinked and freed on the spot.
TEST(PropertyObservers, AnObserverRemovingItselfIsFreedAfterThePass)
{
    PropCore core;
    core.warmUp();
    Model m(core, 1);
    m.read(PropertyStreamWriter().overwrite(1).constU32(0, T_I32, 0).bytes());
    std::vector<int> order;
    // Gathers what the callbacks need so that each lambda captures one pointer. The lambdas keep
    // the address of the local object, not a copy, so it has to outlive the subscriptions.
    struct Self
    {
        KlyMediatorModel* model;
        KlyCoreContext* context;
        std::vector<int>* order;
    };
    Self self{&m.model, core.ctx(), &order};
    Self* s = &self;
    ASSERT_TRUE(m.model.subscribe(core.ctx(), 0, 1, KlyFunctor0<void>::fromCallable([s]() { s->order->push_back(1); }),
                                  false));
    ASSERT_TRUE(m.model.subscribe(core.ctx(), 0, 2, KlyFunctor0<void>::fromCallable([s]() {
                                      s->order->push_back(2);
                                      s->model->removeObserver(s->context, 0, 2);
                                  }),
                                  false));
    ASSERT_TRUE(m.model.subscribe(core.ctx(), 0, 3, KlyFunctor0<void>::fromCallable([s]() { s->order->push_back(3); }),
                                  false));
    m.writeI32(0, 1);
    core.marker();
    // Newest first; entry 2 was still there for the rest of the pass.
    EXPECT_EQ((std::vector<int>{3, 2, 1}), order);
    // The second pass runs over the list after the cleanup: 3 and 1 are still called, 2 is not.
    order.clear();
    m.writeI32(0, 2);
    core.marker();
    EXPECT_EQ((std::vector<int>{3, 1}), order);
    m.model.removeObserver(core.ctx(), 0, 1);
    m.model.removeObserver(core.ctx(), 0, 3);
    // Just ids 1 and 3 were removed by hand here. A null list head thus also proves that entry 2
    // was really unlinked and not merely skipped.
    EXPECT_EQ(nullptr, m.model.record(0)->observers);
}

// The id is the key of an entry. Subscribing id 5 twice keeps one entry and swaps its functor, so
// the first counter stays at 0.
TEST(PropertyObservers, ASecondSubscriptionWithTheSameIdReplacesTheFunctorAndRevivesARemoval)
{
    PropCore core;
    Model m(core, 1);
    m.read(PropertyStreamWriter().overwrite(1).constU32(0, T_I32, 0).bytes());
    int first = 0, second = 0;
    ASSERT_TRUE(m.model.subscribe(core.ctx(), 0, 5, counter(&first), false));
    ASSERT_TRUE(m.model.subscribe(core.ctx(), 0, 5, counter(&second), false));
    m.writeI32(0, 1);
    core.marker();
    EXPECT_EQ(0, first);
    EXPECT_EQ(1, second);
    ASSERT_NE(nullptr, m.model.record(0)->observers);
    // No second entry hangs behind the first, so one removeObserver call is enough to undo both
    // subscriptions.
    EXPECT_EQ(nullptr, m.model.record(0)->observers->next);

    // Removed and subscribed again during its own call: it stays.
    struct Ctx
    {
        KlyMediatorModel* model;
        KlyCoreContext* context;
        int* calls;
    };
    int calls = 0;
    Ctx c{&m.model, core.ctx(), &calls};
    Ctx* p = &c;
    // During its call the functor removes its own id and subscribes it again with a plain counter
    // on the same variable. The new functor must not run in the pass that installed it.
    KlyFunctor0<void> again = KlyFunctor0<void>::fromCallable([p]() {
        ++*p->calls;
        p->model->removeObserver(p->context, 0, 5);
        p->model->subscribe(p->context, 0, 5, counter(p->calls), false);
    });
    ASSERT_TRUE(m.model.subscribe(core.ctx(), 0, 5, again, false));
    m.writeI32(0, 2);
    core.marker();
    // One call, from the old functor alone; 2 would mean that the replacement ran in the same
    // pass.
    EXPECT_EQ(1, calls);
    m.writeI32(0, 3);
    core.marker();
    // The second call comes from the plain counter, which shows that the removal was cancelled and
    // the new functor took over.
    EXPECT_EQ(2, calls);
    m.model.removeObserver(core.ctx(), 0, 5);
}

// A true result from subscribe does not prove that an entry exists: here it answers true and
// leaves the list empty. The later write of 4 therefore requests no step and calls nobody.
TEST(PropertyObservers, TheNoObserverFlagTakesNoEntry)
{
    PropCore core;
    Model m(core, 1);
    m.read(PropertyStreamWriter().overwrite(1).entry(0, IT_CONST, T_I32, true).u32(0).bytes());
    int calls = 0;
    EXPECT_TRUE(m.model.subscribe(core.ctx(), 0, 1, counter(&calls), true));
    EXPECT_EQ(nullptr, m.model.record(0)->observers);
    m.writeI32(0, 4);
    core.marker();
    EXPECT_EQ(0, calls);
    EXPECT_EQ(0u, core.runtime.stepRequests);
}

// The property is bound to item 4, so a change of item 4 reaches the observer and a change of item
// 5 does not. Once the only observer is gone, item 4 has no effect either.
TEST(PropertyObservers, TheLastRemovalDropsTheDatapoolSubscription)
{
    PropCore core;
    Model m(core, 1);
    m.model.setProperty(core.ctx(), 0, itemRecord(4));
    int calls = 0;
    ASSERT_TRUE(m.model.subscribe(core.ctx(), 0, 1, counter(&calls), false));
    core.itemChanged(4);
    EXPECT_EQ(1, calls);
    core.itemChanged(5);
    EXPECT_EQ(1, calls);
    m.model.removeObserver(core.ctx(), 0, 1);
    core.itemChanged(4);
    EXPECT_EQ(1, calls);
}

// Subscribing to property 2 alone builds the whole chain: each link registers itself with its
// target, down to property 0. One marker must carry a change along both hops.
TEST(PropertyObservers, LinkedPropertiesPassChangesOnWithinTheMarker)
{
    PropCore core;
    Model m(core, 3);
    ConstantObjectTableWriter table;
    uint32_t toZero = table.addSelfPath(0);
    uint32_t toOne = table.addSelfPath(1);
    m.read(PropertyStreamWriter().overwrite(3).constU32(0, T_I32, 0).link(1, T_I32, toZero).link(2, T_I32, toOne).bytes(),
           &table);
    int calls = 0;
    ASSERT_TRUE(m.model.subscribe(core.ctx(), 2, 9, counter(&calls), false));
    // Property 2 observes 1, which observes 0.
    ASSERT_NE(nullptr, m.model.record(0)->observers);
    m.writeI32(0, 3);
    core.marker();
    EXPECT_EQ(1, calls);
    // A write through the link lands in property 0 and comes back.
    EXPECT_EQ(KlyPropertyStatus::OK, m.writeI32(2, 4));
    EXPECT_EQ(4, m.i32(0));
    core.marker();
    EXPECT_EQ(2, calls);
    // Removing the one outside observer takes the chain down again, link by link, so neither 1 nor
    // 0 keeps an entry.
    m.model.removeObserver(core.ctx(), 2, 9);
    EXPECT_EQ(nullptr, m.model.record(0)->observers);
    EXPECT_EQ(nullptr, m.model.record(1)->observers);
}

// A false result does not mean that nothing was registered. The entry exists all the same, so the
// caller still has to remove it.
TEST(PropertyObservers, ScriptPropertiesTakeTheEntryButAnswerFalse)
{
    PropCore core;
    ConstantObjectTableWriter table;
    uint32_t script = table.addScript(ScriptAssembler().pushInt(1).op("ePopIntegerI32").code());
    Model m(core, 1);
    m.read(PropertyStreamWriter().overwrite(1).script(0, T_I32, script).bytes(), &table);
    int calls = 0;
    EXPECT_FALSE(m.model.subscribe(core.ctx(), 0, 1, counter(&calls), false));
    EXPECT_NE(nullptr, m.model.record(0)->observers);
    m.model.removeObserver(core.ctx(), 0, 1);
}

// A container wired to events, an item and another container's property,
// with a notification pending, is destroyed; then everything it listened
// to fires.
TEST(PropertyObservers, DestroyingAWiredContainerLeavesNothingBehind)
{
    { PropCore warm; }
    // Counting starts after one core has come and gone, so what a first core allocates once and
    // keeps does not show up as a leak.
    klytest::MemoryBalance balance;
    {
        PropCore core;
        core.warmUp();
        Model other(core, 1);
        other.read(PropertyStreamWriter().overwrite(1).constU32(0, T_I32, 0).bytes());
        int calls = 0;
        // The model file outlives the model.
        ConstantObjectTableWriter table;
        {
            Model m(core, 4);
            uint32_t self = table.addSelfPath(0);
            uint32_t trigger = table.addScript(ScriptAssembler().op("ePopBool").pushBool(true).code());
            // Gives property 2 three sources at once: event 2/9, item 4 and property 0 of the same
            // container.
            uint32_t list = table.addTriggerList({{2, 9}}, {4}, {self});
            m.read(PropertyStreamWriter()
                       .overwrite(4)
                       .constU32(0, T_I32, 0)
                       .item(1, T_I32, 4)
                       .virtualProperty(2, T_I32, false, 0x03, {list, trigger})
                       .link(3, T_I32, self)
                       .bytes(),
                   &table);
            // Property 3 of the model also follows the other container.
            KlyPropertyRecord link;
            // The block is zeroed, so the link points at property 0 of the other model without
            // setting an index. The test never frees it: after setProperty the model has to, which
            // the balance at the end checks.
            Kly_WV_LinkProperty* l =
                static_cast<Kly_WV_LinkProperty*>(KlyMemoryManager::callocMem(1, sizeof(Kly_WV_LinkProperty)));
            l->target = &other.model;
            link.value = reinterpret_cast<uintptr_t>(l);
            link.header = KlyPropertyRecord::makeHeader(IT_LINK, T_I32);
            for (uint16_t i = 0; i < 4; ++i)
                ASSERT_TRUE(m.model.subscribe(core.ctx(), i, 100 + i, counter(&calls), false));
            // Property 3 already has an observer when its link is replaced, so setProperty itself
            // must move the source subscription to the other container.
            m.model.setProperty(core.ctx(), 3, link);
            EXPECT_NE(nullptr, other.model.record(0)->observers);
            // No marker follows inside this block, so the notification is still pending when the
            // model is destroyed.
            m.writeI32(0, 1);
            klytest::TraceRecorder traces({&KLY_PropertyContainer});
            // Leaves with observers registered.
        }
        // The other model is still alive; a leftover entry would point into the destroyed
        // container.
        EXPECT_EQ(nullptr, other.model.record(0)->observers);
        core.publish(2, 9);
        core.publish(4, 4);
        core.marker();
        other.writeI32(0, 5);
        core.marker();
        // Neither the pending notification nor the sources fired afterwards may reach a callback
        // of the destroyed model.
        EXPECT_EQ(0, calls);
    }
    // Read outside the inner block, once the core and the other model have released their own
    // memory too.
    EXPECT_EQ(0, balance.leaked());
}
