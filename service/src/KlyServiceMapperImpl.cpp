#include "KlyServiceMapperImpl.h"

#include <new>
#include <string.h>

#include "KlyInterfaceIds.h"
#include "KlyServiceTrace.h"
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "pd/KlySocketServicePD.h"
#include "pd/KlyThreadPD.h"
#include "report/KlyReport.h"
#include "workloop/KlyWorkLoop.h"

using kly::container::String;
using kly::service::destroy;
using kly::service::make;
using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelWarning;

namespace {

unsigned const kTaskPriority = 16;
char const kProductName[] = "QW Varnok Zyl";

// Handler calls running on this thread (of any mapper): an unregistration
// from inside one does not wait for the calls to end.
thread_local unsigned t_handlerCalls = 0;

void report(char const* sender, String const& text)
{
    KlyReportMsg r(KlyReportMsgData::MsgTypeInformation);
    r.sender.appendUTF8(sender);
    r.text.append(text);
}

} // namespace

// Hands a socket to its service on the socket's own loop: the handler is
// looked up when the call runs (dispatch). A task that the loop discards
// (the loop shut down first) calls nothing; the socket stays in its group
// until the mapper goes.
class KlyServiceMapperImpl::HandlerCall : public kly::Task
{
public:
    HandlerCall(KlyServiceMapperImpl& mapper, uint32_t id, KlySocketServicePD* socket)
        : m_mapper(mapper), m_id(id), m_socket(socket), m_ran(false)
    {
    }
    void execute() override { m_ran = true; }
    void finished() override
    {
        if (m_ran)
            m_mapper.dispatch(m_id, m_socket);
        destroy(this);
    }
    unsigned kind() const override { return 4; }

private:
    KlyServiceMapperImpl& m_mapper;
    uint32_t m_id;
    KlySocketServicePD* m_socket;
    bool m_ran;
};

// Stops and destroys an own loop whose last socket went, on the main loop
// (also when the main loop discards the task).
// The mapper keeps the task in its list until it ran; a mapper that goes
// first cancels it and ends the loop itself.
class KlyServiceMapperImpl::LoopEnd : public kly::Task
{
public:
    LoopEnd(KlyServiceMapperImpl& mapper, KlyWorkLoop* loop) : m_mapper(mapper), m_loop(loop) {}
    void execute() override {}
    void finished() override
    {
        {
            KlyUserspaceMutexLock lock(m_mapper.m_mutex);
            for (size_t i = 0; i < m_mapper.m_ending.size(); ++i)
                if (m_mapper.m_ending[i] == this)
                {
                    m_mapper.m_ending.removeAt(i);
                    break;
                }
        }
        run();
    }
    unsigned kind() const override { return 4; }
    // Stops and frees the loop, then itself.
    void run()
    {
        std::atomic<unsigned>& live = m_mapper.m_liveLoops;
        m_loop->Shutdown();
        destroy(m_loop);
        live.fetch_sub(1);
        destroy(this);
    }

private:
    KlyServiceMapperImpl& m_mapper;
    KlyWorkLoop* m_loop;
};

// A connection that waits for its id: its socket, the id bytes as they
// arrive and its deadline, which is this task (execute() marks it, so a task
// that the loop discards calls nothing). The mapper's list holds it, on the
// main loop; whoever takes it out of the list (its read completion, its
// deadline, the cap, the mapper's end) cancels the deadline, and its socket
// leaves with it or is closed with it, so nothing of a connection that went
// reaches the mapper afterwards.
class KlyServiceMapperImpl::Pending : public kly::Task
{
public:
    Pending(KlyServiceMapperImpl& mapper, KlySocketServicePD* socket)
        : m_mapper(mapper), m_socket(socket), m_expired(false)
    {
    }
    // Closes and frees the socket unless it was taken.
    ~Pending() override { destroy(m_socket); }

    // Starts the read of the 4 id bytes and the deadline; false (nothing
    // started) when the read cannot start.
    bool start(KlyWorkLoop& loop, unsigned timeoutMs)
    {
        if (!m_socket->read(m_id, sizeof(m_id), KlyFunctor1<void, unsigned>(this, &Pending::onRead)))
            return false;
        loop.PerformTaskDelayed(this, timeoutMs, kTaskPriority);
        return true;
    }
    KlySocketServicePD* takeSocket()
    {
        KlySocketServicePD* socket = m_socket;
        m_socket = nullptr;
        return socket;
    }
    uint32_t id() const
    {
        return (static_cast<uint32_t>(m_id[0]) << 24) | (static_cast<uint32_t>(m_id[1]) << 16) |
               (static_cast<uint32_t>(m_id[2]) << 8) | m_id[3];
    }

