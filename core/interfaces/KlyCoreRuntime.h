#ifndef KLY_CORE_RUNTIME_H
#define KLY_CORE_RUNTIME_H

#include <stdint.h>

#include "util/KlyFunctor.h"

class KlyCoreContext;
class KlyDatapoolAccess;
class KlyEventHandle;
class KlyEventSystem;
class KlyInternalEventSystemImpl;
class KlyModelContext;
class KlyParameterStackImpl;
class KlyStateMachineHandle;
class KlyTypeManager;
class KlyUserActionRegistry;
class KlyWorkLoop;

// A native function callable from scripts (a user action): called with the
// object it was registered with and the operand stack of the executing
// interpreter.
typedef void (*KlyUserActionFunction)(void* target, KlyParameterStackImpl& stack);

// What a core's function table holds per function id; both null when absent.
struct KlyActionRecord
{
    void* target = nullptr;
    KlyUserActionFunction implementation = nullptr;
};

// Two pointer words: 8 bytes on 32-bit targets.
static_assert(sizeof(void*) == 4 ? sizeof(KlyActionRecord) == 8 : sizeof(KlyActionRecord) == 2 * sizeof(void*),
              "action record: two pointer words");

// One model running for one user on one work loop (interface 50, published
// with version 1001). Every operation runs on the core's work loop, except
// where the owner (its integrator) builds and destroys it.
//
// Operations in table order; the two table entries of processStep are one
// declaration here, and getTypeManager follows the destructor.
class KlyCoreRuntime
{
public:
    virtual KlyModelContext* getModelContext() = 0;
    // Both do nothing when the core already runs (start) or is stopped
    // (shutdown).
    virtual void start() = 0;
    virtual void shutdown() = 0;
    // Called when a script asks for run level 0 or below.
    virtual void setShutdownHook(KlyFunctor0<void> const& hook) = 0;
    virtual uint16_t getUserId() = 0;
    // The user id with bit 0x100 set.
    virtual uint16_t getContextId() = 0;
    virtual KlyStateMachineHandle* getStateMachineById(uint32_t index) = 0;
    virtual KlyStateMachineHandle* getStateMachineByName(char const* name) = 0;
    virtual uint32_t getStateMachineCount() = 0;
    virtual bool isDynamicStateMachineActive(uint32_t stateMachine, uint32_t popupStack) = 0;
    // Stores or replaces the record of a function id (the model context's
    // index of the function name).
    virtual void registerUserAction(uint32_t id, KlyActionRecord const& record) = 0;
    virtual KlyUserActionRegistry* getUserActionRegistry() = 0;
    virtual KlyWorkLoop* getWorkLoop() = 0;
    virtual KlyDatapoolAccess* getDatapoolAccess() = 0;
    // The callback the datapool's fetch gets: (item indexes, count).
    virtual KlyFunctor2<void, uint32_t const*, unsigned> const& getDatapoolHandler() = 0;
    virtual KlyInternalEventSystemImpl* getEventSystem() = 0;
    virtual KlyEventSystem* getCoreEventSystem() = 0;
    // The handler with which the core fetches its queue of the model's
    // external event system.
    virtual KlyFunctor1<void, KlyEventHandle> const& getExternalEventHandler() = 0;
    // The step prologue around the callback, then the step proper.
    virtual void processUpdates(KlyFunctor0<void> const& callback) = 0;
    // One complete step as the work loop runs it.
    virtual void processStep() = 0;
    // Stores (token, pointer) under the id, replacing an earlier entry.
    virtual bool registerInterface(void* object, uint32_t id, uint32_t token) = 0;
    // The stored pointer when the id has an entry with this token, else null.
    virtual void* getInterface(uint32_t id, uint32_t token) = 0;
    virtual KlyCoreContext* getCoreContext() = 0;
    // Asks for a processing step: 1 when the core runs (the step is taken or
    // already asked for), 0 when it does not run.
    virtual uint32_t requestProcessingStep() = 0;
    virtual ~KlyCoreRuntime() {}
    virtual KlyTypeManager* getTypeManager() = 0;
};

#endif
