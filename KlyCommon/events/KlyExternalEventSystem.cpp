/*
 * Carries events from publishing threads into one queue per client, where they wait until that
 * client fetches them. Events are created, filled and published through a wrapped internal system
 * kept in m_internal; its publish hook delivers at once, and delivery reaches forward through the
 * Forwarder subscribed for a client. One reference travels the whole way: forward moves it from
 * the handle into the queue, and Fetch moves it from the queue into the handle given to the
 * handler. The client table, the queues and the woken flags are shared between threads and are
 * touched under a ClientGuard.
 */
#include "events/KlyExternalEventSystem.h"

#include <new>

#include "container/KlyChunkArray.h"
#include "memory/KlyMemoryManager.h"

// A client: its invoker, its queue of events (each holding one reference)
// and whether the invoker was called for the batch now waiting. The record's
// address is the subscriber identity under which the wrapped system knows
// the client; records live until the system is destroyed.
struct KlyExternalEventSystemImpl::Client
{
    KlyFunctor0<void> invoker;
    KlyChunkArray<KlyEventTractor*> queue;
    // True from the invoker call until the next Fetch, so three events that arrive before a Fetch
    // cause one call, not three.
    bool woken;

    Client() : woken(false) {}
};

// Holds the client lock for a scope. It is not re-entrant: a thread that builds a second guard
// while it has one never leaves the constructor, since the first guard's destructor cannot run
// meanwhile.
class KlyExternalEventSystemImpl::ClientGuard
{
public:
    explicit ClientGuard(KlyExternalEventSystemImpl& system) : m_system(system)
    {
        m_system.m_clientSection.enter();
        while (m_system.m_clientBusy)
            KlyThreadPD::sleepMs(1);
        m_system.m_clientBusy = true;
    }
    ~ClientGuard()
    {
        m_system.m_clientBusy = false;
        m_system.m_clientSection.leave();
    }
    ClientGuard(ClientGuard const&) = delete;
    ClientGuard& operator=(ClientGuard const&) = delete;

private:
    KlyExternalEventSystemImpl& m_system;
};

// The functor subscribed for one client.
struct KlyExternalEventSystemImpl::Forwarder
{
    KlyExternalEventSystemImpl* system;
    unsigned char client;
    // The handle is this call's own object; forward takes the reference out of it, or leaves it
    // there for the handle's destructor to release.
    void operator()(KlyEventHandle event) const { system->forward(client, event); }
};

namespace {

// The wrapped system's publish hook: deliver at once.
struct DeliverAtOnce
{
    KlyInternalEventSystemImpl* system;
    // An event published by a subscriber during a delivery waits here: the nested call delivers
    // nothing, and the outer loop picks the event up afterwards.
    void operator()() const { system->DeliverEvents(); }
};

} // namespace

KlyExternalEventSystemImpl::KlyExternalEventSystemImpl() : m_clientBusy(false)
{
    // Built in place in the byte array, so the destructor must end it by name. The argument true
    // makes it thread-safe, which the reference counts need because events are released on the
    // fetching threads.
    KlyInternalEventSystemImpl* wrapped = new (m_internal) KlyInternalEventSystemImpl(true);
    wrapped->SetupPublishEventHook(KlyFunctor0<void>::fromCallable(DeliverAtOnce{wrapped}));
}

KlyExternalEventSystemImpl::~KlyExternalEventSystemImpl()
{
    // The queued events go back through this system to the wrapped one, so
    // the queues are emptied while it still lives.
    {
        ClientGuard guard(*this);
        for (ClientTable::Iterator it = m_clients.begin(); it != m_clients.end(); ++it)
        {
            Client* client = it->value();
            unsigned count = client->queue.GetCount();
            for (unsigned i = 0; i < count; ++i)
            {
                KlyEventTractor* event = nullptr;
                if (client->queue.Get(i, event))
                    event->system->DecrementRef(*event);
            }
            client->~Client();
            KlyMemoryManager::freeMem(client);
        }
        m_clients.clear();
    }
    internal().~KlyInternalEventSystemImpl();
}

