#include "KlyReportService.h"

#include "KlyReportStreamWriter.h"
#include "messenger/KlyMessenger.h"
#include "pd/KlySocketServicePD.h"
#include "system/KlyDebugMode.h"
#include "workloop/KlyWorkLoop.h"

namespace {

unsigned const kTaskPriority = 16;

} // namespace

KlyReportService::KlyReportService(KlyMessenger* messenger, unsigned ackTimeoutMs)
    : m_messenger(messenger),
      m_ackTimeoutMs(ackTimeoutMs),
      m_socket(nullptr),
      m_loop(nullptr),
      m_ack(0),
      m_holds(0),
      m_writing(false),
      m_writeQueued(false),
      m_failed(false),
      m_endQueued(false),
      m_endSent(false),
      m_acknowledged(false),
      m_writeTask(*this, &KlyReportService::onWriteTask),
      m_shutdownTask(*this, &KlyReportService::onShutdownTask),
      m_ackTimeoutTask(*this, &KlyReportService::onAckTimeout),
      m_failedTask(*this, &KlyReportService::onFailedTask)
{
}

KlyReportService::~KlyReportService()
{
    detach();
    if (m_loop != nullptr)
        m_loop->Cancel(&m_shutdownTask);
}

bool KlyReportService::isAttached()
{
    KlyUserspaceMutexLock lock(m_mutex);
    return m_socket != nullptr;
}

void KlyReportService::publish(uint32_t id)
{
    kly::service::publishMessage(m_messenger, id);
}

void KlyReportService::releaseAllHolds()
{
    for (int n = m_holds.exchange(0); n > 0; --n)
        publish(KLY_MID_RUN_RUNLEVEL_UNLOCK);
}

void KlyReportService::attach(KlySocketServicePD* socket, DoneFunctor const& done)
{
    if (socket == nullptr)
        return;
    bool started = false;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        if (m_socket != nullptr)
        {
            // One client at a time: the new one goes back at once.
            socket->close();
            KlyUserspaceMutexUnlock unlocked(m_mutex);
            done(socket);
            return;
        }
        m_loop = socket->getWorkloop();
        m_done = done;
        m_socket = socket;
        m_failed = m_endQueued = m_endSent = m_acknowledged = false;
        m_queue.clear();
        KlyReportStreamWriter writer(m_queue);
        started = m_loop != nullptr &&
                  socket->read(&m_ack, 1, KlyFunctor1<void, unsigned>(this, &KlyReportService::onAck)) &&
                  writer.writeU16(2) && writer.writeU16(0);
        if (started)
            scheduleWrite();
    }
    if (!started || !KlyReport::setReporterCallback(KlyReporterFunctor(this, &KlyReportService::onReport)))
        detach();
    releaseAllHolds();
}

// Any thread, under the report sink's lock.
void KlyReportService::onReport(KlyReportMsgData const& report)
{
    KlyUserspaceMutexLock lock(m_mutex);
    if (m_socket == nullptr || m_failed || m_endQueued)
        return;
    KlyReportStreamWriter writer(m_queue);
    if (!writer.writeRecord(report) || m_queue.size() > kMaxQueuedBytes)
    {
        m_failed = true;
        m_loop->PerformTask(&m_failedTask, kTaskPriority);
        return;
    }
    scheduleWrite();
}

// Under the mutex.
void KlyReportService::scheduleWrite()
{
    if (m_writing || m_writeQueued || m_queue.empty() || m_loop == nullptr)
        return;
    m_writeQueued = m_loop->PerformTask(&m_writeTask, kTaskPriority);
}

void KlyReportService::onWriteTask()
{
    bool failed = false;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        m_writeQueued = false;
        if (m_socket == nullptr || m_writing || m_queue.empty())
            return;
        kly::memory::GrowArray<uint8_t> spare(static_cast<kly::memory::GrowArray<uint8_t>&&>(m_sending));
        spare.clear();
        m_sending = static_cast<kly::memory::GrowArray<uint8_t>&&>(m_queue);
        m_queue = static_cast<kly::memory::GrowArray<uint8_t>&&>(spare);
        m_writing = m_socket->write(m_sending.data(), static_cast<unsigned>(m_sending.size()),
                                    KlyFunctor1<void, unsigned>(this, &KlyReportService::onWritten));
        failed = !m_writing;
    }
    if (failed)
        detach();
}

void KlyReportService::onWritten(unsigned count)
{
    bool endSent = false;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        m_writing = false;
        if (count == m_sending.size() && m_socket != nullptr)
        {
            if (m_endQueued && !m_endSent && m_queue.empty())
                endSent = m_endSent = true;
            else
                scheduleWrite();
            if (!endSent || !m_acknowledged)
            {
                if (endSent)
                    m_loop->PerformTaskDelayed(&m_ackTimeoutTask, m_ackTimeoutMs, kTaskPriority);
                return;
            }
        }
    }
    if (endSent)
        releaseAllHolds();  // acknowledged before the end byte went out
    else
        detach();
}

void KlyReportService::startShutdownHold()
{
    {
        KlyUserspaceMutexLock lock(m_mutex);
        if (m_loop == nullptr)
            return;  // never attached
    }
    publish(KLY_MID_RUN_RUNLEVEL_LOCK);
    m_holds.fetch_add(1);
    if (!m_loop->PerformTask(&m_shutdownTask, kTaskPriority))
        releaseAllHolds();
}

void KlyReportService::onShutdownTask()
{
    {
        KlyUserspaceMutexLock lock(m_mutex);
        KlyReportStreamWriter writer(m_queue);
        if (m_socket != nullptr && !m_failed && !m_endQueued && writer.writeU8(0))
        {
            m_endQueued = true;
            scheduleWrite();
            if (!m_writeQueued && !m_writing)
                m_endQueued = false;  // the write could not be scheduled
            else
                return;  // the hold ends with the ack, its time limit or the client
        }
    }
    releaseAllHolds();
}

void KlyReportService::onAckTimeout()
{
    releaseAllHolds();
}

void KlyReportService::onAck(unsigned count)
{
    bool good = false;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        good = count == 1 && m_ack == 1;
        if (good)
            m_acknowledged = true;
    }
    if (!good)
        detach();
    releaseAllHolds();
}

void KlyReportService::onFailedTask()
{
    detach();
}

void KlyReportService::detach()
{
    // No report reaches this service from here on: the sink's lock is taken
    // and released by the call.
    KlyReport::setReporterCallback(KlyReporterFunctor());
    KlySocketServicePD* socket = nullptr;
    DoneFunctor done;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        socket = m_socket;
        m_socket = nullptr;
        if (socket != nullptr)
            socket->close();
        if (m_loop != nullptr)
        {
            m_loop->Cancel(&m_writeTask);
            m_loop->Cancel(&m_ackTimeoutTask);
            m_loop->Cancel(&m_failedTask);
        }
        m_writing = m_writeQueued = false;
        m_queue.clear();
        m_sending.clear();
        done = m_done;
        m_done = DoneFunctor();
    }
    if (socket != nullptr)
    {
        done(socket);
        if (KlyDebugMode::hasReport())
            publish(KLY_MID_RUN_SHUTDOWN);
    }
    releaseAllHolds();
}
