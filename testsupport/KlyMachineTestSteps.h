#ifndef KLY_MACHINE_TEST_STEPS_H
#define KLY_MACHINE_TEST_STEPS_H

// What the state-machine, popup and mediator tests share: the states and
// transitions of a machine file, an event published on a core and its
// processing step, and the name of a handle's current state.

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "KlyCoreRuntime.h"
#include "KlyQwsmWriter.h"
#include "KlyStateMachineHandle.h"
#include "KlyStateMachineModel.h"
#include "events/KlyInternalEventSystem.h"

namespace klytest {

// A transition of group 2 to the named state: flags 5 an event transition,
// 0 the start transition. A non-empty action is its script text.
inline QwsmWriter::Transition transitionTo(std::string const& target, uint32_t event, uint32_t flags = 5,
                                           std::string const& action = "")
{
    QwsmWriter::Transition t;
    t.targetName = target;
    t.eventId = event;
    t.groupId = 2;
    t.flags = flags;
    t.action.assign(action.begin(), action.end());
    return t;
}

inline QwsmWriter::State namedState(std::string const& name, std::vector<QwsmWriter::Transition> transitions = {},
                                    std::vector<QwsmWriter::State> children = {}, uint16_t flags = 0)
{
    QwsmWriter::State s;
    s.name = name;
    s.transitions = std::move(transitions);
    s.children = std::move(children);
    s.flags = flags;
    return s;
}

// Publishes the event (group, id) on the core's event system, then runs one
// processing step of the core.
inline void publishAndStep(KlyCoreRuntime* core, uint32_t group, uint32_t id)
{
    KlyEventSystem& s = *core->getEventSystem();
    KlyEventHandle h = KlyEventHandle::adopt(s.Create(s, group, id, id));
    KlyEvent e(h);
    s.Publish(e, nullptr);
    core->processStep();
}

// "none" without a handle or while its machine has no current state.
inline std::string currentStateName(KlyStateMachineModel const& model, KlyStateMachineHandle* handle)
{
    uint32_t s = handle != nullptr ? handle->getCurrentState() : KLY_SM_NONE;
    return s == KLY_SM_NONE ? std::string("none") : std::string(model.getStateName(s));
}

} // namespace klytest

#endif
