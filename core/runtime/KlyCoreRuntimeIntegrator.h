#ifndef KLY_CORE_RUNTIME_INTEGRATOR_H
#define KLY_CORE_RUNTIME_INTEGRATOR_H

#include <stdint.h>

#include "KlyTask.h"

class KlyCoreRuntimeImpl;
class KlyCoreTimerImpl;
class KlyMessenger;
class KlyModelContext;
class KlySceneConfigurationMap;
class KlyTypeManager;
class KlyWorkLoop;

// Binds the core runtime of one user to a work loop: its own (message 303,
// a thread named "<user>@KLY"), a host user's (304) or the main work loop
// (306). It creates the loop, the core, its timer and publishes the core at
// run level 750, starts the core on its loop at 1000, stops it there going
// down while holding the run level, and destroys everything at 750 going
// down. Its tasks make the core's loop act for the main thread and for the
// threads whose events and datapool commits wake the core.
class KlyCoreRuntimeIntegrator
{
public:
    enum Kind
    {
        OwnLoop = 0,
        HostLoop = 1,
        MainLoop = 2
    };

    // Null when it cannot be allocated.
    static KlyCoreRuntimeIntegrator* createOwnLoop(uint8_t user);
    static KlyCoreRuntimeIntegrator* createHosted(uint8_t user, KlyCoreRuntimeIntegrator* host);
    static KlyCoreRuntimeIntegrator* createOnMainLoop(uint8_t user, KlyWorkLoop* mainLoop);
    // Tears down what is left (loop stopped first), then frees it.
    static void destroy(KlyCoreRuntimeIntegrator* integrator);

    // Run level 750 (main thread). False when the core could not be made
    // (reported; the run ends).
    bool create(KlyMessenger* messenger, KlyModelContext* modelContext, KlyWorkLoop* mainLoop,
                KlyTypeManager* typeManager, KlySceneConfigurationMap* sceneConfiguration);
    // Run level 1000: posts the start task.
    void start();
    // Run level 1000 down: holds the run level (105) and posts the stop task,
    // whose end releases it (106). Nothing without loop or core.
    void stop(KlyMessenger* messenger);
    // Run level 750 down, first pass: an own loop is stopped and its thread
    // joined; on the main loop the integrator's tasks are withdrawn.
    void haltLoop();
    // Run level 750 down, second pass (reverse list order): timer, core,
    // own loop.
    void destroy(KlyModelContext* modelContext);

    uint8_t getUser() const { return m_user; }
    Kind getKind() const { return m_kind; }
    KlyCoreRuntimeImpl* getCore() const { return m_core; }
    KlyWorkLoop* getLoop() const { return m_loop; }
    KlyCoreTimerImpl* getTimer() const { return m_timer; }
    KlyCoreRuntimeIntegrator* getHost() const { return m_host; }

private:
    class IntegratorTask : public kly::Task
    {
    public:
        typedef void (KlyCoreRuntimeIntegrator::*Action)();
        IntegratorTask(KlyCoreRuntimeIntegrator* owner, Action action, Action after, unsigned kind)
            : m_owner(owner), m_action(action), m_after(after), m_kind(kind)
        {
        }
        void execute() override { (m_owner->*m_action)(); }
        void finished() override
        {
            if (m_after != nullptr)
                (m_owner->*m_after)();
        }
        unsigned kind() const override { return m_kind; }

    private:
        KlyCoreRuntimeIntegrator* m_owner;
        Action m_action;
        Action m_after;
        unsigned m_kind;
    };

    KlyCoreRuntimeIntegrator(uint8_t user, Kind kind, KlyCoreRuntimeIntegrator* host, KlyWorkLoop* loop);
    ~KlyCoreRuntimeIntegrator();
    KlyCoreRuntimeIntegrator(KlyCoreRuntimeIntegrator const&) = delete;
    KlyCoreRuntimeIntegrator& operator=(KlyCoreRuntimeIntegrator const&) = delete;

    void runStart();
    void runStop();
    void postUnlock();
    void runStep();
    void requestShutdown();
    void publishUnlock();
    void publishRunFailed();
    void publish(uint32_t id);
    void postToMainLoop(kly::Task* task);
    void postStep(kly::Task* task);
    void detachWakeups();
    void cancelLoopTasks();
    void cancelMainLoopTasks();
    void fail(char const* text);

    uint8_t m_user;
    Kind m_kind;
    KlyCoreRuntimeIntegrator* m_host;
    KlyCoreRuntimeImpl* m_core;
    KlyCoreTimerImpl* m_timer;
    bool m_ownLoop;
    KlyMessenger* m_messenger;
    KlyWorkLoop* m_mainLoop;
    KlyWorkLoop* m_loop;
    KlyModelContext* m_modelContext;
    bool m_wakeupsInstalled;

    IntegratorTask m_startTask;
    IntegratorTask m_stopTask;
    IntegratorTask m_datapoolStepTask;
    IntegratorTask m_eventStepTask;
    IntegratorTask m_shutdownRequestTask;
    IntegratorTask m_unlockTask;
    // Publishes 11 and 101 when the core's state machines failed to start.
    IntegratorTask m_runFailedTask;
};

#endif
