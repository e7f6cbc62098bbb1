#ifndef KLY_PROGRAM_STATE_H
#define KLY_PROGRAM_STATE_H

#include "KlyExport.h"
#include "trace/KlyTraceServer.h"

namespace kly {
namespace tracing {
namespace programstate {

// One profiling record as the program-state observer receives it.
struct ProgramStateRecord
{
    unsigned long long timeStamp; // microseconds of KlyTime::getPrecisionTimer
    unsigned channelId;
    unsigned values[TraceData::MaxValues];
};

// Published under interface 86 (KLY_IID_PROGRAM_STATE_OBSERVER) by whoever
// wants to follow the program state; the trace server calls it with its lock
// held, so an observer never traces. Operations in this order.
class ProgramStateObserver
{
public:
    virtual void onEnterState(unsigned v0, unsigned v1, unsigned v2, unsigned v3, unsigned v4,
                              unsigned long long timeUs) = 0;
    virtual void onMemoryReport(unsigned maximumKiB, unsigned usedKiB) = 0;
    // Never called by the trace server.
    virtual void onUnused() = 0;
    virtual void onTraceRecord(ProgramStateRecord const* record) = 0;

protected:
    ~ProgramStateObserver() {}
};

// The trace server's built-in output: turns profiling records into calls on
// the registered observer. Texts are ignored.
class KLY_EXPORT ProgramStateOutput : public TraceOutput
{
public:
    ProgramStateOutput() : m_observer(nullptr) {}

    // Replaces the observer (null removes it); always true.
    bool registerObserver(ProgramStateObserver* observer)
    {
        m_observer = observer;
        return true;
    }

    void trace(TraceChannel const& channel, unsigned level, kly::container::String const& text) override;
    void trace(TraceChannel const& channel, unsigned level, TraceData& data) override;

private:
    ProgramStateObserver* m_observer;
};

} // namespace programstate
} // namespace tracing
} // namespace kly

#endif