KlyInternalEventSystemImpl& KlyExternalEventSystemImpl::internal()
{
    return *reinterpret_cast<KlyInternalEventSystemImpl*>(m_internal);
}

void KlyExternalEventSystemImpl::SetTypeManager(KlyTypeManager& typeManager)
{
    internal().SetTypeManager(typeManager);
}

// ---------------------------------------------------------------- forwarding

void KlyExternalEventSystemImpl::IncrementRef(KlyEventTractor& event)
{
    internal().IncrementRef(event);
}

void KlyExternalEventSystemImpl::DecrementRef(KlyEventTractor& event)
{
    internal().DecrementRef(event);
}

KlyEventTractor* KlyExternalEventSystemImpl::Create(KlyEventSystem& system, unsigned group, unsigned event,
                                                    unsigned receipt)
{
    // The system argument is passed on unchanged and stored as the record's owner, so it must be
    // this front system for later calls to come through here.
    return internal().Create(system, group, event, receipt);
}

bool KlyExternalEventSystemImpl::Publish(KlyEvent& event, void const* publisher)
{
    // The publish hook runs inside this call, so forward and the clients' invokers may run on this
    // thread before the result comes back.
    return internal().Publish(event, publisher);
}

bool KlyExternalEventSystemImpl::GetPublisher(KlyEvent& event, void const*& publisher)
{
    return internal().GetPublisher(event, publisher);
}

bool KlyExternalEventSystemImpl::GetGroupId(KlyEvent& event, unsigned& group)
{
    return internal().GetGroupId(event, group);
}

bool KlyExternalEventSystemImpl::GetEventId(KlyEvent& event, unsigned& id)
{
    return internal().GetEventId(event, id);
}

bool KlyExternalEventSystemImpl::GetReceiptEventId(KlyEvent& event, unsigned& receipt)
{
    return internal().GetReceiptEventId(event, receipt);
}

bool KlyExternalEventSystemImpl::GetParameterCount(KlyEvent& event, unsigned char& count)
{
    return internal().GetParameterCount(event, count);
}

bool KlyExternalEventSystemImpl::ReadValue(KlyEvent& event, unsigned index, unsigned type, void* value,
                                           unsigned size)
{
    return internal().ReadValue(event, index, type, value, size);
}

bool KlyExternalEventSystemImpl::ReadValueSize(KlyEvent& event, unsigned index, unsigned type, unsigned& size)
{
    return internal().ReadValueSize(event, index, type, size);
}

bool KlyExternalEventSystemImpl::ReadValueType(KlyEvent& event, unsigned index, unsigned& type)
{
    return internal().ReadValueType(event, index, type);
}

bool KlyExternalEventSystemImpl::ReadObject(KlyEvent& event, unsigned index, unsigned type, void* object)
{
    return internal().ReadObject(event, index, type, object);
}

bool KlyExternalEventSystemImpl::AppendValue(KlyEvent& event, unsigned type, void const* value, unsigned size)
{
    return internal().AppendValue(event, type, value, size);
}

bool KlyExternalEventSystemImpl::AppendObject(KlyEvent& event, unsigned type, void const* object)
{
    return internal().AppendObject(event, type, object);
}

bool KlyExternalEventSystemImpl::ReadToStream(KlyEvent& event, unsigned index, unsigned type,
                                              KlyEventStreamWriter const& writer)
{
    return internal().ReadToStream(event, index, type, writer);
}

bool KlyExternalEventSystemImpl::AppendFromStream(KlyEvent& event, unsigned type, KlyEventStreamReader const& reader)
{
    return internal().AppendFromStream(event, type, reader);
}

KlyInternalEventSystemImpl& KlyExternalEventSystemImpl::GetInstance()
{
    // A handler subscribed directly on the returned system gets its events on the delivering
    // thread, without a client queue or an invoker.
    return internal();
}

// ---------------------------------------------------------------- clients

KlyExternalEventSystemImpl::Client* KlyExternalEventSystemImpl::find(unsigned char client)
{
    // The caller holds the client lock. The record found stays valid after the lock is released,
    // because records are freed only in the destructor.
    Client** record = m_clients.find(client);
    return record != nullptr ? *record : nullptr;
}

