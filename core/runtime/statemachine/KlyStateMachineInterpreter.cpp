/*
 * Runs one hierarchical state machine from a model's tables, together with the machines nested in
 * its include slots. An event is first offered to a short path for simple changes between
 * siblings; otherwise FindTransition searches from the current state outwards. ExecuteTransition
 * carries out the result and goes on with start, completion and history transitions until none
 * follows. A step that changes the state passes through ExecuteCascade, which leaves states, runs
 * the action and enters states. The steps share the current state, the include stack and the
 * histories, and events have an effect only after start.
 */
#include "KlyStateMachineInterpreter.h"

#include <new>

#include "KlyActionInterpreter.h"
#include "KlyCoreContext.h"
#include "KlyCoreTraceChannels.h"
#include "KlyMediatorManager.h"
#include "KlyMediatorState.h"
#include "KlyResourceTrace.h"
#include "KlyStateMachineObserver.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyMemoryManager.h"
#include "params/KlyParameterStack.h"
#include "report/KlyReport.h"
#include "types/KlyTypeIds.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceLevelProfiling;
using kly::tracing::TraceLevelWarning;

namespace {

uint32_t const None = KLY_SM_NONE;

enum MediatorOperation
{
    MediatorActivate,
    MediatorReactivate,
    MediatorExit
};

// Trace parts: the prefix "<id>:<name>", a state or event number with its
// name, a transition's description. Texts are built only when the channel
// lets the level through (klyres::trace checks first).
struct Prefix
{
    uint32_t id;
    char const* name;
};
struct StateRef
{
    KlyStateMachineModel const* model;
    uint32_t index;
};
struct EventRef
{
    KlyStateMachineModel const* model;
    uint32_t id;
};
struct MediatorRef
{
    KlyStateMachineModel const* model;
    uint32_t index;
    // Puts a colon between index and name: mediator 3 called Main reads 3:Main with it and 3Main
    // without it.
    bool separator;
};
struct Description
{
    KlyTransitionInfo const* t;
};

void appendPart(kly::container::String& s, Prefix const& p)
{
    s.append(p.id);
    s.appendUTF8(":");
    s.appendUTF8(p.name);
}
void appendPart(kly::container::String& s, StateRef const& r)
{
    s.append(r.index);
    s.appendUTF8(":");
    s.appendUTF8(r.model->getStateName(r.index));
}
void appendPart(kly::container::String& s, EventRef const& r)
{
    s.append(r.id);
    s.appendUTF8(":");
    s.appendUTF8(r.model->getEventName(r.id));
}
void appendPart(kly::container::String& s, MediatorRef const& r)
{
    s.append(r.index);
    if (r.separator)
        s.appendUTF8(":");
    s.appendUTF8(r.model->getMediatorName(r.index));
}
// An internal transition on event 12 with an action reads "internal ev:12 with action". The number
// after "med:" is a mediator index, the one after "to state:" a state number.
void appendPart(kly::container::String& s, Description const& d)
{
    KlyTransitionInfo const& t = *d.t;
    uint32_t kind = t.flags & KLY_TRANSITION_KIND_MASK;
    uint32_t mode = t.flags & KLY_TRANSITION_MODE_MASK;
    if (kind == 4)
    {
        s.appendUTF8("internal ev:");
        s.append(t.eventId);
    }
    else if (mode == 0x30)
    {
        s.appendUTF8("mediator_start ev:");
        s.append(t.eventId);
        s.appendUTF8(" med:");
        s.append(t.target);
    }
    else
    {
        switch (kind)
        {
        case 1: s.appendUTF8("completion "); break;
        case 0: s.appendUTF8("start "); break;
        case 3: s.appendUTF8("shallow "); break;
        case 2: s.appendUTF8("deep "); break;
        default:
            s.appendUTF8("transition ev:");
            s.append(t.eventId);
            break;
        }
        s.appendUTF8(" to state:");
        s.append(t.target);
    }
    if ((t.flags & KLY_TRANSITION_HAS_CONDITION) != 0)
        s.appendUTF8(" with condition");
    if ((t.flags & KLY_TRANSITION_HAS_ACTION) != 0)
        s.appendUTF8(" with action");
}

#if defined(__GNUC__)
// Tells the compiler to keep the function out of line and to treat calls to it as unlikely, so
// building texts does not burden the event path. Other compilers get empty macros and the same
// behaviour.
#define KLY_SM_COLD __attribute__((noinline, cold))
#define KLY_SM_NOINLINE __attribute__((noinline))
#else
#define KLY_SM_COLD
#define KLY_SM_NOINLINE
#endif

// The parts above join klyres::appendParts through this overload set. The
// text is built out of line: a step with its channels off pays only the
// inlined mask checks.
template <typename... A>
KLY_SM_COLD void traceText(kly::tracing::TraceChannel const& channel, unsigned level, A const&... parts)
{
    // The using declaration below hides the appendPart overloads above from ordinary lookup.
    // Prefix, StateRef and the others are still found through their arguments' namespace, so a new
    // part type has to stand in the same namespace as its overload.
    kly::container::String text;
    using klyres::appendPart;
    // A braced list is evaluated from left to right, which keeps the parts in their order in the
    // text. The leading 0 keeps the array from being empty when there are no parts.
    int expand[] = {0, (appendPart(text, parts), 0)...};
    (void)expand;
    kly::tracing::TraceServer::trace(channel, level, text);
}

// The caller evaluates the arguments even when the channel is off. They should therefore stay
// cheap, such as a StateRef that looks up its name only in appendPart.
template <typename... A>
KLY_SM_INLINE void trace(kly::tracing::TraceChannel const& channel, unsigned level, A const&... parts)
{
    if (channel.isEnabled(level))
        traceText(channel, level, parts...);
}

KLY_SM_COLD void profileData(kly::tracing::TraceChannel const& channel, unsigned kind, unsigned a, unsigned b,
                             unsigned c, unsigned d, unsigned e);

KLY_SM_INLINE void profile(kly::tracing::TraceChannel const& channel, unsigned kind, unsigned a, unsigned b,
                           unsigned c, unsigned d, unsigned e)
{
    if (channel.isEnabled(TraceLevelProfiling))
        profileData(channel, kind, a, b, c, d, e);
}

void profileData(kly::tracing::TraceChannel const& channel, unsigned kind, unsigned a, unsigned b, unsigned c,
                 unsigned d, unsigned e)
{
    kly::tracing::TraceData data;
    data.setKind(kind);
    data.append(a);
    data.append(b);
    data.append(c);
    data.append(d);
    data.append(e);
    kly::tracing::TraceServer::trace(channel, TraceLevelProfiling, data);
}

} // namespace

