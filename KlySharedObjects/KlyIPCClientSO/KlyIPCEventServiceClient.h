#ifndef KLY_IPC_EVENT_SERVICE_CLIENT_H
#define KLY_IPC_EVENT_SERVICE_CLIENT_H

#include <atomic>

#include "KlyIPCEventChannel.h"
#include "events/KlyExternalEventSystem.h"
#include "workloop/KlyFunctorTask.h"

class KlyTaskPerformer;

namespace kly {
namespace ipc {

class KlyIPCAdminChannel;

// The client's side of "ExternalEventSystem": bridges the server's event
// service to a local external event system. The library forwards through
// client 0 of the local system (every event the program publishes there)
// and announces itself to the server as client 255 (all events). Events
// that came from the server carry the event channel as publisher and are
// not sent back. Everything but attach runs on the "IPC@KLY" loop, and
// attach posts the completion it stores there; the channel writes the
// fetched events a batch at a time.
class KlyIPCEventServiceClient : public KlyFunctorTask
{
public:
    typedef KlyFunctor1<void, int> Completion;

    KlyIPCEventServiceClient();
    ~KlyIPCEventServiceClient() override;

    void attach(KlyIPCAdminChannel& admin, Completion const& done);
    // Detaches: the local forwarding ends and the connection is freed.
    void close();
    bool isAttached() const { return m_socket.load() != nullptr; }
    KlyExternalEventSystemImpl& eventSystem() { return m_system; }

    KlyIPCEventServiceClient(KlyIPCEventServiceClient const&) = delete;
    KlyIPCEventServiceClient& operator=(KlyIPCEventServiceClient const&) = delete;

private:
    void onChannel(KlyIPCSocketChannel* channel);
    void onMessage(EventServiceMsg const& message);
    void forward();
    void sendOne(KlyEventHandle event);
    void invoke();

    KlyExternalEventSystemImpl m_system;
    Completion m_done;  // on the loop only
    std::atomic<KlyIPCSocketChannel*> m_socket;
    std::atomic<KlyTaskPerformer*> m_performer;
    KlyIPCEventChannel m_channel;
};

} // namespace ipc
} // namespace kly

#endif
