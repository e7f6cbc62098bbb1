#include "KlyIPCDatapoolService.h"

#include "KlyIPCDatapoolChannel.h"
#include "KlyIPCSocketChannel.h"
#include "KlyIPCTrace.h"
#include "workloop/KlyFunctorTask.h"
#include "workloop/KlyWorkLoop.h"

namespace kly {
namespace ipc {

namespace {

// Frees a channel that closed itself on its loop, after the callback that
// ended it has returned.
void destroyLater(KlyWorkLoop* loop, KlyIPCDatapoolChannel* channel)
{
    KlyFunctorTask* task = new KlyFunctorTask();
    task->setFinished(KlyFunctor0<void>::fromCallable([channel, task] {
        delete channel;
        delete task;
    }));
    if (loop == nullptr || !loop->PerformTask(task, 16))
    {
        delete task;
        delete channel;
    }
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

void KlyIPCDatapoolService::accept(KlyIPCSocketChannel* socket)
{
    if (m_loop == nullptr || m_access == nullptr || m_datapool == nullptr)
    {
        traceInfo("IPC Datapool connection refused: no datapool.");
        socket->close(KlyFunctor1<void, unsigned>());
        delete socket;
        return;
    }
    KlyIPCDatapoolChannel* channel = new KlyIPCDatapoolChannel();
    channel->setWorkLoop(m_loop);
    channel->setDatapoolAccess(m_access);
    channel->setDatapool(m_datapool);
    channel->setResourceManager(m_resources);
    channel->setServedElsewhere(
        KlyIPCDatapoolChannel::ServedElsewhere(this, &KlyIPCDatapoolService::servedElsewhere));
    channel->setEnded(KlyFunctor1<void, KlyIPCDatapoolChannel*>(this, &KlyIPCDatapoolService::channelEnded));
    if (!m_channels.tryAppend(channel))
    {
        delete channel;
        socket->close(KlyFunctor1<void, unsigned>());
        delete socket;
        return;
    }
    if (!channel->start(socket))
    {
        m_channels.popBack();
        delete channel;
        socket->close(KlyFunctor1<void, unsigned>());
        delete socket;
        return;
    }
    traceInfo("IPC Datapool connection accepted.");
}

void KlyIPCDatapoolService::closed(KlyIPCSocketChannel*)
{
    // Channels own their connections and leave the table when they end.
}

void KlyIPCDatapoolService::channelEnded(KlyIPCDatapoolChannel* channel)
{
    // A closed channel leaves the table at once.
    for (size_t i = 0; i < m_channels.size(); ++i)
    {
        if (m_channels[i] == channel)
        {
            m_channels.removeAt(i);
            destroyLater(m_loop, channel);
            return;
        }
    }
}

bool KlyIPCDatapoolService::servedElsewhere(uint16_t context, KlyIPCDatapoolChannel const* asking)
{
    for (KlyIPCDatapoolChannel const* c : m_channels)
    {
        if (c != asking && c->isAccepted(context))
            return true;
    }
    return false;
}

void KlyIPCDatapoolService::stop()
{
    while (!m_channels.empty())
    {
        KlyIPCDatapoolChannel* c = m_channels.back();
        m_channels.popBack();
        delete c;  // closes it
    }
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