// The early returns leave the run state at NotInitialised, so start, stop and ProcessEvent do
// nothing on a machine whose record or tables are missing. Stopped is set only once the tables
// exist.
KlyStateMachineInterpreter::KlyStateMachineInterpreter(KlyStateMachineModel const* model, uint32_t stateMachineId,
                                                       KlyCoreContext* context, KlyMediatorManager* mediators)
    : m_model(model), m_id(stateMachineId), m_context(context), m_mediators(mediators), m_observer(nullptr),
      m_current(None), m_machine(), m_name(""), m_walkLimit(1), m_enterPath(nullptr), m_enterCapacity(0),
      m_historyStates(nullptr), m_histories(nullptr), m_historyCount(0), m_includes(nullptr),
      m_includeCapacity(0), m_includeDepth(0), m_runState(NotInitialised), m_restoring(false)
{
    if (m_model == nullptr)
    {
        trace(KLY_StateMachine_Interpreter, TraceLevelError, "No state machine tables given.");
        return;
    }
    if (!m_model->readStateMachine(m_id, m_machine))
    {
        trace(KLY_StateMachine_Interpreter, TraceLevelError, "State machine with ID ", m_id, " not found.");
        return;
    }
    m_name = m_machine.name != nullptr ? m_machine.name : "";
    // A walk up the parents passes each state once per include level.
    uint64_t states = m_model->getStateCount();
    uint64_t levels = m_machine.includeSlotCount < states ? m_machine.includeSlotCount : states;
    // 10 states and 2 include slots give (10 + 1) * (2 + 1) = 33 steps. A walk that takes longer
    // is treated as a cycle among the parents. The product is formed in 64 bits and capped before
    // it is stored in 32.
    uint64_t limit = (states + 1u) * (levels + 1u);
    m_walkLimit = limit < 0x7FFFFFFFu ? static_cast<uint32_t>(limit) : 0x7FFFFFFFu;
    if (!initTables())
    {
        freeTables();
        trace(KLY_StateMachine_Interpreter, TraceLevelError,
              "Could not initialize state machine interpreter due to out-of-memory.");
        return;
    }
    m_runState = Stopped;
    // An unreadable root is only traced here. start reads it again and returns before it has
    // changed anything.
    KlyStateInfo root;
    if (!m_model->readState(m_machine.rootState, root))
        trace(KLY_StateMachine_Interpreter, TraceLevelError, "Root state of state machine with ID ", m_id,
              " not found.");
}

KlyStateMachineInterpreter::~KlyStateMachineInterpreter()
{
    freeTables();
}

// The tables get their full size once, so entering a state or an include level needs no memory
// later. On false some of them may exist already; the caller releases them with freeTables.
bool KlyStateMachineInterpreter::initTables()
{
    // The enter path holds at least one state, so a machine whose record
    // claims none can still enter its root.
    m_enterCapacity = m_machine.stateCount > 0 ? m_machine.stateCount : 1u;
    // The machine's own count is limited by the model's: a record that claims 500 states in a
    // model of 20 gets 21 places.
    if (m_enterCapacity > m_model->getStateCount() + 1u)
        m_enterCapacity = m_model->getStateCount() + 1u;
    m_enterPath = static_cast<uint32_t*>(KlyMemoryManager::callocMem(m_enterCapacity, sizeof(uint32_t)));
    if (m_enterPath == nullptr)
        return false;
    if (m_machine.historyCount > 0)
    {
        m_historyStates = static_cast<uint32_t*>(KlyMemoryManager::callocMem(m_machine.historyCount, sizeof(uint32_t)));
        m_histories = static_cast<History*>(KlyMemoryManager::callocMem(m_machine.historyCount, sizeof(History)));
        if (m_historyStates == nullptr || m_histories == nullptr)
            return false;
        // The count is set only when both tables exist, because historyOf reads them as far as
        // this count says.
        m_historyCount = m_machine.historyCount;
        for (uint32_t i = 0; i < m_historyCount; ++i)
        {
            // The numbers have to be in ascending order, since historyOf does a binary search over
            // them. Entry i of m_histories belongs to the state at place i.
            m_historyStates[i] = KlyStateMachineModel::word(m_machine.histories, i);
            m_histories[i].shallow = None;
            m_histories[i].deep = None;
        }
    }
    uint32_t slots = m_machine.includeSlotCount < m_model->getStateCount() ? m_machine.includeSlotCount
                                                                            : m_model->getStateCount();
    if (slots > 0)
    {
        m_includes = static_cast<IncludeEntry*>(KlyMemoryManager::callocMem(slots, sizeof(IncludeEntry)));
        if (m_includes == nullptr)
            return false;
        // More levels than states cannot be entered by a sound model.
        m_includeCapacity = slots;
        for (uint32_t i = 0; i < m_includeCapacity; ++i)
            m_includes[i].root = m_includes[i].slot = None;
    }
    m_includeDepth = 0;
    return true;
}

// Counts and pointers are reset together, so that after a failed initTables a lookup such as
// historyOf finds an empty table instead of released memory.
void KlyStateMachineInterpreter::freeTables()
{
    KlyMemoryManager::freeMem(m_enterPath);
    KlyMemoryManager::freeMem(m_historyStates);
    KlyMemoryManager::freeMem(m_histories);
    KlyMemoryManager::freeMem(m_includes);
    m_enterPath = nullptr;
    m_historyStates = nullptr;
    m_histories = nullptr;
    m_includes = nullptr;
    m_enterCapacity = m_historyCount = m_includeCapacity = m_includeDepth = 0;
}

bool KlyStateMachineInterpreter::resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack)
{
    (void)id;
    (void)stack;
    return false;
}

uint16_t KlyStateMachineInterpreter::getUserId() const
{
    return m_context != nullptr ? m_context->userId : 0;
}

// False means that the state keeps no history at all. KLY_SM_NONE in shallow or deep means that it
// keeps one, but nothing has been recorded there since the last clearing.
bool KlyStateMachineInterpreter::getHistory(uint32_t state, uint32_t& shallow, uint32_t& deep) const
{
    History* h = historyOf(state);
    if (h == nullptr)
        return false;
    shallow = h->shallow;
    deep = h->deep;
    return true;
}

// Builds a transition that stands in no table, which is why its number is none. rec points at the
// record inside the same object, so out has to stay where it is as long as the transition is used.
void KlyStateMachineInterpreter::synthesize(Transition& out, uint32_t target, uint32_t flags)
{
    out.own = KlyTransitionInfo();
    out.own.target = target;
    out.own.eventId = 0;
    out.own.groupId = 0;
    out.own.flags = flags;
    out.rec = &out.own;
    out.number = None;
}

// --- Byte code -----------------------------------------------------------

void KlyStateMachineInterpreter::runScript(unsigned char const* code, uint32_t length)
{
    KlyActionInterpreter* ai = m_context != nullptr ? m_context->actionInterpreter : nullptr;
    if (ai == nullptr || code == nullptr)
        return;
    KlyParameterStackImpl& stack = ai->operandStack();
    // Values that are already on the operand stack belong to someone else and have to survive the
    // script. With 3 values before and 5 after it, the trim drops the upper 2.
    unsigned depth = stack.GetLength();
    ai->execute(code, length, this, m_context);
    stack.Trim(depth);
}

bool KlyStateMachineInterpreter::checkCondition(KlyTransitionInfo const& t, uint32_t state, uint32_t number)
{
    if ((t.flags & KLY_TRANSITION_HAS_CONDITION) == 0)
        return true;
    KlyActionInterpreter* ai = m_context != nullptr ? m_context->actionInterpreter : nullptr;
    bool holds = false;
    bool read = false;
    if (ai != nullptr && t.condition != nullptr)
    {
        // The operand stack is not framed: exactly one bool above the depth
        // noted before is a result; anything else (nothing, two values, a
        // value of another type, a script cut off) fails the condition.
        KlyParameterStackImpl& stack = ai->operandStack();
        unsigned depth = stack.GetLength();
        bool completed = ai->execute(t.condition, t.conditionLength, this, m_context);
        unsigned type = 0;
        // With a depth of 3 the stack has to hold 4 values afterwards, and the one at index 3 has
        // to be a bool.
        if (completed && stack.GetLength() == depth + 1u && stack.GetTypeId(depth, type) && type == KLY_TYPE_BOOL)
        {
            uint8_t value = 0;
            if (stack.Scalar_PopValue(KLY_TYPE_BOOL, &value, 1))
            {
                read = true;
                holds = value != 0;
            }
        }
        stack.Trim(depth);
    }
    // A condition that cannot be read counts as not met, so both searches go on with the next
    // transition.
    if (!read)
        trace(KLY_StateMachine_Interpreter, TraceLevelError,
              "KlyStateMachineInterpreter::FindTransition broken Condition Stream in Transition: ", number,
              " State: ", state);
    return holds;
}

