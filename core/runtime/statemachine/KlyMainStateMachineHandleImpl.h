#ifndef KLY_MAIN_STATE_MACHINE_HANDLE_IMPL_H
#define KLY_MAIN_STATE_MACHINE_HANDLE_IMPL_H

#include <stdint.h>

#include "KlyCoreContext.h"
#include "KlyInterpreterHandleBase.h"
#include "KlyPopupStackManager.h"
#include "KlyStateMachineInterpreter.h"
#include "KlyStateMachineObserver.h"
#include "KlyUserActionRegistry.h"
#include "KlyWidgetImplementation.h"
#include "container/KlyMap.h"
#include "memory/KlyGrowArray.h"

class KlyDynamicStateHandle;
class KlyMediatorManager;
class KlyPopupStack;
class KlyStateMachineModel;
class KlyStateMachines;
class KlySceneRoot;
class KlyViewManager;
class KlyPopupStackManagerFactory;

// Runs one main state machine of the model for one core runtime: owns its
// interpreter, subscribes its events, gives its scripts a core context whose
// function table puts the handle's own functions in front of the core's,
// creates the machine's scene and dialog manager, and passes every
// notification of the interpreter on to the observers registered with it.
// With a popup-stack manager it also creates and destroys the popups that
// its popup stacks ask for, carries out the popup-stack steps of its states
// and gets its events through the manager.
// Runs on its core's work loop; holds no lock.
class KlyMainStateMachineHandleImpl : public KlyInterpreterHandleBase,
                                      public KlyStateMachineObserver,
                                      public KlyUserActionRegistry,
                                      public KlyMainStateMachineHandle
{
public:
    KlyMainStateMachineHandleImpl(KlyCoreContext* coreContext, KlyStateMachineModel const* model,
                                  KlyMediatorManager* mediators, KlyStateMachines* set, uint32_t stateMachineId);
    ~KlyMainStateMachineHandleImpl() override;
    KlyMainStateMachineHandleImpl(KlyMainStateMachineHandleImpl const&) = delete;
    KlyMainStateMachineHandleImpl& operator=(KlyMainStateMachineHandleImpl const&) = delete;

    // KlyStateMachineHandle
    void registerUserAction(uint32_t id, KlyActionRecord const& record) override;
    void start() override;
    void stop() override;
    KlyStateMachineHandle* getMainHandle() override { return this; }
    KlyViewManager* getDialogManager() override { return m_dialogManager; }
    KlyStateMachineInterpreter* getInterpreter() override { return &m_interpreter; }
    KlyMainStateMachineHandle* getMainStateMachineHandle() override { return this; }

    void addObserver(KlyStateMachineObserver* observer) override;
    // Removes every entry equal to the observer, keeping the order of the rest.
    void removeObserver(KlyStateMachineObserver* observer) override;
    KlyStateMachineHandle* findStateMachine(uint32_t stateMachine) override { return findPopupById(stateMachine); }
    // The newest popup of that machine, or of that name; none without one.
    virtual KlyStateMachineHandle* findPopupById(uint32_t stateMachine);
    virtual KlyStateMachineHandle* findPopupByName(char const* name);
    virtual KlyPopupStackManager* getPopupStackManager() { return m_popupStackManager; }
    // First processing step: through the popup-stack manager when there is
    // one; without, subscribes the whole event group 2 itself, then starts.
    virtual void startup();
    virtual void shutdown();

    // KlyMainStateMachineHandle
    KlyStateMachineHandle* createPopup(uint32_t stateMachine, KlyPopupStack* owner) override;
    void destroyPopup(KlyStateMachineHandle* popup) override;
    // A popup's machine stopped: the observers hear of it, and the popup
    // leaves its stack and is destroyed in the manager's next round.
    void popupStopped(uint32_t stateMachine, KlyDynamicStateHandle* popup);
    uint32_t getPopupCount() const;

    // KlyStateMachineObserver
    void activatePopupStack(uint32_t stateMachine, uint8_t popupStack) override;
    void dialogEntered(uint32_t stateMachine, uint16_t dialogId) override;
    void stateEntered(uint32_t stateMachine, uint32_t state) override;
    void stateLeaving(uint32_t stateMachine, uint32_t state) override;
    void dialogExited(uint32_t stateMachine, uint16_t dialogId) override;
    void deactivatePopupStack(uint32_t stateMachine, uint8_t popupStack) override;
    void stateMachineStarted(uint32_t stateMachine) override;
    void stateMachineStopped(uint32_t stateMachine) override;

    // KlyUserActionRegistry: the handle's own function first, then the core's.
    KlyActionRecord find(uint32_t id) override;
    FunctionDescriptor const* getDescriptor(uint32_t index) override;
    void set(uint32_t id, KlyActionRecord const& record) override;
    void clear() override;

    KlyCoreContext* getCoreContext() { return &m_context; }
    // The view context: the creation record of every widget of the
    // handle's scene (its core context, then the scene once it exists).
    KlyCreationRecord* getViewContext() { return &m_viewContext; }
    KlySceneRoot* getScene() { return m_scene; }

private:
    struct Notify;

    void onEvent(KlyEventHandle event);
    template <typename F>
    void notifyAll(F const& call);
    void createScene();
    void destroyScene();
    void subscribeEvents(bool subscribe);
    void attachListedStacks();
    void refusePopup(uint32_t stateMachine, char const* why);
    KlyPopupStackManagerFactory* factory();

    KlyCoreContext m_context;
    KlyCreationRecord m_viewContext;
    kly::memory::GrowArray<KlyStateMachineObserver*> m_observers;
    KlyMap<uint32_t, KlyActionRecord> m_actions;
    KlyUserActionRegistry* m_coreRegistry;
    KlyStateMachineInterpreter m_interpreter;
    KlySceneRoot* m_scene;
    KlyViewManager* m_dialogManager;
    KlyPopupStackManager* m_popupStackManager;
    KlyStateMachineModel const* m_model;
    KlyMediatorManager* m_mediators;
    KlyStateMachines* m_set;
    bool m_groupSubscribed;
    // Newest first, owned.
    KlyDynamicStateHandle* m_popups;
};

#endif
