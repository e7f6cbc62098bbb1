#ifndef KLY_STATE_MACHINES_H
#define KLY_STATE_MACHINES_H

#include <stdint.h>

class KlyCoreRuntime;
class KlySceneConfigurationMap;
class KlyStateMachineHandle;
class KlyStateMachineModel;

// The state machines of one core runtime. This set runs no machines yet:
// its start succeeds with nothing started, its look-ups find nothing.
class KlyStateMachines
{
public:
    KlyStateMachines(KlyCoreRuntime* core, KlyStateMachineModel const* model, KlySceneConfigurationMap* configuration)
        : m_core(core), m_model(model), m_configuration(configuration), m_started(false)
    {
    }

    // The mediator manager, then every main state machine; true on success.
    bool startup()
    {
        m_started = true;
        return true;
    }
    // Clears every popup stack, then shuts every main state machine down.
    void shutdown() { m_started = false; }
    bool isStarted() const { return m_started; }

    KlyStateMachineHandle* getById(uint32_t) { return nullptr; }
    KlyStateMachineHandle* getByName(char const*) { return nullptr; }
    bool isDynamicStateMachineActive(uint32_t, uint32_t) { return false; }

private:
    KlyCoreRuntime* m_core;
    KlyStateMachineModel const* m_model;
    KlySceneConfigurationMap* m_configuration;
    bool m_started;
};

#endif