// --- Finding transitions -------------------------------------------------

KLY_SM_INLINE KlyStateInfo const* KlyStateMachineInterpreter::stateRecord(uint32_t state, KlyStateInfo& scratch) const
{
    // The result points either into the decoded table or to scratch. The caller therefore has to
    // keep scratch alive and unchanged as long as it uses the record, even if it was not needed
    // this time.
    KlyStateInfo const* decoded = m_model->getDecodedState(state);
    if (decoded != nullptr)
        return decoded;
    return m_model->readState(state, scratch) ? &scratch : nullptr;
}

bool KlyStateMachineInterpreter::findTransitionOfKind(uint32_t state, uint32_t kind, Transition& out)
{
    KlyStateInfo scratch;
    KlyStateInfo const* s = stateRecord(state, scratch);
    return s != nullptr && findTransitionOfKind(*s, state, kind, out);
}

// Takes the first transition of the kind, in table order, whose condition holds, and may run the
// conditions of earlier ones on the way. Kind 0 is start, 1 completion, 2 the empty deep history
// and 3 the empty shallow history. The mask of kinds spares the table walk: a mask of 2 has only
// the bit of kind 1, so a search for kind 0 ends at once.
bool KlyStateMachineInterpreter::findTransitionOfKind(KlyStateInfo const& s, uint32_t state, uint32_t kind,
                                                      Transition& out)
{
    // Records come from the table decoded at load and are used in place;
    // without the table they are decoded into out's own copy. out is
    // meaningful only when true comes back.
    if ((m_model->getTransitionKinds(state) & (1u << kind)) == 0)
        return false;
    KlyTransitionInfo const* table = m_model->getDecodedTransitions(state);
    unsigned char const* at = s.transitions;
    for (uint32_t i = 0; i < s.transitionCount; ++i)
    {
        KlyTransitionInfo const* t;
        if (table != nullptr)
        {
            t = table + i;
            if ((t->flags & KLY_TRANSITION_KIND_MASK) != kind)
                continue;
        }
        else
        {
            if (!m_model->readTransitionAt(s, at, out.own))
                return false;
            t = &out.own;
            // Records differ in size, so the next one is found only by adding this one's size.
            // That has to happen before a record of another kind is skipped.
            at += t->size;
            if ((t->flags & KLY_TRANSITION_KIND_MASK) != kind)
                continue;
        }
        out.rec = t;
        if ((t->flags & KLY_TRANSITION_HAS_CONDITION) == 0 || checkCondition(*t, state, i))
        {
            out.number = i;
            return true;
        }
    }
    return false;
}

// The current state is searched before its parents, so an inner transition wins over an outer one
// for the same event. From the root of an included machine the search goes on at the slot around
// it. known and knownInfo hand the current state's record to the caller, who must keep
// knownScratch alive as long as the record is used.
bool KlyStateMachineInterpreter::FindTransition(uint32_t eventId, uint32_t groupId, Transition& out,
                                                uint32_t& known, KlyStateInfo const*& knownInfo,
                                                KlyStateInfo& knownScratch)
{
    known = None;
    Prefix p = {m_id, m_name};
    uint32_t state = m_current;
    // The search runs down its own index and leaves m_includeDepth alone, because only leaving an
    // included machine may pop its level. A depth of 2 looks at the entries 1 and 0; the index is
    // signed so that -1 can mean that no slot is left.
    int64_t include = static_cast<int64_t>(m_includeDepth) - 1;
    for (uint32_t steps = 0; steps <= m_walkLimit; ++steps)
    {
        // The current state's record goes to the caller.
        KlyStateInfo outer;
        KlyStateInfo const* record = stateRecord(state, steps == 0 ? knownScratch : outer);
        if (record == nullptr)
        {
            trace(KLY_StateMachine_Interpreter_FindTransition, TraceLevelInfo, p, ".", "No Transition found for : ",
                  EventRef{m_model, eventId}, " in state:", StateRef{m_model, m_current});
            return false;
        }
        KlyStateInfo const& s = *record;
        if (steps == 0)
        {
            known = state;
            knownInfo = record;
        }
        trace(KLY_StateMachine_Interpreter_FindTransition, TraceLevelDebug, p, ".", "Transition search, checking in ",
              StateRef{m_model, state});
        // In place or decoded into out's own copy, as in findTransitionOfKind.
        KlyTransitionInfo const* table = m_model->getDecodedTransitions(state);
        unsigned char const* at = s.transitions;
        for (uint32_t i = 0; i < s.transitionCount; ++i)
        {
            KlyTransitionInfo const* t;
            if (table != nullptr)
            {
                t = table + i;
                if (t->eventId != eventId || t->groupId != groupId)
                    continue;
            }
            else
            {
                if (!m_model->readTransitionAt(s, at, out.own))
                    break;
                t = &out.own;
                at += t->size;
                if (t->eventId != eventId || t->groupId != groupId)
                    continue;
            }
            out.rec = t;
            if ((t->flags & KLY_TRANSITION_HAS_CONDITION) != 0 && !checkCondition(*t, state, i))
            {
                trace(KLY_StateMachine_Interpreter_FindTransition, TraceLevelDebug, p, ".",
                      "Condition failed in Transition ", i);
                continue;
            }
            trace(KLY_StateMachine_Interpreter_FindTransition, TraceLevelDebug, p, ".", "Transition ", i,
                  " may be executed");
            out.number = i;
            // An internal transition changes no state, so its action runs here in the state that
            // holds it. ExecuteTransition returns at once for this kind, and running the action
            // there too would do it twice.
            if ((t->flags & KLY_TRANSITION_KIND_MASK) == 4)
                executeTransitionAction(out, state);
            return true;
        }
        if ((s.flags & KLY_STATE_INCLUDED_ROOT) == 0)
            state = s.parent;
        else if (include < 0)
        {
            trace(KLY_StateMachine_Interpreter, TraceLevelError, "No Include State left on stack.");
            state = None;
        }
        else
            state = m_includes[include--].slot;
    }
    trace(KLY_StateMachine_Interpreter_FindTransition, TraceLevelError, p, ".",
          "Corrupt state machine model, the parents of state ", StateRef{m_model, m_current}, " form a cycle.");
    return false;
}

// contextState is used for the trace only; the script itself is run without it. A transition
// without an action is not traced here.
KLY_SM_INLINE void KlyStateMachineInterpreter::executeTransitionAction(Transition const& t, uint32_t contextState)
{
    if ((t.info().flags & KLY_TRANSITION_HAS_ACTION) == 0 || t.info().action == nullptr)
        return;
    runScript(t.info().action, t.info().actionLength);
    trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelInfo, "Executing action of transition: ",
          Description{&t.info()}, " in context of ", StateRef{m_model, contextState});
}

// --- Events --------------------------------------------------------------

KLY_SM_INLINE bool KlyStateMachineInterpreter::eventPathQuiet()
{
    // The masks are joined by level, so one test covers what the general path could trace for a
    // plain step. FindTransition counts for debug only: its info message is written when no
    // transition is found, and then the short path gives up anyway.
    unsigned info = KLY_StateMachine_Interpreter_ProcessEvent.getMask() |
                    KLY_StateMachine_Interpreter_ExecuteTransition.getMask() |
                    KLY_StateMachine_Interpreter_StateChanged.getMask();
    unsigned debug = KLY_StateMachine_Interpreter_FindTransition.getMask() |
                     KLY_StateMachine_Interpreter_ExecuteTransition.getMask() |
                     KLY_StateMachine_Interpreter_ExecuteCascade.getMask();
    unsigned profiling = KLYPRF_StateMachine_Interpreter_ProcessEvent.getMask() |
                         KLYPRF_StateMachine_Interpreter_EnterState.getMask();
    return ((info & TraceLevelInfo) | (debug & TraceLevelDebug) | (profiling & TraceLevelProfiling)) == 0;
}

