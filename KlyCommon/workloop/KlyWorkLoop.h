#ifndef KLY_WORK_LOOP_H
#define KLY_WORK_LOOP_H

#include <atomic>
#include <stddef.h>

#include "KlyExport.h"
#include "KlyTask.h"
#include "workloop/KlyWorkLoopCommonBase.h"

#if !defined(_WIN32)
#  include <pthread.h>
#endif

// The public interface of a work loop. Other components hold a loop as
// KlyWorkLoop* and use these operations; their order is part of the plug-in
// contract. Inline only, like kly::Task.
class KlyWorkLoopBase
{
public:
    // Queues the task now (priorities above 32 count as 32). Callable from any
    // thread. False when the posting was dropped (null task, no memory, loop
    // not operational).
    virtual bool PerformTask(kly::Task* task, unsigned priority) = 0;
    // Queues the task when delayMs milliseconds have passed.
    virtual void PerformTaskDelayed(kly::Task* task, unsigned delayMs, unsigned priority) = 0;
    // Starts the loop on a new thread with that name; false when the loop is
    // already running or the thread cannot be created.
    virtual bool Run(char const* name) = 0;
    // Stops the loop. From another thread it returns once the loop body has
    // ended; from the loop's own thread it only marks the loop as stopping.
    // Queued and delayed tasks stay where they are.
    virtual void Shutdown() = 0;
    // Removes every queued and delayed entry of the task (finished() is not
    // called).
    virtual void Cancel(kly::Task* task) = 0;
    virtual ~KlyWorkLoopBase() {}
    // Runs the loop on the calling thread until it is stopped.
    virtual void RunBlocking(char const* name) = 0;
};

// A thread that runs tasks one at a time, by priority, with delayed tasks.
//
// Windows: the loop waits on an event, on registered waitable handles and on
// its thread's window messages, and dispatches the window messages between
// tasks. Device build: the loop waits with poll() on a wake-up pipe and on
// registered file descriptors.
//
// A loop mutex guards the queue and the registrations, never a running task:
// a task may post, cancel and register freely, also on its own loop.
// A running loop is destroyed from another thread, never from its own tasks.
class KLY_EXPORT KlyWorkLoop : public KlyWorkLoopBase, protected KlyWorkLoopCommonBase
{
public:
    // Loop id 0xFFFFFFFF.
    KlyWorkLoop();
    explicit KlyWorkLoop(unsigned id);
    // Shutdown, then every queued and delayed task gets finished().
    ~KlyWorkLoop() override;

    bool PerformTask(kly::Task* task, unsigned priority) override;
    void PerformTaskDelayed(kly::Task* task, unsigned delayMs, unsigned priority) override;
    bool Run(char const* name) override;
    void Shutdown() override;
    void Cancel(kly::Task* task) override;
    void RunBlocking(char const* name) override;

#if defined(_WIN32)
    // When the waitable handle becomes signalled, the task is queued with
    // the priority as given (once; register again for the next signal).
    // False when the handle is already registered or no memory is left.
    virtual bool SetHandle(void* handle, kly::Task* task, unsigned priority);
    // Forgets the handle's registration; its task gets finished().
    virtual void RemoveHandle(void* handle);
#endif

    // Removes every queued and delayed entry; each discarded task gets
    // finished(), queued ones first.
    void CancelAll();

    unsigned getLoopId() const { return m_loopId; }

    // Whether a loop body runs (Run's thread or a RunBlocking caller), so
    // that queued tasks still get their turn; false before the first run and
    // once the body has ended (a stopping loop counts as running until then).
    bool isRunning();

#if !defined(_WIN32)
    // Descriptor registrations. When the descriptor is readable (writable,
    // has an exceptional condition) the loop queues the task with the
    // priority (capped at 32) and forgets the registration: a registration
    // fires once. One task per (descriptor, kind): a second registration
    // replaces the task and priority and drops the old task's queued
    // entries. False when the loop is not operational or out of memory.
    bool SetReadTask(int fd, kly::Task* task, unsigned priority);
    bool SetWriteTask(int fd, kly::Task* task, unsigned priority);
    bool SetExceptionTask(int fd, kly::Task* task, unsigned priority);
    // Forgets the registration (and the task's queued entries). Called from
    // another thread it returns only after the loop has left its wait, so
    // the caller may close the descriptor afterwards.
    void RemoveReadTask(int fd, kly::Task* task);
    void RemoveWriteTask(int fd, kly::Task* task);
    void RemoveExceptionTask(int fd, kly::Task* task);

