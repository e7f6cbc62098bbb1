#ifndef KLY_IPC_EVENT_SERVICE_H
#define KLY_IPC_EVENT_SERVICE_H

#include <stdint.h>

#include <atomic>

#include "KlyIPCBroker.h"
#include "KlyIPCEventChannel.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"
#include "workloop/KlyFunctorTask.h"

class KlyExternalEventSystemImpl;
class KlyTaskPerformer;
class KlyWorkLoop;

namespace kly {
namespace ipc {

// "ExternalEventSystem": one outside program at a time exchanges events with
// the model's external event system. It subscribes as client 255 (the only
// client id taken: a peer must not take a core's queue) and receives the
// matching events; the events it sends are published into the system with
// its channel as publisher, so they are never sent back to it.
//
// The connection's reads, the send task and its destruction run on the loop
// that serves its socket; the invoker that the event system calls on a
// core's thread only posts the send task there, under the mutex and only
// while the connection is attached (closed forgets its loop first, so no
// posting reaches a loop that ended). stop closes the connection on its
// loop and returns once that is done. Fetched events are held by the channel
// and written a batch at a time, each after the last.
//
// The subscription table, the registration and the exchange of the event
// system are changed by SUBSCRIBE and UNSUBSCRIBE on the socket's loop and
// by stop and setEventSystem on the main loop: one lock of their own guards
// them, taken before any call into the event system. The invoker never
// takes it (the event system calls the invoker under its client lock, and
// SetInvoker may call it in place), so the order is always table lock,
// then the event system's locks, then m_mutex.
class KlyIPCEventService : public KlyIPCServiceProvider
{
public:
    static uint8_t const kClientId = 255;
    // Subscriptions recorded for stop at most.
    static unsigned const kMaxSubscriptions = 256;
    static unsigned const kSendTimeoutMs = 5000;

    KlyIPCEventService();
    ~KlyIPCEventService() override;

    void accept(KlyIPCSocketChannel* channel) override;
    void closed(KlyIPCSocketChannel* channel) override;
    char const* name() const override { return "ExternalEventSystem"; }

    // The model's system (the last published model context); subscriptions
    // and the invoker move to a new one.
    void setEventSystem(KlyExternalEventSystemImpl* system);
    void setTaskPerformer(KlyTaskPerformer* performer);
    // Run level 752 going down: the invoker emptied, every recorded
    // subscription undone, the send task cancelled, the connection closed.
    void stop();

    KlyExternalEventSystemImpl* eventSystem() const { return m_system.load(); }
    bool isRegistered() const { return m_registered; }
    bool hasConnection() const { return m_current != nullptr; }

private:
    struct Subscription
    {
        unsigned group;
        unsigned event;
        int type;
    };

    void handleMessage(EventServiceMsg const& message);
    void subscribe(int32_t client, int32_t group, int32_t event, int32_t type);
    void unsubscribe(int32_t client, int32_t group, int32_t event, int32_t type);
    void install(KlyExternalEventSystemImpl& system);
    void uninstall(KlyExternalEventSystemImpl& system);
    void invoke();
    void sendEvents();
    void dropEvents();
    void sendOne(KlyEventHandle event);
    void connectionEnded();
    void closeCurrent();
    void cancelSendTask();

    KlyIPCSocketChannel* m_current;
    std::atomic<KlyExternalEventSystemImpl*> m_system;
    std::atomic<KlyTaskPerformer*> m_performer;
    // Guards m_current and m_loop against the posting threads.
    KlyUserspaceMutex m_mutex;
    // The loop of the current connection, where the send task runs (null
    // without a connection).
    KlyWorkLoop* m_loop;
    // Guards m_registered, m_subscriptions and every change of m_system.
    KlyUserspaceMutex m_tableMutex;
    // Read by observers on other threads.
    std::atomic<bool> m_registered;
    kly::memory::GrowArray<Subscription> m_subscriptions;
    KlyFunctorTask m_sendTask;
    // Without a connection: drops the queued events on the main loop.
    KlyFunctorTask m_dropTask;
    KlyIPCEventChannel m_channel;
};

} // namespace ipc
} // namespace kly

#endif
