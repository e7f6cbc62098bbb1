#ifndef KLY_SERVICE_COMPONENTS_H
#define KLY_SERVICE_COMPONENTS_H

#include <stdint.h>

#include "container/KlyString.h"
#include "loader/KlyPlugin.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"
#include "messenger/KlyMessenger.h"

class KlyPluginLoader;
class KlyRemoteFramebufferImpl;
class KlyReportService;
class KlyServiceMapper;
class KlyServiceMapperImpl;
class KlySocketServicePD;
class KlyWorkLoop;

namespace kly {
namespace service {
class KlyMonitorSession;
class MonitorModelTable;
}
}

namespace kly {
namespace service {

// What the three components of the service plug-in share: the loader (first
// one given), the messenger, and for the services the mapper (first
// publication of 55) with the run level at which it is ready.
class ServiceComponent : public KlyPlugin, public KlyMsgReceiver
{
public:
    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    void setInterface(uint32_t id, uint32_t token, void* object) override;
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override;

    KlyServiceMapper* mapper() const { return m_mapper; }

protected:
    bool takeMessenger();
    void publish(uint32_t id);

    KlyPluginLoader* m_loader = nullptr;
    KlyMessenger* m_messenger = nullptr;
    KlyServiceMapper* m_mapper = nullptr;
    uint16_t m_mapperLevel = 65535;
    bool m_takesMapper = true;
};

// Run-level holds of one start-up: armed at level 0, each taken hold is one
// KLY_MID_RUN_RUNLEVEL_LOCK, released all at once.
class HoldSet
{
public:
    void arm();
    void take(KlyMessenger* messenger);
    void releaseAll(KlyMessenger* messenger);
    // One hold, while one is counted.
    void releaseOne(KlyMessenger* messenger);
    unsigned count();

private:
    KlyUserspaceMutex m_mutex;
    bool m_active = false;
    unsigned m_count = 0;
};

class MapperComponent : public ServiceComponent
{
public:
    MapperComponent();
    ~MapperComponent() override;
    bool initialize() override;
    void shutdown() override;
    void HandleMessage(KlyMsgHandle message) override;
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;

    KlyServiceMapperImpl* mapperObject() const { return m_object; }
    uint16_t port() const { return m_port; }

private:
    KlyWorkLoop* m_mainLoop = nullptr;
    uint16_t m_port = 55555;
    char m_address[16];
    bool m_addressGiven = false;
    kly::memory::GrowArray<uint32_t> m_ownLoopIds;
    KlyServiceMapperImpl* m_object = nullptr;
};

class RemoteFramebufferComponent : public ServiceComponent
{
public:
    ~RemoteFramebufferComponent() override;
    bool initialize() override;
    void shutdown() override;
    void HandleMessage(KlyMsgHandle message) override;
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;

    KlyRemoteFramebufferImpl* object() const { return m_object; }
    unsigned holdCount() { return m_holds.count(); }

private:
    void onViewer(KlySocketServicePD* socket);
    void withdraw();

    KlyRemoteFramebufferImpl* m_object = nullptr;
    KlyServiceMapper* m_objectMapper = nullptr;
    HoldSet m_holds;
};

// Serves service id 4: one monitor connection per accepted socket, over the
// table of the models whose core runtimes were published (interface 50).
// With --monitor the start-up waits at 752 until a client sends continue.
class MonitorComponent : public ServiceComponent
{
public:
    MonitorComponent();
    ~MonitorComponent() override;
    bool initialize() override;
    void shutdown() override;
    void HandleMessage(KlyMsgHandle message) override;
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override;

    unsigned holdCount() { return m_holds.count(); }
    MonitorModelTable& models() { return *m_models; }
    // Open (not yet ended) connections.
    unsigned connectionCount();

private:
    void onClient(KlySocketServicePD* socket);
    void releaseOne();
    void withdraw();
    // Ends every connection (at 752 going down).
    void stopAll();
    void takeStopHold();
    void releaseStopHold();
    // Frees the connections that have ended.
    void reap(bool all);

    MonitorModelTable* m_models = nullptr;
    KlyUserspaceMutex m_listMutex;
    kly::memory::GrowArray<KlyMonitorSession*> m_sessions;
    KlyServiceMapper* m_registered = nullptr;
    HoldSet m_holds;
    // The holds of 752 going down, one per core of each connection's model.
    HoldSet m_stopHolds;
};

class ReportComponent : public ServiceComponent
{
public:
    ~ReportComponent() override;
    bool initialize() override;
    void shutdown() override;
    void HandleMessage(KlyMsgHandle message) override;
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;

    KlyReportService* object() const { return m_object; }

private:
    void createService();
    void onClient(KlySocketServicePD* socket);
    void withdraw();

    KlyReportService* m_object = nullptr;
    bool m_targetGiven = false;
    uint16_t m_targetPort = 0;
    kly::container::String m_targetHost;
};

} // namespace service
} // namespace kly

#endif