    void execute() override { m_expired = true; }
    void finished() override
    {
        if (m_expired)
            m_mapper.onIdTimeout(*this);  // may free this
    }
    unsigned kind() const override { return 4; }

private:
    void onRead(unsigned count) { m_mapper.onIdRead(*this, count); }  // may free this

    KlyServiceMapperImpl& m_mapper;
    KlySocketServicePD* m_socket;
    unsigned char m_id[4];
    bool m_expired;
};

KlyServiceMapperImpl::KlyServiceMapperImpl(KlyWorkLoop& mainLoop, Settings const& settings)
    : m_mainLoop(mainLoop),
      m_settings(settings),
      m_listener(nullptr),
      m_accepting(nullptr),
      m_retry(*this, &KlyServiceMapperImpl::onRetry),
      m_retryQueued(false),
      m_closing(false),
      m_liveLoops(0)
{
    char const* address = settings.bindAddress != nullptr ? settings.bindAddress : "127.0.0.1";
    size_t length = strlen(address);
    if (length >= sizeof(m_address))
        length = 0;  // no dotted IPv4 address is that long: the open fails
    memcpy(m_address, address, length);
    m_address[length] = 0;
    m_settings.bindAddress = m_address;
    m_settings.ownLoopIds = nullptr;
    m_settings.ownLoopCount = 0;
    if (m_settings.maxPending == 0)
        m_settings.maxPending = 1;
    // Taken once, so that a full list never needs memory (a failed reserve
    // only means growing later).
    m_pending.tryReserve(m_settings.maxPending);

    {
        KlyUserspaceMutexLock lock(m_mutex);
        if (openListener())
        {
            String text(kProductName);
            text.appendUTF8(" started (port ");
            // The configured port; for port 0 the one the system chose.
            text.append(static_cast<unsigned>(m_listener->getLocalPort()));
            text.appendUTF8(")");
            report("KlyServiceReport", text);
            startAccepting();
        }
        else
        {
            kly::service::traceNumber(TraceLevelError, "Could not start service mapper on port ", settings.port);
            String text(kProductName);
            text.appendUTF8(" failed to start service mapper ( port ");
            text.append(static_cast<unsigned>(settings.port));
            text.appendUTF8(" )");
            report("KlyServiceMapper", text);
        }
        for (unsigned i = 0; i < settings.ownLoopCount; ++i)
        {
            if (findGroup(settings.ownLoopIds[i]) == nullptr)
                makeGroup(settings.ownLoopIds[i], true);
        }
    }
}

// The own loops are joined outside the mutex: their services hand sockets
// back (release) until they stop.
KlyServiceMapperImpl::~KlyServiceMapperImpl()
{
    m_mainLoop.Cancel(&m_retry);
    kly::memory::GrowArray<HandlerEntry> handlers;
    kly::memory::GrowArray<Group*> groups;
    kly::memory::GrowArray<LoopEnd*> ending;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        m_closing = true;
        destroy(m_listener);
        m_listener = nullptr;
        destroy(m_accepting);
        m_accepting = nullptr;
        while (!m_pending.empty())
            dropPending(m_pending.back());
        groups = static_cast<kly::memory::GrowArray<Group*>&&>(m_groups);
        ending = static_cast<kly::memory::GrowArray<LoopEnd*>&&>(m_ending);
        for (LoopEnd* end : ending)
            m_mainLoop.Cancel(end);
    }
    // Loops whose last socket went are ended here, not by their tasks.
    for (LoopEnd* end : ending)
        end->run();
    // A socket handed back from here on belongs to no group and is left
    // alone by release; it is freed below, after its loop stopped.
    for (Group* group : groups)
    {
        KlyWorkLoop* loop = nullptr;
        {
            KlyUserspaceMutexLock lock(group->mutex);
            loop = group->loop;
        }
        if (loop != nullptr)
            loop->Shutdown();
    }
    for (Group* group : groups)
    {
        // The sockets leave their (stopped) loop before it goes.
        for (KlySocketServicePD* socket : group->sockets)
            destroy(socket);
        if (group->loop != nullptr)
            m_liveLoops.fetch_sub(1);
        destroy(group->loop);
        destroy(group);
    }
    {
        KlyUserspaceMutexLock lock(m_mutex);
        handlers = static_cast<kly::memory::GrowArray<HandlerEntry>&&>(m_handlers);
    }
    handlers.clear();
}

