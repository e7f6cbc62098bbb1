#ifndef KLY_WORK_LOOP_COMMON_BASE_H
#define KLY_WORK_LOOP_COMMON_BASE_H

#include "KlyExport.h"
#include "pd/KlyWorkLoopMutexPD.h"
#include "KlyTask.h"

// Two values returned together.
template <typename A, typename B>
struct KlyPair
{
    KlyPair() : first(), second() {}
    KlyPair(A a, B b) : first(a), second(b) {}
    A first;
    B second;
};

// The task queue that the work loops of both builds share: a queue ordered by
// priority in which waiting entries age, a list of delayed entries, and the
// rule by which one task is taken and run.
//
// Unless said otherwise, the protected operations expect the caller to hold
// the loop mutex (lockMutex / unlockMutex). The mutex is not re-entrant: no
// operation here takes it while the caller holds it.
class KLY_EXPORT KlyWorkLoopCommonBase
{
public:
    // Highest priority a posting can ask for; higher requests are capped.
    enum : unsigned
    {
        MaxPriority = 32
    };

    // One entry of the task queue or of the delayed list.
    struct PriorizedTask
    {
        PriorizedTask* next;
        PriorizedTask* prev;
        // At entry min(requested, 32); raised by ageing afterwards.
        unsigned priority;
        // In the queue: passes waited since queued. In the delayed list:
        // milliseconds left, counted from the time base.
        unsigned value;
        kly::Task* task;
    };

    KlyWorkLoopCommonBase(KlyWorkLoopCommonBase const&) = delete;
    KlyWorkLoopCommonBase& operator=(KlyWorkLoopCommonBase const&) = delete;

    unsigned getLoopId() const { return m_loopId; }

protected:
    KlyWorkLoopCommonBase(unsigned timeMs, unsigned loopId);
    // RemoveAllTasks, then the mutex is destroyed.
    ~KlyWorkLoopCommonBase();

    // Queues a new entry with min(priority, 32). A null task, a loop that is
    // being destroyed and an allocation failure drop the posting; the result
    // tells whether it was queued.
    bool AddTask(kly::Task* task, unsigned priority);
    // Puts an entry in front of the first entry of lower priority, or at the
    // end: equal priorities keep their arrival order.
    void InsertToTaskQueue(PriorizedTask* entry);
    // New delayed entry that becomes due delayMs after now. True when it is
    // now the head of the delayed list (the caller must wake the loop);
    // false also when nothing was added.
    bool AddDelayedTask(kly::Task* task, unsigned delayMs, unsigned priority, unsigned now);
    // Moves the due delayed entries into the queue and makes now the time
    // base. first: milliseconds until the earliest remaining delayed entry
    // (0 when there is none); second: whether an entry became due.
    KlyPair<unsigned, bool> GetNextTimeout(unsigned now);
    // Runs at most one task. Takes and releases the mutex itself and runs the
    // task outside it. True when the queue still holds an entry afterwards.
    bool ExecuteTasks();
    // ExecuteTasks in two halves, for a loop that already holds the mutex:
    // TakeNextTask takes the head off the queue and ages the rest (null when
    // the queue is empty); RunTakenTask releases the mutex, runs the task
    // with its profiling records, frees the entry, takes the mutex again and
    // returns whether the queue still holds an entry (with a null entry it
    // only answers that, keeping the mutex).
    PriorizedTask* TakeNextTask();
    bool RunTakenTask(PriorizedTask* taken);
    // Frees every queued and delayed entry of the task without telling it.
    void RemoveTask(kly::Task* task);
    // Takes the mutex itself: empties the queue and the delayed list, then,
    // with the mutex released, calls finished() on each discarded task,
    // queued entries first, each list in order.
    void RemoveAllTasks();

    // From now on every posting is refused; used by the loops' destructors
    // so that a task's finished() cannot queue into a dying loop.
    void closeQueue();

    static PriorizedTask* AllocTask();
    static void FreeTask(PriorizedTask* entry);

    void lockMutex() { m_mutex.lock(); }
    void unlockMutex() { m_mutex.unlock(); }
    KlyWorkLoopMutexPD& mutex() { return m_mutex; }

    bool hasQueuedTasks() const { return m_queue != nullptr; }
    bool hasDelayedTasks() const { return m_delayed != nullptr; }
    PriorizedTask* queueHead() const { return m_queue; }
    PriorizedTask* delayedHead() const { return m_delayed; }
    unsigned timeBase() const { return m_timeBase; }

    unsigned m_timeBase;
    unsigned m_loopId;

private:
    void unlinkQueued(PriorizedTask* entry);
    void ageQueue();
    static void finishAndFree(PriorizedTask* list);

    void appendToQueue(PriorizedTask* entry);

    PriorizedTask* m_queue;
    // The last queue entry: the queue is kept in descending priority order,
    // so an entry whose priority is not above the tail's goes to the end.
    PriorizedTask* m_queueTail;
    PriorizedTask* m_delayed;
    bool m_closed;
    KlyWorkLoopMutexPD m_mutex;
};

#endif
