#include "pd/KlyWorkLoop.h"

#include "memory/KlyLog.h"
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

pthread_mutex_t* loopMutex(KlyWorkLoopMutexPD& m)
{
    return static_cast<pthread_mutex_t*>(m.native());
}

} // namespace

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
    m_regs = nullptr;
    m_regCount = 0;
    m_regCapacity = 0;
    m_pollFds = nullptr;
    m_pollCapacity = 0;
    m_guardLocked = false;
    m_guardOwner = pthread_self();
    m_guardWaiters = 0;
    m_threadName[0] = '\0';

    int fds[2];
    if (makePipe(fds))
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

KlyWorkLoop::~KlyWorkLoop()
{
    Shutdown();
    // Nothing may queue into the loop from here on, not even a finished()
    // that posts again.
    closeQueue();
    lockMutex();
    KlyMemoryManager::freeMem(m_regs);
    m_regs = nullptr;
    m_regCount = 0;
    m_regCapacity = 0;
    unlockMutex();
    RemoveAllTasks();
    KlyMemoryManager::freeMem(m_pollFds);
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
    lockMutex();
    bool needed = m_running && !isLoopThreadLocked();
    unlockMutex();
    if (needed)
        wake(CommandWakeSelect, "KlyWorkLoop::wakeSelect");
}

// --- posting ----------------------------------------------------------------

bool KlyWorkLoop::PerformTask(kly::Task* task, unsigned priority)
{
    if (!isOperational())
        return false;
    lockMutex();
    bool queued = AddTask(task, priority);
    bool needed = queued && wakeNeededLocked();
    unlockMutex();
    if (needed)
        wake(CommandWake, "KlyWorkLoop::PerformTask");
    return queued;
}

void KlyWorkLoop::PerformTaskDelayed(kly::Task* task, unsigned delayMs, unsigned priority)
{
    if (!isOperational())
        return;
    unsigned now = KlyTime::getCurrentTime();
    lockMutex();
    bool head = AddDelayedTask(task, delayMs, priority, now);
    bool needed = head && wakeNeededLocked();
    unlockMutex();
    if (needed)
        wake(CommandWake, "KlyWorkLoop::PerformTaskDelayed");
}

void KlyWorkLoop::Cancel(kly::Task* task)
{
    if (!isOperational())
        return;
    lockMutex();
    RemoveTask(task);
    unlockMutex();
}

void KlyWorkLoop::CancelAll()
{
    RemoveAllTasks();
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
    lockMutex();
    for (unsigned i = 0; i < m_regCount; ++i)
    {
        Registration& r = m_regs[i];
        if (r.fd == fd && r.kind == kind)
        {
            // The descriptor is already watched: only the task changes.
            RemoveTask(r.task);
            r.task = task;
            r.priority = priority;
            unlockMutex();
            return true;
        }
    }
    if (m_regCount == m_regCapacity)
    {
        unsigned capacity = m_regCapacity == 0 ? 8 : m_regCapacity * 2;
        void* grown = KlyMemoryManager::reallocMem(m_regs, capacity * sizeof(Registration));
        if (grown == nullptr)
        {
            unlockMutex();
            return false;
        }
        m_regs = static_cast<Registration*>(grown);
        m_regCapacity = capacity;
    }
    Registration& r = m_regs[m_regCount++];
    r.fd = fd;
    r.task = task;
    r.priority = priority;
    r.kind = static_cast<unsigned char>(kind);
    r.polled = 0;
    r.pollIndex = 0;
    bool needed = wakeNeededLocked();
    unlockMutex();
    if (needed)
        wake(CommandWakeSelect, "KlyWorkLoop::setTaskInternal");
    return true;
}

void KlyWorkLoop::removeTaskInternal(int kind, int fd, kly::Task* task)
{
    if (!isOperational())
        return;
    bool removed = false;
    lockMutex();
    RemoveTask(task);
    for (unsigned i = 0; i < m_regCount; ++i)
    {
        Registration& r = m_regs[i];
        if (r.fd == fd && r.kind == kind && r.task == task)
        {
            memmove(&m_regs[i], &m_regs[i + 1], (m_regCount - i - 1) * sizeof(Registration));
            --m_regCount;
            removed = true;
            break;
        }
    }
    unlockMutex();
    if (removed)
        waitUntilUnlocked();
}

// --- the wait guard -------------------------------------------------------------

void KlyWorkLoop::guardEnter()
{
    pthread_mutex_lock(&m_guardMutex);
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
    pthread_mutex_unlock(&m_guardMutex);
}

