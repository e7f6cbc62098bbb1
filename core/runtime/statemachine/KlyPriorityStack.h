#ifndef KLY_PRIORITY_STACK_H
#define KLY_PRIORITY_STACK_H

#include <stdint.h>

#include "KlyPopupStack.h"
#include "memory/KlyGrowArray.h"

class KlyCoreRuntime;

// The core's popup-stack type "PriorityStack": its popups in ascending order
// of the priority that scripts gave when they pushed them (equal priorities
// in the order of their pushing, the newest above). Scripts work on it with
// pushDynamicStateMachine, popDynamicStateMachine,
// changeDynamicStateMachinePriority and clearAllDynamicStateMachines, which
// the first attach registers in the core. The stack does not own its
// popups: the popup-stack manager of the main handle that owns the stack
// creates, stops and destroys them. Runs on the core's work loop.
class KlyPriorityStack : public KlyPopupStack
{
public:
    KlyPriorityStack();
    // Clears the stack (its popups are stopped and destroyed at once).
    ~KlyPriorityStack() override;
    KlyPriorityStack(KlyPriorityStack const&) = delete;
    KlyPriorityStack& operator=(KlyPriorityStack const&) = delete;

    void remove(KlyStateMachineHandle* popup) override;
    bool attach(KlyCoreContext* context, KlyPopupStackManager* manager, KlyStateMachineHandle* mainHandle,
                KlyStateMachines* set) override;
    void beginTopDown() override;
    void beginBottomUp() override;
    KlyStateMachineHandle* next() override;
    bool contains(uint32_t stateMachine) override;
    void clear() override;

    // A new popup of the machine at that priority; a machine already in the
    // stack moves to the new priority without a restart (with a warning).
    void insert(uint32_t stateMachine, int32_t priority);
    // Stops and removes the popup of that machine (a warning when there is
    // none).
    void pop(uint32_t stateMachine);
    // Moves the popup of that machine; nothing when there is none.
    void changePriority(uint32_t stateMachine, int32_t priority);

    size_t getCount() const { return m_entries.size(); }
    KlyStateMachineHandle* getPopup(size_t index) const { return m_entries[index].popup; }
    int32_t getPriority(size_t index) const { return m_entries[index].priority; }
    KlyStateMachineHandle* getOwner() const { return m_owner; }

private:
    struct Entry
    {
        int32_t priority;
        KlyStateMachineHandle* popup;
    };
    static constexpr size_t NotFound = ~static_cast<size_t>(0);

    size_t find(uint32_t stateMachine) const;
    // Where an entry of that priority goes: before the first greater one.
    size_t placeOf(int32_t priority) const;
    void registerFunctions(KlyCoreContext* context, KlyStateMachines* set);

    kly::memory::GrowArray<Entry> m_entries;
    KlyCoreContext* m_context;
    KlyPopupStackManager* m_manager;
    KlyStateMachineHandle* m_owner;
    size_t m_cursor;
    bool m_topDown;
};

// The create and destroy functions of the type's descriptor.
KlyPopupStack* klyCreatePriorityStack(KlyCoreRuntime* core);
void klyDestroyPriorityStack(KlyPopupStack* stack);

#endif
