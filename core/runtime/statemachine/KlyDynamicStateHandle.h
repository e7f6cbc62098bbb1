#ifndef KLY_DYNAMIC_STATE_HANDLE_H
#define KLY_DYNAMIC_STATE_HANDLE_H

#include <stdint.h>

#include "KlyInterpreterHandleBase.h"
#include "KlyStateMachineInterpreter.h"
#include "KlyStateMachineObserver.h"

class KlyMainStateMachineHandleImpl;
class KlyMediatorManager;
class KlyPopupStack;
class KlySceneRoot;
class KlyStateMachineModel;
class KlyViewManager;
struct KlyCreationRecord;

// One popup (dynamic) state machine of a main handle: its own interpreter
// over the main handle's core context, a dialog manager of the main handle's
// scene from its first dialog step on, and the popup stack that owns it.
// Its notifications go on to the main handle. The main handle keeps its
// popups in a list through the link pair; it creates and destroys them.
class KlyDynamicStateHandle : public KlyInterpreterHandleBase, public KlyStateMachineObserver
{
public:
    KlyDynamicStateHandle(KlyMainStateMachineHandleImpl* mainHandle, KlyMediatorManager* mediators,
                          KlyCreationRecord* viewContext, uint32_t stateMachineId, KlyStateMachineModel const* model,
                          KlyPopupStack* owner);
    ~KlyDynamicStateHandle() override;
    KlyDynamicStateHandle(KlyDynamicStateHandle const&) = delete;
    KlyDynamicStateHandle& operator=(KlyDynamicStateHandle const&) = delete;

    // KlyStateMachineHandle
    void registerUserAction(uint32_t id, KlyActionRecord const& record) override;
    void start() override;
    void stop() override;
    KlyStateMachineHandle* getMainHandle() override;
    KlyViewManager* getDialogManager() override { return m_dialogManager; }
    KlyStateMachineInterpreter* getInterpreter() override { return &m_interpreter; }

    // KlyStateMachineObserver
    void activatePopupStack(uint32_t stateMachine, uint8_t popupStack) override;
    void dialogEntered(uint32_t stateMachine, uint16_t dialogId) override;
    void stateEntered(uint32_t stateMachine, uint32_t state) override;
    void stateLeaving(uint32_t stateMachine, uint32_t state) override;
    void dialogExited(uint32_t stateMachine, uint16_t dialogId) override;
    void deactivatePopupStack(uint32_t stateMachine, uint8_t popupStack) override;
    void stateMachineStarted(uint32_t stateMachine) override;
    void stateMachineStopped(uint32_t stateMachine) override;
    void reserved1(uint32_t stateMachine) override;
    void reserved2(uint32_t stateMachine) override;

    KlyPopupStack* getOwnerStack() const { return m_owner; }

    // The main handle's popup list, newest first.
    KlyDynamicStateHandle* m_prev;
    KlyDynamicStateHandle* m_next;

private:
    void subscribeEvents(bool subscribe);
    void onEvent(KlyEventHandle event);
    // The dialog step of entering (or leaving) a dialog state.
    void dialogStep(uint16_t dialogId, bool enter);

    KlyCreationRecord* m_viewContext;
    KlyStateMachineInterpreter m_interpreter;
    KlyViewManager* m_dialogManager;
    KlySceneRoot* m_scene;
    KlyPopupStack* m_owner;
    KlyMainStateMachineHandleImpl* m_main;
    KlyStateMachineModel const* m_model;
    bool m_subscribed;
};

#endif