// Handles a change between two states of the same parent that runs no script and involves no
// history, dialog, popup stack, mediator or include level. The tests all come before the first
// change, so after false processEvent can begin from the same state. What remains of the whole
// cascade is two observer calls and the new current state.
KLY_SM_INLINE bool KlyStateMachineInterpreter::plainSiblingStep(uint32_t eventId, uint32_t groupId)
{
    // Everything the general path would decide is read from the records
    // decoded at load; any doubt leaves the event to it untouched.
    uint32_t source = m_current;
    KlyStateInfo const* s = m_model->getDecodedState(source);
    KlyTransitionInfo const* table = m_model->getDecodedTransitions(source);
    if (s == nullptr || table == nullptr || m_includeDepth != 0 || !eventPathQuiet())
        return false;
    // The search takes the source's first transition for the event when it
    // has no condition; one with a condition is left to the general path
    // before it runs.
    KlyTransitionInfo const* t = nullptr;
    for (uint32_t i = 0; i < s->transitionCount; ++i)
    {
        if (table[i].eventId == eventId && table[i].groupId == groupId)
        {
            t = table + i;
            break;
        }
    }
    if (t == nullptr)
        return false;
    uint32_t flags = t->flags;
    uint32_t mode = flags & KLY_TRANSITION_MODE_MASK;
    // Internal, mediator start, completion and history transitions do more.
    if ((flags & (KLY_TRANSITION_HAS_CONDITION | KLY_TRANSITION_HAS_ACTION)) != 0 ||
        (flags & KLY_TRANSITION_KIND_MASK) == 4 || (mode >= 0x30 && mode <= 0x60))
        return false;
    // The range tests below rely on a state's descendants having the numbers right after its own.
    // With parent 3 of 6 descendants, source 4 of 2 and target 7, 7 - 4 = 3 exceeds 2, so the
    // target lies outside the source, and 7 - 3 = 4 is within the parent's 6. A state's transition
    // to itself gives 0 and goes the general way.
    uint32_t target = t->target;
    uint32_t parent = s->parent;
    KlyStateInfo const* d = m_model->getDecodedState(target);
    KlyStateInfo const* p = m_model->getDecodedState(parent);
    // With one of these flags, entering or leaving a state does more than notify the observer: it
    // moves the include stack, runs a script or announces a dialog or popup stack.
    uint32_t const Busy = KLY_STATE_INCLUDE_SLOT | KLY_STATE_INCLUDED_ROOT | KLY_STATE_ENTER_ACTION |
                          KLY_STATE_EXIT_ACTION | KLY_STATE_SHOWS_DIALOG | KLY_STATE_ACTIVATES_POPUP_STACK;
    if (d == nullptr || p == nullptr || target == parent || d->parent != parent || ((s->flags | d->flags) & Busy) != 0 ||
        (s->mediatorCount | d->mediatorCount) != 0)
        return false;
    // The exit walk leaves the source alone and stops at the parent; the
    // enter path is the target alone.
    if ((source <= target && static_cast<uint64_t>(target - source) <= s->descendantCount) ||
        !(parent <= target && static_cast<uint64_t>(target - parent) <= p->descendantCount))
        return false;
    if ((s->flags & KLY_STATE_NO_HISTORY_UPDATE) == 0 &&
        (p->flags & (KLY_STATE_SHALLOW_HISTORY | KLY_STATE_DEEP_HISTORY)) != 0)
        return false;
    // The target's start search finds nothing: the step ends there.
    if ((m_model->getTransitionKinds(target) & 3u) != 0)
        return false;
    // The order is that of ExecuteCascade: leaving is reported before entering. m_current still
    // names the source during both calls and changes only afterwards.
    m_restoring = false;
    if (m_observer != nullptr)
        m_observer->stateLeaving(m_id, source);
    if (m_observer != nullptr)
        m_observer->stateEntered(m_id, target);
    m_restoring = false;
    m_current = target;
    return true;
}

// True means that a transition was found, also when it was an internal one or its execution broke
// off. False also stands for an empty handle and for a machine that is not running.
bool KlyStateMachineInterpreter::ProcessEvent(KlyEventHandle event)
{
    if (m_runState != Running)
        return false;
    KlyEventTractor* e = event.get();
    if (e == nullptr)
        return false;
    uint32_t eventId = e->eventId;
    uint32_t groupId = e->groupId;
    if (plainSiblingStep(eventId, groupId))
        return true;
    return processEvent(eventId, groupId);
}

KLY_SM_NOINLINE bool KlyStateMachineInterpreter::processEvent(uint32_t eventId, uint32_t groupId)
{
    uint16_t user = getUserId();
    Prefix p = {m_id, m_name};
    profile(KLYPRF_StateMachine_Interpreter_ProcessEvent, 1, 1, user, m_id, eventId, groupId);
    trace(KLY_StateMachine_Interpreter_ProcessEvent, TraceLevelInfo, p, ".", "ProcesEvent( event: ",
          EventRef{m_model, eventId}, ", state:", StateRef{m_model, m_current}, ")");
    Transition t;
    uint32_t known = None;
    KlyStateInfo knownScratch;
    KlyStateInfo const* knownInfo = nullptr;
    bool found = FindTransition(eventId, groupId, t, known, knownInfo, knownScratch);
    if (found)
    {
        // Only the state at the end counts. A transition that leaves a state and enters it again
        // ends with the same number and is not traced as a change.
        uint32_t before = m_current;
        ExecuteTransition(t, known, knownInfo);
        if (m_current != before)
        {
            trace(KLY_StateMachine_Interpreter_StateChanged, TraceLevelInfo, p, ".StateChanged:",
                  StateRef{m_model, m_current});
            profile(KLYPRF_StateMachine_Interpreter_EnterState, 0, user, m_id, m_current, before, eventId);
        }
    }
    trace(KLY_StateMachine_Interpreter_ProcessEvent, TraceLevelInfo, p, ".", "ProcesEvent(event: ",
          EventRef{m_model, eventId}, ", state:", StateRef{m_model, m_current}, ") done.");
    profile(KLYPRF_StateMachine_Interpreter_ProcessEvent, 1, 0, user, m_id, eventId, groupId);
    return found;
}

// --- Executing transitions -----------------------------------------------

bool KlyStateMachineInterpreter::checkStepLimit(uint32_t& steps)
{
    // The count covers one ExecuteTransition call and ends a chain of start, completion or history
    // transitions that leads round in a circle. The machine then stays in the state that the last
    // finished step reached.
    ++steps;
    if (steps <= StepLimit)
        return true;
    trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelError, Prefix{m_id, m_name}, ".",
          "Statemachine transition algorithm did not terminate after ", steps, " intermediate steps.");
    KlyReportMsg r(KlyReportMsgData::MsgTypeError);
    r.sender.appendUTF8("KlyStateMachine");
    r.text.appendUTF8("Too many intermediate steps in model - or cycle detected.");
    return false;
}

