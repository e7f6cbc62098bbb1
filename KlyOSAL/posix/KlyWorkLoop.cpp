#include "workloop/KlyWorkLoop.h"

#include "../common/KlyWorkLoopTablesPD.h"

#include "memory/KlyLog.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyMemoryManager.h"
#include "system/KlyTime.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace {

// Commands written to the wake-up pipe, one byte each.
enum Command
{
    CommandWake = 0,       // the queue or the delayed list changed
    CommandWakeSelect = 1, // the registrations changed
    CommandStop = 2,       // stop
    CommandStopSignal = 3  // stop; a RunBlocking loop stopped from elsewhere
};

short const ReadEvents = POLLIN | POLLHUP | POLLERR | POLLNVAL;
short const WriteEvents = POLLOUT | POLLHUP | POLLERR | POLLNVAL;
short const ExceptionEvents = POLLPRI | POLLNVAL;

short requestedEvents(int kind)
{
    return kind == 0 ? POLLIN : kind == 1 ? POLLOUT : POLLPRI;
}

short firingEvents(int kind)
{
    return kind == 0 ? ReadEvents : kind == 1 ? WriteEvents : ExceptionEvents;
}

bool makePipe(int fds[2])
{
#if defined(__linux__)
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0)
        return true;
    return false;
#else
    if (pipe(fds) != 0)
        return false;
    for (int i = 0; i < 2; ++i)
    {
        int flags = fcntl(fds[i], F_GETFL);
        if (flags < 0 || fcntl(fds[i], F_SETFL, flags | O_NONBLOCK) != 0 ||
            fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0)
        {
            kly::log::message(kly::log::LogError, "[Pipe::Pipe] Failed to set pipe to non-blocking mode.");
            close(fds[0]);
            close(fds[1]);
            return false;
        }
    }
    return true;
#endif
}

void blockLoopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Holds a plain pthread mutex (the wait guard's) for one scope.
class PthreadMutexLock
{
public:
    explicit PthreadMutexLock(pthread_mutex_t& m) : m_mutex(m) { pthread_mutex_lock(&m_mutex); }
    ~PthreadMutexLock() { pthread_mutex_unlock(&m_mutex); }
    PthreadMutexLock(PthreadMutexLock const&) = delete;
    PthreadMutexLock& operator=(PthreadMutexLock const&) = delete;

private:
    pthread_mutex_t& m_mutex;
};

// Releases a held pthread mutex for one scope.
class PthreadMutexUnlock
{
public:
    explicit PthreadMutexUnlock(pthread_mutex_t& m) : m_mutex(m) { pthread_mutex_unlock(&m_mutex); }
    ~PthreadMutexUnlock() { pthread_mutex_lock(&m_mutex); }
    PthreadMutexUnlock(PthreadMutexUnlock const&) = delete;
    PthreadMutexUnlock& operator=(PthreadMutexUnlock const&) = delete;

private:
    pthread_mutex_t& m_mutex;
};

pthread_mutex_t* loopMutex(KlyWorkLoopMutexPD& m)
{
    return static_cast<pthread_mutex_t*>(m.native());
}

} // namespace

struct KlyWorkLoop::Tables
{
    kly::memory::GrowArray<Registration> regs;
    // Reused from pass to pass; only its capacity is used: slot 0 is the
    // wake-up pipe, then the registrations.
    kly::memory::GrowArray<struct pollfd> pollFds;

    // The wait of the pass in progress (the loop thread's only).
    int timeout = -1;
    unsigned count = 1;
    struct pollfd* fds = nullptr;
    // The wait when no slot could be had: the wake-up pipe alone.
    struct pollfd pipeOnly;
    int ready = 0;
    int pollError = 0;
    bool failure = false;
};

