#ifndef KLY_INSTANCE_DETECTOR_PD_H
#define KLY_INSTANCE_DETECTOR_PD_H

#include "KlyExport.h"
#include "util/KlyFunctor.h"
#include "KlyTask.h"

namespace kly {
namespace container {
class String;
}
}
class KlyWorkLoop;

// Tells whether another instance of the runtime already runs under the same
// name, and lets the first instance hear of later ones on its work loop.
// Windows: a named event (backslashes in the name count as slashes). The
// device build never detects another instance: open answers false.
class KLY_EXPORT KlyInstanceDetectorPD
{
public:
    enum Status
    {
        StatusNotOpen = 0,
        StatusFirstInstance = 1,
        StatusOtherInstanceRunning = 2
    };

    KlyInstanceDetectorPD();
    ~KlyInstanceDetectorPD();
    KlyInstanceDetectorPD(KlyInstanceDetectorPD const&) = delete;
    KlyInstanceDetectorPD& operator=(KlyInstanceDetectorPD const&) = delete;

    // True when the check could be made; sets the status. False when already
    // open. As first instance, with a loop and a notification, the
    // notification runs on that loop each time a later instance opens.
    bool open(kly::container::String const& name, KlyWorkLoop* loop, KlyFunctor0<void> const& notification);
    Status getStatus() const { return m_status; }
    // Ends the check; status 0.
    void close();

private:
    // Runs the signal handler on the loop; kind 5 in profiling records.
    class SignalTask : public kly::Task
    {
    public:
        explicit SignalTask(KlyInstanceDetectorPD& owner) : m_owner(owner) {}
        void execute() override { m_owner.onSignal(); }
        void finished() override {}
        unsigned kind() const override { return 5; }

    private:
        KlyInstanceDetectorPD& m_owner;
    };

    void onSignal();

    Status m_status;
    void* m_event;
    KlyWorkLoop* m_loop;
    SignalTask m_signalTask;
    KlyFunctor0<void> m_notification;
};

#endif
