#ifndef KLY_STATE_MACHINES_H
#define KLY_STATE_MACHINES_H

#include <stdint.h>

#include "KlyMediatorManager.h"
#include "memory/KlyGrowArray.h"

class KlyCoreContext;
class KlyCoreRuntime;
class KlyMainStateMachineHandle;
class KlyMainStateMachineHandleImpl;
class KlyPopupStack;
class KlyPopupStackManager;
class KlySceneConfigurationMap;
class KlyStateMachineHandle;
class KlyStateMachineModel;
struct PopupStackDescriptor;

// Creates the popup-stack manager of each main handle (registered in the
// core runtime under id 63): a KlyPopupStackManagerImpl over the handle's
// popup interface, its core context and the handle.
class KlyPopupStackManagerFactory
{
public:
    virtual ~KlyPopupStackManagerFactory() {}
    // Destroys and frees the manager; nothing for none.
    virtual void destroy(KlyPopupStackManager* manager);
    // None when there is no memory for it.
    virtual KlyPopupStackManager* create(KlyMainStateMachineHandle* popups, KlyCoreContext* context,
                                         KlyStateMachineHandle* handle);
};

// The state machines of one core runtime: the main state machines of the
// model that belong to its user (kind 1, context = user, enabled), one
// handle each; a lazily filled table of the model's popup stacks; and the
// mediator manager that every handle of the core shares. Runs on the core's
// work loop; built and destroyed while the core is not running.
class KlyStateMachines
{
public:
    KlyStateMachines(KlyCoreRuntime* core, KlyStateMachineModel const* model, KlySceneConfigurationMap* configuration);
    virtual ~KlyStateMachines();
    KlyStateMachines(KlyStateMachines const&) = delete;
    KlyStateMachines& operator=(KlyStateMachines const&) = delete;

    // The popup stack of that number, created on first use; none for a
    // number at or above the model's popup-stack count, or when the stack's
    // type has no descriptor or its creation failed (each traces, and the
    // next request tries again).
    virtual KlyPopupStack* getPopupStack(uint32_t number);
    // The type descriptor of the stack of that number; none past the table
    // or for a type without descriptor.
    PopupStackDescriptor const* getPopupStackDescriptor(uint32_t number);

    uint32_t getStateMachineCount() const;
    // The handle of an allocated main machine; none for anything else.
    KlyStateMachineHandle* getStateMachineById(uint32_t id);
    KlyStateMachineHandle* getStateMachineByName(char const* name);
    bool isDynamicStateMachineActive(uint32_t stateMachine, uint32_t popupStack);

    // The mediator manager, then every main handle; the mediator manager's
    // result.
    bool startup();
    // Clears every popup stack, then shuts every main handle down.
    void shutdown();
    bool isStarted() const { return m_started; }

    KlyMediatorManager* getMediatorManager() { return &m_mediators; }
    uint32_t getHandleCount() const { return static_cast<uint32_t>(m_handles.size()); }
    KlyMainStateMachineHandleImpl* getHandle(uint32_t index) { return m_handles[index]; }

private:
    KlyMainStateMachineHandleImpl* findHandle(uint32_t id);
    void destroyPopupStack(uint32_t number);

    KlyStateMachineModel const* m_model;
    KlyMediatorManager m_mediators;
    kly::memory::GrowArray<KlyMainStateMachineHandleImpl*> m_handles;
    KlyPopupStackManagerFactory m_factory;
    KlyPopupStack** m_popupStacks;
    uint32_t m_popupStackCount;
    KlyCoreRuntime* m_core;
    bool m_started;
};

#endif
