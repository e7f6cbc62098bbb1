// The platform-independent part of KlyWorkLoop: construction and
// destruction order, posting and cancelling, and the run pass (build the
// wait under the loop mutex, wait, take what fired under the mutex, run).
// The platform files hold the wait's system calls and their registrations.
#include "workloop/KlyWorkLoop.h"

#include "system/KlyTime.h"

KlyWorkLoop::KlyWorkLoop() : KlyWorkLoopCommonBase(KlyTime::getCurrentTime(), 0xFFFFFFFFu)
{
    init();
}

KlyWorkLoop::KlyWorkLoop(unsigned id) : KlyWorkLoopCommonBase(KlyTime::getCurrentTime(), id)
{
    init();
}

KlyWorkLoop::~KlyWorkLoop()
{
    Shutdown();
    // Nothing may queue into the loop from here on, not even a finished()
    // that posts again.
    closeQueue();
    // Registrations are dropped without telling their tasks.
    if (m_tables != nullptr)
    {
        {
            KlyWorkLoopMutexLock lock(mutex());
            clearRegistrationsLocked();
        }
        destroyTables();
        m_tables = nullptr;
    }
    RemoveAllTasks();
    closeSystemObjects();
}

bool KlyWorkLoop::PerformTask(kly::Task* task, unsigned priority)
{
    if (!isOperational())
        return false;
    bool queued;
    bool needed;
    {
        KlyWorkLoopMutexLock lock(mutex());
        queued = AddTask(task, priority);
        needed = queued && claimWakeLocked();
    }
    if (needed)
        wakeForPosting("KlyWorkLoop::PerformTask");
    return queued;
}

void KlyWorkLoop::PerformTaskDelayed(kly::Task* task, unsigned delayMs, unsigned priority)
{
    if (!isOperational())
        return;
    unsigned now = KlyTime::getCurrentTime();
    bool needed;
    {
        KlyWorkLoopMutexLock lock(mutex());
        needed = AddDelayedTask(task, delayMs, priority, now) && claimWakeLocked();
    }
    if (needed)
        wakeForPosting("KlyWorkLoop::PerformTaskDelayed");
}

void KlyWorkLoop::Cancel(kly::Task* task)
{
    if (!isOperational())
        return;
    KlyWorkLoopMutexLock lock(mutex());
    RemoveTask(task);
}

bool KlyWorkLoop::isRunning()
{
    if (!isOperational())
        return false;
    KlyWorkLoopMutexLock lock(mutex());
    return m_running;
}

void KlyWorkLoop::CancelAll()
{
    RemoveAllTasks();
}

void KlyWorkLoop::loopBody()
{
    startPasses();
    while (!m_stop.load())
        runPass();
}

void KlyWorkLoop::runPass()
{
    if (runWithoutWait())
        return;
    enterWait();
    {
        KlyWorkLoopMutexLock lock(mutex());
        prepareWaitLocked();
    }
    waitForEvents();
    {
        KlyWorkLoopMutexLock lock(mutex());
        takeEventsLocked();
    }
    leaveWait();
    finishPass();
}
