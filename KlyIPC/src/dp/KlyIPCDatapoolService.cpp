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

// On the socket's loop.
void KlyIPCDatapoolService::accept(KlyIPCSocketChannel* socket)
{
    if (m_loop == nullptr || m_access == nullptr || m_datapool == nullptr)
    {
        traceInfo("IPC Datapool connection refused: no datapool.");
        refuse(socket);
        return;
    }
    KlyIPCDatapoolChannel* channel = make<KlyIPCDatapoolChannel>();
    if (channel == nullptr)
    {
        traceInfo("IPC Datapool connection refused: no memory.");
        refuse(socket);
        return;
    }
    channel->setWorkLoop(m_loop);
    channel->setDatapoolAccess(m_access);
    channel->setDatapool(m_datapool);
    channel->setResourceManager(m_resources);
    channel->setServedElsewhere(
        KlyIPCDatapoolChannel::ServedElsewhere(this, &KlyIPCDatapoolService::servedElsewhere));
    channel->setEnded(KlyFunctor1<void, KlyIPCDatapoolChannel*>(this, &KlyIPCDatapoolService::channelEnded));
    bool listed = false;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        listed = m_channels.tryAppend(channel);
    }
    if (!listed)
    {
        destroy(channel);
        refuse(socket);
        return;
    }
    if (!channel->start(socket))
    {
        {
            KlyUserspaceMutexLock lock(m_mutex);
            for (size_t i = 0; i < m_channels.size(); ++i)
            {
                if (m_channels[i] == channel)
                {
                    m_channels.removeAt(i);
                    break;
                }
            }
        }
        destroy(channel);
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

// On the main loop (the service's loop).
void KlyIPCDatapoolService::stop()
{
    kly::memory::GrowArray<KlyIPCDatapoolChannel*> taken;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        taken = static_cast<kly::memory::GrowArray<KlyIPCDatapoolChannel*>&&>(m_channels);
        m_channels = kly::memory::GrowArray<KlyIPCDatapoolChannel*>();
    }
    for (KlyIPCDatapoolChannel* c : taken)
        destroyOn(c, m_loop);  // closes it
}

void KlyIPCDatapoolService::release()
{
    stop();
    m_access = nullptr;
    m_datapool = nullptr;
    m_resources = nullptr;
}

} // namespace ipc
} // namespace kly