    // False when the wake-up pipe could not be made.
    bool isOperational() const { return m_pipeRead >= 0; }
#endif

private:
    void init();
    void loopBody();
    // One pass: what runs without a wait (true: the pass is over), then the
    // wait built under the mutex, the system wait, the fired registrations
    // taken under the mutex, and the task that runs afterwards.
    void runPass();

    // The registrations and the state of the pass's wait, in the platform
    // file (null when the loop is not operational).
    struct Tables;
    Tables* m_tables;

    // The platform's part (its wait state lives in its registration table).
    // With the mutex held: forgets every registration.
    void clearRegistrationsLocked();
    void destroyTables();
    void closeSystemObjects();
    // With the mutex held, after a posting: whether the loop must be woken.
    bool claimWakeLocked();
    void wakeForPosting(char const* who);
    void startPasses();
    bool runWithoutWait();
    void enterWait();
    void prepareWaitLocked();
    void waitForEvents();
    void takeEventsLocked();
    void leaveWait();
    void finishPass();

#if defined(_WIN32)
    struct HandleRegistration
    {
        void* handle;
        kly::Task* task;
        unsigned priority;
    };

    class MessageTask : public kly::Task
    {
    public:
        void execute() override;
        unsigned kind() const override { return 7; }
    };

    static unsigned long __stdcall threadMain(void* arg);
    // With the mutex held: false when the loop is running, else collects
    // the thread of an earlier run and marks the loop running.
    bool startLocked();
    int findHandle(void* handle) const;
    void removeHandleAt(int index);
    static void nameThread(char const* name, unsigned long threadId);
    bool isOperational() const { return m_wakeEvent != nullptr && m_stoppedEvent != nullptr; }

    std::atomic<bool> m_stop;
    bool m_running;
    // A posting has signalled the wake event and the loop has not yet
    // reset it (under the loop mutex): further postings need no signal.
    bool m_wakeSignalled;
    char m_threadName[64];
    void* m_wakeEvent;
    void* m_stoppedEvent;
    unsigned long m_threadId;
    void* m_threadHandle;
    MessageTask m_messageTask;
#else
    enum Kind
    {
        KindRead = 0,
        KindWrite = 1,
        KindException = 2
    };
    struct Registration
    {
        int fd;
        kly::Task* task;
        unsigned priority;
        unsigned char kind;
        // Set while the descriptor is part of the wait in progress;
        // registrations made during the wait are not matched against it.
        unsigned char polled;
        unsigned pollIndex;
    };

    static void* threadMain(void* arg);
    bool setTaskInternal(int kind, int fd, kly::Task* task, unsigned priority);
    void removeTaskInternal(int kind, int fd, kly::Task* task);
    void handleWakeupPipe(short revents);
    void handleCommand(unsigned char command);
    bool isLoopThreadLocked() const;
    bool wakeNeededLocked() const;
    void wake(unsigned char command, char const* who);
    void wakeSelect();
    bool writeCommand(unsigned char command);
    void guardEnter();
    void guardLeave();
    bool guardOwnedByThisThread();
    bool reservePollSlots(size_t count);
    void waitUntilUnlocked();
    bool collectOldThreadLocked();
    // With the mutex held: refuses a running loop (logged with who), else
    // marks the loop running for a new run.
    bool startLocked(char const* who);
    void drainPipeLocked();
    void setThreadName(pthread_t thread, char const* name);
    void copyThreadName(char const* name);

    int m_pipeRead;
    int m_pipeWrite;
    std::atomic<bool> m_stop;
    // A wake-up byte is in the pipe or on its way: further wakes are free.
    std::atomic<bool> m_wakePending;
    bool m_ownThread;
    bool m_running;
    // The loop has built its wait and waits with a time-out other than 0.
    bool m_waiting;
    bool m_threadJoinable;
    bool m_joining;
    pthread_t m_loopThread;
    pthread_t m_thread;
    // Name for the thread of Run (15 characters at most).
    char m_threadName[16];
    // Signalled (with the loop mutex) when a loop body ends or a join ends.
    pthread_cond_t m_endCond;
    bool m_endCondValid;

    // The wait guard: locked while the loop prepares and runs its wait.
    pthread_mutex_t m_guardMutex;
    pthread_cond_t m_guardCond;
    bool m_guardValid;
    bool m_guardLocked;
    pthread_t m_guardOwner;
    unsigned m_guardWaiters;
#endif
};

#endif
