// Events built and sent by scripts on a real core: the same scripts run from
// code in memory (eventIds pushed straight from the code, parameters
// appended to the event where it lies on the stack) and from chunk data
// (the general path of every operation) leave the same events, stacks and
// reports; and under allocation failure nothing leaks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KlyActionInterpreterImpl.h"
#include "KlyScriptTrace.h"
#include "KlyScriptAssembler.h"
#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "KlyTypeManagerImpl.h"
#include "container/KlyChunkData.h"
#include "core_runtime_test_support.h"
#include "events/KlyInternalEventSystem.h"
#include "types/KlyTypeIds.h"
#include "workloop/KlyWorkLoop.h"

namespace {

// One running core together with everything it was given pointers to. The handler and the
// subscriptions hold this object's address, so a Core must not be copied or moved while it lives.
struct Core
{
    Core()
    {
        core = KlyCoreRuntimeImpl::create(1, &context, nullptr, &types, &loop, nullptr);
        core->start();
        // Both group and id are left open by SubscribeToAll, so what a script sends reaches note
        // whatever its eventId says. The same subscriber pointer has to be passed again to
        // unsubscribe.
        core->getEventSystem()->Subscribe(SubscribeToAll, 0, 0, this,
                                          KlyInternalEventSystemImpl::Handler::fromCallable([this](KlyEventHandle h) {
                                              note(h);
                                          }));
    }
    ~Core()
    {
        // The subscription goes first, because its handler writes to delivered. The core is
        // destroyed here, in the destructor's body, while the loop, types and context it points to
        // are still alive as members.
        core->getEventSystem()->Unsubscribe(SubscribeToAll, 0, 0, this);
        KlyCoreRuntimeImpl::destroy(core);
    }
    KlyActionInterpreterImpl& interpreter()
    {
        // The cast is unchecked: it relies on the core having made its interpreter as a
        // KlyActionInterpreterImpl.
        return *static_cast<KlyActionInterpreterImpl*>(core->getCoreContext()->actionInterpreter);
    }
    bool run(std::vector<uint8_t> const& code, bool fromMemory)
    {
        if (fromMemory)
            return interpreter().execute(code.data(), static_cast<uint32_t>(code.size()), &resolver,
                                         core->getCoreContext());
        KlyChunkData data;
        data.AppendBuffer(code.data(), static_cast<unsigned>(code.size()));
        interpreter().execute(data, 0, &resolver, core->getCoreContext());
        return true;
    }
    // Every event delivered except the core's own step markers and results:
    // group, id and the Int32 parameters it holds.
    void note(KlyEventHandle h)
    {
        // A handle may hold no event. Step events are dropped as well, since they would add
        // entries that no script sent.
        KlyEventTractor* t = h.get();
        if (t == nullptr || t->groupId == KlyStepGroup)
            return;
        KlyEvent e(h);
        // For the first case, group 6, event 1 with the parameters 1 and -2 becomes "6:1(1,-2)".
        std::string s = std::to_string(t->groupId) + ":" + std::to_string(t->eventId) + "(";
        for (unsigned i = 0; i < t->parameterCount; ++i)
        {
            int32_t v = 0;
            float f = 0.0f;
            uint8_t b = 0;
            KlyInternalEventSystemImpl& events = *core->getEventSystem();
            // The reads are tried in turn and the first that succeeds decides the text. The
            // prefixes keep types apart: a Bool true gives "b1" and so can't pass for the Int32 1.
            // A parameter that none of the three reads accepts becomes "?".
            if (events.ReadValue(e, i, KLY_TYPE_INT32, &v, 4))
                s += std::to_string(v);
            else if (events.ReadValue(e, i, KLY_TYPE_FLOAT, &f, 4))
                s += "f" + std::to_string(f);
            else if (events.ReadValue(e, i, KLY_TYPE_BOOL, &b, 1))
                s += "b" + std::to_string(b);
            else
                s += "?";
            s += i + 1 < t->parameterCount ? "," : "";
        }
        delivered.push_back(s + ")");
    }
    // The stack's entries (type ids, top last), emptied.
    std::string takeStack()
    {
        KlyParameterStackImpl& s = interpreter().operandStack();
        std::string out;
        // The types are listed from the bottom up before anything is popped, so the text shows the
        // whole stack as the script left it.
        for (unsigned i = 0; i < s.GetLength(); ++i)
        {
            unsigned type = 0;
            s.GetTypeId(i, type);
            out += std::to_string(type) + " ";
        }
        // Runs until the stack is empty, so each type of entry a script can leave needs a pop
        // below that takes it off.
        while (s.GetLength() > 0)
        {
            unsigned type = 0;
            s.GetTypeId(s.GetLength() - 1, type);
            if (type == KLY_TYPE_EVENT)
            {
                KlyEventTractor* t = nullptr;
                // The popped pointer brings its reference along. It must be given back by hand, or
                // the event would count as leaked in the allocation test.
                s.Scalar_PopValue(type, &t, sizeof t);
                if (t != nullptr)
                    t->system->DecrementRef(*t);
            }
            else if (type == KLY_TYPE_EVENT_ID)
            {
                // An eventId is an object, not a scalar; the local chunk takes it over and drops
                // it at the end of the block.
                KlyChunkData d;
                s.Scalar_PopObject(type, &d);
            }
            else
            {
                uint64_t b = 0;
                // The entry's size isn't known here, so 4, 8 and 1 bytes are tried, and || stops
                // at the first pop that succeeds.
                s.Scalar_PopValue(type, &b, 4) || s.Scalar_PopValue(type, &b, 8) || s.Scalar_PopValue(type, &b, 1);
            }
        }
        return out;
    }