bool KlyServiceMapperImpl::openListener()
{
    if (m_listener == nullptr)
        m_listener = make<KlySocketServicePD>();
    if (m_listener == nullptr)
        return false;
    if (m_listener->isOpen())
        return true;
    if (m_listener->getWorkloop() == nullptr)
        m_listener->setWorkloop(m_mainLoop);
    return m_listener->open(m_settings.port, m_settings.bindAddress);
}

unsigned KlyServiceMapperImpl::handedOut()
{
    KlyUserspaceMutexLock lock(m_mutex);
    unsigned n = 0;
    for (Group* group : m_groups)
    {
        KlyUserspaceMutexLock inner(group->mutex);
        n += static_cast<unsigned>(group->sockets.size());
    }
    return n;
}

KlyWorkLoop* KlyServiceMapperImpl::ownLoop(uint32_t id)
{
    KlyUserspaceMutexLock lock(m_mutex);
    Group* group = findGroup(id);
    if (group == nullptr)
        return nullptr;
    KlyUserspaceMutexLock inner(group->mutex);
    return group->loop;
}

bool KlyServiceMapperImpl::isListening() const
{
    return m_listener != nullptr && m_listener->isListening();
}

uint16_t KlyServiceMapperImpl::boundPort() const
{
    return m_listener != nullptr ? m_listener->getLocalPort() : 0;
}

unsigned KlyServiceMapperImpl::pendingCount()
{
    KlyUserspaceMutexLock lock(m_mutex);
    return static_cast<unsigned>(m_pending.size());
}

// Under the mutex. One accept is in flight while the mapper listens,
// whatever the connections accepted before are doing.
void KlyServiceMapperImpl::startAccepting()
{
    if (m_closing || m_accepting != nullptr || m_listener == nullptr || !m_listener->isListening())
        return;
    m_accepting = make<KlySocketServicePD>();
    bool started = m_accepting != nullptr &&
                   m_listener->accept(*m_accepting, KlyFunctor1<void, bool>(this, &KlyServiceMapperImpl::onAccepted));
    if (started)
        return;
    destroy(m_accepting);
    m_accepting = nullptr;
    if (!m_retryQueued)
    {
        m_retryQueued = true;
        m_mainLoop.PerformTaskDelayed(&m_retry, m_settings.retryMs, kTaskPriority);
    }
}

void KlyServiceMapperImpl::onRetry()
{
    KlyUserspaceMutexLock lock(m_mutex);
    m_retryQueued = false;
    if (m_listener != nullptr && !m_listener->isOpen())
        openListener();
    startAccepting();
}

// The accepted connection joins the waiting ones (the longest-waiting one
// goes when the list is full) and the next accept starts at once.
void KlyServiceMapperImpl::onAccepted(bool ok)
{
    KlyUserspaceMutexLock lock(m_mutex);
    KlySocketServicePD* socket = m_accepting;
    if (socket == nullptr)
        return;
    m_accepting = nullptr;
    if (ok)
    {
        if (m_pending.size() >= m_settings.maxPending)
            dropPending(m_pending[0]);
        Pending* pending = make<Pending>(*this, socket);
        if (pending == nullptr)
            destroy(socket);
        else if (!m_pending.tryAppend(pending))
            destroy(pending);
        else if (!pending->start(m_mainLoop, m_settings.idTimeoutMs))
        {
            m_pending.popBack();
            destroy(pending);
        }
    }
    else
        destroy(socket);
    startAccepting();
}

// Under the mutex: takes the connection out of the waiting list and cancels
// its deadline; false when the list does not hold it.
bool KlyServiceMapperImpl::takePending(Pending& pending)
{
    for (size_t i = 0; i < m_pending.size(); ++i)
    {
        if (m_pending[i] != &pending)
            continue;
        m_pending.removeAt(i);
        m_mainLoop.Cancel(&pending);
        return true;
    }
    return false;
}