// Executes the first transition and then what follows from the state it reached: a start or
// completion transition, a restored history or the way into an included machine. The loop ends
// when nothing follows, on an error, after a mediator start and once the machine has been turned
// off.
void KlyStateMachineInterpreter::ExecuteTransition(Transition const& first, uint32_t known,
                                                   KlyStateInfo const* knownInfo)
{
    m_restoring = false;
    if (kindOf(first.info()) == 4 || m_current == None)
        return;
    Prefix p = {m_id, m_name};
    // The step's transition and the next one alternate between two
    // buffers: no record is copied.
    Transition buffers[2];
    // Likewise the target records read from the file (without the decoded
    // table): the last one is the next source's.
    KlyStateInfo targets[2];
    unsigned spare = 0;
    Transition const* t = &first;
    uint32_t steps = 0;
    // The test stands before each step, so a machine that was stopped during the last one takes no
    // further step.
    while (m_runState == Running)
    {
        if (!checkStepLimit(steps))
            return;
        uint32_t mode = modeOf(t->info());
        // In this mode the target is a mediator index. The case has to be handled before the
        // target is looked up as a state.
        if (mode == 0x30)
        {
            executeMediatorStart(*t);
            return;
        }
        uint32_t target = t->info().target;
        trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelInfo, p, ".", "Executing transition:",
              Description{&t->info()}, " from ", StateRef{m_model, m_current}, " to ", StateRef{m_model, target});
        KlyStateInfo const* targetRecord = stateRecord(target, targets[spare]);
        if (targetRecord == nullptr)
        {
            // A transition into no state would leave every active state.
            trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelError, p, ".",
                  "Corrupt state machine model, transition target ", target, " is no state.");
            return;
        }
        KlyStateInfo const& targetState = *targetRecord;
        // The record describes the state in known, so it is passed on only while that is still the
        // current state. Otherwise ExecuteCascade gets null and reads the source's record itself.
        if (!ExecuteCascade(m_current, target, targetState, *t,
                            known == m_current && knownInfo != nullptr ? knownInfo : nullptr))
            return;
        // The current state moves only after the whole cascade. If that fails, the return above
        // leaves it at the source.
        m_current = target;
        // The first step fills index 0 of both buffer pairs. The second reads transition and
        // source record from there while it writes to index 1, and the third writes to index 0
        // again, which nothing points to any more.
        Transition& next = buffers[spare];
        bool ok;
        // Mode 0x40 means that the target is completed. Modes 0x50 and 0x60 restore its deep or
        // shallow history, and after any other mode the target's own start or completion
        // transition follows.
        if (mode == 0x40)
        {
            bool off = false;
            ok = followCompletion(target, next, off);
        }
        else if (mode == 0x50 || mode == 0x60)
            ok = restoreHistory(*t, next);
        else
            ok = followStart(targetState, m_current, next);
        if (!ok)
            return;
        // The target's record was read above; other steps may have moved on.
        KlyStateInfo s;
        KlyStateInfo const* current;
        bool isSlot = false;
        if (m_current == target)
            isSlot = (targetState.flags & KLY_STATE_INCLUDE_SLOT) != 0;
        else if (m_current != None && (current = stateRecord(m_current, s)) != nullptr)
            isSlot = (current->flags & KLY_STATE_INCLUDE_SLOT) != 0;
        if (isSlot && !enterIncludeState(next, m_current))
            return;
        // followCompletion sets the current state to none when it turns the machine off. The
        // transition it left in next only fills the variable and must not be executed.
        if (m_current == None)
            return;
        t = &next;
        known = target;
        knownInfo = targetRecord;
        spare ^= 1u;
    }
}

// The current state does not change. The transition's action runs before the mediator starts, and
// also when the mediator is not found.
void KlyStateMachineInterpreter::executeMediatorStart(Transition const& t)
{
    uint32_t index = t.info().target;
    KlyMediatorState* mediator = m_mediators != nullptr ? m_mediators->getMediator(index) : nullptr;
    trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelInfo, Prefix{m_id, m_name}, ".",
          "Executing mediator start transition: ", Description{&t.info()}, " at ", StateRef{m_model, m_current},
          " starting ", MediatorRef{m_model, index, true});
    executeTransitionAction(t, m_current);
    if (mediator != nullptr)
        mediator->start();
    else
        trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelError, Prefix{m_id, m_name}, ".",
              "Mediator not found.");
}

// State 4 with 3 descendants covers the numbers 4 to 7: for b = 7 the difference 3 still fits, for
// 8 it does not. A state counts as part of its own subtree. Include levels are not crossed here;
// isAncestorOf does that.
bool KlyStateMachineInterpreter::inSubtree(uint32_t a, uint32_t b) const
{
    KlyStateInfo scratch;
    KlyStateInfo const* s = b != None ? stateRecord(a, scratch) : nullptr;
    if (s == nullptr)
        return false;
    return a <= b && static_cast<uint64_t>(b - a) <= s->descendantCount;
}

// b is taken to lie in the innermost machine, and the loop goes through the include levels from
// there outwards. A state above a slot is also above the machine in that slot. If a lies in the
// machine of a level but neither the direct test nor a slot further in matched, no outer level can
// match either, so the answer is no.
bool KlyStateMachineInterpreter::isAncestorOf(uint32_t a, uint32_t b) const
{
    if (inSubtree(a, b))
        return true;
    for (uint32_t i = m_includeDepth; i-- > 0;)
    {
        if (inSubtree(m_includes[i].root, a))
            return false;
        if (inSubtree(a, m_includes[i].slot))
            return true;
    }
    return false;
}

uint32_t KlyStateMachineInterpreter::popIncludeState()
{
    if (m_includeDepth == 0)
    {
        trace(KLY_StateMachine_Interpreter, TraceLevelError, "No Include State left on stack.");
        return None;
    }
    --m_includeDepth;
    return m_includes[m_includeDepth].slot;
}

KlyStateMachineInterpreter::History* KlyStateMachineInterpreter::historyOf(uint32_t state) const
{
    uint32_t low = 0;
    uint32_t high = m_historyCount;
    while (low < high)
    {
        // With the history states 3, 8 and 15 a search for 15 looks at place 1, raises low to 2
        // and hits place 2. The midpoint is taken from the difference, so the sum cannot overflow.
        uint32_t mid = low + (high - low) / 2;
        if (m_historyStates[mid] == state)
            return &m_histories[mid];
        if (m_historyStates[mid] < state)
            low = mid + 1;
        else
            high = mid;
    }
    return nullptr;
}

// Leaves one state and says in next where the walk goes on: at the parent or, from the root of an
// included machine, at the slot around it. The mediators exit before the state's exit script runs.
// False ends the walk with next still none.
KLY_SM_INLINE bool KlyStateMachineInterpreter::exitCascade(uint32_t walk, KlyStateInfo const& w, uint32_t target, bool external,
                                             uint32_t& lastSlot, uint32_t& next, KlyStateInfo const*& nextInfo,
                                             KlyStateInfo& scratch)
{
    next = None;
    mediators(w, MediatorExit);
    exitStates(walk, w);
    // The root of an included machine is left and entered again without giving up its include
    // level, so the slot stays active. The return has to come before popIncludeState, or the later
    // way out of the machine would be lost.
    if (external && walk == target && (w.flags & KLY_STATE_INCLUDED_ROOT) != 0)
        return false;
    if ((w.flags & KLY_STATE_INCLUDE_SLOT) != 0)
        lastSlot = walk;
    next = (w.flags & KLY_STATE_INCLUDED_ROOT) != 0 ? popIncludeState() : w.parent;
    if ((w.flags & KLY_STATE_NO_HISTORY_UPDATE) == 0 && next != None)
    {
        KlyStateInfo n;
        History* h = historyOf(next);
        KlyStateInfo const* record = h != nullptr ? stateRecord(next, n) : nullptr;
        if (record != nullptr)
        {
            // If 7 lies in 5 and 5 in 3, and 3 keeps both histories, leaving from 7 up to 3
            // records 5 as shallow and 7 as deep. If an include slot was left on the way, deep
            // names the last such slot instead, and restoreHistory continues with the slot's own
            // history.
            if ((record->flags & KLY_STATE_SHALLOW_HISTORY) != 0)
                h->shallow = walk;
            if ((record->flags & KLY_STATE_DEEP_HISTORY) != 0)
                h->deep = lastSlot;
        }
    }
    // A walk that passes the outermost root or comes to an unreadable state has found no common
    // ancestor. next is then none, which ends the walk in ExecuteCascade.
    nextInfo = next != None ? stateRecord(next, scratch) : nullptr;
    if (nextInfo == nullptr)
    {
        trace(KLY_StateMachine_Interpreter_ExecuteCascade, TraceLevelError, "Illegal Transition executed.");
        next = None;
    }
    return true;
}

