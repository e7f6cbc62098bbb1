/*
 * Keeps one-shot timers in a list sorted by due time, counted in milliseconds from a shared time
 * base, and at most one posting of a single task in the loop. When the task runs, ExecuteTimeouts
 * moves due records to an expired list, rebases the others, calls the callbacks and posts the task
 * for the new head. m_armed records whether the posting is outstanding, so it must change with
 * every post, cancel and run.
 */
#include "timer/KlyTimerService.h"

#include "memory/KlyMemoryManager.h"
#include "system/KlyTime.h"

#include <new>
#include <stdint.h>

void KlyTimerService::TimerTask::execute()
{
    m_ran = false;
    // The posting is used up by this run. Were the flag still set, the end of the round would not
    // post the task for the remaining timers.
    m_service.m_armed = false;
    m_service.ExecuteTimeouts();
    m_ran = true;
}

void KlyTimerService::TimerTask::finished()
{
    if (m_ran)
    {
        // The run's own completion: a re-posting made during the run stays.
        m_ran = false;
        return;
    }
    // The loop dropped the one posting of this task without running it.
    m_service.m_armed = false;
}

KlyTimerService::KlyTimerService(KlyWorkLoop& loop)
    : m_loop(loop),
      m_task(*this),
      m_armed(false),
      m_inRound(false),
      m_activeHead(nullptr),
      m_activeTail(nullptr),
      m_expiredHead(nullptr),
      m_expiredTail(nullptr),
      m_lastId(0),
      m_timeBase(KlyTime::getCurrentTime())
{
}

KlyTimerService::~KlyTimerService()
{
    // The loop holds a pointer to m_task, a member of this object, so the posting must go first.
    if (m_armed)
        m_loop.Cancel(&m_task);
    m_armed = false;
    freeList(m_activeHead);
    freeList(m_expiredHead);
}

void KlyTimerService::freeList(Record* list)
{
    while (list != nullptr)
    {
        Record* next = list->next;
        list->~Record();
        KlyMemoryManager::freeMem(list);
        list = next;
    }
}

void KlyTimerService::armFor(unsigned delayMs)
{
    if (m_armed)
        m_loop.Cancel(&m_task);
    m_loop.PerformTaskDelayed(&m_task, delayMs, TaskPriority);
    m_armed = true;
}

KlyTimerHandle KlyTimerService::CreateTimer(unsigned ms, KlyFunctor0<void> const& callback)
{
    void* block = KlyMemoryManager::allocMem(sizeof(Record));
    if (block == nullptr)
        return KlyTimerHandle();

    unsigned id = m_lastId + 1;
    // After id 0xFFFFFFFF the sum wraps to 0, the mark for no timer, so numbering goes on at 1.
    if (id == 0)
        id = 1;
    m_lastId = id;

    unsigned now = KlyTime::getCurrentTime();
    // With no active timer nothing depends on the time base: restart it, so
    // that a base left from long ago cannot push due times out of range.
    if (m_activeHead == nullptr)
        m_timeBase = now;
    // Unsigned subtraction stays right across the clock's wrap: base 0xFFFFFFF0 and now 0x10 give
    // 0x20.
    unsigned elapsed = now - m_timeBase;
    uint64_t due = static_cast<uint64_t>(elapsed) + ms;
    // With 16 ms elapsed and ms 0xFFFFFFFF the sum is 0x10000000F, which would truncate to 15 and
    // fire almost at once.
    if (due > 0xFFFFFFFFu)
        due = 0xFFFFFFFFu;

    Record* record = new (block) Record();
    record->cancelled = false;
    record->id = id;
    record->due = static_cast<unsigned>(due);
    record->callback = callback;
    record->next = nullptr;

    // After every record with the same or an earlier due time. Timers of one
    // period arrive in due order: the tail is checked first.
    Record* prev = nullptr;
    Record* at = m_activeHead;
    if (m_activeTail != nullptr && m_activeTail->due <= record->due)
    {
        prev = m_activeTail;
        at = nullptr;
    }
    while (at != nullptr && at->due <= record->due)
    {
        prev = at;
        at = at->next;
    }
    record->next = at;
    if (prev != nullptr)
        prev->next = record;
    else
        m_activeHead = record;
    if (at == nullptr)
        m_activeTail = record;
    bool isHead = prev == nullptr;

    // A new head is due before the time the task was posted for: with a posting for 10 ms, a new 5
    // ms timer must replace it.
    if (!m_armed || isHead)
    {
        // Signed: a head that is already overdue is due at once.
        int64_t left = static_cast<int64_t>(m_activeHead->due) - static_cast<int64_t>(elapsed);
        armFor(left > 0 ? static_cast<unsigned>(left) : 0u);
    }
    return KlyTimerHandle(id);
}