    KlyWorkLoop loop;
    KlyTypeManagerImpl types;
    klytest::CoreTestModelContext context;
    klytest::RecordingPlaceholderResolver resolver;
    KlyCoreRuntimeImpl* core = nullptr;
    std::vector<std::string> delivered;
};

typedef klytest::ScriptAssembler A;

A& eventId(A& a, std::vector<uint8_t> const& bytes)
{
    return a.op("ePushData").u32(KLY_TYPE_EVENT_ID).data(bytes);
}

struct Case
{
    char const* name;
    A script;
};

std::vector<Case> cases()
{
    // Nine bytes: group 6 and event 1, four bytes each with the low byte first, then a 0.
    std::vector<uint8_t> const id = {6, 0, 0, 0, 1, 0, 0, 0, 0};
    std::vector<Case> all;
    A a;
    eventId(a, id).op("eCreateNewEvent").pushInt(1).op("eEventAppendI32").pushInt(-2).op("eEventAppendI32");
    a.op("eEventSend");
    all.push_back({"two parameters, sent", a});
    A b;
    // The nine bytes of a full eventId with two more behind them.
    eventId(b, {7, 0, 0, 0, 3, 0, 0, 0, 0, 0xAA, 0xBB}).op("eCreateNewEvent").op("eEventSend");
    all.push_back({"a longer eventId", b});
    A c;
    // Three bytes, too few even for the group. No result is prescribed for such input; both paths
    // just have to agree.
    eventId(c, {9, 0, 0}).op("eCreateNewEvent").pushInt(5).op("eEventAppendI32").op("eEventSend");
    all.push_back({"a short eventId", c});
    A d;
    eventId(d, {}).op("eCreateNewEvent").op("eEventSend");
    all.push_back({"an empty eventId", d});
    A e;
    // The entry under the value 5 is the Int32 4, where the append looks for an event.
    e.pushInt(4).pushInt(5).op("eEventAppendI32");
    all.push_back({"no event below the value", e});
    A f;
    eventId(f, id).op("eCreateNewEvent").op("eEventAppendI32");
    all.push_back({"no value above the event", f});
    A g;
    eventId(g, id).op("eCreateNewEvent").pushBool(true).op("eEventAppendI32").op("eEventSend");
    all.push_back({"a value of another type", g});
    A h;
    // Nothing is sent: an event and, above it, a second eventId remain, so takeStack has to
    // release both kinds.
    eventId(h, id).op("eCreateNewEvent").pushInt(1).op("eEventAppendI32");
    eventId(h, id);
    all.push_back({"left on the stack", h});
    A i;
    eventId(i, id).op("eCreateNewEvent").pushBool(true).op("eEventAppendBool").pushFloat(-1.5f);
    i.op("eEventAppendFloat").pushBool(false).op("eEventAppendBool").op("eEventSend");
    all.push_back({"bool and float parameters", i});
    A j;
    eventId(j, id).op("eCreateNewEvent").pushInt(3).op("eEventAppendFloat").op("eEventSend");
    all.push_back({"an integer where a float is appended", j});
    return all;
}

// Puts all that a run leaves behind into one string, so that two runs compare with a single check.
// The first case, run to its end without reports, gives "stack | 6:1(1,-2) ".
std::string outcome(Core& c, A const& script, bool fromMemory, klytest::ReportRecorder const& reports)
{
    c.delivered.clear();
    // (Execution from chunk data answers nothing: the answer is not compared.)
    c.run(script.code(), fromMemory);
    std::string s = "stack " + c.takeStack() + "| ";
    // Sending only queues an event; delivery is repeated until the queue has none left, and note
    // fills delivered meanwhile.
    while (c.core->getEventSystem()->DeliverEvent())
        ;
    for (auto const& d : c.delivered)
        s += d + " ";
    for (auto const& r : reports.reports())
        s += "| " + r.sender + ": " + r.text;
    return s;
}

// Each case also with budgets that end the script at each of its first
// operations, and with the operation trace on.
TEST(CoreScriptEvents, FromMemoryAndFromChunkDataTheSame)
{
    for (Case const& k : cases())
        for (uint32_t budget : {1u, 2u, 3u, 4u, 1000u})
            for (bool traced : {false, true})
            {
                SCOPED_TRACE(k.name);
                SCOPED_TRACE(budget);
                SCOPED_TRACE(traced);
                // Indexed by fromMemory: 1 is the run from memory, 0 the run from chunk data.
                std::string results[2];
                for (bool fromMemory : {true, false})
                {
                    // A new core for each path, so that no stack entry, queued event or budget
                    // carries over from one to the other.
                    Core c;
                    c.interpreter().setInstructionBudget(budget);
                    klytest::ReportRecorder reports;
                    std::vector<std::string> lines;
                    {
                        // The recorder lives only in this block; its texts are copied to lines
                        // before it goes.
                        klytest::TraceRecorder traces({&KLY_ActionInterpreter_Trace},
                                                      traced ? static_cast<unsigned>(kly::tracing::TraceLevelAll) : 0u);
                        results[fromMemory] = outcome(c, k.script, fromMemory, reports);
                        lines = traces.texts();
                    }
                    for (auto const& l : lines)
                        results[fromMemory] += "\n" + l;
                }
                EXPECT_EQ(results[0], results[1]);
            }
}

TEST(CoreScriptEvents, UnderAllocationFailureNothingLeaks)
{
    for (Case const& k : cases())
    {
        // Moves the point of failure along the script, from the very first allocation onwards.
        for (long allowed = 0; allowed < 12; ++allowed)
        {
            SCOPED_TRACE(k.name);
            SCOPED_TRACE(allowed);
            Core c;
            // The first run takes what the core keeps (stack storage, spare
            // records); the balance covers the second.
            klytest::ReportRecorder reports;
            outcome(c, k.script, true, reports);
            // Spares left by the first run must go before the balance opens. Freed later, they
            // would count against it and could hide a leak.
            c.core->getEventSystem()->ReleaseSpares();
            klytest::MemoryBalance balance;
            {
                // Failure ends with this block, because the clean-up below allocates too.
                klytest::FailAfter fail(allowed);
                c.run(k.script.code(), true);
            }
            // What the broken-off script left on the stack or in the queue still holds memory, so
            // both are emptied and the spares released before the balance is read.
            c.takeStack();
            while (c.core->getEventSystem()->DeliverEvent())
                ;
            c.core->getEventSystem()->ReleaseSpares();
            EXPECT_EQ(0, balance.leaked());
        }
    }
}

} // namespace
