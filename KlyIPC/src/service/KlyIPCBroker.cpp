#include "KlyIPCBroker.h"

#include <string.h>

#include "KlyIPCAdminConnection.h"
#include "KlyIPCMemory.h"
#include "KlyIPCSocketChannel.h"
#include "KlyIPCTrace.h"
#include "KlyServiceMapper.h"
#include "admin.pb.h"
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyFunctorTask.h"
#include "workloop/KlyWorkLoop.h"

namespace kly {
namespace ipc {

namespace {

// Destroys an admin connection on the loop of its socket: from another loop
// the destruction is posted there and waited for (the loop lives while the
// connection holds its socket).
void destroyOn(KlyIPCAdminConnection* connection, KlyWorkLoop* callerLoop)
{
    KlyWorkLoop* loop = connection->workLoop();
    if (loop == nullptr || loop == callerLoop)
    {
        destroy(connection);
        return;
    }
    KlyUserspaceMutex done;
    done.lock();
    // The finished step also runs when the loop discards the task.
    KlyFunctorTask task(KlyFunctor0<void>(), KlyFunctor0<void>::fromCallable([connection, &done] {
        destroy(connection);
        done.unlock();
    }));
    if (!loop->PerformTask(&task, 16))
    {
        destroy(connection);
        done.unlock();
    }
    done.lock();
    done.unlock();
}

} // namespace

void KlyIPCBroker::refuse(KlySocketServicePD* socket)
{
    socket->close();
    if (m_mapper != nullptr)
        m_mapper->release(socket);
}

// On the loop of the provider's service id.
void KlyIPCBroker::Provider::onConnection(KlySocketServicePD* socket)
{
    // The mapper owns the socket: the channel hands it back when it goes.
    KlyIPCSocketChannel::Release release;
    if (broker->m_mapper != nullptr)
        release = KlyIPCSocketChannel::Release(broker->m_mapper, &KlyServiceMapper::release);
    KlyIPCSocketChannel* channel = new KlyIPCSocketChannel(socket, false, release);
    if (channel == nullptr)
    {
        traceInfo("Broker refused a service connection: no memory.");
        broker->refuse(socket);
        return;
    }
    provider->accept(channel);
}

KlyIPCBroker::KlyIPCBroker() : m_mapper(nullptr)
{
    traceInfo("IPC Broker created.");
}

KlyIPCBroker::~KlyIPCBroker()
{
    closeClients();
    for (Listed& l : m_services)
        destroy(l.service);
    for (Provider* p : m_providers)
        destroy(p);
    traceInfo("IPC Broker destroyed.");
}

// On the loop of service id 6.
void KlyIPCBroker::addClient(KlySocketServicePD* socket)
{
    KlyIPCAdminConnection* connection = make<KlyIPCAdminConnection>(socket, *this);
    if (connection == nullptr)
    {
        traceInfo("Broker refused a client: no memory.");
        refuse(socket);
        return;
    }
    bool listed = false;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        listed = m_clients.tryAppend(connection);
    }
    if (!listed)
    {
        destroy(connection);  // hands the socket back
        return;
    }
    traceInfo("Broker added client.");
    if (!connection->start())
        connection->close();  // freed by its removal task
}

// On the connection's loop (its removal task).
void KlyIPCBroker::removeClient(KlyIPCAdminConnection* connection)
{
    bool found = false;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        for (size_t i = 0; i < m_clients.size(); ++i)
        {
            if (m_clients[i] == connection)
            {
                traceInfo("Broker removed client.");
                m_clients.removeAt(i);
                found = true;
                break;
            }
        }
        if (found)
            dropServicesOf(connection);
    }
    // A connection that closeClients took is closeClients' to free.
    if (!found)
        return;
    destroy(connection);
    traceInfo("Broker deleted client.");
}

