#include "workloop/KlyWorkLoop.h"

#include "../common/KlyWorkLoopTablesPD.h"

#include "memory/KlyGrowArray.h"
#include "memory/KlyMemoryManager.h"
#include "system/KlyTime.h"

#include <string.h>
#include <windows.h>

namespace {

// Handles a wait can take besides the wake event.
unsigned const MaxWaitHandles = 62;
// With more registrations than a wait takes, a wait lasts at most this
// long, so that the window of handles waited on moves over all of them.
DWORD const OverflowWaitMs = 10;
unsigned const MessagePriority = 32;
DWORD const ThreadNameException = 0x406D1388;

LONG CALLBACK swallowThreadName(EXCEPTION_POINTERS* info)
{
    if (info->ExceptionRecord->ExceptionCode == ThreadNameException)
        return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
}

#pragma pack(push, 8)
struct ThreadNameInfo
{
    DWORD type;     // 0x1000
    LPCSTR name;
    DWORD threadId;
    DWORD flags;
};
#pragma pack(pop)

} // namespace

void KlyWorkLoop::MessageTask::execute()
{
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

struct KlyWorkLoop::Tables
{
    kly::memory::GrowArray<HandleRegistration> regs;

    // The wait of the pass in progress (the loop thread's only): the
    // registered handles, then the wake event.
    HANDLE waitHandles[MaxWaitHandles + 1];
    // Where the next wait's handles start among the registrations. A wait
    // reports the first of its handles that is signalled, so the start
    // moves every pass: no registration is kept behind others that fire
    // often, nor behind the ones a wait has room for.
    size_t start = 0;
    DWORD count = 0;
    DWORD waitMs = INFINITE;
    // A delayed entry became due while the wait was built.
    bool due = false;
    DWORD result = WAIT_FAILED;
    // A fired registration queued its task.
    bool queued = false;
};

void KlyWorkLoop::init()
{
    m_stop.store(false);
    m_running = false;
    m_wakeSignalled = false;
    m_threadName[0] = '\0';
    m_wakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_stoppedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_threadId = 0;
    m_threadHandle = nullptr;
    m_tables = kly_workloop_native::newTables<Tables>();
    if (m_tables == nullptr && m_wakeEvent != nullptr)
    {
        // isOperational needs the wake event: without the table the loop
        // is not operational.
        CloseHandle(m_wakeEvent);
        m_wakeEvent = nullptr;
    }
}

void KlyWorkLoop::clearRegistrationsLocked()
{
    m_tables->regs.clear();
}

void KlyWorkLoop::destroyTables()
{
    kly_workloop_native::deleteTables(m_tables);
}

void KlyWorkLoop::closeSystemObjects()
{
    if (m_threadHandle != nullptr)
        CloseHandle(m_threadHandle);
    if (m_wakeEvent != nullptr)
        CloseHandle(m_wakeEvent);
    if (m_stoppedEvent != nullptr)
        CloseHandle(m_stoppedEvent);
}

void KlyWorkLoop::nameThread(char const* name, unsigned long threadId)
{
    if (name == nullptr || name[0] == '\0')
        return;
    // The debugger convention: a debugger that is attached takes the name
    // from the exception; without one the handler swallows it.
    ThreadNameInfo info;
    info.type = 0x1000;
    info.name = name;
    info.threadId = threadId;
    info.flags = 0;
    PVOID handler = AddVectoredExceptionHandler(1, &swallowThreadName);
    RaiseException(ThreadNameException, 0, sizeof(info) / sizeof(ULONG_PTR),
                   reinterpret_cast<ULONG_PTR const*>(&info));
    if (handler != nullptr)
        RemoveVectoredExceptionHandler(handler);
}

// A loop whose wake event a posting has already signalled looks at its
// queue before it waits again: one signal serves a whole burst.
bool KlyWorkLoop::claimWakeLocked()
{
    if (m_wakeSignalled)
        return false;
    m_wakeSignalled = true;
    return true;
}

void KlyWorkLoop::wakeForPosting(char const*)
{
    SetEvent(m_wakeEvent);
}

int KlyWorkLoop::findHandle(void* handle) const
{
    kly::memory::GrowArray<HandleRegistration> const& entries = m_tables->regs;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].handle == handle)
            return static_cast<int>(i);
    return -1;
}

