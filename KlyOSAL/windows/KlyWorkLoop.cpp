#include "pd/KlyWorkLoop.h"

#include "memory/KlyMemoryManager.h"
#include "system/KlyTime.h"

#include <string.h>
#include <windows.h>

namespace {

// Handles a wait can take besides the wake event.
unsigned const MaxWaitHandles = 62;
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

KlyWorkLoop::KlyWorkLoop() : KlyWorkLoopCommonBase(KlyTime::getCurrentTime(), 0xFFFFFFFFu)
{
    init();
}

KlyWorkLoop::KlyWorkLoop(unsigned id) : KlyWorkLoopCommonBase(KlyTime::getCurrentTime(), id)
{
    init();
}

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
    m_handles = nullptr;
    m_handleCount = 0;
    m_handleCapacity = 0;
}

KlyWorkLoop::~KlyWorkLoop()
{
    Shutdown();
    closeQueue();
    // Registrations are dropped without telling their tasks.
    lockMutex();
    KlyMemoryManager::freeMem(m_handles);
    m_handles = nullptr;
    m_handleCount = 0;
    m_handleCapacity = 0;
    unlockMutex();
    RemoveAllTasks();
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

bool KlyWorkLoop::PerformTask(kly::Task* task, unsigned priority)
{
    if (!isOperational())
        return false;
    lockMutex();
    bool queued = AddTask(task, priority);
    // A loop whose wake event a posting has already signalled looks at its
    // queue before it waits again: one signal serves a whole burst.
    bool signal = queued && !m_wakeSignalled;
    if (signal)
        m_wakeSignalled = true;
    unlockMutex();
    if (signal)
        SetEvent(m_wakeEvent);
    return queued;
}

void KlyWorkLoop::PerformTaskDelayed(kly::Task* task, unsigned delayMs, unsigned priority)
{
    if (!isOperational())
        return;
    unsigned now = KlyTime::getCurrentTime();
    lockMutex();
    bool head = AddDelayedTask(task, delayMs, priority, now);
    bool signal = head && !m_wakeSignalled;
    if (signal)
        m_wakeSignalled = true;
    unlockMutex();
    if (signal)
        SetEvent(m_wakeEvent);
}

void KlyWorkLoop::Cancel(kly::Task* task)
{
    lockMutex();
    RemoveTask(task);
    unlockMutex();
}

void KlyWorkLoop::CancelAll()
{
    RemoveAllTasks();
}

int KlyWorkLoop::findHandle(void* handle) const
{
    for (unsigned i = 0; i < m_handleCount; ++i)
        if (m_handles[i].handle == handle)
            return static_cast<int>(i);
    return -1;
}

void KlyWorkLoop::removeHandleAt(int index)
{
    memmove(&m_handles[index], &m_handles[index + 1],
            (m_handleCount - static_cast<unsigned>(index) - 1) * sizeof(HandleRegistration));
    --m_handleCount;
}

bool KlyWorkLoop::SetHandle(void* handle, kly::Task* task, unsigned priority)
{
    if (!isOperational() || handle == nullptr || task == nullptr)
        return false;
    lockMutex();
    if (findHandle(handle) >= 0)
    {
        unlockMutex();
        return false;
    }
    if (m_handleCount == m_handleCapacity)
    {
        unsigned capacity = m_handleCapacity == 0 ? 8 : m_handleCapacity * 2;
        void* grown = KlyMemoryManager::reallocMem(m_handles, capacity * sizeof(HandleRegistration));
        if (grown == nullptr)
        {
            unlockMutex();
            return false;
        }
        m_handles = static_cast<HandleRegistration*>(grown);
        m_handleCapacity = capacity;
    }
    HandleRegistration& r = m_handles[m_handleCount++];
    r.handle = handle;
    r.task = task;
    r.priority = priority;
    unlockMutex();
    // The next wait must include the handle.
    SetEvent(m_wakeEvent);
    return true;
}

void KlyWorkLoop::RemoveHandle(void* handle)
{
    kly::Task* task = nullptr;
    lockMutex();
    int index = findHandle(handle);
    if (index >= 0)
    {
        task = m_handles[index].task;
        removeHandleAt(index);
    }
    unlockMutex();
    // Outside the mutex, so the task may post to this loop.
    if (task != nullptr)
        task->finished();
}

void KlyWorkLoop::loopBody()
{
    HANDLE handles[MaxWaitHandles + 1];
    // Tasks left from an earlier run (or posted before this one) run
    // without waiting for the next posting.
    lockMutex();
    bool pending = hasQueuedTasks() || hasDelayedTasks();
    if (pending)
        m_wakeSignalled = true;
    unlockMutex();
    if (pending)
        SetEvent(m_wakeEvent);
    while (!m_stop.load())
    {
        DWORD count = 0;
        lockMutex();
        for (unsigned i = 0; i < m_handleCount && count < MaxWaitHandles; ++i)
            handles[count++] = m_handles[i].handle;
        handles[count++] = m_wakeEvent;
        KlyPair<unsigned, bool> next = GetNextTimeout(KlyTime::getCurrentTime());
        unlockMutex();
        DWORD waitMs = next.first != 0 ? next.first : INFINITE;
        if (waitMs == INFINITE && next.first != 0)
            waitMs = INFINITE - 1;
        if (next.second)
            SetEvent(m_wakeEvent);

        DWORD result = MsgWaitForMultipleObjectsEx(count, handles, waitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (result == WAIT_OBJECT_0 + count)
        {
            // Window input waits: the message task goes first.
            lockMutex();
            PriorizedTask* entry = AllocTask();
            if (entry != nullptr)
            {
                entry->priority = MessagePriority;
                entry->value = 0;
                entry->task = &m_messageTask;
                InsertToTaskQueue(entry);
            }
            unlockMutex();
            if (ExecuteTasks())
                SetEvent(m_wakeEvent);
        }
        else if (result == WAIT_OBJECT_0 + count - 1)
        {
            ResetEvent(m_wakeEvent);
            // From here on a posting signals again; what was posted before
            // is in the queue that ExecuteTasks looks at below.
            lockMutex();
            m_wakeSignalled = false;
            unlockMutex();
            if (m_stop.load())
                break;
            if (ExecuteTasks())
                SetEvent(m_wakeEvent);
        }
        else if (result < WAIT_OBJECT_0 + count - 1)
        {
            HANDLE fired = handles[result - WAIT_OBJECT_0];
            bool queued = false;
            lockMutex();
            int index = findHandle(fired);
            if (index >= 0)
            {
                // A registration fires once; its priority is used as given.
                HandleRegistration r = m_handles[index];
                removeHandleAt(index);
                PriorizedTask* entry = AllocTask();
                if (entry != nullptr)
                {
                    entry->priority = r.priority;
                    entry->value = 0;
                    entry->task = r.task;
                    InsertToTaskQueue(entry);
                    queued = true;
                }
            }
            unlockMutex();
            if (queued)
                SetEvent(m_wakeEvent);
        }
        // A time-out, a failure or an abandoned wait end the pass.
    }
}

unsigned long __stdcall KlyWorkLoop::threadMain(void* arg)
{
    KlyWorkLoop* loop = static_cast<KlyWorkLoop*>(arg);
    char name[sizeof(loop->m_threadName)];
    loop->lockMutex();
    loop->m_threadId = GetCurrentThreadId();
    memcpy(name, loop->m_threadName, sizeof(name));
    loop->unlockMutex();
    nameThread(name, GetCurrentThreadId());
    loop->loopBody();
    loop->lockMutex();
    SetEvent(loop->m_stoppedEvent);
    loop->m_running = false;
    loop->unlockMutex();
    return 0;
}

bool KlyWorkLoop::Run(char const* name)
{
    if (!isOperational())
        return false;
    lockMutex();
    if (m_running)
    {
        unlockMutex();
        return false;
    }
    if (m_threadHandle != nullptr)
    {
        // The thread of an earlier run has left its loop: let it end.
        HANDLE old = m_threadHandle;
        m_threadHandle = nullptr;
        unlockMutex();
        WaitForSingleObject(old, INFINITE);
        CloseHandle(old);
        lockMutex();
        if (m_running)
        {
            unlockMutex();
            return false;
        }
    }
    m_stop.store(false);
    m_running = true;
    ResetEvent(m_stoppedEvent);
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
        unlockMutex();
        return false;
    }
    m_threadHandle = thread;
    m_threadId = id;
    unlockMutex();
    return true;
}

void KlyWorkLoop::RunBlocking(char const* name)
{
    if (!isOperational())
        return;
    lockMutex();
    if (m_running)
    {
        unlockMutex();
        return;
    }
    if (m_threadHandle != nullptr)
    {
        // The thread of an earlier Run has left its loop: let it end, so
        // that Shutdown waits for this run and not for that thread.
        HANDLE old = m_threadHandle;
        m_threadHandle = nullptr;
        unlockMutex();
        WaitForSingleObject(old, INFINITE);
        CloseHandle(old);
        lockMutex();
        if (m_running)
        {
            unlockMutex();
            return;
        }
    }
    m_stop.store(false);
    m_running = true;
    m_threadId = GetCurrentThreadId();
    ResetEvent(m_stoppedEvent);
    unlockMutex();
    nameThread(name, GetCurrentThreadId());
    loopBody();
    // Leaving the mutex is the last touch of this object: a Shutdown that
    // waits for the stopped event may destroy the loop right after.
    lockMutex();
    SetEvent(m_stoppedEvent);
    m_running = false;
    unlockMutex();
}

void KlyWorkLoop::Shutdown()
{
    if (!isOperational())
        return;
    lockMutex();
    DWORD self = GetCurrentThreadId();
    bool fromLoop = m_running && m_threadId == self;
    if (!m_stop.load())
    {
        m_stop.store(true);
        SetEvent(m_wakeEvent);
    }
    HANDLE thread = m_threadHandle;
    bool running = m_running;
    bool neverRun = m_threadId == 0;
    unlockMutex();
    if (fromLoop || neverRun)
        return;
    // From another thread: wait until the loop body has ended, also when the
    // loop was already stopping, so its last pass never races the caller.
    if (thread != nullptr && GetThreadId(thread) != self)
        WaitForSingleObject(thread, INFINITE);
    else if (running)
        WaitForSingleObject(m_stoppedEvent, INFINITE);
}
