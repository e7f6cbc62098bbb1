/*
 * Turns a report into one text line for the trace and the platform log, then passes the report
 * itself to a single process-wide reporter. A KlyReportMsg starts this from its destructor: addMsg
 * formats, traces and logs outside the lock, and deliver then takes the lock and calls the
 * reporter or, with the report switch on, appends to a linked queue. setReporterCallback drains
 * that queue under the same lock, so a report from another thread waits until the older ones are
 * handed over.
 */
#include "report/KlyReport.h"

#include <new>
#include "memory/KlyAtomic.h"
#include "memory/KlyLog.h"
#include "memory/KlyMemoryManager.h"
#include "system/KlyDebugMode.h"
#include "trace/KlyTraceServer.h"

using kly::container::String;

namespace {

kly::tracing::TraceChannel s_traceReport("KLY_Report", kly::tracing::KLY_TRACE_ID_Report, 0);

struct QueuedReport
{
    QueuedReport* next;
    KlyReportMsgData data;
};

// The report sink: the reporter and the queue of reports kept until a
// reporter exists, both guarded by the lock. Created on first use, destroyed
// at process exit; reports after that are traced and logged only.
struct Sink
{
    KlyUserspaceMutex lock;
    KlyReporterFunctor reporter;
    QueuedReport* head;
    QueuedReport* tail;
    unsigned count;
    // Oldest reports dropped because the queue was full.
    unsigned dropped;

    Sink() : head(nullptr), tail(nullptr), count(0), dropped(0) {}
    ~Sink();

    void freeQueue()
    {
        while (head != nullptr)
        {
            QueuedReport* n = head;
            head = n->next;
            n->~QueuedReport();
            KlyMemoryManager::freeMem(n);
        }
        // Without this reset the next deliver would link its node behind a freed one. dropped
        // stays, as setReporterCallback reads it afterwards.
        tail = nullptr;
        count = 0;
    }

    // Takes the oldest report out of a full queue.
    void dropOldest()
    {
        QueuedReport* n = head;
        head = n->next;
        if (head == nullptr)
            tail = nullptr;
        n->~QueuedReport();
        KlyMemoryManager::freeMem(n);
        --count;
        // Only the first drop since the last handover is traced here, with the count already at 1;
        // setReporterCallback traces the total. Queuing 4106 reports keeps 4096 and drops 10.
        if (dropped++ == 0)
            traceDropped("Report queue full: dropping the oldest reports");
    }

    void traceDropped(char const* text)
    {
        if (!s_traceReport.isEnabled(kly::tracing::TraceLevelWarning))
            return;
        String line(text);
        line.appendUTF8(" (");
        line.append(dropped);
        line.appendUTF8(" dropped)");
        kly::tracing::TraceServer::trace(s_traceReport, kly::tracing::TraceLevelWarning, line);
    }
};

// Reports kept while no reporter exists (switch --report); older ones go.
unsigned const kMaxQueuedReports = 4096;

// A plain bool has no destructor to run at exit, so it can still be read after the Sink is gone.
bool s_sinkGone = false;

Sink* sink()
{
    if (s_sinkGone)
        return nullptr;
    static Sink s;
    return &s;
}

Sink::~Sink()
{
    freeQueue();
    reporter.reset();
    // From here on sink() returns null, so late reports touch neither the freed queue nor the
    // destroyed lock.
    s_sinkGone = true;
}

void deliver(KlyReportMsgData const& report)
{
    Sink* s = sink();
    if (s == nullptr)
        return;
    KlyUserspaceMutexLock guard(s->lock);
    if (!s->reporter.isEmpty())
    {
        s->reporter(report);
        return;
    }
    if (!KlyDebugMode::hasReport())
        return;
    if (s->count >= kMaxQueuedReports)
        s->dropOldest();
    // Raw memory plus placement new pairs with the explicit destructor call and freeMem in
    // freeQueue and dropOldest. Without memory the report is not queued.
    void* block = KlyMemoryManager::allocMem(sizeof(QueuedReport));
    if (block == nullptr)
        return;
    QueuedReport* q = new (block) QueuedReport();
    q->next = nullptr;
    q->data = report;
    if (s->tail != nullptr)
        s->tail->next = q;
    else
        s->head = q;
    s->tail = q;
    ++s->count;
}

} // namespace

