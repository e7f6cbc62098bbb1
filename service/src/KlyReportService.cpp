#include "KlyReportService.h"

#include "KlyReportStreamWriter.h"
#include "messenger/KlyMessenger.h"
#include "pd/KlySocketServicePD.h"
#include "system/KlyDebugMode.h"
#include "workloop/KlyWorkLoop.h"

namespace {

unsigned const kTaskPriority = 16;

// Leaves a held section for one scope.
class Unlocked
{
public:
    explicit Unlocked(KlyCriticalSectionPD& section) : m_section(section) { m_section.leave(); }
    ~Unlocked() { m_section.enter(); }
    Unlocked(Unlocked const&) = delete;
    Unlocked& operator=(Unlocked const&) = delete;

private:
    KlyCriticalSectionPD& m_section;
};

} // namespace

// Detaches on the client's loop for the destructor, which waits for it.
class KlyReportService::DetachTask : public kly::Task
{
public:
    explicit DetachTask(KlyReportService& service) : m_service(service), m_done(false) {}
    void execute() override { m_service.detach(); }
    void finished() override { m_done.store(true); }
    unsigned kind() const override { return 4; }
    bool done() const { return m_done.load(); }

private:
    KlyReportService& m_service;
    std::atomic<bool> m_done;
};

KlyReportService::KlyReportService(KlyMessenger* messenger, unsigned ackTimeoutMs, KlyWorkLoop* home)
    : m_messenger(messenger),
      m_ackTimeoutMs(ackTimeoutMs),
      m_home(home),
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
      m_failedTask(*this, &KlyReportService::onFailedTask),
      m_stallTask(*this, &KlyReportService::onFailedTask)
{
}

KlyReportService::~KlyReportService()
{
    KlyWorkLoop* loop = nullptr;
    {
        KlyCriticalSectionLock lock(m_mutex);
        loop = m_socket != nullptr ? m_loop : nullptr;
    }
    if (loop != nullptr && m_home != nullptr && loop != m_home)
    {
        // The client's loop never waits for a peer, so this wait is short.
        // The loop lives while the socket is attached (it is in its group).
        DetachTask task(*this);
        if (loop->PerformTask(&task, kTaskPriority))
        {
            while (!task.done())
                KlyThreadPD::sleepMs(1);
        }
    }
    detach();
}

bool KlyReportService::isAttached()
{
    KlyCriticalSectionLock lock(m_mutex);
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
        KlyCriticalSectionLock lock(m_mutex);
        if (m_socket != nullptr)
        {
            // One client at a time: the new one goes back at once.
            socket->close();
            Unlocked unlocked(m_mutex);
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
// The write task is posted after the mutex is left, so the loop does not
// wait for the reporting thread to leave it. The loop stays: a detach first
// replaces the reporter callback, which waits for this call to return.
void KlyReportService::onReport(KlyReportMsgData const& report)
{
    KlyWorkLoop* loop = nullptr;
    {
        KlyCriticalSectionLock lock(m_mutex);
        if (m_socket == nullptr || m_failed || m_endQueued)
            return;
        KlyReportStreamWriter writer(m_queue);
        if (!writer.writeRecord(report) || m_queue.size() > kMaxQueuedBytes)
        {
            m_failed = true;
            m_loop->PerformTask(&m_failedTask, kTaskPriority);
            return;
        }
        if (m_writing || m_writeQueued || m_loop == nullptr)
            return;
        m_writeQueued = true;
        loop = m_loop;
    }
    if (!loop->PerformTask(&m_writeTask, kTaskPriority))
    {
        KlyCriticalSectionLock lock(m_mutex);
        m_writeQueued = false;
    }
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
        KlyCriticalSectionLock lock(m_mutex);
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
        // A write that has not gone out within the limit detaches the client.
        if (m_writing)
            m_loop->PerformTaskDelayed(&m_stallTask, m_ackTimeoutMs, kTaskPriority);
    }
    if (failed)
        detach();
}

void KlyReportService::onWritten(unsigned count)
{
    bool endSent = false;
    {
        KlyCriticalSectionLock lock(m_mutex);
        m_writing = false;
        if (m_loop != nullptr)
            m_loop->Cancel(&m_stallTask);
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
    KlyCriticalSectionLock lock(m_mutex);
    if (m_socket == nullptr || m_loop == nullptr)
        return;
    publish(KLY_MID_RUN_RUNLEVEL_LOCK);
    m_holds.fetch_add(1);
    // Posted while the socket is attached: its loop exists. A detach
    // cancels the task and releases the hold.
    if (!m_loop->PerformTask(&m_shutdownTask, kTaskPriority))
    {
        Unlocked unlocked(m_mutex);
        releaseAllHolds();
    }
}

void KlyReportService::onShutdownTask()
{
    {
        KlyCriticalSectionLock lock(m_mutex);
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
        KlyCriticalSectionLock lock(m_mutex);
        good = count == 1 && m_ack == 1;
        if (good)
        {
            m_acknowledged = true;
            // An ack that comes while the shutdown hold waits for its end
            // byte to go out keeps the hold: releasing it here would let the
            // run go down and close the socket before the end byte is
            // written. The write's completion releases it.
            if (m_holds.load() > 0 && !m_endSent && m_socket != nullptr && !m_failed)
                return;
        }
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
        KlyCriticalSectionLock lock(m_mutex);
        socket = m_socket;
        m_socket = nullptr;
        if (socket != nullptr)
            socket->close();
        if (m_loop != nullptr)
        {
            m_loop->Cancel(&m_writeTask);
            m_loop->Cancel(&m_ackTimeoutTask);
            m_loop->Cancel(&m_failedTask);
            m_loop->Cancel(&m_shutdownTask);
            m_loop->Cancel(&m_stallTask);
        }
        m_loop = nullptr;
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