// Carries out one step in a fixed order: exit scripts from the source outwards, then the
// transition's action, then enter scripts inwards to the target. The walk's last state is the
// common ancestor, which is neither left nor entered. Setting m_current is left to the caller, and
// false means that the model's parents do not fit together.
bool KlyStateMachineInterpreter::ExecuteCascade(uint32_t source, uint32_t target, KlyStateInfo const& targetInfo,
                                                Transition const& t, KlyStateInfo const* sourceInfo)
{
    uint32_t kind = kindOf(t.info());
    uint32_t mode = modeOf(t.info());
    // Mode 0x20 also leaves and re-enters a target that contains the source or is the source. A
    // transition from state 4 to itself thus exits and enters 4 in mode 0x20. In another mode the
    // walk stops at 4 at once and the enter path stays empty.
    bool external = mode == 0x20 && isAncestorOf(target, source);
    KlyStateInfo read;
    KlyStateInfo const* src = sourceInfo != nullptr ? sourceInfo : stateRecord(source, read);
    bool haveSource = src != nullptr;
    bool sourceIsSlot = haveSource && (src->flags & KLY_STATE_INCLUDE_SLOT) != 0;
    // A start or history transition from an include slot leads into the machine inside it, so the
    // slot has to stay active. Walking out would exit its mediators and record it in the parent's
    // history.
    bool exitWalk = !(sourceIsSlot && (kind == 0 || mode == 0x50 || mode == 0x60));
    uint32_t walk = source;
    uint32_t context = source;
    uint32_t lastSlot = source;
    if (exitWalk)
    {
        // Each step hands the record of the next state on, so every state
        // of the walk is read once. Records are used in place in the decoded
        // table; without it they are decoded into the two buffers in turn
        // and handed on by pointer.
        KlyStateInfo buffers[2];
        unsigned spare = 0;
        KlyStateInfo const* w = src;
        bool haveW = haveSource;
        for (uint32_t steps = 0; walk != None; ++steps)
        {
            if (steps > m_walkLimit)
            {
                trace(KLY_StateMachine_Interpreter_ExecuteCascade, TraceLevelError, Prefix{m_id, m_name}, ".",
                      "Corrupt state machine model, the exit walk from ", StateRef{m_model, source},
                      " does not end.");
                m_restoring = false;
                return false;
            }
            if (!haveW)
            {
                // A state without record ends the walk.
                context = walk;
                walk = None;
                break;
            }
            // The walk stops at the first state whose range holds the target. For target 9, state
            // 6 with 2 descendants reaches only to 8 and is left, while its parent 5 with 5
            // descendants reaches to 10 and stays active.
            if (target != None && walk <= target && static_cast<uint64_t>(target - walk) <= w->descendantCount &&
                !(external && walk == target))
                break;
            uint32_t next = None;
            KlyStateInfo const* n = nullptr;
            context = walk;
            bool goOn = exitCascade(walk, *w, target, external, lastSlot, next, n, buffers[spare]);
            walk = next;
            if (!goOn)
                break;
            if (walk != None)
            {
                context = walk;
                // The record may lie in the buffer just written, so the next round has to decode
                // into the other one. Without the switch it would overwrite the record it is still
                // reading.
                w = n;
                spare ^= 1u;
            }
        }
    }
    // The exit walk has just recorded the states it left, so the reset has to come after it. The
    // other way round the completed state would remember its last inner state.
    if (mode == 0x40)
        resetHistory(target);
    executeTransitionAction(t, context);

    // The states from the target up to the common ancestor (not included),
    // entered outermost first. The records of the innermost ones are kept
    // for the enter loop (the target's comes from the caller); deeper paths
    // read the outer ones again.
    uint32_t const Kept = 4;
    // On a path of 6 states the places 0 to 3 keep their records. Places 4 and 5 are the outermost
    // states; they are entered first and read a second time.
    KlyStateInfo kept[Kept];
    KlyStateInfo const* keptRecords[Kept];
    uint32_t count = 0;
    uint32_t state = target;
    // The climb ends at the common ancestor or at the root of an included machine. It must not go
    // on from there to the slot, which is already active and would be entered twice.
    while (state != None && state != walk)
    {
        KlyStateInfo outer;
        KlyStateInfo const* record = &targetInfo;
        if (count > 0 && (record = stateRecord(state, count < Kept ? kept[count] : outer)) == nullptr)
            break;
        if (count < Kept)
            keptRecords[count] = record;
        KlyStateInfo const& s = *record;
        if (count >= m_enterCapacity)
        {
            trace(KLY_StateMachine_Interpreter_ExecuteCascade, TraceLevelError, Prefix{m_id, m_name}, ".",
                  "Corrupt state machine model, the path to state ", StateRef{m_model, target},
                  " is deeper than the machine.");
            m_restoring = false;
            return false;
        }
        // For target 7 in 5 in the common ancestor 3 the path holds 7, 5. Taking it from the end
        // enters 5 and then 7.
        m_enterPath[count++] = state;
        state = (s.flags & KLY_STATE_INCLUDED_ROOT) != 0 ? None : s.parent;
    }
    // Modes 0x50 and 0x60 lead to the state that keeps the history, and m_restoring marks the step
    // after it, which leads to the recorded state. The mediators entered in both are reactivated
    // instead of activated.
    bool reactivate = m_restoring || mode == 0x50 || mode == 0x60;
    while (count > 0)
    {
        uint32_t entered = m_enterPath[--count];
        KlyStateInfo outer;
        KlyStateInfo const* record = count < Kept ? keptRecords[count] : stateRecord(entered, outer);
        if (record == nullptr)
            continue;
        KlyStateInfo const& s = *record;
        enterStates(entered, s);
        mediators(s, reactivate ? MediatorReactivate : MediatorActivate);
    }
    // The mark holds for one step only. Start transitions that follow the restored state activate
    // their mediators in the normal way.
    m_restoring = false;
    return true;
}

void KlyStateMachineInterpreter::mediators(uint32_t state, int operation)
{
    KlyStateInfo s;
    if (m_model->readState(state, s))
        mediators(s, operation);
}