KlyReportMsgData::KlyReportMsgData() : type(MsgTypeNone), number(-1), value(0) {}

KlyReportMsgData::KlyReportMsgData(EMsgType t) : type(t), number(-1), value(0) {}

KlyReportMsgData::KlyReportMsgData(KlyReportMsgData const& other)
    : type(other.type), number(other.number), location(other.location), text(other.text),
      sender(other.sender), value(other.value)
{
}

KlyReportMsgData& KlyReportMsgData::operator=(KlyReportMsgData const& other)
{
    if (this != &other)
    {
        type = other.type;
        number = other.number;
        location.assign(other.location);
        text.assign(other.text);
        sender.assign(other.sender);
        value = other.value;
    }
    return *this;
}

KlyReportMsgData::~KlyReportMsgData() {}

KlyReportMsg::KlyReportMsg(EMsgType t) : KlyReportMsgData(t) {}

KlyReportMsg::~KlyReportMsg()
{
    // The fields belong to the base class, which is destroyed after this body, so addMsg still
    // reads a whole report.
    KlyReport::addMsg(*this);
}

void KlyReport::addMsg(KlyReportMsgData const& report)
{
    // Signals are handled before the empty-text check because they may be raised without a text.
    if (report.type == KlyReportMsgData::MsgTypeSignal)
    {
        if (s_traceReport.isEnabled(kly::tracing::TraceLevelInfo))
        {
            String line;
            line.appendUTF8("Signal : ");
            // A number of 0x1203 is traced as 3; the reporter still gets the full number.
            line.append(static_cast<unsigned>(static_cast<uint32_t>(report.number) & 0xFFu));
            kly::tracing::TraceServer::trace(s_traceReport, kly::tracing::TraceLevelInfo, line);
        }
        deliver(report);
        return;
    }
    if (report.text.isEmpty())
        return;

    String line;
    line.append(report.sender);
    line.appendUTF8(" :: ");
    if (!report.location.isEmpty())
    {
        line.append(report.location);
        line.appendUTF8(" : ");
        line.append(static_cast<int>(report.number));
        line.appendUTF8(" : ");
    }
    line.append(report.text);

    // Types other than error and warning, such as 0 or 9, keep these information levels.
    unsigned level = kly::tracing::TraceLevelInfo;
    int logLevel = kly::log::LogInfo;
    if (report.type == KlyReportMsgData::MsgTypeError)
    {
        level = kly::tracing::TraceLevelError;
        logLevel = kly::log::LogError;
    }
    else if (report.type == KlyReportMsgData::MsgTypeWarning)
    {
        level = kly::tracing::TraceLevelWarning;
        logLevel = kly::log::LogWarning;
    }
    if (s_traceReport.isEnabled(level))
        kly::tracing::TraceServer::trace(s_traceReport, level, line);
    // The line is an argument, never a format: reports carry outside text.
    kly::log::message(logLevel, "%s", line.getUTF8());
    deliver(report);
}

bool KlyReport::setReporterCallback(KlyReporterFunctor const& reporter)
{
    Sink* s = sink();
    if (s == nullptr)
        return true;
    KlyUserspaceMutexLock guard(s->lock);
    s->reporter = reporter;
    // Removing the reporter leaves the queue and the dropped count in place for the next one.
    if (!s->reporter.isEmpty())
    {
        for (QueuedReport* q = s->head; q != nullptr; q = q->next)
            s->reporter(q->data);
        s->freeQueue();
        if (s->dropped != 0)
        {
            s->traceDropped("Queued reports handed over");
            // Counting from 0 again lets the next overflow trace its first drop.
            s->dropped = 0;
        }
    }
    return true;
}
