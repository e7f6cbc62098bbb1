#ifndef KLY_STATE_MACHINE_INTERPRETER_H
#define KLY_STATE_MACHINE_INTERPRETER_H

#include <stdint.h>

#include "KlyPlaceholderResolver.h"
#include "KlyStateMachineModel.h"
#include "events/KlyEvent.h"

class KlyCoreContext;
class KlyMediatorManager;
class KlyStateMachineObserver;

// Runs one state machine of the state-machine model: starts it, takes the
// events its handle delivers, finds the transition that fires, leaves and
// enters states, runs the byte code of conditions, actions, enter and exit
// actions in the core context's action interpreter, follows start,
// completion and history transitions, includes machines through include
// slots, drives the mediators of its states and stops the machine.
//
// The model's indices are not trusted: every walk over parents, the include
// stack or the enter path is bounded by the model's state count and the
// tables' capacities, and an index without record counts as no state. A
// walk that would overrun ends the transition with an Error trace; the
// machine keeps the state reached. Nothing is allocated while events are
// processed except the work list of a history reset.
//
// Runs on its core's work loop, takes no locks.
class KlyStateMachineInterpreter : public KlyPlaceholderResolver
{
public:
    enum RunState
    {
        NotInitialised = 0,
        Stopped = 1,
        Running = 2
    };
    // Steps of one ExecuteTransition run before it is cut off as a cycle.
    static uint32_t const StepLimit = 1000;

    KlyStateMachineInterpreter(KlyStateMachineModel const* model, uint32_t stateMachineId, KlyCoreContext* context,
                               KlyMediatorManager* mediators);
    ~KlyStateMachineInterpreter() override;
    KlyStateMachineInterpreter(KlyStateMachineInterpreter const&) = delete;
    KlyStateMachineInterpreter& operator=(KlyStateMachineInterpreter const&) = delete;

    // The machine has no placeholders.
    bool resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack) override;

    void setObserver(KlyStateMachineObserver* observer) { m_observer = observer; }
    KlyStateMachineObserver* getObserver() const { return m_observer; }

    // Enters the root and follows its start transition. Does not check
    // whether the machine runs already (a second start enters the root
    // again over the states that are active).
    void start();
    void stop();
    // True when a transition took the event. Releases the handle.
    bool ProcessEvent(KlyEventHandle event);
    void gotoState(uint32_t state, uint32_t modeBits);

    uint32_t getStateMachineId() const { return m_id; }
    uint32_t getCurrentState() const { return m_current; }
    int getRunState() const { return m_runState; }
    // The name field of the machine's record ("" without one).
    char const* getName() const { return m_name; }
    uint16_t getUserId() const;
    KlyStateMachineModel const* getModel() const { return m_model; }
    KlyCoreContext* getCoreContext() const { return m_context; }
    uint32_t getIncludeDepth() const { return m_includeDepth; }
    // The recorded shallow and deep entries of a history state (false when
    // the state has no history).
    bool getHistory(uint32_t state, uint32_t& shallow, uint32_t& deep) const;