KlyExternalEventSystemImpl::Client* KlyExternalEventSystemImpl::findOrCreate(unsigned char client)
{
    bool created = false;
    Client** record = m_clients.findOrInsert(client, &created);
    if (record == nullptr)
        return nullptr;
    if (created)
    {
        void* block = KlyMemoryManager::allocMem(sizeof(Client));
        if (block == nullptr)
        {
            // Without the erase the table would keep an entry with no record behind it, which
            // later lookups would take for an existing client.
            m_clients.erase(client);
            return nullptr;
        }
        *record = new (block) Client();
    }
    return *record;
}

bool KlyExternalEventSystemImpl::SetInvoker(unsigned char client, KlyFunctor0<void> const& invoker)
{
    ClientGuard guard(*this);
    Client* record = findOrCreate(client);
    if (record == nullptr)
        return false;
    // Read before the invoker is replaced: Subscribe can create a client without an invoker, so
    // events may already be waiting. Replacing an invoker that was set calls nothing here.
    bool callNow = record->invoker.isEmpty() && record->queue.GetCount() > 0;
    record->invoker = invoker;
    if (callNow)
    {
        record->woken = true;
        record->invoker();
    }
    return true;
}

// The client lock is released before the wrapped system is called: a
// delivery takes the wrapped system's subscription lock first and the client
// lock inside it, so holding both the other way round could deadlock.
bool KlyExternalEventSystemImpl::Subscribe(unsigned char client, unsigned group, unsigned event,
                                           SubscriptionType type)
{
    Client* record;
    {
        ClientGuard guard(*this);
        record = findOrCreate(client);
    }
    if (record == nullptr)
        return false;
    return internal().Subscribe(type, group, event, record,
                                Handler::fromCallable(Forwarder{this, client}));
}

bool KlyExternalEventSystemImpl::Unsubscribe(unsigned char client, unsigned group, unsigned event,
                                             SubscriptionType type)
{
    Client* record;
    {
        ClientGuard guard(*this);
        record = find(client);
    }
    if (record == nullptr)
        return false;
    // Events already in the client's queue stay there and are still handed out by the next Fetch.
    return internal().Unsubscribe(type, group, event, record);
}

bool KlyExternalEventSystemImpl::UnsubscribeAll(unsigned char client)
{
    Client* record;
    {
        ClientGuard guard(*this);
        record = find(client);
    }
    if (record == nullptr)
        return false;
    return internal().UnsubscribeFromEventSubscriptions(record);
}

// Runs inside the wrapped system's delivery, on the publishing thread. The
// handle's reference moves into the queue; an event for a client whose
// queue cannot grow is dropped (the handle releases it).
void KlyExternalEventSystemImpl::forward(unsigned char client, KlyEventHandle& event)
{
    ClientGuard guard(*this);
    Client* record = find(client);
    if (record == nullptr)
        return;
    if (!record->queue.Append(event.get()))
        return;
    // Done only after the append succeeded: from here the queue holds the reference, and the
    // handle must not release it as well.
    event.release();
    if (!record->woken)
    {
        record->woken = true;
        record->invoker();
    }
}

bool KlyExternalEventSystemImpl::Fetch(unsigned char client, Handler const& handler)
{
    KlyChunkArray<KlyEventTractor*> taken;
    {
        ClientGuard guard(*this);
        Client* record = find(client);
        if (record != nullptr)
        {
            // The queue is emptied and the flag reset under one lock, so an event arriving right
            // afterwards starts a new batch and calls the invoker again.
            taken.OccupyData(record->queue.YieldData(), false);
            record->woken = false;
        }
    }
    unsigned count = taken.GetCount();
    for (unsigned i = 0; i < count; ++i)
    {
        KlyEventTractor* event = nullptr;
        if (taken.Get(i, event))
            handler(KlyEventHandle::adopt(event));
    }
    // Also true when the client is unknown or nothing was waiting.
    return true;
}
