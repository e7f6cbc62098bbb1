#ifndef KLY_IPC_SDK_IMPL_H
#define KLY_IPC_SDK_IMPL_H

#include <stdint.h>

#include <atomic>

#include "KlyDatapool.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyDebugDatabase.h"
#include "KlyIPCAdminChannel.h"
#include "KlyIPCDatapoolChannel.h"
#include "KlyIPCEventServiceClient.h"
#include "KlyIPCSdk.h"
#include "KlyImageDecoderImpl.h"
#include "KlyTypeManagerImpl.h"
#include "io/KlyRomMappedFile.h"
#include "memory/KlyAtomic.h"
#include "workloop/KlyFunctorTask.h"

namespace kly {
namespace ipc {

// The client's datapool channel: it works on a local copy of the whole
// datapool, so every item maps to the context that writes it.
class KlyIPCClientDatapoolChannel : public KlyIPCDatapoolChannel
{
public:
    uint16_t itemContext(uint32_t item) override;
    uint16_t mapContext(uint16_t context, uint32_t item) override;
    void collectChanges(uint16_t context, kly::memory::GrowArray<uint32_t>& items) override;
};

// The object behind KlyIPCSdk. Public calls are serialised by the call lock;
// a blocking call waits on the completion semaphore, which the call's own
// completion or its time-out releases, each at most once (a completion of
// an earlier call releases nothing).
class KlyIPCSdkImpl : public KlyIPCSdk
{
public:
    KlyIPCSdkImpl();
    ~KlyIPCSdkImpl() override;

    bool connect(char const* host, uint16_t port, uint32_t timeoutMs) override;
    bool connectLocal(uint16_t port, uint32_t timeoutMs) override;
    void disconnect() override;
    bool isConnected() override;
    void connectEventService(uint32_t timeoutMs) override;
    bool isEventServiceConnected() override;
    void connectDatapool(char const* declarationPath, char const* valuesPath, char const* valuesPattern,
                         uint32_t timeoutMs) override;
    bool isDatapoolConnected() override;
    void connectDatapoolContext(uint16_t context) override;
    void loadResourceConfiguration(char const* path) override;
    KlyExternalEventSystemImpl* getExternalEventSystem() override;
    KlyDatapoolAccess* getDatapoolAccess() override;
    KlyDatapool* getDatapool() override;
    KlyResourcerImpl* getResourcer() override;
    KlyTaskPerformer* getTaskPerformer() override;

    // The admin channel (the fuzz target feeds it frames).
    KlyIPCAdminChannel& adminChannel() { return m_admin; }

    KlyIPCSdkImpl(KlyIPCSdkImpl const&) = delete;
    KlyIPCSdkImpl& operator=(KlyIPCSdkImpl const&) = delete;

private:
    enum Call
    {
        CallConnect,
        CallEventService,
        CallDatapool
    };

    void blockingCall(Call call, uint32_t timeoutMs);
    void start(Call call);
    bool attained(Call call);
    void abort(Call call);
    // Completions: the call they belong to, then the result (0 success).
    void complete(uint32_t id, int result);
    void onTimeout();
    void onServiceDone(int result);
    void onDatapoolChannel(KlyIPCSocketChannel* channel);
    void onDatapoolEnded(KlyIPCDatapoolChannel*);
    bool loadDatapoolFiles(char const* declarationPath, char const* valuesPath, char const* valuesPattern);
    // Registers one value file; false when it does not load.
    bool loadValueFile(char const* path);
    void shutdownTask();

    KlyUserspaceMutex m_callLock;
    KlyUserspaceMutex m_completion;
    KlyUserspaceMutex m_shutdown;
    KlyFunctorTask m_timeoutTask;
    KlyFunctorTask m_shutdownTask;
    std::atomic<bool> m_connected;
    // The call whose completion may release the waiting caller (0: none).
    std::atomic<uint32_t> m_waiting;
    uint32_t m_lastCall;
    Call m_call;
    KlyIPCAdminChannel m_admin;
    KlyTypeManagerImpl m_types;
    KlyDebugDatabase m_debugDatabase;
    KlyIPCEventServiceClient m_events;
    KlyRomMappedFile m_resourceFile;
    KlyResourcerImpl* m_resourcer;
    KlyIPCClientDatapoolChannel m_channel;
    std::atomic<bool> m_datapoolAttached;
    bool m_datapoolReady;
    // The datapool channel has its work loop, access, resourcer and datapool.
    bool m_channelSetUp;
    KlyDatapoolAccessImpl m_access;
    KlyDatapool m_datapool;
    KlyImageDecoderImpl m_imageDecoder;
};

} // namespace ipc
} // namespace kly

#endif