// Under the mutex: closes and frees a waiting connection.
void KlyServiceMapperImpl::dropPending(Pending* pending)
{
    if (takePending(*pending))
        destroy(pending);
}

void KlyServiceMapperImpl::onIdTimeout(Pending& pending)
{
    KlyUserspaceMutexLock lock(m_mutex);
    dropPending(&pending);
}

void KlyServiceMapperImpl::onIdRead(Pending& pending, unsigned count)
{
    KlyUserspaceMutexLock lock(m_mutex);
    if (!takePending(pending))
        return;
    uint32_t id = pending.id();
    KlySocketServicePD* socket = pending.takeSocket();
    destroy(&pending);
    if (count != 4)
    {
        destroy(socket);
        return;
    }
    kly::service::traceNumber(TraceLevelDebug, "Received request for service id ", id);
    HandlerEntry* entry = findHandler(id);
    if (entry == nullptr)
    {
        kly::service::traceNumber(TraceLevelWarning, "No service registered for requested service id ", id);
        destroy(socket);
        return;
    }
    Group* group = findGroup(id);
    if (group == nullptr)
        group = makeGroup(id, false);
    if (group == nullptr || !addToGroup(*group, socket))
    {
        destroy(socket);
        return;
    }
    KlyWorkLoop* own = socket->getWorkloop() != &m_mainLoop ? socket->getWorkloop() : nullptr;
    if (own != nullptr)
    {
        // The own loop owns the socket: the handler runs there.
        HandlerCall* call = make<HandlerCall>(*this, id, socket);
        if (call == nullptr || !own->PerformTask(call, kTaskPriority))
        {
            destroy(call);
            Group* g = findGroup(id);
            if (g != nullptr && removeFromGroup(*g, socket))
                destroy(socket);
        }
        return;
    }
    KlyUserspaceMutexUnlock unlocked(m_mutex);
    dispatch(id, socket);
}

// On the socket's loop, without the mutex: the handler registered now gets
// the socket. Without one (it was unregistered meanwhile) the socket is
// orphaned and closed. A running call is counted, so unregisterHandler can
// wait for it.
void KlyServiceMapperImpl::dispatch(uint32_t id, KlySocketServicePD* socket)
{
    KlyServiceHandler handler;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        HandlerEntry* entry = m_closing ? nullptr : findHandler(id);
        if (entry == nullptr || !m_running.tryAppend(id))
        {
            Group* group = findGroup(id);
            if (group != nullptr && removeFromGroup(*group, socket))
            {
                socket->close();
                destroy(socket);
            }
            return;
        }
        handler = entry->handler;
    }
    ++t_handlerCalls;
    handler(socket);
    --t_handlerCalls;
    KlyUserspaceMutexLock lock(m_mutex);
    for (size_t i = 0; i < m_running.size(); ++i)
        if (m_running[i] == id)
        {
            m_running.removeAt(i);
            break;
        }
}

KlyServiceMapperImpl::Group* KlyServiceMapperImpl::findGroup(uint32_t id)
{
    for (Group* group : m_groups)
    {
        if (group->id == id)
            return group;
    }
    return nullptr;
}

KlyServiceMapperImpl::Group* KlyServiceMapperImpl::makeGroup(uint32_t id, bool ownLoop)
{
    Group* group = make<Group>();
    if (group == nullptr)
        return nullptr;
    group->id = id;
    group->ownLoop = ownLoop;
    if (!m_groups.tryAppend(group))
    {
        destroy(group);
        return nullptr;
    }
    return group;
}

bool KlyServiceMapperImpl::addToGroup(Group& group, KlySocketServicePD* socket)
{
    KlyUserspaceMutexLock lock(group.mutex);
    if (!group.sockets.tryAppend(socket))
        return false;
    if (!group.ownLoop)
        return true;
    if (group.loop == nullptr)
    {
        KlyWorkLoop* loop = make<KlyWorkLoop>();
        if (loop == nullptr || !loop->Run("Services@KLY"))
        {
            destroy(loop);
            group.sockets.popBack();
            return false;
        }
        group.loop = loop;
        m_liveLoops.fetch_add(1);
    }
    if (!socket->setWorkloop(*group.loop))
    {
        group.sockets.popBack();
        return false;
    }
    return true;
}

