#include "workloop/KlyWorkLoopCommonBase.h"

#include "memory/KlyMemoryManager.h"
#include "trace/KlyTraceServer.h"

#include <new>
#include <stdint.h>

namespace {

kly::tracing::TraceChannel s_prfTaskExecution("KLYPRF_WorkLoopTaskExecution",
                                              kly::tracing::KLY_TRACE_ID_PRF_WorkLoopTaskExecution, 0);

// Profiling record around one task: begin (1) or end (0), loop id, kind.
// Built only when the channel lets profiling records through.
void traceTaskExecution(bool begin, unsigned loopId, unsigned kind)
{
    if (!s_prfTaskExecution.isEnabled(kly::tracing::TraceLevelProfiling))
        return;
    kly::tracing::TraceData data;
    data.setKind(1);
    data.append(begin ? 1u : 0u);
    data.append(loopId);
    data.append(kind);
    kly::tracing::TraceServer::trace(s_prfTaskExecution, kly::tracing::TraceLevelProfiling, data);
}

unsigned saturatingAdd(unsigned a, unsigned b)
{
    unsigned sum = a + b;
    return sum < a ? 0xFFFFFFFFu : sum;
}

} // namespace

KlyWorkLoopCommonBase::KlyWorkLoopCommonBase(unsigned timeMs, unsigned loopId)
    : m_timeBase(timeMs), m_loopId(loopId), m_queue(nullptr), m_queueTail(nullptr), m_delayed(nullptr),
      m_closed(false)
{
}

KlyWorkLoopCommonBase::~KlyWorkLoopCommonBase()
{
    RemoveAllTasks();
}

KlyWorkLoopCommonBase::PriorizedTask* KlyWorkLoopCommonBase::AllocTask()
{
    void* block = KlyMemoryManager::allocMem(sizeof(PriorizedTask));
    if (block == nullptr)
        return nullptr;
    return new (block) PriorizedTask();
}


void KlyWorkLoopCommonBase::FreeTask(PriorizedTask* entry)
{
    KlyMemoryManager::freeMem(entry);
}

void KlyWorkLoopCommonBase::closeQueue()
{
    KlyWorkLoopMutexLock lock(m_mutex);
    m_closed = true;
}

bool KlyWorkLoopCommonBase::AddTask(kly::Task* task, unsigned priority)
{
    if (task == nullptr || m_closed)
        return false;
    PriorizedTask* entry = AllocTask();
    if (entry == nullptr)
        return false;
    entry->priority = priority > MaxPriority ? MaxPriority : priority;
    entry->value = 0;
    entry->task = task;
    InsertToTaskQueue(entry);
    return true;
}

void KlyWorkLoopCommonBase::appendToQueue(PriorizedTask* entry)
{
    entry->prev = m_queueTail;
    entry->next = nullptr;
    if (m_queueTail != nullptr)
        m_queueTail->next = entry;
    else
        m_queue = entry;
    m_queueTail = entry;
}

void KlyWorkLoopCommonBase::InsertToTaskQueue(PriorizedTask* entry)
{
    // The queue is in descending priority order: when no entry has a lower
    // priority, the walk below would end behind the tail.
    if (m_queueTail == nullptr || m_queueTail->priority >= entry->priority)
    {
        appendToQueue(entry);
        return;
    }
    PriorizedTask* prev = nullptr;
    PriorizedTask* at = m_queue;
    while (at != nullptr && at->priority >= entry->priority)
    {
        prev = at;
        at = at->next;
    }
    // at is not null here: the tail has a lower priority.
    entry->prev = prev;
    entry->next = at;
    at->prev = entry;
    if (prev != nullptr)
        prev->next = entry;
    else
        m_queue = entry;
}

bool KlyWorkLoopCommonBase::AddDelayedTask(kly::Task* task, unsigned delayMs, unsigned priority,
                                           unsigned now)
{
    if (task == nullptr || m_closed)
        return false;
    PriorizedTask* entry = AllocTask();
    if (entry == nullptr)
        return false;
    entry->priority = priority > MaxPriority ? MaxPriority : priority;
    entry->task = task;
    // With nothing delayed no entry depends on the time base: restart it
    // here, so that a base left unchanged through a long idle time never
    // distorts the new entry.
    if (m_delayed == nullptr)
        m_timeBase = now;
    // The due time counted from the time base. now may lie a little before
    // the time base when the loop moved it on between the caller's clock
    // read and this call: the difference is signed, so such a posting
    // becomes due a little early instead of in 49 days.
    int64_t remaining = static_cast<int64_t>(delayMs) +
                        static_cast<int32_t>(now - m_timeBase);
    if (remaining < 0)
        remaining = 0;
    if (remaining > 0xFFFFFFFFll)
        remaining = 0xFFFFFFFFll;
    entry->value = static_cast<unsigned>(remaining);

    PriorizedTask* prev = nullptr;
    PriorizedTask* at = m_delayed;
    while (at != nullptr && at->value <= entry->value)
    {
        prev = at;
        at = at->next;
    }
    entry->prev = prev;
    entry->next = at;
    if (at != nullptr)
        at->prev = entry;
    if (prev != nullptr)
        prev->next = entry;
    else
        m_delayed = entry;
    return prev == nullptr;
}

