#include "KlyIPCEventService.h"

#include "KlyIPCMemory.h"
#include "KlyIPCSocketChannel.h"
#include "KlyIPCTrace.h"
#include "events/KlyExternalEventSystem.h"
#include "loader/KlyPluginLoader.h"
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"

namespace kly {
namespace ipc {

namespace {

// Frees a socket channel on its loop, after the callback that ended it has
// returned (also when the loop discards the task).
void destroyLater(KlyIPCSocketChannel* channel)
{
    KlyWorkLoop* loop = channel->workLoop();
    KlyFunctorTask* task = loop != nullptr ? make<KlyFunctorTask>() : nullptr;
    if (task == nullptr)
    {
        delete channel;
        return;
    }
    task->setFinished(KlyFunctor0<void>::fromCallable([channel, task] {
        delete channel;
        destroy(task);
    }));
    if (!loop->PerformTask(task, 16))
    {
        destroy(task);
        delete channel;
    }
}

} // namespace

KlyIPCEventService::KlyIPCEventService()
    : m_current(nullptr),
      m_system(nullptr),
      m_performer(nullptr),
      m_loop(nullptr),
      m_registered(false),
      m_channel(KlyIPCEventChannel::Handler(this, &KlyIPCEventService::handleMessage))
{
    m_sendTask.setExecute(KlyFunctor0<void>(this, &KlyIPCEventService::sendEvents));
    m_dropTask.setExecute(KlyFunctor0<void>(this, &KlyIPCEventService::dropEvents));
    traceInfo("IPC EventService created.");
}

KlyIPCEventService::~KlyIPCEventService()
{
    stop();
    traceInfo("IPC EventService destroyed.");
}

void KlyIPCEventService::setTaskPerformer(KlyTaskPerformer* performer)
{
    m_performer = performer;
}

void KlyIPCEventService::setEventSystem(KlyExternalEventSystemImpl* system)
{
    KlyUserspaceMutexLock lock(m_tableMutex);
    KlyExternalEventSystemImpl* old = m_system.exchange(system);
    if (old == system || !m_registered)
        return;
    if (old != nullptr)
        uninstall(*old);
    if (system != nullptr)
        install(*system);
}

// On the socket's loop.
void KlyIPCEventService::accept(KlyIPCSocketChannel* channel)
{
    if (m_current != nullptr)
        closed(m_current);
    {
        KlyUserspaceMutexLock lock(m_mutex);
        m_current = channel;
        m_loop = channel->workLoop();
    }
    m_channel.attach(channel, KlyFunctor0<void>(this, &KlyIPCEventService::connectionEnded));
    traceInfo("IPC EventService connection accepted.");
    // The event system calls the invoker only for the first event of a
    // batch: one that waits since a send task was cancelled with the last
    // connection is fetched now.
    if (m_registered)
    {
        KlyUserspaceMutexLock lock(m_mutex);
        if (m_loop != nullptr)
            m_loop->PerformTask(&m_sendTask, 16);
    }
    m_channel.readHeader();
}

// On the socket's loop.
void KlyIPCEventService::closed(KlyIPCSocketChannel* channel)
{
    if (channel == nullptr || channel != m_current)
        return;
    {
        // No posting reaches the loop from here on; the send task goes
        // while the loop surely lives (the socket is still held).
        KlyUserspaceMutexLock lock(m_mutex);
        if (m_loop != nullptr)
            m_loop->Cancel(&m_sendTask);
        m_loop = nullptr;
        m_current = nullptr;
    }
    m_channel.reset();
    channel->close(KlyFunctor1<void, unsigned>());
    destroyLater(channel);
}

void KlyIPCEventService::connectionEnded()
{
    // A lost connection is dropped at once.
    traceInfo("IPC EventService connection closed.");
    closed(m_current);
}

void KlyIPCEventService::closeCurrent()
{
    if (m_current != nullptr)
        closed(m_current);
}

void KlyIPCEventService::cancelSendTask()
{
    KlyUserspaceMutexLock lock(m_mutex);
    if (m_loop != nullptr)
        m_loop->Cancel(&m_sendTask);
    if (KlyTaskPerformer* performer = m_performer.load())
        performer->Cancel(&m_dropTask);
}

void KlyIPCEventService::stop()
{
    {
        KlyUserspaceMutexLock lock(m_tableMutex);
        KlyExternalEventSystemImpl* system = m_system.exchange(nullptr);
        if (system != nullptr && m_registered)
            uninstall(*system);
        m_registered = false;
        m_subscriptions.clear();
    }
    cancelSendTask();
    // The connection belongs to its socket's loop: closed there when that
    // is not the main loop, and stop returns once it is.
    KlyTaskPerformer* performer = m_performer.load();
    KlyWorkLoop* main = performer != nullptr ? performer->GetMainWorkLoop() : nullptr;
    KlyUserspaceMutex done;
    done.lock();
    KlyIPCEventService* self = this;
    KlyFunctorTask task(KlyFunctor0<void>(), KlyFunctor0<void>::fromCallable([self, &done] {
        self->closeCurrent();
        done.unlock();
    }));
    bool posted = false;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        if (m_current != nullptr && m_loop != nullptr && m_loop != main)
            posted = m_loop->PerformTask(&task, 16);
    }
    if (!posted)
    {
        closeCurrent();
        done.unlock();
    }
    done.lock();
    done.unlock();
}

void KlyIPCEventService::handleMessage(EventServiceMsg const& message)
{
    switch (message.type())
    {
    case EventServiceMsg::SUBSCRIBE:
    {
        EventServiceMsg_SubscriptionDescription const& s = message.subscription();
        subscribe(s.client_id(), s.group_id(), s.event_id(), s.subscription_type());
        break;
    }
    case EventServiceMsg::UNSUBSCRIBE:
    {
        EventServiceMsg_SubscriptionDescription const& s = message.subscription();
        unsubscribe(s.client_id(), s.group_id(), s.event_id(), s.subscription_type());
        break;
    }
    case EventServiceMsg::EVENT:
        if (KlyExternalEventSystemImpl* system = m_system.load())
            m_channel.publishEvent(*system, message);
        break;
    default:
        break;
    }
}

void KlyIPCEventService::install(KlyExternalEventSystemImpl& system)
{
    system.SetInvoker(kClientId, KlyFunctor0<void>(this, &KlyIPCEventService::invoke));
    for (Subscription const& s : m_subscriptions)
        system.Subscribe(kClientId, s.group, s.event, static_cast<SubscriptionType>(s.type));
}

void KlyIPCEventService::uninstall(KlyExternalEventSystemImpl& system)
{
    system.SetInvoker(kClientId, KlyFunctor0<void>());
    // UnsubscribeAll would keep group and all-events subscriptions.
    for (Subscription const& s : m_subscriptions)
        system.Unsubscribe(kClientId, s.group, s.event, static_cast<SubscriptionType>(s.type));
    // What was queued meanwhile goes.
    system.Fetch(kClientId, KlyExternalEventSystemImpl::Handler());
}

void KlyIPCEventService::subscribe(int32_t client, int32_t group, int32_t event, int32_t type)
{
    // The system is read under the lock: one that stop or a new model
    // context took away gets no invoker and no subscription afterwards.
    KlyUserspaceMutexLock lock(m_tableMutex);
    KlyExternalEventSystemImpl* system = m_system.load();
    if (system == nullptr)
        return;
    if (client != kClientId)
    {
        traceInfo("IPC EventService subscription of another client ignored.");
        return;
    }
    if (m_subscriptions.size() >= kMaxSubscriptions)
        return;
    Subscription s{static_cast<unsigned>(group), static_cast<unsigned>(event), type};
    if (!m_subscriptions.tryAppend(s))
        return;
    if (!m_registered)
    {
        m_registered = true;
        system->SetInvoker(kClientId, KlyFunctor0<void>(this, &KlyIPCEventService::invoke));
    }
    system->Subscribe(kClientId, s.group, s.event, static_cast<SubscriptionType>(type));
}

void KlyIPCEventService::unsubscribe(int32_t client, int32_t group, int32_t event, int32_t type)
{
    KlyUserspaceMutexLock lock(m_tableMutex);
    KlyExternalEventSystemImpl* system = m_system.load();
    if (system == nullptr || !m_registered || client != kClientId)
        return;
    for (size_t i = 0; i < m_subscriptions.size(); ++i)
    {
        Subscription const& s = m_subscriptions[i];
        if (s.group == static_cast<unsigned>(group) && s.event == static_cast<unsigned>(event) && s.type == type)
        {
            m_subscriptions.removeAt(i);
            break;
        }
    }
    system->Unsubscribe(kClientId, static_cast<unsigned>(group), static_cast<unsigned>(event),
                        static_cast<SubscriptionType>(type));
}

void KlyIPCEventService::invoke()
{
    // On the publishing thread, under the event system's client lock (also
    // in place, inside SetInvoker under the table lock): it never takes the
    // table lock.
    KlyUserspaceMutexLock lock(m_mutex);
    if (m_loop != nullptr)
        m_loop->PerformTask(&m_sendTask, 16);
    else if (KlyTaskPerformer* performer = m_performer.load())
        performer->PerformTask(&m_dropTask, 16);
}

// The send task, on the connection's loop: the fetched events are held by
// the channel, which writes them a batch at a time, each after the last.
void KlyIPCEventService::sendEvents()
{
    KlyExternalEventSystemImpl* system = m_system.load();
    if (system == nullptr)
        return;
    system->Fetch(kClientId, KlyExternalEventSystemImpl::Handler(this, &KlyIPCEventService::sendOne));
    m_channel.pump();
}

// On the main loop, for events queued while no connection was attached:
// they are dropped, unless a connection came meanwhile.
void KlyIPCEventService::dropEvents()
{
    KlyExternalEventSystemImpl* system = m_system.load();
    if (system == nullptr)
        return;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        if (m_loop != nullptr)
        {
            m_loop->PerformTask(&m_sendTask, 16);
            return;
        }
    }
    system->Fetch(kClientId, KlyExternalEventSystemImpl::Handler());
}

void KlyIPCEventService::sendOne(KlyEventHandle event)
{
    KlyExternalEventSystemImpl* system = m_system.load();
    KlyEventTractor* t = event.get();
    if (system == nullptr || t == nullptr || m_current == nullptr)
        return;  // no connection: the event is dropped
    KlyEvent e(t);
    void const* publisher = nullptr;
    system->GetPublisher(e, publisher);
    if (publisher == &m_channel)
        return;  // its own event
    m_channel.queueEvent(*system, event);
}

} // namespace ipc
} // namespace kly