// Takes the socket out of the group; the caller frees it.
bool KlyServiceMapperImpl::removeFromGroup(Group& group, KlySocketServicePD* socket)
{
    KlyUserspaceMutexLock lock(group.mutex);
    for (size_t i = 0; i < group.sockets.size(); ++i)
    {
        if (group.sockets[i] != socket)
            continue;
        group.sockets.removeAt(i);
        if (group.ownLoop && group.sockets.empty() && group.loop != nullptr)
        {
            // Under the mapper's mutex (release holds it).
            LoopEnd* end = make<LoopEnd>(*this, group.loop);
            if (end != nullptr && m_ending.tryAppend(end))
            {
                if (m_mainLoop.PerformTask(end, kTaskPriority))
                    group.loop = nullptr;
                else
                {
                    m_ending.popBack();
                    destroy(end);  // the loop stays until the mapper goes
                }
            }
            else
                destroy(end);
        }
        return true;
    }
    return false;
}

void KlyServiceMapperImpl::release(KlySocketServicePD* socket)
{
    if (socket == nullptr)
        return;
    KlyUserspaceMutexLock lock(m_mutex);
    for (Group* group : m_groups)
    {
        if (removeFromGroup(*group, socket))
        {
            socket->close();
            destroy(socket);
            return;
        }
    }
}

// Under the mutex.
bool KlyServiceMapperImpl::isRunning(uint32_t id) const
{
    for (uint32_t running : m_running)
        if (running == id)
            return true;
    return false;
}

KlyServiceMapperImpl::HandlerEntry* KlyServiceMapperImpl::findHandler(uint32_t id)
{
    for (HandlerEntry& entry : m_handlers)
    {
        if (entry.id == id)
            return &entry;
    }
    return nullptr;
}

void KlyServiceMapperImpl::registerHandler(uint32_t id, KlyServiceHandler const& handler)
{
    {
        KlyUserspaceMutexLock lock(m_mutex);
        HandlerEntry* entry = findHandler(id);
        if (entry != nullptr)
            entry->handler = handler;
        else if (!m_handlers.tryAppend(HandlerEntry{id, handler}))
            return;
    }
    kly::service::traceNumber(TraceLevelDebug, "Registered service handler for service id ", id);
}

// No call of the handler starts after the removal; the calls that run on
// other threads are waited for (they run on the services' loops, which
// never wait for a peer), unless this thread is in a handler call itself.
void KlyServiceMapperImpl::unregisterHandler(uint32_t id)
{
    KlyServiceHandler removed;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        for (size_t i = 0; i < m_handlers.size(); ++i)
        {
            if (m_handlers[i].id == id)
            {
                removed = m_handlers[i].handler;
                m_handlers.removeAt(i);
                break;
            }
        }
        while (t_handlerCalls == 0 && isRunning(id))
        {
            KlyUserspaceMutexUnlock unlocked(m_mutex);
            KlyThreadPD::sleepMs(1);
        }
    }
    kly::service::traceNumber(TraceLevelDebug, "Unregistered service handler for service id ", id);
}

uint32_t KlyServiceMapperImpl::lowestFreeId(uint32_t const* taken, size_t count, uint32_t first, uint32_t last)
{
    // Each pass either settles on the candidate or moves past a taken id, so
    // at most count + 1 passes are made.
    uint64_t candidate = first;
    for (size_t pass = 0; pass <= count && candidate <= last; ++pass)
    {
        bool hit = false;
        for (size_t i = 0; i < count; ++i)
        {
            if (taken[i] == candidate)
            {
                hit = true;
                break;
            }
        }
        if (!hit)
            return static_cast<uint32_t>(candidate);
        ++candidate;
    }
    return 0xFFFFFFFFu;
}

uint32_t KlyServiceMapperImpl::allocateId()
{
    KlyUserspaceMutexLock lock(m_mutex);
    kly::memory::GrowArray<uint32_t> ids;
    if (!ids.tryReserve(m_handlers.size()))
        return 0xFFFFFFFFu;
    for (HandlerEntry const& entry : m_handlers)
        ids.tryAppend(entry.id);
    return lowestFreeId(ids.data(), ids.size(), KLY_SID_FIRST_DYNAMIC, 0xFFFFFFFEu);
}

void KlyServiceMapperImpl::registerHandlerWithNewId(KlyServiceHandler const& handler)
{
    uint32_t id = allocateId();
    if (id != 0xFFFFFFFFu)
        registerHandler(id, handler);
}
