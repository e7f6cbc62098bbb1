/*
 * Connects the broker and the two services to the rest of the system through messenger callbacks.
 * Once initialize has subscribed, HandleInterface collects the mapper and the model's parts, while
 * HandleRunlevel decides when they are put to use or let go. The mapper must therefore be
 * published before the climb reaches the IPC level, or nothing is registered on that climb.
 * Sockets that arrive on the admin id pass through acceptAdminConnection to the broker.
 */
#include "KlyIPCService.h"

#include "KlyIPCTrace.h"
#include "KlyInterfaceIds.h"
#include "KlyModelContext.h"
#include "workloop/KlyWorkLoop.h"
#include "KlyServiceMapper.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"

namespace kly {
namespace ipc {

namespace {
// Going down, the datapool service lets go of the datapool here.
uint16_t const kDatapoolReleaseLevel = 1000;
} // namespace

KlyIPCService::KlyIPCService() : m_messenger(nullptr), m_mapper(nullptr), m_mapperLevel(0xFFFF), m_registered(false)
{
    traceInfo("IPC service created.");
}

KlyIPCService::~KlyIPCService()
{
    traceInfo("IPC service destroyed.");
}

void KlyIPCService::initialize(KlyPluginLoader* loader)
{
    m_messenger = static_cast<KlyMessenger*>(loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
    KlyTaskPerformer* performer =
        static_cast<KlyTaskPerformer*>(loader->getInterface(KLY_IID_TASK_PERFORMER, KLY_INTERFACE_TOKEN));
    if (performer != nullptr)
    {
        m_eventService.setTaskPerformer(performer);
        if (KlyWorkLoop* main = performer->GetMainWorkLoop())
            m_datapoolService.setWorkLoop(main);
    }
    // Without a messenger there is no subscription, so neither interfaces nor run levels reach
    // this object.
    if (m_messenger == nullptr)
        return;
    m_messenger->SubscribeSysMsg(this);
}

void KlyIPCService::shutdown()
{
    if (m_messenger != nullptr)
        m_messenger->UnsubscribeSysMsg(this);
}

void KlyIPCService::HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object)
{
    // For this interface the version argument is kept as the mapper's run level, which
    // HandleRunlevel compares with the IPC level.
    if (id == KLY_IID_SERVICE_MAPPER && token == KLY_INTERFACE_TOKEN && m_mapper == nullptr && object != nullptr)
    {
        m_mapper = static_cast<KlyServiceMapper*>(object);
        m_mapperLevel = version;
        m_broker.setMapper(m_mapper);
        return;
    }
    if (id == KLY_IID_MODEL_CONTEXT && token == KLY_INTERFACE_TOKEN && object != nullptr)
    {
        KlyModelContext* model = static_cast<KlyModelContext*>(object);
        // A part the model lacks is skipped, so the one set from an earlier model stays in place.
        if (KlyExternalEventSystemImpl* events = model->getEventSystem())
            m_eventService.setEventSystem(events);
        if (KlyDatapoolAccess* access = model->getDatapoolAccess())
            m_datapoolService.setDatapoolAccess(access);
        if (KlyDatapoolInterface* datapool = model->getDatapool())
            m_datapoolService.setDatapool(datapool);
        if (KlyResourcer* resources = model->getResourcer())
            m_datapoolService.setResourceManager(resources);
    }
}

uint16_t KlyIPCService::HandleRunlevel(uint16_t level, int8_t direction)
{
    if (direction > 0)
    {
        // The return value names the level wanted next: going up from 100 gives 752.
        if (level < KLY_RUNLEVEL_IPC)
            return KLY_RUNLEVEL_IPC;
        if (level == KLY_RUNLEVEL_IPC && m_mapper != nullptr && m_mapperLevel <= KLY_RUNLEVEL_IPC && !m_registered)
        {
            m_mapper->registerHandler(KLY_SID_IPC, KlyServiceHandler(this, &KlyIPCService::acceptAdminConnection));
            m_registered = true;
            traceInfo("Registered IPC service.");
            // On a second climb the broker finds both names already listed and returns early, so
            // the providers keep their first ids.
            m_broker.registerProvider(&m_eventService);
            m_broker.registerProvider(&m_datapoolService);
        }
        return level;
    }
    if (direction < 0)
    {
        // The datapool is unloaded at 999 going down: let go of it first.
        if (level > kDatapoolReleaseLevel)
            return kDatapoolReleaseLevel;
        if (level == kDatapoolReleaseLevel)
        {
            m_datapoolService.release();
            return KLY_RUNLEVEL_IPC;
        }
        if (level > KLY_RUNLEVEL_IPC)
            return KLY_RUNLEVEL_IPC;
        if (level == KLY_RUNLEVEL_IPC)
        {
            // The admin id is unregistered before the clients are closed, so that no new
            // connection is accepted behind closeClients. The services stop last.
            if (m_mapper != nullptr && m_registered)
                m_mapper->unregisterHandler(KLY_SID_IPC);
            m_registered = false;
            m_broker.closeClients();
            m_eventService.stop();
            m_datapoolService.stop();
        }
    }
    return level;
}

void KlyIPCService::acceptAdminConnection(KlySocketServicePD* socket)
{
    traceInfo("Accept client called.");
    m_broker.addClient(socket);
}

} // namespace ipc
} // namespace kly
