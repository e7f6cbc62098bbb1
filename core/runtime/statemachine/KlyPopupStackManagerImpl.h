#ifndef KLY_POPUP_STACK_MANAGER_IMPL_H
#define KLY_POPUP_STACK_MANAGER_IMPL_H

#include <stdint.h>

#include "KlyPopupStackManager.h"
#include "memory/KlyGrowArray.h"

class KlyCoreContext;

// The popup-stack manager of one main handle (made by the state-machine
// set's factory). It keeps each stack at most once in the active or the
// inactive stacks, with an activation count, so that a popup never gets an
// event twice; it queues the stacks' start, stop and destroy requests and
// carries them out when the core's step marker arrives. Event delivery walks
// a copy of each stack, and a round is never entered again from a popup's
// script or from a dispatch: what they ask for is queued.
class KlyPopupStackManagerImpl : public KlyPopupStackManager
{
public:
    KlyPopupStackManagerImpl(KlyMainStateMachineHandle* popups, KlyCoreContext* context,
                             KlyStateMachineHandle* mainHandle);
    ~KlyPopupStackManagerImpl() override;
    KlyPopupStackManagerImpl(KlyPopupStackManagerImpl const&) = delete;
    KlyPopupStackManagerImpl& operator=(KlyPopupStackManagerImpl const&) = delete;

    void activatePopupStack(KlyPopupStack* stack) override;
    void deactivatePopupStack(KlyPopupStack* stack) override;
    KlyStateMachineHandle* createPopup(uint32_t stateMachine, KlyPopupStack* owner) override;
    void stopPopup(KlyStateMachineHandle* popup, KlyPopupStack* owner) override;
    void popupFinished(KlyStateMachineHandle* popup, KlyPopupStack* owner) override;
    void startup() override;
    void shutdown() override;
    void dispatchEvent(KlyEventHandle event) override;
    void markChanged(uintptr_t unused) override;
    void setScene(KlySceneRoot* scene) override;
    void handleProcessingRound() override;

    // The stack is about to be destroyed: out of both lists.
    void forgetStack(KlyPopupStack* stack);
    // The core shuts down: no popup is created or started from now on, so
    // that clearing the stacks leaves none running.
    void beginShutdown() { m_stopping = true; }
    // At most this many requests are carried out in one round; the rest
    // wait for the next (a popup that pushes itself again from its start
    // cannot hold the round forever).
    static constexpr unsigned MaxRequestsPerRound = 4096;

    bool isChanged() const { return m_changed; }
    size_t getActiveCount() const { return m_active.size(); }
    size_t getInactiveCount() const { return m_inactive.size(); }
    bool isActive(KlyPopupStack* stack) const { return findActive(stack) != NotFound; }
    bool isInactive(KlyPopupStack* stack) const { return findInactive(stack) != NotFound; }
    // Requests waiting for the next round.
    size_t getQueuedCount() const;

private:
    enum Kind
    {
        KindStart = 0,
        KindStop = 1,
        KindDestroy = 2
    };
    struct Request
    {
        Kind kind;
        KlyStateMachineHandle* popup;
        Request* next;
    };
    struct ActiveStack
    {
        KlyPopupStack* stack;
        uint32_t activations;
    };
    static constexpr size_t NotFound = ~static_cast<size_t>(0);

    void onStepMarker(KlyEventHandle event);
    bool queue(Kind kind, KlyStateMachineHandle* popup);
    bool queued(Request const* from, KlyStateMachineHandle* popup, Kind kind) const;
    bool namedLater(Request const* from, KlyStateMachineHandle* popup) const;
    void handOverDialogs();
    void deliver(KlyPopupStack* stack, KlyEventHandle const& event);
    size_t findActive(KlyPopupStack* stack) const;
    size_t findInactive(KlyPopupStack* stack) const;
    static void freeRequests(Request* head);

    KlyStateMachineHandle* m_main;
    KlyMainStateMachineHandle* m_popups;
    KlySceneRoot* m_scene;
    KlyCoreContext* m_context;
    bool m_changed;
    kly::memory::GrowArray<ActiveStack> m_active;
    kly::memory::GrowArray<KlyPopupStack*> m_inactive;
    Request* m_head;
    Request* m_tail;
    Request* m_current;
    bool m_inRound;
    unsigned m_dispatching;
    bool m_groupSubscribed;
    bool m_stopping;
};

#endif