void KlyTimerService::CancelTimer(KlyTimerHandle& handle)
{
    unsigned id = handle.m_id;
    if (id == 0)
        return;

    Record* prev = nullptr;
    for (Record* r = m_activeHead; r != nullptr; prev = r, r = r->next)
    {
        if (r->id == id)
        {
            if (prev != nullptr)
                prev->next = r->next;
            else
                m_activeHead = r->next;
            if (m_activeTail == r)
                m_activeTail = prev;
            r->~Record();
            KlyMemoryManager::freeMem(r);
            handle.m_id = 0;
            // r has been freed, so the loop must not step on to r->next.
            break;
        }
    }
    // A record of the current round is only marked, because ExecuteTimeouts may be walking this
    // list; it is freed when the round ends.
    for (Record* r = m_expiredHead; r != nullptr; r = r->next)
    {
        if (r->id == id)
        {
            r->cancelled = true;
            handle.m_id = 0;
        }
    }

    if (m_activeHead == nullptr && m_armed)
    {
        m_loop.Cancel(&m_task);
        m_armed = false;
    }
}

bool KlyTimerService::StillPending(KlyTimerHandle const& handle) const
{
    unsigned id = handle.m_id;
    if (id == 0)
        return false;
    for (Record* r = m_activeHead; r != nullptr; r = r->next)
        if (r->id == id)
            return true;
    for (Record* r = m_expiredHead; r != nullptr; r = r->next)
        if (r->id == id)
            return true;
    return false;
}

void KlyTimerService::ExecuteTimeouts()
{
    // A nested call would append to and free the list that the outer round is still walking.
    if (m_inRound)
        return;
    m_inRound = true;

    unsigned now = KlyTime::getCurrentTime();
    unsigned elapsed = now - m_timeBase;

    // Due records move, in order, from the active list to the expired list.
    Record* prev = nullptr;
    Record* r = m_activeHead;
    while (r != nullptr)
    {
        Record* next = r->next;
        if (r->due > elapsed)
        {
            // Keeps the instant while the base moves to now: due 30 with 20 elapsed becomes 10.
            // Every remaining record shrinks by the same amount, so the order holds.
            r->due -= elapsed;
            prev = r;
        }
        else
        {
            if (prev != nullptr)
                prev->next = next;
            else
                m_activeHead = next;
            if (m_activeTail == r)
                m_activeTail = prev;
            r->next = nullptr;
            if (m_expiredTail != nullptr)
                m_expiredTail->next = r;
            else
                m_expiredHead = r;
            m_expiredTail = r;
        }
        r = next;
    }
    m_timeBase = now;

    bool called = false;
    // Timers created by a callback enter the active list, so this walk does not meet them, even
    // with 0 ms.
    for (Record* e = m_expiredHead; e != nullptr; e = e->next)
    {
        if (e->cancelled)
            continue;
        called = true;
        e->callback();
    }
    if (called)
        m_hook();

    freeList(m_expiredHead);
    m_expiredHead = nullptr;
    m_expiredTail = nullptr;

    // A callback that created a timer may have posted the task already. Otherwise due, now counted
    // from this round's start, serves as the delay.
    if (!m_armed && m_activeHead != nullptr)
        armFor(m_activeHead->due);
    m_inRound = false;
}

void KlyTimerService::SetRoundFinishedHook(KlyFunctor0<void> const& hook)
{
    m_hook = hook;
}
