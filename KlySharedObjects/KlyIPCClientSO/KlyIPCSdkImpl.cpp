/*
 * Connects a client to a system and keeps the outcome in flags. A connecting call takes the call
 * lock, posts its request to the admin channel's loop and sleeps until a completion or the
 * time-out, both on that loop, wakes it. The datapool call first loads its files into a local copy
 * and needs loadResourceConfiguration before it. Teardown closes the channels on the loop before
 * stopping it.
 */
#include "KlyIPCSdkImpl.h"

#include <new>

#include "DefaultDescriptors.h"
#include "KlyIPCSocketChannel.h"
#include "KlyIPCTrace.h"
#include "KlyResourcerImpl.h"
#include "loader/KlyInterfaceToken.h"
#include "memory/KlyMemoryManager.h"
#include "path/KlyPath.h"

namespace kly {
namespace ipc {

namespace {
typedef KlyDatapoolStatus S;
} // namespace

// --- The client's context operations ------------------------------------

uint16_t KlyIPCClientDatapoolChannel::itemContext(uint32_t item)
{
    uint16_t writer = kNoContext;
    // Without a current context there is nothing to look the item up under, so this test must come
    // first.
    if (currentContext() == kNoContext ||
        access()->getWriterContext(contextWord(currentContext()), item, writer) != S::OK)
        return kNoContext;
    return writer;
}

uint16_t KlyIPCClientDatapoolChannel::mapContext(uint16_t context, uint32_t item)
{
    uint16_t writer = kNoContext;
    if (access()->getWriterContext(contextWord(context), item, writer) != S::OK)
        return kNoContext;
    return writer;
}

void KlyIPCClientDatapoolChannel::collectChanges(uint16_t context, kly::memory::GrowArray<uint32_t>& items)
{
    KlyDatapoolAccess* dp = access();
    KlyIPCClientDatapoolChannel* self = this;
    // Ids arrive in blocks; an item whose writer context is not connected is left out. items is
    // captured by reference, so the callback must not outlive this call.
    dp->fetch(contextWord(context), KlyDpFetchCallback::fromCallable([&items, dp, self, context](uint32_t const* ids,
                                                                                                  unsigned n) {
        for (unsigned i = 0; i < n; ++i)
        {
            uint16_t writer = 0;
            if (dp->getWriterContext(contextWord(context), ids[i], writer) == S::OK && self->isConnected(writer))
                items.tryAppend(ids[i]);
        }
    }));
}

// --- The client object ----------------------------------------------------

KlyIPCSdkImpl::KlyIPCSdkImpl()
    : m_timeoutTask(KlyFunctor0<void>(this, &KlyIPCSdkImpl::onTimeout)),
      m_shutdownTask(KlyFunctor0<void>(this, &KlyIPCSdkImpl::shutdownTask),
                     KlyFunctor0<void>::fromCallable([this] { m_shutdown.unlock(); })),
      m_connected(false),
      m_waiting(0),
      m_lastCall(0),
      m_call(CallConnect),
      m_resourcer(nullptr),
      m_datapoolAttached(false),
      m_datapoolReady(false),
      m_channelSetUp(false),
      m_datapool(&m_access, &m_debugDatabase)
{
    m_channel.setEnded(KlyFunctor1<void, KlyIPCDatapoolChannel*>(this, &KlyIPCSdkImpl::onDatapoolEnded));
}

// The first lock takes the free mutex, the second blocks until the task's end unlocks it. If the
// loop refuses the task, the same work runs here. Either way the mutex is held at the unlock.
KlyIPCSdkImpl::~KlyIPCSdkImpl()
{
    m_shutdown.lock();
    if (getTaskPerformer()->PerformTask(&m_shutdownTask, 16))
        m_shutdown.lock();  // released by the task's end on the loop
    else
        shutdownTask();
    m_shutdown.unlock();
    // The decoder was installed with m_resourcer, so it is uninstalled while that object still
    // exists.
    m_imageDecoder.uninstallDecoder();
    m_datapool.unload();
    if (m_resourcer != nullptr)
    {
        m_resourcer->~KlyResourcerImpl();
        KlyMemoryManager::freeMem(m_resourcer);
        m_resourcer = nullptr;
    }
}

// The channels close while the loop still runs; stop comes last because it ends the loop.
void KlyIPCSdkImpl::shutdownTask()
{
    m_channel.close();
    m_datapoolAttached = false;
    m_events.close();
    m_admin.stop();
}

// --- Blocking calls -------------------------------------------------------

void KlyIPCSdkImpl::blockingCall(Call call, uint32_t timeoutMs)
{
    // 0 in m_waiting means that nobody waits, so it is skipped: after 4294967295 the counter wraps
    // to 0 and the second increment gives 1.
    uint32_t id = ++m_lastCall;
    if (id == 0)
        id = ++m_lastCall;
    m_call = call;
    // The mutex serves as a semaphore: the second lock below blocks until complete or onTimeout
    // unlocks it. Calling this on the loop's own thread would block the very thread that releases
    // it.
    m_completion.lock();
    // Set before start, which reads the number for its completion.
    m_waiting = id;
    // The time-out is armed first and the start only posts its work to the
    // loop, so no start can outlast it; the connects of the call wait at
    // most as long.
    m_admin.setTimeouts(timeoutMs);
    // With 0 no task is armed, and only the completion ends the wait.
    if (timeoutMs > 0)
        getTaskPerformer()->PerformTaskDelayed(&m_timeoutTask, timeoutMs, 16);
    start(call);
    m_completion.lock();
    m_completion.unlock();
    getTaskPerformer()->Cancel(&m_timeoutTask);
}

void KlyIPCSdkImpl::complete(uint32_t id, int result)
{
    uint32_t expected = id;
    // Whoever swaps the number for 0 owns the unlock. If call 5 timed out and call 6 now waits, a
    // late completion of 5 finds 6, the swap fails and nothing changes.
    if (!m_waiting.compare_exchange_strong(expected, 0))
        return;  // not the waiting call's, or already released
    // Set before the unlock, since connect reads it as soon as it wakes.
    if (m_call == CallConnect && result == 0)
        m_connected = true;
    if (m_call != CallConnect && result != 0)
        traceClientError("Connection to service failed.");
    getTaskPerformer()->Cancel(&m_timeoutTask);
    m_completion.unlock();
}

void KlyIPCSdkImpl::onTimeout()
{
    uint32_t id = m_waiting.load();
    if (id == 0 || attained(m_call))
        return;
    traceClientError("Connection to service timed out.");
    // Closes before the release, so the caller does not wake while the abandoned connection is
    // still being taken down.
    abort(m_call);
    uint32_t expected = id;
    if (m_waiting.compare_exchange_strong(expected, 0))
        m_completion.unlock();
}

void KlyIPCSdkImpl::start(Call call)
{
    uint32_t id = m_waiting.load();
    KlyIPCSdkImpl* self = this;
    // The number is copied into the functor, so a late completion still names the call it was made
    // for.
    KlyFunctor1<void, int> done = KlyFunctor1<void, int>::fromCallable([self, id](int r) { self->complete(id, r); });
    switch (call)
    {
    case CallConnect:
        m_admin.connect(done);
        break;
    case CallEventService:
        m_events.attach(m_admin, done);
        break;
    case CallDatapool:
        // The request takes no completion; onDatapoolChannel reports to complete itself once a
        // channel arrives.
        m_admin.trackService("Datapool", KLY_INTERFACE_TOKEN,
                             KlyIPCAdminChannel::ChannelFunctor(this, &KlyIPCSdkImpl::onDatapoolChannel));
        break;
    }
}

bool KlyIPCSdkImpl::attained(Call call)
{
    switch (call)
    {
    case CallConnect:
        return m_connected.load();
    case CallEventService:
        return m_events.isAttached();
    case CallDatapool:
        return m_datapoolAttached.load();
    }
    return false;
}

void KlyIPCSdkImpl::abort(Call call)
{
    // On the loop (the time-out task).
    switch (call)
    {
    case CallConnect:
        m_admin.closeOnLoop();
        break;
    case CallEventService:
        m_events.close();
        break;
    case CallDatapool:
        m_channel.close();
        m_datapoolAttached = false;
        break;
    }
}

void KlyIPCSdkImpl::onDatapoolChannel(KlyIPCSocketChannel* channel)
{
    uint32_t id = m_waiting.load();
    // A channel that start refuses is still ours to close and free. On success the flag is set
    // before complete, so the woken caller finds it true.
    if (m_channel.start(channel))
    {
        m_datapoolAttached = true;
        complete(id, 0);
        return;
    }
    channel->close(KlyFunctor1<void, unsigned>());
    delete channel;
    complete(id, 1);
}

void KlyIPCSdkImpl::onDatapoolEnded(KlyIPCDatapoolChannel*)
{
    m_datapoolAttached = false;
}

// For failures before a request is posted: nobody waits yet, so there is nothing to release.
void KlyIPCSdkImpl::onServiceDone(int result)
{
    if (result != 0)
        traceClientError("Connection to service failed.");
}

// --- Operations -----------------------------------------------------------

bool KlyIPCSdkImpl::connect(char const* host, uint16_t port, uint32_t timeoutMs)
{
    KlyUserspaceMutexLock lock(m_callLock);
    m_admin.setAddress(host, port);
    blockingCall(CallConnect, timeoutMs);
    // The answer is the state after the wait, whichever of completion and time-out ended it.
    return m_connected.load();
}

bool KlyIPCSdkImpl::connectLocal(uint16_t port, uint32_t timeoutMs)
{
    return connect("127.0.0.1", port, timeoutMs);
}

void KlyIPCSdkImpl::disconnect()
{
    KlyUserspaceMutexLock lock(m_callLock);
    KlyIPCSdkImpl* self = this;
    // The call waits for the loop, so the flag is already false when it returns.
    m_admin.disconnect(KlyFunctor1<void, int>::fromCallable([self](int) { self->m_connected = false; }));
}

bool KlyIPCSdkImpl::isConnected()
{
    // Asked during another thread's blocking call, this waits until that call ends.
    KlyUserspaceMutexLock lock(m_callLock);
    return m_connected.load();
}

void KlyIPCSdkImpl::connectEventService(uint32_t timeoutMs)
{
    KlyUserspaceMutexLock lock(m_callLock);
    m_events.eventSystem().SetTypeManager(m_types);
    blockingCall(CallEventService, timeoutMs);
}

bool KlyIPCSdkImpl::isEventServiceConnected()
{
    KlyUserspaceMutexLock lock(m_callLock);
    return m_events.isAttached();
}

void KlyIPCSdkImpl::loadResourceConfiguration(char const* path)
{
    KlyUserspaceMutexLock lock(m_callLock);
    // Works once: the type manager and the decoder hold the first resourcer's pointer, so it must
    // not be replaced.
    if (m_resourcer != nullptr || path == nullptr)
        return;
    m_resourceFile.open(path);
    void* block = KlyMemoryManager::allocMem(sizeof(KlyResourcerImpl));
    if (block == nullptr)
        return;
    m_resourcer = new (block) KlyResourcerImpl(m_resourceFile.data(), m_resourceFile.size());
    m_resourcer->setTypeManager(&m_types);
    uint32_t count = 0;
    KlyResourceDescriptor const* resources = DefaultDescriptors::instance().getResourceDescriptors(count);
    for (uint32_t i = 0; resources != nullptr && i < count; ++i)
    {
        m_resourcer->registerResourceType(&resources[i]);
        if (resources[i].name != nullptr)
            m_types.setResourceManager(resources[i].name, m_resourcer);
    }
    m_imageDecoder.installDecoder(m_resourcer);
    m_resourcer->registerInterface(static_cast<KlyImageDecoder*>(&m_imageDecoder), KLY_IID_IMAGE_DECODER,
                                   KLY_INTERFACE_TOKEN);
}

// The datapool passes over a file that fails its checks (with OK); the
// client's copy is loaded only when every file named loads.
bool KlyIPCSdkImpl::loadValueFile(char const* path)
{
    // With 2 files registered, a rejected third still returns OK but leaves the count at 2 instead
    // of 3, which gives false.
    unsigned before = m_datapool.valueFileCount();
    return m_datapool.loadValues(path) == S::OK && m_datapool.valueFileCount() == before + 1;
}

bool KlyIPCSdkImpl::loadDatapoolFiles(char const* declarationPath, char const* valuesPath, char const* valuesPattern)
{
    // Evaluated left to right, so the type manager is set before the declaration is read. Once a
    // declaration is loaded, another call returns false.
    if (m_datapool.isDeclarationLoaded() || !m_datapool.setTypeManager(&m_types) || declarationPath == nullptr ||
        m_datapool.loadDeclaration(declarationPath) != S::OK)
        return false;
    if (valuesPath != nullptr)
    {
        KlyPath values(valuesPath);
        if (values.isFile())
        {
            if (!loadValueFile(valuesPath))
                return false;
        }
        else if (values.isDirectory())
        {
            kly::container::String pattern(valuesPattern != nullptr ? valuesPattern : "*");
            // A null pattern means "*". Entries that are not files are skipped, and the first
            // value file that fails ends the load.
            for (KlyPathRange range(values, pattern); !range.empty(); range.popFront())
            {
                KlyPath entry(values);
                entry += range;
                if (!entry.isFile())
                    continue;
                char const* text = entry.getString().getUTF8();
                if (text == nullptr || !loadValueFile(text))
                    return false;
            }
        }
    }
    return m_datapool.init() == S::OK;
}

void KlyIPCSdkImpl::connectDatapool(char const* declarationPath, char const* valuesPath, char const* valuesPattern,
                                    uint32_t timeoutMs)
{
    KlyUserspaceMutexLock lock(m_callLock);
    KlyWorkLoop* loop = getTaskPerformer()->GetMainWorkLoop();
    // The channel set-up below passes m_resourcer on, so loadResourceConfiguration must have
    // succeeded first.
    if (m_resourcer == nullptr)
    {
        onServiceDone(1);
        return;
    }
    if (!m_channelSetUp)
    {
        // Once, before the first request: from its update on, the channel
        // reads them on the loop.
        m_channel.setWorkLoop(loop);
        m_channel.setDatapoolAccess(&m_access);
        m_channel.setResourceManager(m_resourcer);
        m_channel.setDatapool(&m_datapool);
        m_channelSetUp = true;
    }
    // Loads on the caller's thread before the request, because the channel works on this copy;
    // timeoutMs does not cover the loading.
    if (!loadDatapoolFiles(declarationPath, valuesPath, valuesPattern))
    {
        onServiceDone(1);
        return;
    }
    // Marks the files as loaded, not the service as connected: connectDatapoolContext passes
    // contexts on even after a time-out.
    m_datapoolReady = true;
    blockingCall(CallDatapool, timeoutMs);
}

bool KlyIPCSdkImpl::isDatapoolConnected()
{
    KlyUserspaceMutexLock lock(m_callLock);
    return m_datapoolAttached.load();
}

void KlyIPCSdkImpl::connectDatapoolContext(uint16_t context)
{
    KlyUserspaceMutexLock lock(m_callLock);
    // Before the files are loaded the context is ignored, not kept for later.
    if (m_datapoolReady)
        m_channel.connectContext(context);
}

KlyExternalEventSystemImpl* KlyIPCSdkImpl::getExternalEventSystem()
{
    KlyUserspaceMutexLock lock(m_callLock);
    return &m_events.eventSystem();
}

KlyDatapoolAccess* KlyIPCSdkImpl::getDatapoolAccess()
{
    KlyUserspaceMutexLock lock(m_callLock);
    return &m_access;
}

KlyDatapool* KlyIPCSdkImpl::getDatapool()
{
    KlyUserspaceMutexLock lock(m_callLock);
    return &m_datapool;
}

KlyResourcerImpl* KlyIPCSdkImpl::getResourcer()
{
    KlyUserspaceMutexLock lock(m_callLock);
    // Null until loadResourceConfiguration has created it; the destructor frees it, so callers
    // must not.
    return m_resourcer;
}

// Takes no call lock: blockingCall and connectDatapool come here with it held, and locking this
// kind of mutex twice blocks.
KlyTaskPerformer* KlyIPCSdkImpl::getTaskPerformer()
{
    return m_admin.getTaskPerformer();
}

} // namespace ipc
} // namespace kly
