// The processing step of a core runtime: prologue, rounds behind step
// markers, deferred calls, commit, forwarding and the processing result; and
// the core's event tracer.
#include "KlyCoreRuntimeImpl.h"

#include "KlyCoreTimer.h"
#include "KlyCoreTraceChannels.h"
#include "KlyDatapoolAccess.h"
#include "KlyModelContext.h"
#include "KlyResourceTrace.h"
#include "KlyStateMachineModel.h"
#include "KlyStepMonitor.h"
#include "container/KlyString.h"
#include "events/KlyExternalEventSystem.h"
#include "report/KlyReport.h"
#include "system/KlyTime.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceLevelProfiling;

namespace {

unsigned const UInt32Type = 3;
unsigned const Int32Type = 7;

} // namespace

void KlyCoreRuntimeImpl::profile(kly::tracing::TraceChannel& channel, unsigned phase, unsigned user)
{
    if (!channel.isEnabled(TraceLevelProfiling))
        return;
    kly::tracing::TraceData data;
    data.append(phase);
    data.append(user);
    kly::tracing::TraceServer::trace(channel, TraceLevelProfiling, data);
}

// Brings in what arrived from outside before any round runs: the datapool update of this context,
// then the user's external events through m_externalHandler. The callers close the step monitor
// opened here.
void KlyCoreRuntimeImpl::prologue()
{
    if (m_stepMonitor != nullptr)
        m_stepMonitor->begin();
    noPublishHook();
    if (m_datapoolAccess != nullptr)
        m_datapoolAccess->update(getContextId());
    KlyExternalEventSystemImpl* external = m_modelContext->getEventSystem();
    if (external != nullptr)
        external->Fetch(static_cast<unsigned char>(m_userId), m_externalHandler);
}

// Closes the monitor right after the callback, without any round. processUpdates adds its rounds
// outside the monitored span, while processStep keeps them inside.
void KlyCoreRuntimeImpl::prepareStep(KlyFunctor0<void> const& callback)
{
    prologue();
    callback();
    if (m_stepMonitor != nullptr)
        m_stepMonitor->end();
}

void KlyCoreRuntimeImpl::processUpdates(KlyFunctor0<void> const& callback)
{
    prepareStep(callback);
    processUpdatesInternal(false);
}

void KlyCoreRuntimeImpl::processStep()
{
    prologue();
    if (KlyCoreTimer* t = timer())
    {
        // Lowered just while the timeouts execute. They run ahead of the rounds, so what they
        // queue or defer is worked off in this same step.
        m_timersNotExecuting = false;
        t->executeTimeouts();
        m_timersNotExecuting = true;
    }
    processUpdatesInternal(false);
    if (m_stepMonitor != nullptr)
        m_stepMonitor->end();
}

void KlyCoreRuntimeImpl::fetchDatapool()
{
    if (m_datapoolAccess != nullptr)
        m_datapoolAccess->fetch(getContextId(), m_datapoolHandler);
}

// Queues the marker whose delivery ends a round, with the round number as value 0. One record is
// reused: round 1 creates it, round 2 rewrites the value from 1 to 2 and publishes it again. False
// means that the round has no marker, and the caller must lower m_busy.
bool KlyCoreRuntimeImpl::publishStepMarker(uint32_t round)
{
    if (m_markerRecord != nullptr)
    {
        KlyEvent kept(m_markerRecord);
        if (m_internal.RewriteValue(kept, 0, UInt32Type, &round, 4))
            return m_internal.Publish(kept, nullptr);
        // Still queued or kept by a subscriber: that one stays as it is.
        m_internal.DecrementRef(*m_markerRecord);
        m_markerRecord = nullptr;
    }
    KlyEventTractor* t = m_internal.Create(m_internal, KlyStepGroup, KlyStepMarkerEvent, KlyStepMarkerEvent);
    if (t == nullptr)
        return false;
    KlyEventHandle owned = KlyEventHandle::adopt(t);
    KlyEvent e(t);
    m_internal.AppendValue(e, UInt32Type, &round, 4);
    if (!m_internal.Publish(e, nullptr))
        return false;
    m_markerRecord = owned.release();
    return true;
}

