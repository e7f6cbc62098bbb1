#ifndef KLY_IPC_SERVICE_H
#define KLY_IPC_SERVICE_H

#include <stdint.h>

#include "KlyIPCBroker.h"
#include "KlyIPCDatapoolService.h"
#include "KlyIPCEventService.h"
#include "messenger/KlyMessenger.h"

class KlyPluginLoader;
class KlyServiceMapper;
class KlySocketServicePD;

namespace kly {
namespace ipc {

// The IPC component: takes the service mapper (interface 55, first
// publication) and the model contexts (interface 52, the last one wins), and
// at run level 752 registers the admin channel under service id 6 and the
// event service ("ExternalEventSystem") and the datapool service
// ("Datapool") on ids the mapper hands out; going down it lets go of the
// datapool at 1000 (before the datapool is unloaded) and at 752 unregisters
// the admin channel, closes the admin connections and stops the services.
class KlyIPCService : public KlyMsgReceiver
{
public:
    KlyIPCService();
    ~KlyIPCService() override;

    // Takes the messenger from the loader and subscribes.
    void initialize(KlyPluginLoader* loader);
    void shutdown();

    void HandleMessage(KlyMsgHandle message) override {}
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override;

    KlyIPCBroker& broker() { return m_broker; }
    KlyIPCEventService& eventService() { return m_eventService; }
    KlyIPCDatapoolService& datapoolService() { return m_datapoolService; }

private:
    void acceptAdminConnection(KlySocketServicePD* socket);

    KlyMessenger* m_messenger;
    KlyServiceMapper* m_mapper;
    uint16_t m_mapperLevel;
    bool m_registered;
    KlyIPCBroker m_broker;
    KlyIPCEventService m_eventService;
    KlyIPCDatapoolService m_datapoolService;
};

} // namespace ipc
} // namespace kly

#endif