// On the main loop.
void KlyIPCBroker::closeClients()
{
    kly::memory::GrowArray<KlyIPCAdminConnection*> taken;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        taken = static_cast<kly::memory::GrowArray<KlyIPCAdminConnection*>&&>(m_clients);
        m_clients = kly::memory::GrowArray<KlyIPCAdminConnection*>();
        for (KlyIPCAdminConnection* c : taken)
            dropServicesOf(c);
    }
    if (taken.empty())
        return;  // (the mapper may be gone by the broker's destruction)
    KlyWorkLoop* main = m_mapper != nullptr ? m_mapper->workLoop() : nullptr;
    for (KlyIPCAdminConnection* c : taken)
        destroyOn(c, main);  // closes its socket and hands it back
}

size_t KlyIPCBroker::clientCount()
{
    KlyUserspaceMutexLock lock(m_mutex);
    return m_clients.size();
}

size_t KlyIPCBroker::serviceCount()
{
    KlyUserspaceMutexLock lock(m_mutex);
    return m_services.size();
}

void KlyIPCBroker::dropServicesOf(KlyIPCAdminConnection* owner)
{
    for (size_t i = m_services.size(); i > 0; --i)
    {
        if (m_services[i - 1].owner == owner)
        {
            destroy(m_services[i - 1].service);
            m_services.removeAt(i - 1);
        }
    }
}

bool KlyIPCBroker::isLocalName(char const* name, size_t length) const
{
    for (Provider const* p : m_providers)
    {
        char const* own = p->provider->name();
        if (strlen(own) == length && memcmp(own, name, length) == 0)
            return true;
    }
    return false;
}

// On the main loop. The provider's id stays registered with the mapper
// until the mapper goes.
void KlyIPCBroker::registerProvider(KlyIPCServiceProvider* provider)
{
    char const* name = provider->name();
    {
        KlyUserspaceMutexLock lock(m_mutex);
        if (isLocalName(name, strlen(name)))
            return;
    }
    if (m_mapper == nullptr)
        return;
    uint32_t id = m_mapper->allocateId();
    if (id == 0xFFFFFFFFu)
        return;
    Provider* entry = make<Provider>(Provider{id, provider, this});
    AdminChannelMsg_Service* service = make<AdminChannelMsg_Service>();
    if (entry == nullptr || service == nullptr)
    {
        destroy(entry);
        destroy(service);
        return;
    }
    service->set_name(name);
    service->mutable_channel_info()->set_type(AdminChannelMsg_Service_ChannelInfo::SOCKET);
    service->mutable_channel_info()->set_service_id(static_cast<int32_t>(id));
    {
        KlyUserspaceMutexLock lock(m_mutex);
        if (!m_providers.tryAppend(entry) || !m_services.tryAppend(Listed{service, nullptr}))
        {
            if (!m_providers.empty() && m_providers.back() == entry)
                m_providers.popBack();
            destroy(entry);
            destroy(service);
            return;
        }
    }
    m_mapper->registerHandlerWithNewId(KlyServiceHandler(entry, &Provider::onConnection));
}

bool KlyIPCBroker::registerService(AdminChannelMsg_Service const& service, KlyIPCAdminConnection* owner)
{
    KlyUserspaceMutexLock lock(m_mutex);
    if (isLocalName(service.name().data(), service.name().size()))
        return false;
    size_t foreign = 0;
    for (Listed const& l : m_services)
        foreign += l.owner != nullptr ? 1 : 0;
    if (foreign >= kMaxForeignServices)
        return false;
    AdminChannelMsg_Service* copy = make<AdminChannelMsg_Service>(service);
    if (copy == nullptr || !m_services.tryAppend(Listed{copy, owner}))
    {
        destroy(copy);
        return false;
    }
    return true;
}

void KlyIPCBroker::trackService(AdminChannelMsg_Service const& service, KlyIPCAdminConnection& sender)
{
    // sendUpdate only queues the frame: no call back into the broker.
    KlyUserspaceMutexLock lock(m_mutex);
    for (size_t i = 0; i < m_services.size(); ++i)
    {
        if (m_services[i].service->name() == service.name())
            sender.sendUpdate(*m_services[i].service);
    }
}

} // namespace ipc
} // namespace kly
