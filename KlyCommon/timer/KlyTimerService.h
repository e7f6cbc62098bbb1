#ifndef KLY_TIMER_SERVICE_H
#define KLY_TIMER_SERVICE_H

#include "KlyExport.h"
#include "workloop/KlyWorkLoop.h"
#include "util/KlyFunctor.h"
#include "KlyTask.h"

class KlyTimerService;

// Names one timer of a KlyTimerService; id 0 means "no timer". A plain value.
class KlyTimerHandle
{
public:
    KlyTimerHandle() : m_id(0) {}
    unsigned getId() const { return m_id; }
    bool isValid() const { return m_id != 0; }

private:
    friend class KlyTimerService;
    explicit KlyTimerHandle(unsigned id) : m_id(id) {}

    unsigned m_id;
};

// Any number of one-shot timers on one work loop, served by a single task
// (kind 3, priority 16). Each timer calls its functor once on the loop thread
// when its time has come; a hook may hear when a round of expired timers has
// been handled. Used only on the loop's thread: the service takes no lock.
class KLY_EXPORT KlyTimerService
{
public:
    // The loop must outlive the service.
    explicit KlyTimerService(KlyWorkLoop& loop);
    // Withdraws the timer task and drops every timer without calling it.
    ~KlyTimerService();
    KlyTimerService(KlyTimerService const&) = delete;
    KlyTimerService& operator=(KlyTimerService const&) = delete;

    // A timer that calls a copy of callback after at least ms milliseconds,
    // in a later pass of the loop (also for 0 ms). The handle has id 0 when
    // the timer could not be allocated.
    KlyTimerHandle CreateTimer(unsigned ms, KlyFunctor0<void> const& callback);
    // The timer will not call its callback; the handle becomes 0 when the
    // timer was found. A handle of 0 or of a timer that already fired
    // changes nothing.
    void CancelTimer(KlyTimerHandle& handle);
    // True while the timer has neither fired nor been cancelled, and for a
    // timer whose round is being handled right now.
    bool StillPending(KlyTimerHandle const& handle) const;
    // Runs the callbacks of every due timer, then the round-finished hook
    // when at least one callback ran. An owner may call it directly; a call
    // from inside a callback does nothing.
    void ExecuteTimeouts();
    // Replaces the round-finished hook (a copy is kept).
    void SetRoundFinishedHook(KlyFunctor0<void> const& hook);

private:
    struct Record
    {
        bool cancelled;
        unsigned id;
        // Milliseconds from the time base.
        unsigned due;
        KlyFunctor0<void> callback;
        Record* next;
    };

    class TimerTask : public kly::Task
    {
    public:
        explicit TimerTask(KlyTimerService& service) : m_service(service), m_ran(false) {}
        void execute() override;
        // After its own run (nothing to do), or when the loop discarded the
        // posting (CancelAll, a loop's teardown): the service is no longer
        // armed, so the next CreateTimer or round posts the task again.
        void finished() override;
        unsigned kind() const override { return 3; }

    private:
        KlyTimerService& m_service;
        // Set when execute() returns, so that the finished() that follows
        // the run is told apart from a discard during the run.
        bool m_ran;
    };

    static constexpr unsigned TaskPriority = 16;

    void armFor(unsigned delayMs);
    static void freeList(Record* list);

    KlyWorkLoop& m_loop;
    TimerTask m_task;
    bool m_armed;
    bool m_inRound;
    Record* m_activeHead;
    Record* m_activeTail;
    Record* m_expiredHead;
    Record* m_expiredTail;
    unsigned m_lastId;
    unsigned m_timeBase;
    KlyFunctor0<void> m_hook;
};

#endif
