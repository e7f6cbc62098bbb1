#include "KlyIPCEventServiceClient.h"

#include "KlyIPCAdminChannel.h"
#include "KlyIPCSocketChannel.h"
#include "KlyIPCTrace.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"

namespace kly {
namespace ipc {

namespace {
unsigned const kLocalClient = 0;
unsigned const kServerClient = 255;
} // namespace

KlyIPCEventServiceClient::KlyIPCEventServiceClient()
    : m_socket(nullptr), m_performer(nullptr),
      m_channel(KlyIPCEventChannel::Handler(this, &KlyIPCEventServiceClient::onMessage))
{
}

KlyIPCEventServiceClient::~KlyIPCEventServiceClient()
{
    close();
}

void KlyIPCEventServiceClient::attach(KlyIPCAdminChannel& admin, Completion const& done)
{
    m_performer = admin.getTaskPerformer();
    // The completion lives on the loop, where onChannel reads it: posted
    // ahead of the request, so that the request's update finds it.
    admin.storeOnLoop(m_done, done);
    admin.trackService("ExternalEventSystem", KLY_INTERFACE_TOKEN,
                       KlyIPCAdminChannel::ChannelFunctor(this, &KlyIPCEventServiceClient::onChannel));
}

void KlyIPCEventServiceClient::onChannel(KlyIPCSocketChannel* channel)
{
    if (m_socket.load() != nullptr)
    {
        // One connection at a time. A call that asked again, after the
        // update of an earlier request attached the service, is answered
        // all the same: its wait would otherwise outlast its time-out.
        delete channel;
        Completion done = m_done;
        done(0);
        return;
    }
    m_socket = channel;
    m_channel.attach(channel, KlyFunctor0<void>(this, &KlyIPCEventServiceClient::close));
    m_channel.readHeader();
    m_channel.sendSubscription(kServerClient, 0, 0, SubscribeToAll);
    setExecute(KlyFunctor0<void>(this, &KlyIPCEventServiceClient::forward));
    m_system.SetInvoker(kLocalClient, KlyFunctor0<void>(this, &KlyIPCEventServiceClient::invoke));
    m_system.Subscribe(kLocalClient, 0, 0, SubscribeToAll);
    Completion done = m_done;
    done(0);
}

void KlyIPCEventServiceClient::invoke()
{
    // On the publishing thread: only post.
    if (KlyTaskPerformer* performer = m_performer.load())
        performer->PerformTask(this, 16);
}

void KlyIPCEventServiceClient::forward()
{
    m_system.Fetch(kLocalClient, KlyExternalEventSystemImpl::Handler(this, &KlyIPCEventServiceClient::sendOne));
    m_channel.pump();
}

void KlyIPCEventServiceClient::sendOne(KlyEventHandle event)
{
    KlyEventTractor* t = event.get();
    if (t == nullptr || m_socket.load() == nullptr)
        return;
    KlyEvent e(t);
    void const* publisher = nullptr;
    m_system.GetPublisher(e, publisher);
    if (publisher == &m_channel)
        return;  // it came from the server
    m_channel.queueEvent(m_system, event);
}

void KlyIPCEventServiceClient::onMessage(EventServiceMsg const& message)
{
    switch (message.type())
    {
    case EventServiceMsg::EVENT:
        m_channel.publishEvent(m_system, message);
        break;
    case EventServiceMsg::SUBSCRIBE:
    case EventServiceMsg::UNSUBSCRIBE:
        break;
    default:
        traceClientError("Connection to service failed.");
        break;
    }
}

void KlyIPCEventServiceClient::close()
{
    m_system.SetInvoker(kLocalClient, KlyFunctor0<void>());
    m_system.Unsubscribe(kLocalClient, 0, 0, SubscribeToAll);
    if (KlyTaskPerformer* performer = m_performer.load())
        performer->Cancel(this);
    m_channel.reset();
    KlyIPCSocketChannel* socket = m_socket.exchange(nullptr);
    if (socket != nullptr)
    {
        socket->close(KlyFunctor1<void, unsigned>());
        delete socket;
    }
}

} // namespace ipc
} // namespace kly