KlyPair<unsigned, bool> KlyWorkLoopCommonBase::GetNextTimeout(unsigned now)
{
    KlyPair<unsigned, bool> result(0, false);
    // A clock that stepped back counts as no time passed.
    unsigned elapsed = now - m_timeBase;
    if (static_cast<int32_t>(elapsed) < 0)
        elapsed = 0;
    PriorizedTask* entry = m_delayed;
    while (entry != nullptr)
    {
        PriorizedTask* next = entry->next;
        if (elapsed < entry->value)
        {
            entry->value -= elapsed;
        }
        else
        {
            // The delayed entry itself moves into the queue (age 0), so a due
            // task can never be held back by a failed allocation.
            if (entry->prev != nullptr)
                entry->prev->next = entry->next;
            else
                m_delayed = entry->next;
            if (entry->next != nullptr)
                entry->next->prev = entry->prev;
            entry->value = 0;
            InsertToTaskQueue(entry);
            result.second = true;
        }
        entry = next;
    }
    result.first = m_delayed != nullptr ? m_delayed->value : 0;
    m_timeBase = now;
    return result;
}

void KlyWorkLoopCommonBase::unlinkQueued(PriorizedTask* entry)
{
    if (entry->prev != nullptr)
        entry->prev->next = entry->next;
    else
        m_queue = entry->next;
    if (entry->next != nullptr)
        entry->next->prev = entry->prev;
    else
        m_queueTail = entry->prev;
    entry->next = nullptr;
    entry->prev = nullptr;
}

void KlyWorkLoopCommonBase::ageQueue()
{
    PriorizedTask* entry = m_queue;
    while (entry != nullptr)
    {
        PriorizedTask* next = entry->next;
        entry->value = saturatingAdd(entry->value, 1);
        entry->priority = saturatingAdd(entry->priority, entry->value);
        PriorizedTask* before = entry->prev;
        if (before != nullptr && before->priority < entry->priority)
        {
            // Move in front of the unbroken run of lower entries before it;
            // equal priorities never pass each other.
            PriorizedTask* front = before;
            while (front->prev != nullptr && front->prev->priority < entry->priority)
                front = front->prev;
            before->next = entry->next;
            if (entry->next != nullptr)
                entry->next->prev = before;
            else
                m_queueTail = before;
            entry->prev = front->prev;
            entry->next = front;
            if (front->prev != nullptr)
                front->prev->next = entry;
            else
                m_queue = entry;
            front->prev = entry;
        }
        entry = next;
    }
}

KlyWorkLoopCommonBase::PriorizedTask* KlyWorkLoopCommonBase::TakeNextTask()
{
    PriorizedTask* taken = m_queue;
    if (taken != nullptr)
    {
        unlinkQueued(taken);
        ageQueue();
    }
    return taken;
}

bool KlyWorkLoopCommonBase::RunTakenTask(PriorizedTask* taken)
{
    if (taken == nullptr)
        return m_queue != nullptr;
    {
        KlyWorkLoopMutexUnlock unlocked(m_mutex);
        kly::Task* task = taken->task;
        unsigned kind = task->kind();
        traceTaskExecution(true, m_loopId, kind);
        task->execute();
        task->finished();
        traceTaskExecution(false, m_loopId, kind);
        FreeTask(taken);
    }
    return m_queue != nullptr;
}

bool KlyWorkLoopCommonBase::ExecuteTasks()
{
    KlyWorkLoopMutexLock lock(m_mutex);
    return RunTakenTask(TakeNextTask());
}

void KlyWorkLoopCommonBase::RemoveTask(kly::Task* task)
{
    PriorizedTask* entry = m_queue;
    while (entry != nullptr)
    {
        PriorizedTask* next = entry->next;
        if (entry->task == task)
        {
            unlinkQueued(entry);
            FreeTask(entry);
        }
        entry = next;
    }
    entry = m_delayed;
    while (entry != nullptr)
    {
        PriorizedTask* next = entry->next;
        if (entry->task == task)
        {
            if (entry->prev != nullptr)
                entry->prev->next = entry->next;
            else
                m_delayed = entry->next;
            if (entry->next != nullptr)
                entry->next->prev = entry->prev;
            FreeTask(entry);
        }
        entry = next;
    }
}

void KlyWorkLoopCommonBase::finishAndFree(PriorizedTask* list)
{
    while (list != nullptr)
    {
        PriorizedTask* next = list->next;
        kly::Task* task = list->task;
        FreeTask(list);
        task->finished();
        list = next;
    }
}

void KlyWorkLoopCommonBase::RemoveAllTasks()
{
    PriorizedTask* queued;
    PriorizedTask* delayed;
    {
        KlyWorkLoopMutexLock lock(m_mutex);
        queued = m_queue;
        delayed = m_delayed;
        m_queue = nullptr;
        m_queueTail = nullptr;
        m_delayed = nullptr;
    }
    // finished() runs without the mutex, so a task may post from it.
    finishAndFree(queued);
    finishAndFree(delayed);
}