void KlyWorkLoop::removeHandleAt(int index)
{
    m_tables->regs.removeAt(static_cast<size_t>(index));
}

bool KlyWorkLoop::SetHandle(void* handle, kly::Task* task, unsigned priority)
{
    if (!isOperational() || handle == nullptr || task == nullptr)
        return false;
    {
        KlyWorkLoopMutexLock lock(mutex());
        if (findHandle(handle) >= 0)
            return false;
        HandleRegistration r;
        r.handle = handle;
        r.task = task;
        r.priority = priority;
        if (!m_tables->regs.tryAppend(r))
            return false;
    }
    // The next wait must include the handle.
    SetEvent(m_wakeEvent);
    return true;
}

void KlyWorkLoop::RemoveHandle(void* handle)
{
    if (!isOperational())
        return;
    kly::Task* task = nullptr;
    {
        KlyWorkLoopMutexLock lock(mutex());
        int index = findHandle(handle);
        if (index >= 0)
        {
            task = m_tables->regs[static_cast<size_t>(index)].task;
            removeHandleAt(index);
        }
    }
    // Outside the mutex, so the task may post to this loop.
    if (task != nullptr)
        task->finished();
}

void KlyWorkLoop::startPasses()
{
    // Tasks left from an earlier run (or posted before this one) run
    // without waiting for the next posting.
    bool pending;
    {
        KlyWorkLoopMutexLock lock(mutex());
        pending = hasQueuedTasks() || hasDelayedTasks();
        if (pending)
            m_wakeSignalled = true;
    }
    if (pending)
        SetEvent(m_wakeEvent);
}

bool KlyWorkLoop::runWithoutWait()
{
    return false;
}

void KlyWorkLoop::enterWait()
{
}

void KlyWorkLoop::prepareWaitLocked()
{
    Tables& h = *m_tables;
    h.count = 0;
    kly::memory::GrowArray<HandleRegistration> const& entries = h.regs;
    size_t const n = entries.size();
    size_t const first = n != 0 ? h.start % n : 0;
    for (size_t i = 0; i < n && h.count < MaxWaitHandles; ++i)
        h.waitHandles[h.count++] = entries[(first + i) % n].handle;
    bool const overflow = n > MaxWaitHandles;
    h.start = first + (overflow ? MaxWaitHandles : 1);
    h.waitHandles[h.count++] = m_wakeEvent;
    KlyPair<unsigned, bool> next = GetNextTimeout(KlyTime::getCurrentTime());
    h.waitMs = next.first != 0 ? next.first : INFINITE;
    if (h.waitMs == INFINITE && next.first != 0)
        h.waitMs = INFINITE - 1;
    if (overflow && h.waitMs > OverflowWaitMs)
        h.waitMs = OverflowWaitMs;
    h.due = next.second;
}