// Goes through the state's mediators in table order and passes over those that the manager does
// not have. Any operation other than the two activations counts as exit.
KLY_SM_INLINE void KlyStateMachineInterpreter::mediators(KlyStateInfo const& s, int operation)
{
    if (s.mediatorCount == 0)
        return;
    for (uint32_t i = 0; i < s.mediatorCount; ++i)
    {
        uint32_t index = KlyStateMachineModel::word(s.mediators, i);
        KlyMediatorState* mediator = m_mediators != nullptr ? m_mediators->getMediator(index) : nullptr;
        if (mediator == nullptr)
            continue;
        MediatorRef ref = {m_model, index, false};
        switch (operation)
        {
        case MediatorActivate:
            trace(KLY_StateMachine_Interpreter_ExecuteCascade, TraceLevelDebug, "Activate Mediator ", ref);
            mediator->activate();
            break;
        case MediatorReactivate:
            trace(KLY_StateMachine_Interpreter_ExecuteCascade, TraceLevelDebug, "Reactivating Mediator ", ref);
            mediator->reactivate();
            break;
        default:
            trace(KLY_StateMachine_Interpreter_ExecuteCascade, TraceLevelDebug, "Exit Mediator ", ref);
            mediator->exit();
            break;
        }
    }
}

void KlyStateMachineInterpreter::enterStates(uint32_t state)
{
    KlyStateInfo s;
    if (m_model->readState(state, s))
        enterStates(state, s);
}

// The popup stack and the dialog are announced before the enter script runs, and stateEntered is
// reported after it. exitStates turns this round, so both scripts run between the announcements of
// entering and leaving the dialog and the popup stack.
KLY_SM_INLINE void KlyStateMachineInterpreter::enterStates(uint32_t state, KlyStateInfo const& s)
{
    Prefix p = {m_id, m_name};
    if ((s.flags & KLY_STATE_ACTIVATES_POPUP_STACK) != 0 && m_observer != nullptr)
        m_observer->activatePopupStack(m_id, s.popupStack);
    if ((s.flags & KLY_STATE_SHOWS_DIALOG) != 0 && m_observer != nullptr)
        m_observer->dialogEntered(m_id, s.dialogId);
    trace(KLY_StateMachine_Interpreter_ExecuteCascade, TraceLevelDebug, p, ". enters ", StateRef{m_model, state});
    if ((s.flags & KLY_STATE_ENTER_ACTION) != 0)
    {
        trace(KLY_StateMachine_Interpreter_ExecuteCascade, TraceLevelDebug, p, ".", " executes enter action of ",
              StateRef{m_model, state});
        runScript(s.enterCode, s.enterLength);
    }
    if (m_observer != nullptr)
        m_observer->stateEntered(m_id, state);
}

void KlyStateMachineInterpreter::exitStates(uint32_t state)
{
    KlyStateInfo s;
    if (m_model->readState(state, s))
        exitStates(state, s);
}

KLY_SM_INLINE void KlyStateMachineInterpreter::exitStates(uint32_t state, KlyStateInfo const& s)
{
    Prefix p = {m_id, m_name};
    // The observer hears of the leaving before the exit script runs, while dialog and popup stack
    // have not been reported as left yet.
    if (m_observer != nullptr)
        m_observer->stateLeaving(m_id, state);
    trace(KLY_StateMachine_Interpreter_ExecuteCascade, TraceLevelDebug, p, ". leaves ", StateRef{m_model, state});
    if ((s.flags & KLY_STATE_EXIT_ACTION) != 0)
    {
        trace(KLY_StateMachine_Interpreter_ExecuteCascade, TraceLevelDebug, p, ".", " executes exit action of ",
              StateRef{m_model, state});
        runScript(s.exitCode, s.exitLength);
    }
    if ((s.flags & KLY_STATE_SHOWS_DIALOG) != 0 && m_observer != nullptr)
        m_observer->dialogExited(m_id, s.dialogId);
    if ((s.flags & KLY_STATE_ACTIVATES_POPUP_STACK) != 0 && m_observer != nullptr)
        m_observer->deactivatePopupStack(m_id, s.popupStack);
}

// --- Next steps ----------------------------------------------------------

KLY_SM_INLINE bool KlyStateMachineInterpreter::followStart(KlyStateInfo const& info, uint32_t state, Transition& next)
{
    Prefix p = {m_id, m_name};
    // A start transition goes before a completion transition; the second is tried only when no
    // start transition's condition holds. False is the normal end of a chain of steps and not an
    // error.
    if (findTransitionOfKind(info, state, 0, next))
    {
        trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelDebug, p, ".",
              "Following start transition of state:", StateRef{m_model, m_current});
        return true;
    }
    if (findTransitionOfKind(info, state, 1, next))
    {
        trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelDebug, p, ".",
              "Following completion transition of state:", StateRef{m_model, m_current});
        return true;
    }
    trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelDebug, p, ".",
          "Transition execution completed in state:", StateRef{m_model, m_current});
    return false;
}

// There are three cases. The root of an included machine goes on with the completion transition of
// its slot, the outermost root turns the machine off, and any other state uses its own completion
// transition. If that transition is missing, the execution ends and the machine keeps running in
// the completed state.
bool KlyStateMachineInterpreter::followCompletion(uint32_t completed, Transition& next, bool& turnedOff)
{
    Prefix p = {m_id, m_name};
    trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelDebug, p, ". Transition leads to final.");
    KlyStateInfo c;
    if (!m_model->readState(completed, c))
        return false;
    if ((c.flags & KLY_STATE_INCLUDED_ROOT) != 0)
    {
        trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelDebug, p, ".",
              "Completed state is an included state -> following completion transition of slot state");
        // The include level is only looked at here. The next step starts from the included root,
        // and its exit walk pops the level when it leaves that root.
        uint32_t slot = m_includeDepth > 0 ? m_includes[m_includeDepth - 1].slot : None;
        if (slot == None || !findTransitionOfKind(slot, 1, next))
        {
            trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelError, p, ".",
                  "Error in state machine: Completion Transition in Include Slot state is missing");
            return false;
        }
        return true;
    }
    if (c.parent == None)
    {
        trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelDebug, p,
              ". Root state completed - turning off state machine");
        synthesize(next, None, 0x20);
        // The current state and the run state change before the observer and the exit script are
        // called, so ProcessEvent refuses an event that arrives from one of them.
        m_current = None;
        m_runState = Stopped;
        turnedOff = true;
        if (m_observer != nullptr)
            m_observer->stateMachineStopped(m_id);
        // ExecuteCascade stopped at the root because the root was its target, so the root's own
        // exit follows here. The observer thus hears that the machine has stopped before it hears
        // that the root is left.
        exitStates(completed);
        clearHistories();
        m_includeDepth = 0;
        return true;
    }
    if (findTransitionOfKind(completed, 1, next))
    {
        trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelInfo, p, ". Following completion transition");
        return true;
    }
    trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelError, p,
          ". Error in state machine: Completion Transition in state is missing");
    return false;
}

// Chooses the step after a transition to a state with history: to the recorded state if there is
// one, otherwise along the state's transition for an empty history. A target without an entry in
// the history table is an error and ends the execution.
bool KlyStateMachineInterpreter::restoreHistory(Transition const& t, Transition& next)
{
    uint32_t mode = modeOf(t.info());
    uint32_t target = t.info().target;
    trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelInfo, "Transition restores history.");
    History* h = historyOf(target);
    if (h == nullptr)
    {
        trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelError,
              "Broken history table - History entry not found.");
        return false;
    }
    uint32_t recorded = mode == 0x60 ? h->shallow : h->deep;
    if (recorded != None)
    {
        m_restoring = true;
        trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelInfo, "History found - points us to state: ",
              StateRef{m_model, recorded});
        KlyStateInfo r;
        KlyStateInfo s;
        bool recordedIsSlot = m_model->readState(recorded, r) && (r.flags & KLY_STATE_INCLUDE_SLOT) != 0;
        bool targetIsSlot = m_model->readState(target, s) && (s.flags & KLY_STATE_INCLUDE_SLOT) != 0;
        // 0x55 keeps the deep mode for a recorded slot, so the next step enters the slot and then
        // restores the slot's own history. 0x20 has kind 0: ExecuteCascade then does not leave the
        // target slot, and enterIncludeState keeps the transition as it is. In the remaining cases
        // 0x25 is an ordinary step of kind 5.
        uint32_t flags = (mode == 0x50 && recordedIsSlot) ? 0x55u : (targetIsSlot ? 0x20u : 0x25u);
        synthesize(next, recorded, flags);
        return true;
    }
    trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelDebug,
          "No history found - following \"empty history\" transition.");
    if (findTransitionOfKind(target, mode == 0x60 ? 3u : 2u, next))
        return true;
    trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelError,
          mode == 0x60 ? "Error in state machine: Empty shallow history transition."
                       : "Error in state machine: Empty deep history transition.");
    return false;
}

