#include "KlyIPCDatapoolService.h"

#include "KlyIPCDatapoolChannel.h"
#include "KlyIPCMemory.h"
#include "KlyIPCSocketChannel.h"
#include "KlyIPCTrace.h"
#include "workloop/KlyFunctorTask.h"
#include "workloop/KlyWorkLoop.h"

namespace kly {
namespace ipc {

namespace {

// Destroys a channel on its loop: from another loop the destruction is
// posted there and waited for (the loop lives while the channel holds its
// socket); on that loop, or without one, at once.
void destroyOn(KlyIPCDatapoolChannel* channel, KlyWorkLoop* callerLoop)
{
    KlyWorkLoop* loop = channel->servingLoop();
    if (loop == nullptr || loop == callerLoop)
    {
        destroy(channel);
        return;
    }
    KlyUserspaceMutex done;
    done.lock();
    // The finished step also runs when the loop discards the task.
    KlyFunctorTask task(KlyFunctor0<void>(), KlyFunctor0<void>::fromCallable([channel, &done] {
        destroy(channel);
        done.unlock();
    }));
    if (!loop->PerformTask(&task, 16))
    {
        destroy(channel);
        done.unlock();
    }
    done.lock();
    done.unlock();
}

// Frees a channel that closed itself, on its loop, after the callback that
// ended it has returned.
void destroyLater(KlyIPCDatapoolChannel* channel)
{
    KlyWorkLoop* loop = channel->servingLoop();
    KlyFunctorTask* task = loop != nullptr ? make<KlyFunctorTask>() : nullptr;
    if (task != nullptr)
    {
        task->setFinished(KlyFunctor0<void>::fromCallable([channel, task] {
            destroy(channel);
            destroy(task);
        }));
        if (loop->PerformTask(task, 16))
            return;
        destroy(task);
    }
    // No memory for the task: the channel stays closed, unfreed, rather
    // than be freed under the callback that is running.
    traceInfo("IPC Datapool closed channel kept: no memory.");
}

void refuse(KlyIPCSocketChannel* socket)
{
    socket->close(KlyFunctor1<void, unsigned>());
    delete socket;
}

} // namespace

KlyIPCDatapoolService::KlyIPCDatapoolService()
    : m_loop(nullptr), m_access(nullptr), m_datapool(nullptr), m_resources(nullptr)
{
}

KlyIPCDatapoolService::~KlyIPCDatapoolService()
{
    stop();
}

// On the socket's loop. The dependencies are checked, the channel listed
// and started in one critical section: release, on the main loop, either
// takes the started channel with the table or comes first and leaves
// nothing to serve with.
void KlyIPCDatapoolService::accept(KlyIPCSocketChannel* socket)
{
    KlyIPCDatapoolChannel* channel = nullptr;
    bool started = false;
    char const* refused = nullptr;  // the trace of a refusal, if any
    {
        KlyUserspaceMutexLock lock(m_mutex);
        if (m_loop == nullptr || m_access == nullptr || m_datapool == nullptr)
            refused = "IPC Datapool connection refused: no datapool.";
        else if ((channel = make<KlyIPCDatapoolChannel>()) == nullptr)
            refused = "IPC Datapool connection refused: no memory.";
        else
        {
            channel->setWorkLoop(m_loop);
            channel->setDatapoolAccess(m_access);
            channel->setDatapool(m_datapool);
            channel->setResourceManager(m_resources);
            channel->setServedElsewhere(
                KlyIPCDatapoolChannel::ServedElsewhere(this, &KlyIPCDatapoolService::servedElsewhere));
            channel->setEnded(
                KlyFunctor1<void, KlyIPCDatapoolChannel*>(this, &KlyIPCDatapoolService::channelEnded));
            // Listed before it starts: a started channel outside the table
            // would outlive release.
            if (m_channels.tryAppend(channel))
            {
                started = channel->start(socket);
                if (!started)
                    m_channels.removeAt(m_channels.size() - 1);
            }
        }
    }
    if (!started)
    {
        // Never started, so on no loop: freed here.
        if (channel != nullptr)
            destroy(channel);
        if (refused != nullptr)
            traceInfo(refused);
        refuse(socket);
        return;
    }
    traceInfo("IPC Datapool connection accepted.");
}

void KlyIPCDatapoolService::closed(KlyIPCSocketChannel*)
{
    // Channels own their connections and leave the table when they end.
}

// On the channel's loop, from inside its callback.
void KlyIPCDatapoolService::channelEnded(KlyIPCDatapoolChannel* channel)
{
    // A closed channel leaves the table at once; one that stop took is
    // stop's to free.
    bool found = false;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        for (size_t i = 0; i < m_channels.size(); ++i)
        {
            if (m_channels[i] == channel)
            {
                m_channels.removeAt(i);
                found = true;
                break;
            }
        }
    }
    if (found)
        destroyLater(channel);
}

bool KlyIPCDatapoolService::servedElsewhere(uint16_t context, KlyIPCDatapoolChannel const* asking)
{
    KlyUserspaceMutexLock lock(m_mutex);
    for (KlyIPCDatapoolChannel const* c : m_channels)
    {
        if (c != asking && c->isAccepted(context))
            return true;
    }
    return false;
}

size_t KlyIPCDatapoolService::channelCount()
{
    KlyUserspaceMutexLock lock(m_mutex);
    return m_channels.size();
}

void KlyIPCDatapoolService::setWorkLoop(KlyWorkLoop* loop)
{
    KlyUserspaceMutexLock lock(m_mutex);
    m_loop = loop;
}

void KlyIPCDatapoolService::setDatapoolAccess(KlyDatapoolAccess* access)
{
    KlyUserspaceMutexLock lock(m_mutex);
    m_access = access;
}

void KlyIPCDatapoolService::setDatapool(KlyDatapoolInterface* datapool)
{
    KlyUserspaceMutexLock lock(m_mutex);
    m_datapool = datapool;
}

void KlyIPCDatapoolService::setResourceManager(KlyResourcer* resources)
{
    KlyUserspaceMutexLock lock(m_mutex);
    m_resources = resources;
}

// On the main loop (the service's loop).
void KlyIPCDatapoolService::stop()
{
    closeAll(false);
}

void KlyIPCDatapoolService::release()
{
    closeAll(true);
}

void KlyIPCDatapoolService::closeAll(bool forget)
{
    kly::memory::GrowArray<KlyIPCDatapoolChannel*> taken;
    KlyWorkLoop* loop = nullptr;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        taken = static_cast<kly::memory::GrowArray<KlyIPCDatapoolChannel*>&&>(m_channels);
        m_channels = kly::memory::GrowArray<KlyIPCDatapoolChannel*>();
        loop = m_loop;
        if (forget)
        {
            m_access = nullptr;
            m_datapool = nullptr;
            m_resources = nullptr;
        }
    }
    // Destroyed unlocked: an own loop's accept may wait for the table
    // meanwhile, and destroyOn waits for that loop.
    for (KlyIPCDatapoolChannel* c : taken)
        destroyOn(c, loop);  // closes it
}

} // namespace ipc
} // namespace kly
