#include "KlyIPCBroker.h"

#include <string.h>

#include "KlyIPCAdminConnection.h"
#include "KlyIPCSocketChannel.h"
#include "KlyIPCTrace.h"
#include "KlyServiceMapper.h"
#include "admin.pb.h"
#include "pd/KlySocketServicePD.h"

namespace kly {
namespace ipc {

void KlyIPCBroker::Provider::onConnection(KlySocketServicePD* socket)
{
    // The mapper owns the socket: the channel hands it back when it goes.
    KlyIPCSocketChannel::Release release;
    if (broker->m_mapper != nullptr)
        release = KlyIPCSocketChannel::Release(broker->m_mapper, &KlyServiceMapper::release);
    provider->accept(new KlyIPCSocketChannel(socket, false, release));
}

KlyIPCBroker::KlyIPCBroker() : m_mapper(nullptr)
{
    traceInfo("IPC Broker created.");
}

KlyIPCBroker::~KlyIPCBroker()
{
    closeClients();
    for (Listed& l : m_services)
        delete l.service;
    for (Provider* p : m_providers)
        delete p;
    traceInfo("IPC Broker destroyed.");
}

void KlyIPCBroker::addClient(KlySocketServicePD* socket)
{
    KlyIPCAdminConnection* connection = new KlyIPCAdminConnection(socket, *this);
    if (!m_clients.tryAppend(connection))
    {
        delete connection;  // hands the socket back
        return;
    }
    traceInfo("Broker added client.");
    if (!connection->start())
        connection->close();  // freed by its removal task
}

void KlyIPCBroker::removeClient(KlyIPCAdminConnection* connection)
{
    for (size_t i = 0; i < m_clients.size(); ++i)
    {
        if (m_clients[i] == connection)
        {
            traceInfo("Broker removed client.");
            m_clients.removeAt(i);
            break;
        }
    }
    dropServicesOf(connection);
    delete connection;
    traceInfo("Broker deleted client.");
}

void KlyIPCBroker::closeClients()
{
    while (!m_clients.empty())
    {
        KlyIPCAdminConnection* c = m_clients.back();
        m_clients.popBack();
        dropServicesOf(c);
        delete c;  // closes its socket and hands it back
    }
}

void KlyIPCBroker::dropServicesOf(KlyIPCAdminConnection* owner)
{
    for (size_t i = m_services.size(); i > 0; --i)
    {
        if (m_services[i - 1].owner == owner)
        {
            delete m_services[i - 1].service;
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

void KlyIPCBroker::registerProvider(KlyIPCServiceProvider* provider)
{
    char const* name = provider->name();
    if (isLocalName(name, strlen(name)) || m_mapper == nullptr)
        return;
    uint32_t id = m_mapper->allocateId();
    if (id == 0xFFFFFFFFu)
        return;
    Provider* entry = new Provider{id, provider, this};
    AdminChannelMsg_Service* service = new AdminChannelMsg_Service();
    service->set_name(name);
    service->mutable_channel_info()->set_type(AdminChannelMsg_Service_ChannelInfo::SOCKET);
    service->mutable_channel_info()->set_service_id(static_cast<int32_t>(id));
    if (!m_providers.tryAppend(entry) || !m_services.tryAppend(Listed{service, nullptr}))
    {
        if (!m_providers.empty() && m_providers.back() == entry)
            m_providers.popBack();
        delete entry;
        delete service;
        return;
    }
    m_mapper->registerHandlerWithNewId(KlyServiceHandler(entry, &Provider::onConnection));
}

bool KlyIPCBroker::registerService(AdminChannelMsg_Service const& service, KlyIPCAdminConnection* owner)
{
    if (isLocalName(service.name().data(), service.name().size()))
        return false;
    size_t foreign = 0;
    for (Listed const& l : m_services)
        foreign += l.owner != nullptr ? 1 : 0;
    if (foreign >= kMaxForeignServices)
        return false;
    AdminChannelMsg_Service* copy = new AdminChannelMsg_Service(service);
    if (!m_services.tryAppend(Listed{copy, owner}))
    {
        delete copy;
        return false;
    }
    return true;
}

void KlyIPCBroker::trackService(AdminChannelMsg_Service const& service, KlyIPCAdminConnection& sender)
{
    for (size_t i = 0; i < m_services.size(); ++i)
    {
        if (m_services[i].service->name() == service.name())
            sender.sendUpdate(*m_services[i].service);
    }
}

} // namespace ipc
} // namespace kly