void KlyWorkLoop::guardLeave()
{
    pthread_mutex_lock(&m_guardMutex);
    m_guardLocked = false;
    if (m_guardWaiters > 0 && pthread_cond_broadcast(&m_guardCond) != 0)
        kly::log::message(kly::log::LogError, "[InterruptibleCriticalSection::leave] can't broadcast condition");
    pthread_mutex_unlock(&m_guardMutex);
}

void KlyWorkLoop::waitUntilUnlocked()
{
    pthread_mutex_lock(&m_guardMutex);
    if (m_guardLocked && pthread_equal(m_guardOwner, pthread_self()))
    {
        pthread_mutex_unlock(&m_guardMutex);
        kly::log::message(kly::log::LogError,
                          "[InterruptibleCriticalSection::waitUntilUnlocked] called within the thread that currently owns the critical section!");
        return;
    }
    ++m_guardWaiters;
    while (m_guardLocked)
    {
        pthread_mutex_unlock(&m_guardMutex);
        wakeSelect();
        pthread_mutex_lock(&m_guardMutex);
        if (m_guardLocked && pthread_cond_wait(&m_guardCond, &m_guardMutex) != 0)
        {
            kly::log::message(kly::log::LogError, "[InterruptibleCriticalSection::waitUntilUnlocked] can't wait for condition");
            break;
        }
    }
    --m_guardWaiters;
    if (m_guardWaiters == 0 && pthread_cond_broadcast(&m_guardCond) != 0)
        kly::log::message(kly::log::LogError, "[ScopeIncrementer::~ScopeIncrementer] can't broadcast condition");
    pthread_mutex_unlock(&m_guardMutex);
}

// --- one pass -------------------------------------------------------------------

