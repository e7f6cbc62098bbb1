#ifndef KLY_EXTERNAL_EVENT_SYSTEM_H
#define KLY_EXTERNAL_EVENT_SYSTEM_H

#include <stdint.h>

#include "KlyExport.h"
#include "container/KlyMap.h"
#include "events/KlyEvent.h"
#include "events/KlyInternalEventSystem.h"
#include "pd/KlyThreadPD.h"
#include "util/KlyFunctor.h"

class KlyTypeManager;

// The thread-safe front of an event system: the one way in which events
// cross threads. Any thread may publish on it. Clients, each named by an
// 8-bit id, subscribe through it, and each receives the events it subscribed
// to in a queue of its own, which it empties on its own thread with Fetch.
// When the first event of a batch arrives in a client's queue, the client's
// invoker is called (on the publishing thread, under the client lock) so
// that it can schedule a Fetch; it must be short and must not call back into
// this system.
//
// The event operations forward to a wrapped internal system, built
// thread-safe, whose publish hook delivers at once: publishing delivers the
// event, on the publishing thread, into the queues of the subscribed
// clients. Events are created with this system as their owner, so every
// later operation on them comes through it as well.
//
// Locks: a delivery holds the wrapped system's subscription lock and takes
// the client lock inside it; no operation of this system calls into the
// wrapped system while it holds the client lock, so the two locks are always
// taken in that one order.
class KLY_EXPORT KlyExternalEventSystemImpl : public KlyEventSystem
{
public:
    typedef KlyFunctor1<void, KlyEventHandle> Handler;

    KlyExternalEventSystemImpl();
    // Releases the events still waiting in client queues, then destroys the
    // wrapped system. Nothing may publish or fetch meanwhile.
    ~KlyExternalEventSystemImpl() override;
    KlyExternalEventSystemImpl(KlyExternalEventSystemImpl const&) = delete;
    KlyExternalEventSystemImpl& operator=(KlyExternalEventSystemImpl const&) = delete;

    void IncrementRef(KlyEventTractor& event) override;
    void DecrementRef(KlyEventTractor& event) override;
    KlyEventTractor* Create(KlyEventSystem& system, unsigned group, unsigned event, unsigned receipt) override;
    bool Publish(KlyEvent& event, void const* publisher) override;
    bool GetPublisher(KlyEvent& event, void const*& publisher) override;
    bool GetGroupId(KlyEvent& event, unsigned& group) override;
    bool GetEventId(KlyEvent& event, unsigned& id) override;
    bool GetReceiptEventId(KlyEvent& event, unsigned& receipt) override;
    bool GetParameterCount(KlyEvent& event, unsigned char& count) override;
    bool ReadValue(KlyEvent& event, unsigned index, unsigned type, void* value, unsigned size) override;
    bool ReadValueSize(KlyEvent& event, unsigned index, unsigned type, unsigned& size) override;
    bool ReadValueType(KlyEvent& event, unsigned index, unsigned& type) override;
    bool ReadObject(KlyEvent& event, unsigned index, unsigned type, void* object) override;
    bool AppendValue(KlyEvent& event, unsigned type, void const* value, unsigned size) override;
    bool AppendObject(KlyEvent& event, unsigned type, void const* object) override;
    bool ReadToStream(KlyEvent& event, unsigned index, unsigned type, KlyEventStreamWriter const& writer) override;
    bool AppendFromStream(KlyEvent& event, unsigned type, KlyEventStreamReader const& reader) override;
    KlyInternalEventSystemImpl& GetInstance() override;

    // Installs (or replaces) the client's invoker. When the client had no
    // invoker yet and events already wait, the new one is called at once.
    // False when the client record cannot be created.
    virtual bool SetInvoker(unsigned char client, KlyFunctor0<void> const& invoker);
    virtual bool Subscribe(unsigned char client, unsigned group, unsigned event, SubscriptionType type);
    // False for a client that never set an invoker or subscribed.
    virtual bool Unsubscribe(unsigned char client, unsigned group, unsigned event, SubscriptionType type);
    // Removes the client's per-event subscriptions; group and all-events
    // subscriptions stay.
    virtual bool UnsubscribeAll(unsigned char client);
    // Takes the client's whole queue and calls handler once per event in
    // arrival order, without any lock held, on the caller's thread.
    virtual bool Fetch(unsigned char client, Handler const& handler);

    // Forwards to the wrapped system; the first call wins.
    void SetTypeManager(KlyTypeManager& typeManager);

private:
    struct Client;
    struct Forwarder;
    class ClientGuard;
    typedef KlyMap<uint8_t, Client*> ClientTable;

    KlyInternalEventSystemImpl& internal();
    Client* findOrCreate(unsigned char client);
    Client* find(unsigned char client);
    void forward(unsigned char client, KlyEventHandle& event);

    alignas(KlyInternalEventSystemImpl) unsigned char m_internal[sizeof(KlyInternalEventSystemImpl)];
    ClientTable m_clients;
    KlyCriticalSectionPD m_clientSection;
    bool m_clientBusy;
};

#endif
