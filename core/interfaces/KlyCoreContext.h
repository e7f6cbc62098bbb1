#ifndef KLY_CORE_CONTEXT_H
#define KLY_CORE_CONTEXT_H

#include <stdint.h>

template <typename T>
class KlyChunkArray;
class KlyActionInterpreter;
class KlyCoreRuntime;
class KlyDatapoolAccess;
class KlyEventSystem;
class KlyInternalEventSystemImpl;
class KlyModelContext;
class KlyTypeManager;
class KlyUserActionRegistry;
class KlyViewFactory;

// The record that a core runtime hands to its action interpreter, state
// machines, input handler, property containers and widgets: who runs (user
// id and the datapool context word) and with what. It is a plain, copyable
// record; the core runtime fills it at construction and owns everything it
// points to. The element arrays are scratch arrays lent to the users of the
// context (widget-model lists, script operations); users of one context run
// on its core's work loop, one at a time.
//
// Operations in table order: destructor, getCoreRuntime, getViewFactory,
// getUserId, getContextWord, getEventSystem, getActionInterpreter.
class KlyCoreContext
{
public:
    KlyCoreContext() {}
    KlyCoreContext(KlyCoreContext const&) = default;
    KlyCoreContext& operator=(KlyCoreContext const&) = default;
    virtual ~KlyCoreContext() {}

    virtual KlyCoreRuntime* getCoreRuntime() const { return coreRuntime; }
    virtual KlyViewFactory* getViewFactory() const { return viewFactory; }
    virtual uint16_t getUserId() const { return userId; }
    // The user id with bit 0x100 set: the core's datapool communication
    // context, items addressed by index.
    virtual unsigned getContextWord() const { return contextId; }
    // The core runtime's internal event system.
    virtual KlyInternalEventSystemImpl* getEventSystem() const { return internalEventSystem; }
    virtual KlyActionInterpreter* getActionInterpreter() const { return actionInterpreter; }

    // Fields in this order.
    uint16_t userId = 0;
    uint16_t contextId = 0;
    KlyDatapoolAccess* datapoolAccess = nullptr;
    // The model context's view factory.
    KlyViewFactory* viewFactory = nullptr;
    KlyUserActionRegistry* userActionRegistry = nullptr;
    KlyCoreRuntime* coreRuntime = nullptr;
    KlyModelContext* modelContext = nullptr;
    KlyInternalEventSystemImpl* internalEventSystem = nullptr;
    // Publishes inside the core at once and to the model's other cores at the
    // end of the processing step.
    KlyEventSystem* coreEventSystem = nullptr;
    KlyChunkArray<void*>* elementArrays[3] = {nullptr, nullptr, nullptr};
    KlyActionInterpreter* actionInterpreter = nullptr;
    KlyTypeManager* typeManager = nullptr;
    // Links property operations are following right now: a property that
    // links to another container's property (or to itself) is followed at
    // most 20 links deep. Only the property containers of this core touch it.
    uint32_t propertyLinkDepth = 0;
    // Containers the running observe walk of a property stepped into; the
    // walk ends after a bound.
    uint32_t propertyWalkSteps = 0;
};

#endif