void KlyCoreRuntimeImpl::publishResult()
{
    // A count of 1 means that this core holds the sole reference, so no queue or subscriber still
    // has the record and it can go out again. The result carries no values, so nothing needs
    // rewriting.
    if (m_resultRecord != nullptr && m_resultRecord->refCount.get() == 1)
    {
        KlyEvent kept(m_resultRecord);
        m_internal.Publish(kept, nullptr);
        return;
    }
    if (m_resultRecord != nullptr)
    {
        m_internal.DecrementRef(*m_resultRecord);
        m_resultRecord = nullptr;
    }
    if (KlyEventTractor* t = m_internal.Create(m_internal, KlyStepGroup, KlyProcessingResultEvent, KlyProcessingResultEvent))
    {
        KlyEventHandle owned = KlyEventHandle::adopt(t);
        KlyEvent e(t);
        if (m_internal.Publish(e, nullptr))
            m_resultRecord = owned.release();
    }
}

void KlyCoreRuntimeImpl::releaseStepRecords()
{
    if (m_markerRecord != nullptr)
        m_internal.DecrementRef(*m_markerRecord);
    if (m_resultRecord != nullptr)
        m_internal.DecrementRef(*m_resultRecord);
    m_markerRecord = nullptr;
    m_resultRecord = nullptr;
}

void KlyCoreRuntimeImpl::roundStart(uint32_t round)
{
    // Fetched before the marker goes out, so that what m_datapoolHandler queues stands ahead of
    // the marker and belongs to this round.
    fetchDatapool();
    // Without its marker the round would never end: it ends at once.
    if (!publishStepMarker(round))
        m_busy = false;
}

void KlyCoreRuntimeImpl::runDeferredCalls()
{
    // At most two passes: calls appended during the first run in the second, those appended during
    // the second stay in m_deferred. processUpdatesInternal then asks for another round, so a call
    // that keeps appending itself meets the MaxRounds limit instead of looping here.
    for (unsigned pass = 0; pass < 2; ++pass)
    {
        fetchDatapool();
        if (m_deferred.empty())
            return;
        // Calls appended while these run form a new list.
        kly::memory::GrowArray<KlyFunctor0<void>> taken(static_cast<kly::memory::GrowArray<KlyFunctor0<void>>&&>(m_deferred));
        for (KlyFunctor0<void> const& call : taken)
            call();
    }
}

// Takes the place of roundStart in the first round. The marker is published before the startup, so
// events that the startup queues come behind it and call for a second round. A false from the
// input handler is no failure, because it can run without mappings; a false from the state
// machines ends the start.
bool KlyCoreRuntimeImpl::startStateMachines(uint32_t round)
{
    if (m_datapoolAccess != nullptr)
        m_datapoolAccess->update(getContextId());
    runDeferredCalls();
    if (!publishStepMarker(round))
        m_busy = false;
    m_inputHandler->startup();
    if (m_stateMachines->startup())
    {
        klyres::trace(KLY_CoreRuntime, TraceLevelInfo, "[KlyCoreRuntimeImpl::start] startup complete");
        return true;
    }
    m_running = false;
    klyres::trace(KLY_CoreRuntime, TraceLevelError, "[KlyCoreRuntimeImpl::start] Error starting state machines");
    return false;
}

// Handles a step that does not settle. The timer gets an empty functor, so its expiry runs no code
// of its own; events still queued are left for a later step.
void KlyCoreRuntimeImpl::cutOff(uint32_t round)
{
    {
        KlyReportMsg r(KlyReportMsgData::MsgTypeWarning);
        r.sender.appendUTF8("KlyCoreRuntime");
        r.text.appendUTF8("Possible endless loop detected. Check your model regarding such constructs and remove them. "
                          "Communication context ID: ");
        r.text.append(static_cast<unsigned>(m_userId));
    }
    klyres::trace(KLY_CoreRuntime_EventLoop, TraceLevelError, "[KlyCoreRuntime::processUpdatesInternal] User:",
                  static_cast<unsigned>(m_userId), " event forced to stop after ", round, " rounds of processing");
    if (KlyCoreTimer* t = timer())
        t->createTimer(CutOffDelayMs, KlyFunctor0<void>());
}