bool KlyWorkLoop::ensurePollCapacity(unsigned count)
{
    if (count <= m_pollCapacity)
        return true;
    unsigned capacity = m_pollCapacity == 0 ? 16 : m_pollCapacity;
    while (capacity < count)
        capacity *= 2;
    void* grown = KlyMemoryManager::reallocMem(m_pollFds, capacity * sizeof(struct pollfd));
    if (grown == nullptr)
        return false;
    m_pollFds = grown;
    m_pollCapacity = capacity;
    return true;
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

void KlyWorkLoop::executeNext()
{
    {
        // Nothing to look at between two tasks while no descriptor is
        // registered: a stop sets the stop flag itself, and wake-up bytes
        // only say that the queue is not empty (the pipe is emptied once the
        // loop waits). So task after task runs with one lock round per task:
        // the mutex taken back after a task (RunTakenTask releases it while
        // the task runs) also serves the next look at the queue.
        KlyWorkLoopMutexLock lock(mutex());
        for (;;)
        {
            if (hasDelayedTasks())
                GetNextTimeout(KlyTime::getCurrentTime());
            if (!hasQueuedTasks() || m_regCount != 0)
                break;
            RunTakenTask(TakeNextTask());
            if (m_stop.load())
                return;
        }
    }

    guardEnter();
    int timeout = -1;
    unsigned count = 1;
    struct pollfd* fds = nullptr;
    lockMutex();
    // Computed again here: what was posted since the first look counts, and
    // from now on a posting that changes the wait finds m_waiting set.
    if (hasDelayedTasks())
    {
        KlyPair<unsigned, bool> next = GetNextTimeout(KlyTime::getCurrentTime());
        if (next.first != 0)
            timeout = next.first > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(next.first);
    }
    if (hasQueuedTasks())
        timeout = 0;
    if (ensurePollCapacity(m_regCount + 1))
        count = m_regCount + 1;
    else if (m_pollCapacity == 0)
        count = 0;
    else
        count = m_pollCapacity;
    fds = static_cast<struct pollfd*>(m_pollFds);
    for (unsigned i = 0; i < m_regCount; ++i)
    {
        Registration& r = m_regs[i];
        if (i + 1 < count)
        {
            r.polled = 1;
            r.pollIndex = i + 1;
            fds[i + 1].fd = r.fd;
            fds[i + 1].events = requestedEvents(r.kind);
            fds[i + 1].revents = 0;
        }
        else
        {
            r.polled = 0;
        }
    }
    m_waiting = timeout != 0;
    unlockMutex();

    int ready;
    struct pollfd pipeOnly;
    if (count == 0)
    {
        fds = &pipeOnly;
        count = 1;
    }
    fds[0].fd = m_pipeRead;
    fds[0].events = POLLIN | POLLPRI;
    fds[0].revents = 0;
    ready = poll(fds, count, timeout);
    bool failure = false;
    if (ready < 0 && errno != EINTR)
    {
        kly::log::message(kly::log::LogError, "[Select::select] select failure: %s", strerror(errno));
        failure = true;
    }

    if (ready > 0)
    {
        handleWakeupPipe(fds[0].revents);
        lockMutex();
        m_waiting = false;
        unsigned i = 0;
        while (i < m_regCount)
        {
            Registration& r = m_regs[i];
            if (r.polled && r.pollIndex < count && (fds[r.pollIndex].revents & firingEvents(r.kind)) != 0)
            {
                kly::Task* task = r.task;
                unsigned priority = r.priority;
                memmove(&m_regs[i], &m_regs[i + 1], (m_regCount - i - 1) * sizeof(Registration));
                --m_regCount;
                AddTask(task, priority);
                continue;
            }
            r.polled = 0;
            ++i;
        }
        unlockMutex();
    }
    else
    {
        lockMutex();
        m_waiting = false;
        for (unsigned i = 0; i < m_regCount; ++i)
            m_regs[i].polled = 0;
        unlockMutex();
    }
    guardLeave();

    if (failure)
    {
        kly::log::message(kly::log::LogError, "[KlyWorkLoop::executeNext] select failure: %s", strerror(errno));
        m_stop.store(true);
    }

    ExecuteTasks();
}

void KlyWorkLoop::loopBody()
{
    while (!m_stop.load())
        executeNext();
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
    loop->lockMutex();
    loop->m_loopThread = pthread_self();
    char name[sizeof(loop->m_threadName)];
    memcpy(name, loop->m_threadName, sizeof(name));
    loop->unlockMutex();
    // Named before the first task runs.
    if (name[0] != '\0')
        loop->setThreadName(pthread_self(), name);
    loop->loopBody();
    loop->lockMutex();
    loop->m_ownThread = false;
    loop->m_running = false;
    if (loop->m_endCondValid)
        pthread_cond_broadcast(&loop->m_endCond);
    loop->unlockMutex();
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
            unlockMutex();
            pthread_join(old, nullptr);
            lockMutex();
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

bool KlyWorkLoop::Run(char const* name)
{
    if (!isOperational())
        return false;
    lockMutex();
    if (m_running)
    {
        unlockMutex();
        kly::log::message(kly::log::LogError, "[KlyWorkLoop::Run] workloop is already running");
        return false;
    }
    if (!collectOldThreadLocked())
    {
        unlockMutex();
        kly::log::message(kly::log::LogError, "[KlyWorkLoop::Run] workloop is already running");
        return false;
    }
    m_stop.store(false);
    drainPipeLocked();
    m_ownThread = true;
    m_running = true;
    copyThreadName(name);
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, &threadMain, this);
    if (rc != 0)
    {
        m_ownThread = false;
        m_running = false;
        unlockMutex();
        kly::log::message(kly::log::LogError, "[KlyWorkLoop::Run] Thread creation failed error code: %d", rc);
        return false;
    }
    m_thread = thread;
    m_loopThread = thread;
    m_threadJoinable = true;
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
        kly::log::message(kly::log::LogError, "[KlyWorkLoop::RunBlocking] workloop is already running");
        return;
    }
    if (!collectOldThreadLocked())
    {
        unlockMutex();
        kly::log::message(kly::log::LogError, "[KlyWorkLoop::RunBlocking] workloop is already running");
        return;
    }
    m_stop.store(false);
    drainPipeLocked();
    m_ownThread = false;
    m_running = true;
    m_loopThread = pthread_self();
    unlockMutex();
    setThreadName(pthread_self(), name);
    blockLoopSignals();
    loopBody();
    lockMutex();
    m_running = false;
    if (m_endCondValid)
        pthread_cond_broadcast(&m_endCond);
    unlockMutex();
}

void KlyWorkLoop::Shutdown()
{
    if (!isOperational())
        return;
    lockMutex();
    bool fromLoop = m_running && isLoopThreadLocked();
    int command = -1;
    if (m_running && !m_stop.load())
    {
        m_stop.store(true);
        command = (fromLoop || m_ownThread) ? CommandStop : CommandStopSignal;
    }
    unlockMutex();
    if (command >= 0)
        wake(static_cast<unsigned char>(command), "KlyWorkLoop::Shutdown");
    if (fromLoop)
        return;

    // From any other thread: wait until the loop body has ended, also when
    // the loop was already stopping (it stopped itself, or was told to stop
    // from its own thread), so that the loop's last pass never races the
    // caller's next step (often the destructor).
    lockMutex();
    for (;;)
    {
        if (m_threadJoinable && !m_joining && !pthread_equal(m_thread, pthread_self()))
        {
            pthread_t thread = m_thread;
            m_joining = true;
            unlockMutex();
            pthread_join(thread, nullptr);
            lockMutex();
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
    unlockMutex();
}
