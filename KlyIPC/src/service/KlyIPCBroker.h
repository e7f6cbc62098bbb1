#ifndef KLY_IPC_BROKER_H
#define KLY_IPC_BROKER_H

#include <stdint.h>

#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"

class KlyServiceMapper;
class KlySocketServicePD;

namespace kly {
namespace ipc {

class AdminChannelMsg_Service;
class KlyIPCAdminConnection;
class KlyIPCSocketChannel;

// A service the plug-in offers through the broker (the event and datapool
// services). accept takes a connection to the provider's service id and
// owns its channel; closed ends it.
class KlyIPCServiceProvider
{
public:
    virtual ~KlyIPCServiceProvider() {}
    virtual void accept(KlyIPCSocketChannel* channel) = 0;
    virtual void closed(KlyIPCSocketChannel* channel) = 0;
    virtual char const* name() const = 0;
};

// The admin connections, the registry of offered services and the local
// providers. Admin connections run on the loop that serves their sockets
// (the main loop, or service id 6's own loop) and are destroyed there;
// registration, closeClients and destruction run on the main loop. The
// tables are shared by those loops and locked; closeClients posts each
// connection's destruction to its loop and returns once it is done.
//
// Registered services of clients are not trusted: a name a local provider
// owns is refused, a client's entries leave with its connection, and at most
// kMaxForeignServices are listed.
class KlyIPCBroker
{
public:
    static unsigned const kMaxForeignServices = 64;

    KlyIPCBroker();
    // Closes and frees every admin connection.
    ~KlyIPCBroker();

    void setMapper(KlyServiceMapper* mapper) { m_mapper = mapper; }
    KlyServiceMapper* mapper() const { return m_mapper; }

    // A connection on service id 6.
    void addClient(KlySocketServicePD* socket);
    // Unlinks and frees the connection; its socket goes back to the mapper.
    void removeClient(KlyIPCAdminConnection* connection);
    // Closes every admin connection (run level 752 going down).
    void closeClients();

    // Gives the provider a service id from the mapper and lists it.
    void registerProvider(KlyIPCServiceProvider* provider);
    // A client's service; false when refused.
    bool registerService(AdminChannelMsg_Service const& service, KlyIPCAdminConnection* owner);
    // Hands every listed service of that name to the connection's update
    // sender, in registry order.
    void trackService(AdminChannelMsg_Service const& service, KlyIPCAdminConnection& sender);

    size_t clientCount();
    size_t serviceCount();

private:
    struct Listed
    {
        AdminChannelMsg_Service* service;
        KlyIPCAdminConnection* owner;  // null for a local provider
    };
    struct Provider
    {
        uint32_t id;
        KlyIPCServiceProvider* provider;
        KlyIPCBroker* broker;
        void onConnection(KlySocketServicePD* socket);
    };

    // Under the mutex.
    void dropServicesOf(KlyIPCAdminConnection* owner);
    bool isLocalName(char const* name, size_t length) const;
    // A socket that is not taken goes back to the mapper.
    void refuse(KlySocketServicePD* socket);

    KlyServiceMapper* m_mapper;
    KlyUserspaceMutex m_mutex;  // the three tables
    kly::memory::GrowArray<KlyIPCAdminConnection*> m_clients;
    kly::memory::GrowArray<Listed> m_services;
    kly::memory::GrowArray<Provider*> m_providers;
};

} // namespace ipc
} // namespace kly

#endif