// Repeats rounds until one brings no change. A round publishes its marker, delivers events until
// m_busy falls, then runs the deferred calls. The commit, the forwarding and the result follow
// once, after the last round.
void KlyCoreRuntimeImpl::processUpdatesInternal(bool firstStep)
{
    unsigned const user = m_userId;
    profile(KLYPRF_ProcessingRound, 1, user);
    if (m_busy)
    {
        klyres::trace(KLY_CoreRuntime_EventLoop, TraceLevelError, "[KlyCoreRuntime::processUpdatesInternal] User:", user,
                      " processing method called recursively");
        profile(KLYPRF_ProcessingRound, 0, user);
        return;
    }
    if (!m_running)
    {
        // A stopped core takes no steps; what arrived waits for its start.
        profile(KLYPRF_ProcessingRound, 0, user);
        return;
    }
    // Scripts of this step (and of the start and the shutdown) read these.
    m_stepTimeStamp = KlyTime::getTimeStamp();
    m_stepClock = KlyTime::getCurrentTime();
    profile(KLYPRF_ProcessingRound_Process, 1, user);
    noPublishHook();
    uint32_t round = 0;
    for (;;)
    {
        // m_stepRequested is cleared before the round's work, so a request made during the round
        // survives until the check at its end.
        if (m_running && !m_busy)
        {
            m_busy = true;
            m_stepRequested = false;
        }
        ++round;
        unsigned delivered = 0;
        if (firstStep)
        {
            firstStep = false;
            if (!startStateMachines(round))
            {
                // No commit and no result: what started is shut down again
                // and the run ends.
                m_busy = false;
                m_lastRounds = round;
                {
                    KlyReportMsg r(KlyReportMsgData::MsgTypeError);
                    r.sender.appendUTF8("KlyCoreRuntime");
                    r.text.appendUTF8("Error starting state machines of user ");
                    r.text.append(user);
                }
                // The input handler was started ahead of the state machines, so both are shut
                // down, in reverse order. m_running is already false by then, and nothing of this
                // object is touched after the hook.
                m_stateMachines->shutdown();
                m_inputHandler->shutdown();
                m_startFailedHook();
                return;
            }
        }
        else
            roundStart(round);

        // While the core runs, the marker's delivery lowers m_busy and ends the loop, leaving
        // later events for the next round. If m_running falls, the loop drains the queue until
        // DeliverEvent answers false. A round whose marker failed delivers nothing.
        while (!(m_running && !m_busy))
        {
            if (!m_internal.DeliverEvent())
                break;
            ++delivered;
        }
        // Tested before the check for further changes: with a limit of, say, 10, rounds 1 to 10
        // may ask for another, and round 11 is cut off after its deliveries even if it was quiet.
        if (round > MaxRounds)
        {
            cutOff(round);
            break;
        }
        runDeferredCalls();
        // The marker itself counts as one delivery, so 1 means a quiet round, while the marker and
        // one key event make 2 and call for another. Events left behind the marker do the same.
        if (delivered > 1 || m_internal.HasEvents() || m_stepRequested || !m_deferred.empty())
        {
            klyres::trace(KLY_CoreRuntime_EventLoop, TraceLevelDebug, "[KlyCoreRuntime::processUpdatesInternal] User:",
                          user, " There are changes, another step is needed");
            continue;
        }
        klyres::trace(KLY_CoreRuntime_EventLoop, TraceLevelDebug, "[KlyCoreRuntime::processUpdatesInternal] User:", user,
                      " no changes triggered by the last ProcessingStep message");
        break;
    }
    m_lastRounds = round;
    // A round cut short or a marker that never came leaves nothing busy.
    m_busy = false;

    klyres::trace(KLY_CoreRuntime_EventLoop, TraceLevelDebug, "[KlyCoreRuntime::processUpdatesInternal] User:", user,
                  " Commiting Datapool Changes");
    // Done once per step, after the rounds have settled or were cut off, so the rounds are not
    // committed one by one; outgoing events leave after the commit.
    if (m_datapoolAccess != nullptr)
        m_datapoolAccess->commit(getContextId());
    m_coreEvents->forwardOutgoingEvents();
    profile(KLYPRF_ProcessingRound_Process, 0, user);

    publishResult();
    setAwakeHook();
    klyres::trace(KLY_CoreRuntime_EventLoop, TraceLevelDebug, "[KlyCoreRuntime::processUpdatesInternal] User:", user,
                  " Dispatching ProcessingResult");
    m_internal.DeliverEvent();
    profile(KLYPRF_ProcessingRound, 0, user);
}