void KlyWorkLoop::init()
{
    m_pipeRead = -1;
    m_pipeWrite = -1;
    m_stop.store(false);
    m_wakePending.store(false);
    m_ownThread = false;
    m_running = false;
    m_waiting = false;
    m_threadJoinable = false;
    m_joining = false;
    m_loopThread = pthread_self();
    m_thread = pthread_self();
    m_guardLocked = false;
    m_guardOwner = pthread_self();
    m_guardWaiters = 0;
    m_threadName[0] = '\0';
    m_tables = kly_workloop_native::newTables<Tables>();

    int fds[2];
    if (m_tables == nullptr)
    {
        kly::log::message(kly::log::LogError,
                          "[KlyWorkLoop::KlyWorkLoop] Out of memory, KlyWorkLoop is not operational.");
    }
    else if (makePipe(fds))
    {
        m_pipeRead = fds[0];
        m_pipeWrite = fds[1];
    }
    else
    {
        kly::log::message(kly::log::LogError,
                          "[KlyWorkLoop::KlyWorkLoop] Creation of self pipe failed, KlyWorkLoop is not operational.");
    }

    m_guardValid = pthread_mutex_init(&m_guardMutex, nullptr) == 0;
    if (m_guardValid && pthread_cond_init(&m_guardCond, nullptr) != 0)
    {
        pthread_mutex_destroy(&m_guardMutex);
        m_guardValid = false;
    }
    if (!m_guardValid)
    {
        kly::log::message(kly::log::LogError,
                          "[KlyWorkLoop::KlyWorkLoop] Creation of interruptible critical section failed, KlyWorkLoop is not operational.");
        if (m_pipeRead >= 0)
        {
            close(m_pipeRead);
            close(m_pipeWrite);
            m_pipeRead = -1;
            m_pipeWrite = -1;
        }
    }

    m_endCondValid = pthread_cond_init(&m_endCond, nullptr) == 0;
    if (!m_endCondValid)
    {
        kly::log::message(kly::log::LogError, "[Event::Event] Creation of condition failed.");
        kly::log::message(kly::log::LogError,
                          "[KlyWorkLoop::KlyWorkLoop] Creation of shutdown event failed. Shutdown will not work properly.");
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
    if (m_guardValid)
    {
        pthread_cond_destroy(&m_guardCond);
        pthread_mutex_destroy(&m_guardMutex);
    }
    if (m_endCondValid)
        pthread_cond_destroy(&m_endCond);
    if (m_pipeRead >= 0)
    {
        close(m_pipeRead);
        close(m_pipeWrite);
    }
}

// --- waking -----------------------------------------------------------------

bool KlyWorkLoop::isLoopThreadLocked() const
{
    return pthread_equal(pthread_self(), m_loopThread) != 0;
}

bool KlyWorkLoop::wakeNeededLocked() const
{
    // The loop thread looks at its queue before it waits again, and so does
    // a loop that has not yet built its wait: only a loop that waits (or is
    // about to) needs a byte in its pipe.
    return m_running && m_waiting && !isLoopThreadLocked();
}

bool KlyWorkLoop::writeCommand(unsigned char command)
{
    for (;;)
    {
        ssize_t n = ::write(m_pipeWrite, &command, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true; // a full pipe wakes the loop anyway (the stop flag is already set)
        kly::log::message(kly::log::LogError, "[Pipe::write] Error writing to pipe, errno=%d", errno);
        return false;
    }
}

void KlyWorkLoop::wake(unsigned char command, char const* who)
{
    if (command < CommandStop && m_wakePending.exchange(true))
        return; // a wake-up byte is already on its way
    if (!writeCommand(command))
        kly::log::message(kly::log::LogError, "[%s] Failed to wake KlyWorkLoop thread through pipe", who);
}

void KlyWorkLoop::wakeSelect()
{
    // Interrupts the wait guard's holder, which may still be building its
    // wait: a byte is sent even when the loop does not wait yet.
    bool needed;
    {
        KlyWorkLoopMutexLock lock(mutex());
        needed = m_running && !isLoopThreadLocked();
    }
    if (needed)
        wake(CommandWakeSelect, "KlyWorkLoop::wakeSelect");
}

// --- posting ----------------------------------------------------------------

bool KlyWorkLoop::claimWakeLocked()
{
    return wakeNeededLocked();
}

void KlyWorkLoop::wakeForPosting(char const* who)
{
    wake(CommandWake, who);
}

// --- descriptor registrations -------------------------------------------------

bool KlyWorkLoop::SetReadTask(int fd, kly::Task* task, unsigned priority)
{
    return setTaskInternal(KindRead, fd, task, priority);
}

bool KlyWorkLoop::SetWriteTask(int fd, kly::Task* task, unsigned priority)
{
    return setTaskInternal(KindWrite, fd, task, priority);
}

bool KlyWorkLoop::SetExceptionTask(int fd, kly::Task* task, unsigned priority)
{
    return setTaskInternal(KindException, fd, task, priority);
}

void KlyWorkLoop::RemoveReadTask(int fd, kly::Task* task)
{
    removeTaskInternal(KindRead, fd, task);
}

void KlyWorkLoop::RemoveWriteTask(int fd, kly::Task* task)
{
    removeTaskInternal(KindWrite, fd, task);
}

void KlyWorkLoop::RemoveExceptionTask(int fd, kly::Task* task)
{
    removeTaskInternal(KindException, fd, task);
}

bool KlyWorkLoop::setTaskInternal(int kind, int fd, kly::Task* task, unsigned priority)
{
    if (!isOperational() || fd < 0 || task == nullptr)
        return false;
    bool needed;
    {
        KlyWorkLoopMutexLock lock(mutex());
        for (Registration& r : m_tables->regs)
        {
            if (r.fd == fd && r.kind == kind)
            {
                // The descriptor is already watched: only the task changes.
                RemoveTask(r.task);
                r.task = task;
                r.priority = priority;
                return true;
            }
        }
        Registration r;
        r.fd = fd;
        r.task = task;
        r.priority = priority;
        r.kind = static_cast<unsigned char>(kind);
        r.polled = 0;
        r.pollIndex = 0;
        if (!m_tables->regs.tryAppend(r))
            return false;
        needed = wakeNeededLocked();
    }
    if (needed)
        wake(CommandWakeSelect, "KlyWorkLoop::setTaskInternal");
    return true;
}

void KlyWorkLoop::removeTaskInternal(int kind, int fd, kly::Task* task)
{
    if (!isOperational())
        return;
    bool removed = false;
    {
        KlyWorkLoopMutexLock lock(mutex());
        RemoveTask(task);
        for (size_t i = 0; i < m_tables->regs.size(); ++i)
        {
            Registration const& r = m_tables->regs[i];
            if (r.fd == fd && r.kind == kind && r.task == task)
            {
                m_tables->regs.removeAt(i);
                removed = true;
                break;
            }
        }
    }
    if (removed)
        waitUntilUnlocked();
}

// --- the wait guard -------------------------------------------------------------

void KlyWorkLoop::guardEnter()
{
    PthreadMutexLock lock(m_guardMutex);
    // Every thread that waited for the last wait to end must have seen it
    // end before the next wait starts.
    while (m_guardWaiters > 0)
    {
        if (pthread_cond_wait(&m_guardCond, &m_guardMutex) != 0)
        {
            kly::log::message(kly::log::LogError, "[InterruptibleCriticalSection::leave] can't wait for condition");
            break;
        }
    }
    m_guardLocked = true;
    m_guardOwner = pthread_self();
}

void KlyWorkLoop::guardLeave()
{
    PthreadMutexLock lock(m_guardMutex);
    m_guardLocked = false;
    if (m_guardWaiters > 0 && pthread_cond_broadcast(&m_guardCond) != 0)
        kly::log::message(kly::log::LogError, "[InterruptibleCriticalSection::leave] can't broadcast condition");
}

bool KlyWorkLoop::guardOwnedByThisThread()
{
    PthreadMutexLock lock(m_guardMutex);
    return m_guardLocked && pthread_equal(m_guardOwner, pthread_self());
}

void KlyWorkLoop::waitUntilUnlocked()
{
    if (guardOwnedByThisThread())
    {
        kly::log::message(kly::log::LogError,
                          "[InterruptibleCriticalSection::waitUntilUnlocked] called within the thread that currently owns the critical section!");
        return;
    }
    PthreadMutexLock lock(m_guardMutex);
    ++m_guardWaiters;
    while (m_guardLocked)
    {
        {
            PthreadMutexUnlock unlocked(m_guardMutex);
            wakeSelect();
        }
        if (m_guardLocked && pthread_cond_wait(&m_guardCond, &m_guardMutex) != 0)
        {
            kly::log::message(kly::log::LogError, "[InterruptibleCriticalSection::waitUntilUnlocked] can't wait for condition");
            break;
        }
    }
    --m_guardWaiters;
    if (m_guardWaiters == 0 && pthread_cond_broadcast(&m_guardCond) != 0)
        kly::log::message(kly::log::LogError, "[ScopeIncrementer::~ScopeIncrementer] can't broadcast condition");
}

// --- one pass -------------------------------------------------------------------

bool KlyWorkLoop::reservePollSlots(size_t count)
{
    // Grown by doubling (from 16), so a slowly growing set of descriptors
    // does not reallocate on every pass.
    kly::memory::GrowArray<struct pollfd>& fds = m_tables->pollFds;
    if (count <= fds.capacity())
        return true;
    size_t capacity = fds.capacity() < 16 ? 16 : fds.capacity();
    while (capacity < count)
        capacity *= 2;
    return fds.tryReserve(capacity) || fds.tryReserve(count);
}

void KlyWorkLoop::handleCommand(unsigned char command)
{
    if (command == CommandStop || command == CommandStopSignal)
        m_stop.store(true);
}

void KlyWorkLoop::handleWakeupPipe(short revents)
{
    bool closed = false;
    if (revents & POLLIN)
    {
        unsigned char buffer[64];
        for (;;)
        {
            ssize_t n = ::read(m_pipeRead, buffer, sizeof(buffer));
            if (n > 0)
            {
                for (ssize_t i = 0; i < n; ++i)
                    handleCommand(buffer[i]);
                if (static_cast<size_t>(n) < sizeof(buffer))
                    break;
                continue;
            }
            if (n == 0)
            {
                closed = true; // every write end is closed
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                kly::log::message(kly::log::LogError, "[Pipe::read] Error reading from pipe, errno=%d", errno);
            break;
        }
        // Cleared only once the pipe is empty: a poster that saw the flag
        // still set relies on this pass looking at the queue afterwards (its
        // task was queued before it looked at the flag); a poster that finds
        // the flag clear writes a new byte for the next wait.
        m_wakePending.store(false);
    }
    else if (revents & (POLLHUP | POLLERR | POLLNVAL))
    {
        closed = true;
    }
    if (closed)
    {
        kly::log::message(kly::log::LogError, "[KlyWorkLoop::handleWakeupSockets] Pipe closed shutting workloop down");
        m_stop.store(true);
    }
}

void KlyWorkLoop::startPasses()
{
}

bool KlyWorkLoop::runWithoutWait()
{
    // Nothing to look at between two tasks while no descriptor is
    // registered: a stop sets the stop flag itself, and wake-up bytes only
    // say that the queue is not empty (the pipe is emptied once the loop
    // waits). So task after task runs with one lock round per task: the
    // mutex taken back after a task (RunTakenTask releases it while the task
    // runs) also serves the next look at the queue.
    KlyWorkLoopMutexLock lock(mutex());
    for (;;)
    {
        if (hasDelayedTasks())
            GetNextTimeout(KlyTime::getCurrentTime());
        if (!hasQueuedTasks() || !m_tables->regs.empty())
            return false;
        RunTakenTask(TakeNextTask());
        if (m_stop.load())
            return true;
    }
}

void KlyWorkLoop::enterWait()
{
    guardEnter();
}

void KlyWorkLoop::prepareWaitLocked()
{
    Tables& t = *m_tables;
    t.timeout = -1;
    t.count = 1;
    // Computed again here: what was posted since the first look counts, and
    // from now on a posting that changes the wait finds m_waiting set.
    if (hasDelayedTasks())
    {
        KlyPair<unsigned, bool> next = GetNextTimeout(KlyTime::getCurrentTime());
        if (next.first != 0)
            t.timeout = next.first > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(next.first);
    }
    if (hasQueuedTasks())
        t.timeout = 0;
    // Slot 0 is the wake-up pipe. Without room for every descriptor the
    // wait watches as many as fit; the rest wait for the next pass.
    size_t regCount = t.regs.size();
    if (reservePollSlots(regCount + 1))
        t.count = static_cast<unsigned>(regCount + 1);
    else
        t.count = static_cast<unsigned>(t.pollFds.capacity());
    t.fds = t.pollFds.data();
    for (size_t i = 0; i < regCount; ++i)
    {
        Registration& r = t.regs[i];
        if (i + 1 < t.count)
        {
            r.polled = 1;
            r.pollIndex = static_cast<unsigned>(i + 1);
            t.fds[i + 1].fd = r.fd;
            t.fds[i + 1].events = requestedEvents(r.kind);
            t.fds[i + 1].revents = 0;
        }
        else
        {
            r.polled = 0;
        }
    }
    m_waiting = t.timeout != 0;
}

void KlyWorkLoop::waitForEvents()
{
    Tables& t = *m_tables;
    if (t.count == 0)
    {
        t.fds = &t.pipeOnly;
        t.count = 1;
    }
    t.fds[0].fd = m_pipeRead;
    t.fds[0].events = POLLIN | POLLPRI;
    t.fds[0].revents = 0;
    t.ready = poll(t.fds, t.count, t.timeout);
    t.pollError = t.ready < 0 ? errno : 0;
    t.failure = t.ready < 0 && t.pollError != EINTR;
    if (t.failure)
        kly::log::message(kly::log::LogError, "[Select::select] select failure: %s", strerror(t.pollError));
    if (t.ready > 0)
        handleWakeupPipe(t.fds[0].revents);
}

void KlyWorkLoop::takeEventsLocked()
{
    Tables& t = *m_tables;
    m_waiting = false;
    size_t i = 0;
    while (i < t.regs.size())
    {
        Registration& r = t.regs[i];
        if (t.ready > 0 && r.polled && r.pollIndex < t.count &&
            (t.fds[r.pollIndex].revents & firingEvents(r.kind)) != 0)
        {
            // A registration fires once.
            kly::Task* task = r.task;
            unsigned priority = r.priority;
            t.regs.removeAt(i);
            AddTask(task, priority);
            continue;
        }
        r.polled = 0;
        ++i;
    }
}

void KlyWorkLoop::leaveWait()
{
    guardLeave();
}

void KlyWorkLoop::finishPass()
{
    Tables& t = *m_tables;
    if (t.failure)
    {
        kly::log::message(kly::log::LogError, "[KlyWorkLoop::executeNext] select failure: %s", strerror(t.pollError));
        m_stop.store(true);
    }
    ExecuteTasks();
}

// --- running and stopping -----------------------------------------------------

void KlyWorkLoop::copyThreadName(char const* name)
{
    // Linux keeps at most 15 characters of a thread name.
    m_threadName[0] = '\0';
    if (name != nullptr)
    {
        strncpy(m_threadName, name, sizeof(m_threadName) - 1);
        m_threadName[sizeof(m_threadName) - 1] = '\0';
    }
}

void KlyWorkLoop::setThreadName(pthread_t thread, char const* name)
{
    if (name == nullptr)
        return;
    char shortName[16];
    strncpy(shortName, name, sizeof(shortName) - 1);
    shortName[sizeof(shortName) - 1] = '\0';
    int rc = pthread_setname_np(thread, shortName);
    if (rc != 0)
        kly::log::message(kly::log::LogError,
                          "[KlyWorkLoop::setThreadName] Failed to set name of thread %lu to '%s'. Error code: %d",
                          static_cast<unsigned long>(thread), name, rc);
}

void* KlyWorkLoop::threadMain(void* arg)
{
    KlyWorkLoop* loop = static_cast<KlyWorkLoop*>(arg);
    blockLoopSignals();
    char name[sizeof(loop->m_threadName)];
    {
        KlyWorkLoopMutexLock lock(loop->mutex());
        loop->m_loopThread = pthread_self();
        memcpy(name, loop->m_threadName, sizeof(name));
    }
    // Named before the first task runs.
    if (name[0] != '\0')
        loop->setThreadName(pthread_self(), name);
    loop->loopBody();
    KlyWorkLoopMutexLock lock(loop->mutex());
    loop->m_ownThread = false;
    loop->m_running = false;
    if (loop->m_endCondValid)
        pthread_cond_broadcast(&loop->m_endCond);
    return nullptr;
}

bool KlyWorkLoop::collectOldThreadLocked()
{
    // The thread of an earlier Run has left its loop (the loop is not
    // running): collect it, or wait for whoever is collecting it.
    while (m_threadJoinable)
    {
        if (!m_joining)
        {
            pthread_t old = m_thread;
            m_joining = true;
            {
                KlyWorkLoopMutexUnlock unlocked(mutex());
                pthread_join(old, nullptr);
            }
            m_threadJoinable = false;
            m_joining = false;
            if (m_endCondValid)
                pthread_cond_broadcast(&m_endCond);
        }
        else if (!m_endCondValid || pthread_cond_wait(&m_endCond, loopMutex(mutex())) != 0)
        {
            break;
        }
    }
    // Another thread may have started the loop while the mutex was free.
    return !m_running;
}

void KlyWorkLoop::drainPipeLocked()
{
    // Bytes left from an earlier run (a stop command that the loop did not
    // read because the stop flag ended it first) must not stop this run.
    unsigned char buffer[64];
    while (::read(m_pipeRead, buffer, sizeof(buffer)) > 0)
    {
    }
    m_wakePending.store(false);
}

bool KlyWorkLoop::startLocked(char const* who)
{
    if (m_running || !collectOldThreadLocked())
    {
        kly::log::message(kly::log::LogError, "[%s] workloop is already running", who);
        return false;
    }
    m_stop.store(false);
    drainPipeLocked();
    m_running = true;
    return true;
}

bool KlyWorkLoop::Run(char const* name)
{
    if (!isOperational())
        return false;
    int rc;
    {
        KlyWorkLoopMutexLock lock(mutex());
        if (!startLocked("KlyWorkLoop::Run"))
            return false;
        m_ownThread = true;
        copyThreadName(name);
        pthread_t thread;
        rc = pthread_create(&thread, nullptr, &threadMain, this);
        if (rc == 0)
        {
            m_thread = thread;
            m_loopThread = thread;
            m_threadJoinable = true;
            return true;
        }
        m_ownThread = false;
        m_running = false;
    }
    kly::log::message(kly::log::LogError, "[KlyWorkLoop::Run] Thread creation failed error code: %d", rc);
    return false;
}

void KlyWorkLoop::RunBlocking(char const* name)
{
    if (!isOperational())
        return;
    {
        KlyWorkLoopMutexLock lock(mutex());
        if (!startLocked("KlyWorkLoop::RunBlocking"))
            return;
        m_ownThread = false;
        m_loopThread = pthread_self();
    }
    setThreadName(pthread_self(), name);
    blockLoopSignals();
    loopBody();
    KlyWorkLoopMutexLock lock(mutex());
    m_running = false;
    if (m_endCondValid)
        pthread_cond_broadcast(&m_endCond);
}

void KlyWorkLoop::Shutdown()
{
    if (!isOperational())
        return;
    bool fromLoop;
    int command = -1;
    {
        KlyWorkLoopMutexLock lock(mutex());
        fromLoop = m_running && isLoopThreadLocked();
        if (m_running && !m_stop.load())
        {
            m_stop.store(true);
            command = (fromLoop || m_ownThread) ? CommandStop : CommandStopSignal;
        }
    }
    if (command >= 0)
        wake(static_cast<unsigned char>(command), "KlyWorkLoop::Shutdown");
    if (fromLoop)
        return;

    // From any other thread: wait until the loop body has ended, also when
    // the loop was already stopping (it stopped itself, or was told to stop
    // from its own thread), so that the loop's last pass never races the
    // caller's next step (often the destructor).
    KlyWorkLoopMutexLock lock(mutex());
    for (;;)
    {
        if (m_threadJoinable && !m_joining && !pthread_equal(m_thread, pthread_self()))
        {
            pthread_t thread = m_thread;
            m_joining = true;
            {
                KlyWorkLoopMutexUnlock unlocked(mutex());
                pthread_join(thread, nullptr);
            }
            m_threadJoinable = false;
            m_joining = false;
            if (m_endCondValid)
                pthread_cond_broadcast(&m_endCond);
            continue;
        }
        bool waitJoin = m_threadJoinable && m_joining;
        if ((!waitJoin && !m_running) || !m_endCondValid)
            break;
        if (pthread_cond_wait(&m_endCond, loopMutex(mutex())) != 0)
        {
            kly::log::message(kly::log::LogError, "[Event::wait] can't wait for condition");
            break;
        }
    }
}