private:
    // A transition found or made for a step: its record is the model's
    // decoded entry in place, or the copy in own (decoded from the file or
    // made up). Not copyable: rec may point into the object itself. own is
    // left unset (a transition is always found or made before use): the
    // event path makes three of them per event.
    struct Transition
    {
        Transition() : rec(&own), number(0) {}
        Transition(Transition const&) = delete;
        Transition& operator=(Transition const&) = delete;
        KlyTransitionInfo const& info() const { return *rec; }
        KlyTransitionInfo const* rec;
        KlyTransitionInfo own;
        uint32_t number;  // position among its state's transitions
    };
    struct History
    {
        uint32_t shallow;
        uint32_t deep;
    };
    struct IncludeEntry
    {
        uint32_t root;  // included root state
        uint32_t slot;  // include slot state
    };

    // The channels the event path traces on let none of its levels through.
    static bool eventPathQuiet();
    // Takes the event when it fires a transition between two sibling states
    // that the decoded records show needs nothing but the two observer
    // calls: no condition, action, history, include, mediator, dialog,
    // popup stack, enter or exit action, and no start or completion
    // transition to follow in the target. False (nothing done) otherwise.
    bool plainSiblingStep(uint32_t eventId, uint32_t groupId);
    // Every other event, traced and profiled (out of line: the short path
    // stays small).
    bool processEvent(uint32_t eventId, uint32_t groupId);
    bool initTables();
    void freeTables();

    uint32_t kindOf(KlyTransitionInfo const& t) const { return t.flags & KLY_TRANSITION_KIND_MASK; }
    uint32_t modeOf(KlyTransitionInfo const& t) const { return t.flags & KLY_TRANSITION_MODE_MASK; }
    static void synthesize(Transition& out, uint32_t target, uint32_t flags);

    bool checkCondition(KlyTransitionInfo const& t, uint32_t state, uint32_t number);
    void runScript(unsigned char const* code, uint32_t length);
    bool findTransitionOfKind(uint32_t state, uint32_t kind, Transition& out);
    bool findTransitionOfKind(KlyStateInfo const& info, uint32_t state, uint32_t kind, Transition& out);
    // known/knownInfo receive the current state and its record when the
    // search read it (known stays None otherwise).
    // knownInfo points into the model's table or at knownScratch.
    bool FindTransition(uint32_t eventId, uint32_t groupId, Transition& out, uint32_t& known,
                        KlyStateInfo const*& knownInfo, KlyStateInfo& knownScratch);
    // The record of a state: the model's decoded one in place, else read
    // into scratch; null when the state has no record.
    KlyStateInfo const* stateRecord(uint32_t state, KlyStateInfo& scratch) const;
    void executeTransitionAction(Transition const& t, uint32_t contextState);
    // known/knownInfo: a state whose record the caller read (None: none).
    void ExecuteTransition(Transition const& first, uint32_t known = KLY_SM_NONE,
                           KlyStateInfo const* knownInfo = nullptr);
    bool checkStepLimit(uint32_t& steps);
    void executeMediatorStart(Transition const& t);
    // targetInfo: the target's record, read by the caller.
    // sourceInfo: the source's record when the caller has it, else null.
    bool ExecuteCascade(uint32_t source, uint32_t target, KlyStateInfo const& targetInfo, Transition const& t,
                        KlyStateInfo const* sourceInfo);
    // One step of the exit walk over the state walk (its record w); false
    // when the walk cannot go on. next receives the state to continue with
    // and nextInfo its record (None when it has none; read into scratch
    // when the model has no decoded table).
    bool exitCascade(uint32_t walk, KlyStateInfo const& w, uint32_t target, bool external, uint32_t& lastSlot,
                     uint32_t& next, KlyStateInfo const*& nextInfo, KlyStateInfo& scratch);
    uint32_t popIncludeState();
    bool isAncestorOf(uint32_t a, uint32_t b) const;
    bool inSubtree(uint32_t a, uint32_t b) const;
    void enterStates(uint32_t state);
    void enterStates(uint32_t state, KlyStateInfo const& info);
    void exitStates(uint32_t state);
    void exitStates(uint32_t state, KlyStateInfo const& info);
    void mediators(uint32_t state, int operation);
    void mediators(KlyStateInfo const& info, int operation);
    // info: the record of state.
    bool followStart(KlyStateInfo const& info, uint32_t state, Transition& next);
    bool followCompletion(uint32_t completed, Transition& next, bool& turnedOff);
    bool restoreHistory(Transition const& t, Transition& next);
    bool enterIncludeState(Transition& next, uint32_t slot);
    void resetHistory(uint32_t completed);
    void clearHistories();
    History* historyOf(uint32_t state) const;

    KlyStateMachineModel const* m_model;
    uint32_t m_id;
    KlyCoreContext* m_context;
    KlyMediatorManager* m_mediators;
    KlyStateMachineObserver* m_observer;
    uint32_t m_current;
    KlyStateMachineInfo m_machine;
    char const* m_name;
    // Bound of every walk: the model's state count plus one, times the
    // include levels plus one.
    uint32_t m_walkLimit;
    uint32_t* m_enterPath;
    uint32_t m_enterCapacity;
    uint32_t* m_historyStates;
    History* m_histories;
    uint32_t m_historyCount;
    IncludeEntry* m_includes;
    uint32_t m_includeCapacity;
    uint32_t m_includeDepth;
    int m_runState;
    bool m_restoring;
};

#endif
