#ifndef KLY_MEDIATOR_MANAGER_H
#define KLY_MEDIATOR_MANAGER_H

#include <stdint.h>

class KlyCoreRuntime;
class KlyMediatorModel;
class KlyMediatorState;
class KlyStateMachineModel;

// Creates, for every mediator record of the state-machine model, the
// mediator's property container and its mediator state object, hands the
// objects to the interpreters by mediator index and destroys them again.
// One per state-machine set of a core runtime; it runs on the core's work
// loop.
class KlyMediatorManager
{
public:
    KlyMediatorManager(KlyCoreRuntime* core, KlyStateMachineModel const* model);
    virtual ~KlyMediatorManager();
    KlyMediatorManager(KlyMediatorManager const&) = delete;
    KlyMediatorManager& operator=(KlyMediatorManager const&) = delete;

    // Builds every mediator (once). False when a mediator type has no
    // create function or memory ran out; the mediators built stay.
    bool startup();
    // The mediator state object of that index, none without one.
    virtual KlyMediatorState* getMediator(uint32_t index);
    uint32_t getMediatorCount() const { return m_count; }
    // Stops every mediator (their subscriptions and timers end); called when
    // the core stops, while its timer still exists. Destruction stops them
    // again, which does nothing more.
    void stopAll();

private:
    struct Pair
    {
        KlyMediatorState* state;
        KlyMediatorModel* model;
        uint32_t typeIndex;
    };

    void destroyAll();

    KlyCoreRuntime* m_core;
    KlyStateMachineModel const* m_model;
    Pair* m_pairs;
    uint32_t m_count;
    bool m_started;
};

#endif