// Prepares the step from a slot into the machine inside it. If next is not a start transition, it
// is replaced by the slot's own. False ends the execution with the slot as the current state.
bool KlyStateMachineInterpreter::enterIncludeState(Transition& next, uint32_t slot)
{
    if (m_includeDepth >= m_includeCapacity)
    {
        trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelError,
              "Corrupt state machine model, more include states used than defined.");
        return false;
    }
    if (kindOf(next.info()) != 0 && !findTransitionOfKind(slot, 0, next))
    {
        trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelError,
              "Start transition in include slot is missing.");
        return false;
    }
    // The level is pushed before the included root is entered, so a later exit walk or transition
    // search can find its way from that root back to the slot.
    m_includes[m_includeDepth].root = next.info().target;
    m_includes[m_includeDepth].slot = m_current;
    ++m_includeDepth;
    trace(KLY_StateMachine_Interpreter_ExecuteTransition, TraceLevelDebug, Prefix{m_id, m_name}, ".",
          "Entering include state:", StateRef{m_model, next.info().target});
    return true;
}

// --- Histories -----------------------------------------------------------

void KlyStateMachineInterpreter::clearHistories()
{
    for (uint32_t i = 0; i < m_historyCount; ++i)
        m_histories[i].shallow = m_histories[i].deep = None;
}

// Clears the histories of the completed state, of the states below it and of the machines included
// there, through several include levels if need be. From a work list of 4, a slot 6 whose start
// transition leads to 20 adds 20, and the next round does the same for the range of 20.
void KlyStateMachineInterpreter::resetHistory(uint32_t completed)
{
    // Every state of the work list is processed once; included machines
    // join the list through the start transitions of the slots below.
    kly::memory::GrowArray<uint32_t> work;
    if (!work.tryAppend(completed))
        return;
    uint32_t stateCount = m_model->getStateCount();
    for (size_t next = 0; next < work.size(); ++next)
    {
        uint32_t x = work[next];
        KlyStateInfo xs;
        if (!m_model->readState(x, xs))
            continue;
        for (uint32_t i = 0; i < m_historyCount; ++i)
            if (inSubtree(x, m_historyStates[i]))
                m_histories[i].shallow = m_histories[i].deep = None;
        // State 4 with 3 descendants covers 4 to 7. The sum is formed in 64 bits so that it cannot
        // wrap, and it is cut to the model's last state if the count reaches further.
        uint64_t last = static_cast<uint64_t>(x) + xs.descendantCount;
        if (last >= stateCount)
            last = stateCount > 0 ? stateCount - 1u : 0u;
        for (uint64_t y = x; y <= last; ++y)
        {
            KlyStateInfo ys;
            if (!m_model->readState(static_cast<uint32_t>(y), ys) || (ys.flags & KLY_STATE_INCLUDE_SLOT) == 0)
                continue;
            Transition start;
            // A start transition with a condition has that condition run here, so this search can
            // execute byte code too.
            if (!findTransitionOfKind(static_cast<uint32_t>(y), 0, start))
            {
                trace(KLY_StateMachine_Interpreter, TraceLevelError,
                      "Cannot reset history: Start transition in include slot is missing");
                continue;
            }
            // Two slots may lead to the same root, and a machine may include itself through a slot
            // further down. Without this test the list would then grow without end.
            bool seen = false;
            for (size_t k = 0; k < work.size() && !seen; ++k)
                seen = work[k] == start.info().target;
            if (!seen && !work.tryAppend(start.info().target))
                return;
        }
    }
}

// --- Lifecycle -----------------------------------------------------------

void KlyStateMachineInterpreter::start()
{
    if (m_runState == NotInitialised)
        return;
    uint32_t root = m_machine.rootState;
    KlyStateInfo r;
    if (!m_model->readState(root, r))
        return;
    Prefix p = {m_id, m_name};
    trace(KLY_StateMachine_Interpreter, TraceLevelInfo, "Starting StateMachine : ", m_name);
    // A new run takes nothing over from the last one: histories and include levels begin empty.
    clearHistories();
    m_includeDepth = 0;
    if (m_observer != nullptr)
        m_observer->stateMachineStarted(m_id);
    // Running has to be set before the transitions below, because ExecuteTransition takes no step
    // in another run state. The root is then entered directly, since there is no earlier state
    // from which a cascade could start.
    m_runState = Running;
    m_current = root;
    enterStates(root);
    mediators(root, MediatorActivate);
    Transition t;
    if (findTransitionOfKind(root, 0, t))
    {
        trace(KLY_StateMachine_Interpreter, TraceLevelDebug, p, ".", "Following start transition of state: ",
              StateRef{m_model, root});
        ExecuteTransition(t);
    }
    else if (findTransitionOfKind(root, 1, t))
    {
        trace(KLY_StateMachine_Interpreter, TraceLevelDebug, p, ".", "Following completition transition of state: ",
              StateRef{m_model, root});
        ExecuteTransition(t);
    }
    else
        trace(KLY_StateMachine_Interpreter, TraceLevelWarning, p, ".", "No Start Transition in root State:",
              StateRef{m_model, root});
}

void KlyStateMachineInterpreter::stop()
{
    if (m_runState != Running)
        return;
    trace(KLY_StateMachine_Interpreter, TraceLevelInfo, "Stopping StateMachine: ", m_name);
    Transition t;
    // Stopping is a completion of the root. Mode 0x40 in 0x45 makes the exit walk leave the active
    // states below the root, out of included machines as well, and followCompletion then turns the
    // machine off. Exit scripts and observer calls are thus the same as when the machine reaches
    // its end by itself.
    synthesize(t, m_machine.rootState, 0x45);
    ExecuteTransition(t);
}

// Goes to a state without a transition in the model. The climb finds the top of the machine that
// holds the current state, and only a state below that top is accepted. From within an included
// machine, a state of the surrounding one is therefore refused without a change.
void KlyStateMachineInterpreter::gotoState(uint32_t state, uint32_t modeBits)
{
    KlyStateInfo g;
    if (m_current == None || !m_model->readState(state, g))
        return;
    uint32_t root = m_current;
    for (uint32_t steps = 0; steps <= m_walkLimit; ++steps)
    {
        KlyStateInfo s;
        if (!m_model->readState(root, s))
            return;
        if (s.parent == None)
            break;
        root = s.parent;
        // If the loop ran out by its own condition, root would be a state that is not known to be
        // the top. The last permitted step returns instead.
        if (steps == m_walkLimit)
            return;
    }
    if (!inSubtree(root, state))
        return;
    Transition t;
    // The caller's kind bits are replaced by 5, so that the step is taken neither for an internal
    // nor for a start transition. modeBits of 0x20 thus give 0x25, and the mode still decides what
    // follows at the target.
    synthesize(t, state, (modeBits & ~static_cast<uint32_t>(KLY_TRANSITION_KIND_MASK)) | 5u);
    ExecuteTransition(t);
}