namespace {

// Reads up to count Int32 parameters in order; answers how many were read.
unsigned readInts(KlyEventSystem& system, KlyEvent& e, int32_t* out, unsigned count)
{
    unsigned n = 0;
    // Stops at the first parameter that cannot be read, so the indexes below the count are filled
    // and the rest keep the caller's zeros.
    while (n < count && system.ReadValue(e, n, Int32Type, &out[n], 4))
        ++n;
    return n;
}

// Appends the parameters at the given indexes that were read, joined by
// ", "; signedAt names the one shown signed.
void appendRead(kly::container::String& text, int32_t const* values, unsigned read, unsigned const* shown,
                unsigned shownCount, unsigned signedAt)
{
    bool first = true;
    for (unsigned i = 0; i < shownCount; ++i)
    {
        unsigned index = shown[i];
        // Leaving at the first unread index relies on shown being in ascending order: with shown
        // 0, 2, 3 and 3 values read, 0 and 2 are written and 3 ends the loop.
        if (index >= read)
            break;
        if (!first)
            text.appendUTF8(", ");
        first = false;
        if (index == signedAt)
            text.append(static_cast<int>(values[index]));
        else
            text.append(static_cast<unsigned>(values[index]));
    }
}

} // namespace

void KlyCoreRuntimeImpl::traceEvent(KlyEventHandle event)
{
    // Every event of the core passes here: with the channel off only a
    // datapool event asks for its names (as it always has), the others end
    // at once.
    KlyEventTractor* record = event.get();
    if (record != nullptr && record->groupId != 4 && !KLY_CoreRuntime_Event.isEnabled(TraceLevelInfo))
        return;
    KlyEvent e(event);
    KlyEventSystem* system = e.getSystem();
    if (system == nullptr)
        return;
    unsigned group = 0;
    unsigned id = 0;
    system->GetGroupId(e, group);
    system->GetEventId(e, id);
    kly::container::String text;
    int32_t values[7] = {0, 0, 0, 0, 0, 0, 0};
    switch (group)
    {
    case 4:
    {
        kly::container::String contextName;
        kly::container::String itemName;
        if (m_datapoolAccess != nullptr)
            m_datapoolAccess->getNames(getContextId(), id, contextName, itemName);
        if (!KLY_CoreRuntime_Event.isEnabled(TraceLevelInfo))
            return;
        text.appendUTF8("DataPool<id:");
        text.append(itemName);
        text.appendUTF8("(");
        text.append(contextName);
        text.appendUTF8(")>");
        break;
    }
    case 7:
    {
        unsigned read = readInts(*system, e, values, 4);
        if (!KLY_CoreRuntime_Event.isEnabled(TraceLevelInfo))
            return;
        // Parameter 1 is left out of the text. Values 5, 9, -1, 12 are written as 5, -1, 12, with
        // index 2 signed.
        unsigned const shown[] = {0, 2, 3};
        klyres::appendParts(text, "KeyEvent<id:", id, ">");
        appendRead(text, values, read, shown, 3, 2);
        break;
    }
    case 8:
    {
        unsigned read = readInts(*system, e, values, 7);
        if (!KLY_CoreRuntime_Event.isEnabled(TraceLevelInfo))
            return;
        unsigned const shown[] = {0, 2, 3, 4, 5, 6};
        klyres::appendParts(text, "TouchEvent<id:", id, ">");
        appendRead(text, values, read, shown, 6, 2);
        break;
    }
    case 9:
    {
        unsigned read = readInts(*system, e, values, 3);
        if (!KLY_CoreRuntime_Event.isEnabled(TraceLevelInfo))
            return;
        unsigned const shown[] = {0, 2};
        klyres::appendParts(text, "Rotary<id:", id, ">");
        appendRead(text, values, read, shown, 2, 2);
        break;
    }
    default:
        if (!KLY_CoreRuntime_Event.isEnabled(TraceLevelInfo))
            return;
        // The marker and the result are tested before the general step-group branch, which would
        // otherwise take them and show a bare id.
        if (group == 2)
            klyres::appendParts(text, "Event<id:",
                                m_model != nullptr ? m_model->getEventName(id) : KlyStateMachineModel::NoName, ">");
        else if (group == KlyStepGroup && id == KlyStepMarkerEvent)
            text.appendUTF8("Step");
        else if (group == KlyStepGroup && id == KlyProcessingResultEvent)
            text.appendUTF8("Result");
        else if (group == KlyStepGroup)
            klyres::appendParts(text, "Event<id:", id, ", group:", group, ">");
        else
            klyres::appendParts(text, "Event<id:", id, ", group", group, ">");
        break;
    }
    kly::tracing::TraceServer::trace(KLY_CoreRuntime_Event, TraceLevelInfo, text);
}
