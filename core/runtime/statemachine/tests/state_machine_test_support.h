/*
 * Runs a state-machine interpreter over an in-memory machine file and records what happens as one
 * ordered text log. The builders make transitions and states, a writer turns them into bytes, and
 * Machine puts a model, the doubles and the interpreter over those bytes. Script code reaches
 * runText through the fake action interpreter, while the observer and the mediators append to the
 * same Log. Because they share that log, a test can check the order of script, observer and
 * mediator calls against a single joined string.
 */
#ifndef KLY_STATE_MACHINE_TEST_SUPPORT_H
#define KLY_STATE_MACHINE_TEST_SUPPORT_H

// An interpreter double, a recording observer and recording mediators for
// the state-machine interpreter tests. The double's byte code is text:
// words separated by blanks, "T" and "F" push a bool, "I" pushes an int32,
// "X" ends the script as cut off, "L:<tag>" logs the tag.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KlyCoreContext.h"
#include "KlyInterfaceDoubles.h"
#include "KlyMediatorManager.h"
#include "KlyMachineTestSteps.h"
#include "KlyMediatorState.h"
#include "KlyQwsmWriter.h"
#include "KlyStateMachineInterpreter.h"
#include "KlyStateMachineModel.h"
#include "KlyStateMachineObserver.h"
#include "KlyTypeManagerImpl.h"
#include "params/KlyParameterStack.h"
#include "types/KlyTypeIds.h"

