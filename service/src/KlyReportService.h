#ifndef KLY_REPORT_SERVICE_H
#define KLY_REPORT_SERVICE_H

#include <atomic>
#include <stdint.h>

#include "KlyServiceTasks.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"
#include "pd/KlyThreadPD.h"
#include "report/KlyReport.h"
#include "util/KlyFunctor.h"

class KlyMessenger;
class KlySocketServicePD;
class KlyWorkLoop;

// Streams every report to one client (interface 59; service id 5 or an
// outgoing connection). Stream: greeting 00 02 00 00, one record per report
// (KlyReportStreamWriter::writeRecord), at shutdown the end byte 00, which
// the client answers with 01.
//
// The reporter callback never touches the socket: it appends the record to a
// queue that the socket's work loop writes. More than kMaxQueuedBytes
// waiting counts as a failed write. Detach (the client closed, a write
// failed, a byte other than 01 arrived) hands the socket to the done
// callback and, with --report, shuts the run down.
class KlyReportService
{
public:
    typedef KlyFunctor1<void, KlySocketServicePD*> DoneFunctor;
    static size_t const kMaxQueuedBytes = 1024u * 1024u;

    // The ack time limit bounds the shutdown hold after the end byte. home
    // is the loop the service is destroyed on (the main one); a client on
    // another loop is detached there, so its socket is closed and handed
    // back on the loop it belongs to.
    explicit KlyReportService(KlyMessenger* messenger, unsigned ackTimeoutMs = 5000, KlyWorkLoop* home = nullptr);
    // Installs an empty reporter, then detaches (on the client's loop).
    ~KlyReportService();

    // Starts the stream on a connected socket; call on its work loop. While
    // a client is attached another one is refused: its socket is closed and
    // handed back through the done functor at once.
    void attach(KlySocketServicePD* socket, DoneFunctor const& done);
    // Run level 102 going down, with a client attached: holds the level until
    // the client acknowledges the end byte (or the ack time limit passes, or
    // the client goes). Without a client nothing is held.
    void startShutdownHold();

    bool isAttached();
    int holdCount() const { return m_holds.load(); }

private:
    void onReport(KlyReportMsgData const& report);
    void onAck(unsigned count);
    void onWriteTask();
    void onWritten(unsigned count);
    void onShutdownTask();
    void onAckTimeout();
    void onFailedTask();
    void detach();
    void scheduleWrite();
    void releaseAllHolds();
    void publish(uint32_t id);
    class DetachTask;

    KlyMessenger* m_messenger;
    unsigned m_ackTimeoutMs;
    KlyWorkLoop* m_home;
    // An operating-system mutex: the reporter callback posts the write task
    // under it while the loop's write completion waits for it.
    KlyCriticalSectionPD m_mutex;
    KlySocketServicePD* m_socket;
    // The work loop of the attached socket (forgotten at detach: an own
    // loop may go with the socket).
    KlyWorkLoop* m_loop;
    DoneFunctor m_done;
    unsigned char m_ack;
    // Run-level holds taken and not yet released.
    std::atomic<int> m_holds;
    kly::memory::GrowArray<uint8_t> m_queue;
    kly::memory::GrowArray<uint8_t> m_sending;
    bool m_writing;
    bool m_writeQueued;
    bool m_failed;
    bool m_endQueued;
    bool m_endSent;
    bool m_acknowledged;
    kly::service::MemberTask<KlyReportService> m_writeTask;
    kly::service::MemberTask<KlyReportService> m_shutdownTask;
    kly::service::MemberTask<KlyReportService> m_ackTimeoutTask;
    kly::service::MemberTask<KlyReportService> m_failedTask;
    kly::service::MemberTask<KlyReportService> m_stallTask;
};

#endif
