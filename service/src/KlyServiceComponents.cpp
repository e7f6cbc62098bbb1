/*
 * Brings up and takes down four services as a run climbs and descends its levels: the service
 * mapper, the remote frame buffer, the monitor and the report stream. Interface and message
 * callbacks first collect the messenger, the mapper and the settings. HandleRunlevel then starts a
 * service at its level going up and ends it going down. Clients reach the last three through
 * handlers registered with the mapper, which may call back on another work loop; the report
 * service can connect out instead. HoldSet keeps the run at a level while a client or an ending
 * connection is awaited.
 */
#include "KlyServiceComponents.h"

#include <new>
#include <string.h>

#include "KlyCoreRuntime.h"
#include "KlyInterfaceIds.h"
#include "KlyMonitorSession.h"
#include "KlyRemoteFramebufferImpl.h"
#include "KlyReportService.h"
#include "KlyServiceMapperImpl.h"
#include "KlyServiceTasks.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"
#include "memory/KlyMemoryManager.h"
#include "pd/KlySocketServicePD.h"
#include "report/KlyReport.h"
#include "system/KlyDebugMode.h"
#include "workloop/KlyWorkLoop.h"

namespace kly {
namespace service {

namespace {

// The mapper's level lies below the others, so going up it exists before they register, and going
// down it is destroyed after their own steps.
uint16_t const kMapperLevel = 100;
uint16_t const kReportLevel = 101;
uint16_t const kReportHoldLevel = 102;
uint16_t const kViewerLevel = 751;
uint16_t const kTopLevel = 65535;
uint16_t const kDatapoolLevel = 1000;
// The connect to a report target and its blocking writes wait at most this.
unsigned const kReportTargetTimeoutMs = 5000;

// Done callback for the outgoing report connection: that socket was made here, not by the mapper,
// so it is destroyed instead of being released to the mapper.
void destroySocket(KlySocketServicePD* socket)
{
    destroy(socket);
}

} // namespace

// ------------------------------------------------------------------ shared

void ServiceComponent::setInterface(uint32_t id, uint32_t token, void* object)
{
    if (id == KLY_IID_PLUGIN_LOADER && token == KLY_INTERFACE_TOKEN && m_loader == nullptr)
        m_loader = static_cast<KlyPluginLoader*>(object);
}

void ServiceComponent::HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object)
{
    // The first mapper offered is kept. Its interface version is stored as a level, and a
    // component whose own run level is lower leaves the mapper unused: a version of 752 would
    // serve the monitor at 752, but not the viewer at 751 or the report service at 101.
    if (m_takesMapper && id == KLY_IID_SERVICE_MAPPER && token == KLY_INTERFACE_TOKEN && m_mapper == nullptr &&
        object != nullptr)
    {
        m_mapper = static_cast<KlyServiceMapper*>(object);
        m_mapperLevel = version;
    }
}

// Fails when no loader was set. A loader without a messenger still answers true and leaves
// m_messenger null, which is why callers test it before subscribing.
bool ServiceComponent::takeMessenger()
{
    if (m_loader == nullptr)
        return false;
    m_messenger = static_cast<KlyMessenger*>(m_loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
    return true;
}

void ServiceComponent::publish(uint32_t id)
{
    publishMessage(m_messenger, id);
}

// Opens a round of holds; take and the releases do nothing outside one. Example: arm, take, take
// publishes two locks and counts 2; releaseOne publishes an unlock and counts 1; releaseAll
// publishes the last unlock and closes the round, so a further take is ignored until the next arm.
void HoldSet::arm()
{
    KlyUserspaceMutexLock lock(m_mutex);
    m_active = true;
    m_count = 0;
}

void HoldSet::take(KlyMessenger* messenger)
{
    KlyUserspaceMutexLock lock(m_mutex);
    if (messenger == nullptr || !m_active)
        return;
    ++m_count;
    publishMessage(messenger, KLY_MID_RUN_RUNLEVEL_LOCK);
}

void HoldSet::releaseAll(KlyMessenger* messenger)
{
    KlyUserspaceMutexLock lock(m_mutex);
    if (messenger == nullptr || !m_active)
        return;
    for (; m_count > 0; --m_count)
        publishMessage(messenger, KLY_MID_RUN_RUNLEVEL_UNLOCK);
    m_active = false;
}

void HoldSet::releaseOne(KlyMessenger* messenger)
{
    KlyUserspaceMutexLock lock(m_mutex);
    // The zero test keeps the unsigned count from wrapping and an unlock from going out without a
    // matching lock, so surplus releases do nothing.
    if (messenger == nullptr || !m_active || m_count == 0)
        return;
    --m_count;
    publishMessage(messenger, KLY_MID_RUN_RUNLEVEL_UNLOCK);
}

unsigned HoldSet::count()
{
    KlyUserspaceMutexLock lock(m_mutex);
    return m_count;
}

// ------------------------------------------------------------------ mapper

MapperComponent::MapperComponent()
{
    m_takesMapper = false;
    m_address[0] = 0;
}

MapperComponent::~MapperComponent()
{
    destroy(m_object);
}

bool MapperComponent::initialize()
{
    if (!takeMessenger())
        return false;
    if (m_messenger != nullptr)
    {
        m_messenger->SubscribeSysMsg(this);
        m_messenger->SubscribeMsg(KLY_MID_KLY_SERVICE_MAPPER_PORT, this);
        m_messenger->SubscribeMsg(KLY_MID_KLY_SERVICE_MAPPER_OWN_WORKLOOP, this);
    }
    KlyTaskPerformer* performer =
        static_cast<KlyTaskPerformer*>(m_loader->getInterface(KLY_IID_TASK_PERFORMER, KLY_INTERFACE_TOKEN));
    if (performer != nullptr)
        m_mainLoop = performer->GetMainWorkLoop();
    return true;
}

void MapperComponent::shutdown()
{
    if (m_messenger != nullptr)
    {
        m_messenger->UnsubscribeSysMsg(this);
        m_messenger->UnsubscribeMsg(KLY_MID_KLY_SERVICE_MAPPER_PORT, this);
        m_messenger->UnsubscribeMsg(KLY_MID_KLY_SERVICE_MAPPER_OWN_WORKLOOP, this);
    }
    m_loader = nullptr;
}

void MapperComponent::HandleMessage(KlyMsgHandle message)
{
    // Settings count until the mapper exists. HandleRunlevel gives it pointers into m_address and
    // m_ownLoopIds, which therefore stay unchanged during its life.
    if (m_messenger == nullptr || m_object != nullptr)
        return;
    uint32_t id = m_messenger->GetMsgId(message);
    if (id == KLY_MID_KLY_SERVICE_MAPPER_PORT)
    {
        // The port is required: without it the whole message is dropped. The address may be
        // missing, and then the port alone is taken.
        uint16_t port = 0;
        if (!m_messenger->GetMsgParamUInt16(message, 0, port))
            return;
        m_port = port;
        void* text = nullptr;
        if (m_messenger->GetMsgParamPtr(message, 1, text) && text != nullptr)
        {
            // Longer than any dotted IPv4 address: kept empty, so listening
            // fails and says so.
            size_t length = strnlen(static_cast<char const*>(text), sizeof(m_address));
            if (length >= sizeof(m_address))
                length = 0;
            memcpy(m_address, text, length);
            m_address[length] = 0;
            m_addressGiven = true;
        }
    }
    else if (id == KLY_MID_KLY_SERVICE_MAPPER_OWN_WORKLOOP)
    {
        uint32_t service = 0;
        if (m_messenger->GetMsgParamUInt32(message, 0, service))
            m_ownLoopIds.tryAppend(service);
    }
}

// Answers with the next level that has work here, or with the given level when there is none.
// Going up, 0 answers 100, and 100 creates and publishes the mapper; going down, 752 answers 100,
// and 100 destroys it.
uint16_t MapperComponent::HandleRunlevel(uint16_t level, int8_t direction)
{
    if (direction > 0)
    {
        if (level < kMapperLevel)
            return kMapperLevel;
        if (level == kMapperLevel && m_messenger != nullptr && m_object == nullptr && m_mainLoop != nullptr)
        {
            KlyServiceMapperImpl::Settings settings;
            settings.port = m_port;
            settings.bindAddress = m_addressGiven ? m_address : nullptr;
            settings.ownLoopIds = m_ownLoopIds.data();
            settings.ownLoopCount = static_cast<unsigned>(m_ownLoopIds.size());
            m_object = make<KlyServiceMapperImpl>(*m_mainLoop, settings);
            if (m_object != nullptr)
                m_messenger->PublishInterface(KLY_IID_SERVICE_MAPPER, KLY_INTERFACE_TOKEN,
                                              KLY_IVERSION_SERVICE_MAPPER, static_cast<KlyServiceMapper*>(m_object));
        }
        return level;
    }
    if (direction < 0)
    {
        if (level > kMapperLevel)
            return kMapperLevel;
        if (level == kMapperLevel)
        {
            destroy(m_object);
            m_object = nullptr;
        }
    }
    return level;
}

// ------------------------------------------------------- remote frame buffer

RemoteFramebufferComponent::~RemoteFramebufferComponent()
{
    destroy(m_object);
}

bool RemoteFramebufferComponent::initialize()
{
    if (!takeMessenger())
        return false;
    if (m_messenger != nullptr)
    {
        m_messenger->SubscribeSysMsg(this);
        m_messenger->SubscribeMsg(KLY_MID_RUN_SHUTDOWN, this);
    }
    return true;
}

void RemoteFramebufferComponent::shutdown()
{
    if (m_messenger != nullptr)
    {
        m_messenger->UnsubscribeMsg(KLY_MID_RUN_SHUTDOWN, this);
        m_messenger->UnsubscribeSysMsg(this);
    }
    m_loader = nullptr;
}

void RemoteFramebufferComponent::HandleMessage(KlyMsgHandle message)
{
    if (m_messenger != nullptr && m_messenger->GetMsgId(message) == KLY_MID_RUN_SHUTDOWN)
        withdraw();
}

// Runs for the shutdown message and at level 65535 going down. With m_mapper cleared and the hold
// round closed, a second call finds nothing to do. m_objectMapper stays, so onViewer can still
// hand back a socket.
void RemoteFramebufferComponent::withdraw()
{
    if (m_mapper != nullptr)
        m_mapper->unregisterHandler(KLY_SID_REMOTE_FRAMEBUFFER);
    m_mapper = nullptr;
    m_holds.releaseAll(m_messenger);
}

uint16_t RemoteFramebufferComponent::HandleRunlevel(uint16_t level, int8_t direction)
{
    if (direction > 0)
    {
        if (level == 0)
            m_holds.arm();
        if (level < kViewerLevel)
            return kViewerLevel;
        if (level == kViewerLevel)
        {
            if (m_mapper != nullptr && m_mapperLevel <= kViewerLevel && m_object == nullptr)
            {
                m_object = make<KlyRemoteFramebufferImpl>(*m_mapper);
                if (m_object != nullptr)
                {
                    m_objectMapper = m_mapper;
                    if (m_messenger != nullptr)
                        m_messenger->PublishInterface(KLY_IID_REMOTE_FRAMEBUFFER, KLY_INTERFACE_TOKEN,
                                                      KLY_IVERSION_REMOTE_FRAMEBUFFER,
                                                      static_cast<KlyRemoteFramebuffer*>(m_object));
                    // Comes last, because from here on onViewer may run on another loop and needs
                    // m_object and m_objectMapper in place.
                    m_mapper->registerHandler(KLY_SID_REMOTE_FRAMEBUFFER,
                                              KlyServiceHandler(this, &RemoteFramebufferComponent::onViewer));
                }
            }
            return KLY_RUNLEVEL_IPC;
        }
        // Holds the run at this level until a viewer arrives or the service is withdrawn. A viewer
        // that came right after the registration at 751 has already closed the round, so this take
        // is then ignored.
        if (level == KLY_RUNLEVEL_IPC && KlyDebugMode::hasRemoteFb())
            m_holds.take(m_messenger);
        return level;
    }
    if (direction < 0)
    {
        if (level == kTopLevel)
            withdraw();
        if (level > kViewerLevel)
            return kViewerLevel;
        if (level == kViewerLevel)
        {
            destroy(m_object);
            m_object = nullptr;
        }
    }
    return level;
}

// On the work loop that serves the viewer's socket.
void RemoteFramebufferComponent::onViewer(KlySocketServicePD* socket)
{
    if (m_object != nullptr)
        m_object->attach(socket);
    else if (m_objectMapper != nullptr)
        m_objectMapper->release(socket);
    m_holds.releaseAll(m_messenger);
}

// ------------------------------------------------------------------ monitor

MonitorComponent::MonitorComponent()
{
    m_models = make<MonitorModelTable>();
}

// The sessions were built on the model table, so they are all destroyed before it.
MonitorComponent::~MonitorComponent()
{
    withdraw();
    reap(true);
    destroy(m_models);
}

bool MonitorComponent::initialize()
{
    if (!takeMessenger() || m_models == nullptr)
        return false;
    if (m_messenger != nullptr)
    {
        m_messenger->SubscribeSysMsg(this);
        m_messenger->SubscribeMsg(KLY_MID_RUN_SHUTDOWN, this);
    }
    return true;
}

void MonitorComponent::shutdown()
{
    if (m_messenger != nullptr)
    {
        m_messenger->UnsubscribeMsg(KLY_MID_RUN_SHUTDOWN, this);
        m_messenger->UnsubscribeSysMsg(this);
    }
    m_loader = nullptr;
}

void MonitorComponent::HandleMessage(KlyMsgHandle message)
{
    if (m_messenger != nullptr && m_messenger->GetMsgId(message) == KLY_MID_RUN_SHUTDOWN)
        withdraw();
}

void MonitorComponent::HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object)
{
    ServiceComponent::HandleInterface(id, token, version, object);
    if (id == KLY_IID_CORE_RUNTIME && token == KLY_INTERFACE_TOKEN && object != nullptr && m_models != nullptr)
        m_models->addCore(static_cast<KlyCoreRuntime*>(object));
}

void MonitorComponent::withdraw()
{
    if (m_registered != nullptr)
        m_registered->unregisterHandler(KLY_SID_MONITOR);
    m_registered = nullptr;
    m_mapper = nullptr;
    m_holds.releaseAll(m_messenger);
}

uint16_t MonitorComponent::HandleRunlevel(uint16_t level, int8_t direction)
{
    if (direction > 0)
    {
        if (level == 0)
            m_holds.arm();
        if (level < KLY_RUNLEVEL_IPC)
            return KLY_RUNLEVEL_IPC;
        if (level == KLY_RUNLEVEL_IPC && m_mapper != nullptr && m_mapperLevel <= KLY_RUNLEVEL_IPC &&
            m_registered == nullptr)
        {
            bool const hold = KlyDebugMode::hasMonitor();
            // Taken before the handler is registered: a client could connect at once, and its
            // releaseOne would be ignored while the count is 0, leaving a hold taken afterwards in
            // place.
            if (hold)
                m_holds.take(m_messenger);
            m_registered = m_mapper;
            m_mapper->registerHandler(KLY_SID_MONITOR, KlyServiceHandler(this, &MonitorComponent::onClient));
            if (hold)
            {
                // A signal report with number 0, which the report stream writes as the two bytes
                // 06 00. It comes after the registration, so a client that reacts to it finds the
                // handler in place.
                KlyReportMsg signal(KlyReportMsgData::MsgTypeSignal);
                signal.number = 0;
            }
        }
        return level;
    }
    if (direction < 0)
    {
        // The way down has three stops: 65535 withdraws the handler and answers 1000, 1000
        // releases the hooks and answers 752, and 752 stops the sessions.
        if (level == kTopLevel)
            withdraw();
        // The datapools are unloaded below 1000: their hooks go first.
        if (level > kDatapoolLevel)
            return kDatapoolLevel;
        if (level == kDatapoolLevel && m_models != nullptr)
            m_models->releaseHooks();
        if (level > KLY_RUNLEVEL_IPC)
            return KLY_RUNLEVEL_IPC;
        if (level == KLY_RUNLEVEL_IPC)
            stopAll();
    }
    return level;
}

// Given to each session to let the start-up hold go. One registration takes at most one such hold,
// so calls from further sessions find a count of 0 and do nothing.
void MonitorComponent::releaseOne()
{
    m_holds.releaseOne(m_messenger);
}

// On the work loop that serves the socket.
void MonitorComponent::onClient(KlySocketServicePD* socket)
{
    reap(false);
    KlyMonitorSession* session =
        make<KlyMonitorSession>(*m_models, KlyFunctor0<void>(this, &MonitorComponent::releaseOne));
    bool listed = false;
    if (session != nullptr)
    {
        KlyUserspaceMutexLock lock(m_listMutex);
        // Listed before it starts, so stopAll and the destructor can reach it from the beginning.
        listed = m_sessions.tryAppend(session);
    }
    if (!listed)
    {
        // The session may be null here. The socket goes back to the mapper and the hold is let go,
        // so a run waiting for a client does not hang on one that could not be served.
        destroy(session);
        socket->close();
        if (m_registered != nullptr)
            m_registered->release(socket);
        releaseOne();
        return;
    }
    session->start(*m_registered, *socket);
}

// Each connection ends on its own loop, which holds 752 until it ran the
// stop; then each core of its model holds it until it ran its release task.
void MonitorComponent::stopAll()
{
    // Must come before the stop calls: a hold taken in an unarmed set is ignored, and the level
    // would not wait for that session.
    m_stopHolds.arm();
    KlyUserspaceMutexLock lock(m_listMutex);
    for (KlyMonitorSession* session : m_sessions)
        session->stop(KlyFunctor0<void>(this, &MonitorComponent::takeStopHold),
                      KlyFunctor0<void>(this, &MonitorComponent::releaseStopHold));
}

void MonitorComponent::takeStopHold()
{
    m_stopHolds.take(m_messenger);
}

void MonitorComponent::releaseStopHold()
{
    m_stopHolds.releaseOne(m_messenger);
}

void MonitorComponent::reap(bool all)
{
    KlyUserspaceMutexLock lock(m_listMutex);
    // Runs from the end so that a removal does not disturb the indexes still to visit: with
    // sessions 0, 1 and 2, removing 1 leaves 0 as the next index.
    for (size_t i = m_sessions.size(); i > 0; --i)
    {
        KlyMonitorSession* session = m_sessions[i - 1];
        if (all || session->finished())
        {
            m_sessions.removeAt(i - 1);
            destroy(session);
        }
    }
}

unsigned MonitorComponent::connectionCount()
{
    KlyUserspaceMutexLock lock(m_listMutex);
    unsigned n = 0;
    // A session that has ended but is not yet reaped is still in the list, but does not count.
    for (KlyMonitorSession* session : m_sessions)
        n += session->ended() ? 0 : 1;
    return n;
}

// ------------------------------------------------------------------ report

ReportComponent::~ReportComponent()
{
    destroy(m_object);
}

bool ReportComponent::initialize()
{
    if (!takeMessenger())
        return false;
    if (m_messenger != nullptr)
    {
        m_messenger->SubscribeSysMsg(this);
        m_messenger->SubscribeMsg(KLY_MID_KLY_REPORT_TARGET, this);
        m_messenger->SubscribeMsg(KLY_MID_RUN_SHUTDOWN, this);
    }
    return true;
}

void ReportComponent::shutdown()
{
    if (m_messenger != nullptr)
    {
        m_messenger->UnsubscribeMsg(KLY_MID_RUN_SHUTDOWN, this);
        m_messenger->UnsubscribeMsg(KLY_MID_KLY_REPORT_TARGET, this);
        m_messenger->UnsubscribeSysMsg(this);
    }
    m_loader = nullptr;
}

void ReportComponent::HandleMessage(KlyMsgHandle message)
{
    if (m_messenger == nullptr)
        return;
    uint32_t id = m_messenger->GetMsgId(message);
    if (id == KLY_MID_RUN_SHUTDOWN)
    {
        withdraw();
        return;
    }
    // The first complete target wins. A message without host or port leaves m_targetGiven false,
    // so a later one can still set it.
    if (id != KLY_MID_KLY_REPORT_TARGET || m_targetGiven)
        return;
    void* host = nullptr;
    uint16_t port = 0;
    if (!m_messenger->GetMsgParamPtr(message, 0, host) || host == nullptr ||
        !m_messenger->GetMsgParamUInt16(message, 1, port))
        return;
    m_targetHost.clear();
    m_targetHost.appendUTF8(static_cast<char const*>(host));
    m_targetPort = port;
    m_targetGiven = true;
}

void ReportComponent::withdraw()
{
    // With an outgoing target no handler was registered, so there is none to remove. The service
    // itself lives on until 101, so reports made during the shutdown can still be streamed.
    if (m_mapper != nullptr && !m_targetGiven)
        m_mapper->unregisterHandler(KLY_SID_REPORT);
    m_mapper = nullptr;
}

uint16_t ReportComponent::HandleRunlevel(uint16_t level, int8_t direction)
{
    if (direction > 0)
    {
        if (level < kReportLevel)
            return kReportLevel;
        if (level == kReportLevel)
            createService();
        return level;
    }
    if (direction < 0)
    {
        if (level == kTopLevel)
            withdraw();
        if (level > kReportHoldLevel)
            return kReportHoldLevel;
        // The wait needs a level of its own: startShutdownHold can keep the run here until the
        // client has answered the end byte, and the next stop, 101, destroys the service.
        if (level == kReportHoldLevel)
        {
            if (m_object != nullptr)
                m_object->startShutdownHold();
            return kReportLevel;
        }
        if (level == kReportLevel)
        {
            destroy(m_object);
            m_object = nullptr;
        }
    }
    return level;
}

void ReportComponent::createService()
{
    if (m_mapper == nullptr || m_mapperLevel > kReportLevel || m_object != nullptr)
        return;
    m_object = make<KlyReportService>(m_messenger, 5000u, m_mapper->workLoop());
    if (m_object == nullptr)
        return;
    if (m_messenger != nullptr)
        m_messenger->PublishInterface(KLY_IID_REPORT_SERVICE, KLY_INTERFACE_TOKEN, KLY_IVERSION_REPORT_SERVICE,
                                      m_object);
    if (!m_targetGiven)
    {
        m_mapper->registerHandler(KLY_SID_REPORT, KlyServiceHandler(this, &ReportComponent::onClient));
        return;
    }
    KlySocketServicePD* socket = make<KlySocketServicePD>();
    bool connected = false;
    if (socket != nullptr && socket->setWorkloop(*m_mapper->workLoop()))
    {
        socket->setTimeouts(kReportTargetTimeoutMs, kReportTargetTimeoutMs);
        connected = socket->open(m_targetHost, m_targetPort);
    }
    if (!connected)
    {
        destroy(socket);
        // A target that was asked for but cannot be reached ends the run instead of letting it go
        // on with its reports lost. The service stays without a client until 101 going down.
        publish(KLY_MID_RUN_SHUTDOWN);
        return;
    }
    m_object->attach(socket, KlyReportService::DoneFunctor(&destroySocket));
}

// On the work loop that serves the client's socket.
void ReportComponent::onClient(KlySocketServicePD* socket)
{
    // Read once, so the pointer tested is also the one used below, even if withdraw clears
    // m_mapper in between.
    KlyServiceMapper* mapper = m_mapper;
    if (m_object == nullptr || mapper == nullptr)
    {
        if (mapper != nullptr)
            mapper->release(socket);
        return;
    }
    m_object->attach(socket, KlyReportService::DoneFunctor(mapper, &KlyServiceMapper::release));
}

} // namespace service
} // namespace kly