namespace smtest {

typedef klytest::QwsmWriter W;

// The characters become the bytes unchanged, with no terminator, and runText turns them back into
// text. An empty string gives an empty vector.
inline std::vector<uint8_t> code(std::string const& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Building blocks of machines.
inline W::Transition tr(std::string const& target, uint32_t event, uint32_t flags = 5, std::string const& cond = "",
                        std::string const& act = "")
{
    W::Transition t = klytest::transitionTo(target, event, flags, act);
    // The action goes through transitionTo, but the condition has to be set on the finished
    // transition.
    t.condition = code(cond);
    return t;
}
inline W::Transition startTo(std::string const& target, std::string const& cond = "")
{
    // Event 0 and flags 0 replace tr's default flags of 5.
    return tr(target, 0, 0, cond);
}
inline W::State st(std::string const& name, std::vector<W::Transition> ts = {}, std::vector<W::State> children = {},
                   uint16_t flags = 0)
{
    return klytest::namedState(name, std::move(ts), std::move(children), flags);
}

struct Log
{
    std::vector<std::string> lines;
    void add(std::string const& s) { lines.push_back(s); }
    std::string joined() const
    {
        std::string out;
        for (auto const& l : lines)
        {
            // The blank goes in only once there is text before it, so "a" and "b" give "a b" and
            // an empty log gives "".
            if (!out.empty())
                out += ' ';
            out += l;
        }
        return out;
    }
};

class RecordingObserver : public KlyStateMachineObserver
{
public:
    // Both references are kept, so the log and the model must outlive the observer.
    RecordingObserver(Log& log, KlyStateMachineModel const& model) : m_log(log), m_model(model) {}
    void activatePopupStack(uint32_t, uint8_t n) override { m_log.add("popup+" + std::to_string(n)); }
    void dialogEntered(uint32_t, uint16_t d) override { m_log.add("dialog+" + std::to_string(d)); }
    void stateEntered(uint32_t, uint32_t s) override { m_log.add(std::string("+") + m_model.getStateName(s)); }
    void stateLeaving(uint32_t, uint32_t s) override { m_log.add(std::string("-") + m_model.getStateName(s)); }
    void dialogExited(uint32_t, uint16_t d) override { m_log.add("dialog-" + std::to_string(d)); }
    void deactivatePopupStack(uint32_t, uint8_t n) override { m_log.add("popup-" + std::to_string(n)); }
    void stateMachineStarted(uint32_t) override { m_log.add("started"); }
    void stateMachineStopped(uint32_t) override { m_log.add("stopped"); }

private:
    Log& m_log;
    KlyStateMachineModel const& m_model;
};

class RecordingMediator : public KlyMediatorState
{
public:
    RecordingMediator(Log& log, std::string name) : m_log(log), m_name(std::move(name)) {}
    void activate() override { m_log.add(m_name + ".activate"); }
    void reactivate() override { m_log.add(m_name + ".reactivate"); }
    void exit() override { m_log.add(m_name + ".exit"); }
    void start() override { m_log.add(m_name + ".start"); }
    void stop() override { m_log.add(m_name + ".stop"); }
    void setCoreRuntime(KlyCoreRuntime*) override {}

private:
    Log& m_log;
    std::string m_name;
};

// Mediators by index; indices without one answer none.
class MediatorTable : public KlyMediatorManager
{
public:
    MediatorTable() : KlyMediatorManager(nullptr, nullptr) {}
    KlyMediatorState* getMediator(uint32_t index) override
    {
        // An index past the end and an empty slot both answer null.
        return index < mediators.size() ? mediators[index].get() : nullptr;
    }
    // The position in this vector is the mediator's index, so the order of adding matters.
    std::vector<std::unique_ptr<KlyMediatorState>> mediators;
};

// Runs the text byte code of the double.
inline bool runText(Log& log, std::vector<uint8_t> const& bytes, KlyParameterStackImpl& stack)
{
    // Extraction with >> skips runs of blanks, so empty code runs no word and returns true with
    // nothing pushed.
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string word;
    while (in >> word)
    {
        if (word == "T" || word == "F")
        {
            uint8_t b = word == "T" ? 1 : 0;
            stack.Scalar_PushValue(KLY_TYPE_BOOL, &b, 1);
        }
        else if (word == "I")
        {
            int32_t v = 7;
            stack.Scalar_PushValue(KLY_TYPE_INT32, &v, 4);
        }
        else if (word == "X")
            return false;
        else if (word.compare(0, 2, "L:") == 0)
            log.add(word.substr(2));
    }
    // Unknown words are skipped. "T L:a X F" pushes true, logs "a" and returns false at X; F is
    // not reached, and the pushed value stays on the stack.
    return true;
}

// One machine file with the interpreter of machine `id` over it.
struct Machine
{
    // The model points into the member bytes, so bytes must be initialised first, which the order
    // of the member declarations ensures.
    explicit Machine(W& writer, uint32_t id = 0) : bytes(writer.bytes()), model(bytes.data(), bytes.size())
    {
        init(id);
    }
    // The model reads the member, not the parameter, which has been moved from by then.
    explicit Machine(std::vector<uint8_t> file, uint32_t id = 0) : bytes(std::move(file)), model(bytes.data(), bytes.size())
    {
        init(id);
    }
    void init(uint32_t id)
    {
        runtime.reset(new klytest::StubCoreRuntime(1, &types));
        actions.reset(new klytest::FakeActionInterpreter(types));
        // The lambda holds this, and other parts hold addresses of members, so a Machine must stay
        // where it was built.
        actions->script = [this](std::vector<uint8_t> const& c, KlyParameterStackImpl& s) { return runText(log, c, s); };
        runtime->context.actionInterpreter = actions.get();
        observer.reset(new RecordingObserver(log, model));
        // The interpreter gets the table's address, so mediators added after construction are in
        // the table it asks.
        interpreter.reset(new KlyStateMachineInterpreter(&model, id, &runtime->context, &mediators));
        interpreter->setObserver(observer.get());
    }
    // Delivers an event of group 2; true when a transition took it.
    bool send(uint32_t event, uint32_t group = 2)
    {
        // The event lives in this call's frame and is only lent, so the handle must not be used
        // after the return.
        KlyEventTractor e = {};
        e.eventId = event;
        e.groupId = group;
        return interpreter->ProcessEvent(KlyEventHandle::lend(&e));
    }
    // A linear search where the first state of that name wins; KLY_SM_NONE means there is none.
    uint32_t state(std::string const& name) const
    {
        for (uint32_t i = 0; i < model.getStateCount(); ++i)
            if (name == model.getStateName(i))
                return i;
        return KLY_SM_NONE;
    }
    std::string current() const
    {
        uint32_t s = interpreter->getCurrentState();
        return s == KLY_SM_NONE ? std::string("none") : std::string(model.getStateName(s));
    }
    unsigned stackDepth() { return actions->operandStack().GetLength(); }
    void addMediator(std::string const& name)
    {
        mediators.mediators.emplace_back(new RecordingMediator(log, name));
    }
    // The empty slot still takes an index: after a, a missing one and b, index 1 answers null and
    // b is at 2.
    void addMissingMediator() { mediators.mediators.emplace_back(); }

    // Destruction runs upwards from the interpreter to the bytes, so each part goes before what it
    // points to.
    std::vector<uint8_t> bytes;
    KlyStateMachineModel model;
    KlyTypeManagerImpl types;
    Log log;
    MediatorTable mediators;
    std::unique_ptr<klytest::StubCoreRuntime> runtime;
    std::unique_ptr<klytest::FakeActionInterpreter> actions;
    std::unique_ptr<RecordingObserver> observer;
    std::unique_ptr<KlyStateMachineInterpreter> interpreter;
};

} // namespace smtest

#endif