void KlyWorkLoop::waitForEvents()
{
    Tables& h = *m_tables;
    if (h.due)
        SetEvent(m_wakeEvent);
    h.result = MsgWaitForMultipleObjectsEx(h.count, h.waitHandles, h.waitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (h.result == WAIT_OBJECT_0 + h.count - 1)
        ResetEvent(m_wakeEvent);
}

void KlyWorkLoop::takeEventsLocked()
{
    Tables& h = *m_tables;
    h.queued = false;
    if (h.result == WAIT_OBJECT_0 + h.count)
    {
        // Window input waits: the message task goes first.
        PriorizedTask* entry = AllocTask();
        if (entry != nullptr)
        {
            entry->priority = MessagePriority;
            entry->value = 0;
            entry->task = &m_messageTask;
            InsertToTaskQueue(entry);
        }
    }
    else if (h.result == WAIT_OBJECT_0 + h.count - 1)
    {
        // From here on a posting signals again; what was posted before is
        // in the queue that ExecuteTasks looks at afterwards.
        m_wakeSignalled = false;
    }
    else if (h.result < WAIT_OBJECT_0 + h.count - 1)
    {
        int index = findHandle(h.waitHandles[h.result - WAIT_OBJECT_0]);
        if (index >= 0)
        {
            // A registration fires once; its priority is used as given.
            HandleRegistration r = h.regs[static_cast<size_t>(index)];
            removeHandleAt(index);
            PriorizedTask* entry = AllocTask();
            if (entry != nullptr)
            {
                entry->priority = r.priority;
                entry->value = 0;
                entry->task = r.task;
                InsertToTaskQueue(entry);
                h.queued = true;
            }
        }
    }
}

void KlyWorkLoop::leaveWait()
{
}

void KlyWorkLoop::finishPass()
{
    Tables& h = *m_tables;
    if (h.result == WAIT_OBJECT_0 + h.count)
    {
        if (ExecuteTasks())
            SetEvent(m_wakeEvent);
    }
    else if (h.result == WAIT_OBJECT_0 + h.count - 1)
    {
        if (m_stop.load())
            return;
        if (ExecuteTasks())
            SetEvent(m_wakeEvent);
    }
    else if (h.queued)
    {
        SetEvent(m_wakeEvent);
    }
    // A time-out, a failure or an abandoned wait end the pass.
}

unsigned long __stdcall KlyWorkLoop::threadMain(void* arg)
{
    KlyWorkLoop* loop = static_cast<KlyWorkLoop*>(arg);
    char name[sizeof(loop->m_threadName)];
    {
        KlyWorkLoopMutexLock lock(loop->mutex());
        loop->m_threadId = GetCurrentThreadId();
        memcpy(name, loop->m_threadName, sizeof(name));
    }
    nameThread(name, GetCurrentThreadId());
    loop->loopBody();
    KlyWorkLoopMutexLock lock(loop->mutex());
    SetEvent(loop->m_stoppedEvent);
    loop->m_running = false;
    return 0;
}

bool KlyWorkLoop::startLocked()
{
    if (m_running)
        return false;
    if (m_threadHandle != nullptr)
    {
        // The thread of an earlier run has left its loop: let it end, so
        // that Shutdown waits for this run and not for that thread.
        HANDLE old = m_threadHandle;
        m_threadHandle = nullptr;
        {
            KlyWorkLoopMutexUnlock unlocked(mutex());
            WaitForSingleObject(old, INFINITE);
            CloseHandle(old);
        }
        if (m_running)
            return false;
    }
    m_stop.store(false);
    m_running = true;
    ResetEvent(m_stoppedEvent);
    return true;
}

bool KlyWorkLoop::Run(char const* name)
{
    if (!isOperational())
        return false;
    KlyWorkLoopMutexLock lock(mutex());
    if (!startLocked())
        return false;
    m_threadName[0] = '\0';
    if (name != nullptr)
    {
        strncpy(m_threadName, name, sizeof(m_threadName) - 1);
        m_threadName[sizeof(m_threadName) - 1] = '\0';
    }
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &threadMain, this, 0, &id);
    if (thread == nullptr)
    {
        m_running = false;
        return false;
    }
    m_threadHandle = thread;
    m_threadId = id;
    return true;
}

void KlyWorkLoop::RunBlocking(char const* name)
{
    if (!isOperational())
        return;
    {
        KlyWorkLoopMutexLock lock(mutex());
        if (!startLocked())
            return;
        m_threadId = GetCurrentThreadId();
    }
    nameThread(name, GetCurrentThreadId());
    loopBody();
    // Leaving the mutex is the last touch of this object: a Shutdown that
    // waits for the stopped event may destroy the loop right after.
    KlyWorkLoopMutexLock lock(mutex());
    SetEvent(m_stoppedEvent);
    m_running = false;
}

void KlyWorkLoop::Shutdown()
{
    if (!isOperational())
        return;
    DWORD self = GetCurrentThreadId();
    bool fromLoop;
    HANDLE thread;
    bool running;
    bool neverRun;
    {
        KlyWorkLoopMutexLock lock(mutex());
        fromLoop = m_running && m_threadId == self;
        if (!m_stop.load())
        {
            m_stop.store(true);
            SetEvent(m_wakeEvent);
        }
        thread = m_threadHandle;
        running = m_running;
        neverRun = m_threadId == 0;
    }
    if (fromLoop || neverRun)
        return;
    // From another thread: wait until the loop body has ended, also when the
    // loop was already stopping, so its last pass never races the caller.
    if (thread != nullptr && GetThreadId(thread) != self)
        WaitForSingleObject(thread, INFINITE);
    else if (running)
        WaitForSingleObject(m_stoppedEvent, INFINITE);
}
