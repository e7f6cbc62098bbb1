/*
 * Drives the animation containers of one scene through time. Commands from scripts and from C++
 * are queued on a record per container; onStepMarker, flushCommands or the timer then run
 * timeStep, where exec applies the queue, adds the elapsed time and calls execute on the
 * container. Records that end are marked dead and freed later by sweep, because reactions called
 * during a step can reach back into the animator while it walks the list. The timer is one-shot
 * and is armed again after a step that leaves records. detach stops it all, both when the scene
 * goes and from the destructor.
 */
#include "animation/KlyAnimatorImpl.h"

#include <new>

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyCoreTimer.h"
#include "KlyInterfaceIds.h"
#include "KlyModelContext.h"
#include "KlySceneRoot.h"
#include "KlyStandardFactories.h"
#include "KlyWidgetSetProps.h"
#include "KlyWidgetSetTrace.h"
#include "animation/KlyAnimationObject.h"
#include "animation/KlyParallelAnimation.h"
#include "events/KlyInternalEventSystem.h"
#include "loader/KlyInterfaceToken.h"
#include "memory/KlyMemoryManager.h"
#include "params/KlyParameterStack.h"
#include "system/KlyTime.h"

using kly::container::String;
using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;

namespace {

// Subscribe in the constructor and Unsubscribe in detach must use the same group and marker pair.
unsigned const StepGroup = 5;
unsigned const StepMarker = 1;
// A reaction that asks for another flush while one runs gets at most this
// many further passes.
unsigned const MaxFlushPasses = 4;

// The sum is formed in 64 bits and narrowed afterwards: 2147483640 + 16 is still 2147483656 when
// saturate gets it, where a 32-bit addition would overflow.
int32_t addTime(int32_t a, int64_t b)
{
    return klyws::saturate(static_cast<int64_t>(a) + b);
}

// The animator of the widget's scene for a script call, or null.
KlyAnimatorImpl* animatorOf(void* target, KlyWidgetModel* widget)
{
    return KlyAnimatorImpl::forWidget(static_cast<KlyAnimatorImpl*>(target), widget);
}

// Each script function pushes exactly one bool, also when the widget or its animator is missing.
void answer(KlyParameterStackImpl& stack, bool value)
{
    klyws::pushBool(stack, value);
}

// The pattern of all the script functions: pop the arguments, find the animator of the widget's
// scene, push the result. A null widget needs no test here, since forWidget returns null for it
// and the answer becomes false. True means that the command was queued, not that it has been
// applied.
void fnPlay(void* target, KlyParameterStackImpl& stack)
{
    KlyWidgetModel* w = klyws::popWidget(stack);
    KlyAnimatorImpl* a = animatorOf(target, w);
    answer(stack, a != nullptr && a->play(w, KlyAnimator::CompletionCallback()));
}

void fnReverse(void* target, KlyParameterStackImpl& stack)
{
    KlyWidgetModel* w = klyws::popWidget(stack);
    KlyAnimatorImpl* a = animatorOf(target, w);
    answer(stack, a != nullptr && a->reverse(w));
}

void fnPause(void* target, KlyParameterStackImpl& stack)
{
    KlyWidgetModel* w = klyws::popWidget(stack);
    KlyAnimatorImpl* a = animatorOf(target, w);
    answer(stack, a != nullptr && a->pause(w));
}

// The time lies above the widget on the stack, so it is popped first. Both pops run before either
// result is tested, so a bad time does not leave the widget unpopped.
void fnSetTime(void* target, KlyParameterStackImpl& stack)
{
    int32_t t = 0;
    bool const haveTime = klyws::popInt(stack, t);
    KlyWidgetModel* w = klyws::popWidget(stack);
    KlyAnimatorImpl* a = animatorOf(target, w);
    answer(stack, haveTime && a != nullptr && a->setTime(w, t));
}

void fnCancel(void* target, KlyParameterStackImpl& stack)
{
    KlyWidgetModel* w = klyws::popWidget(stack);
    KlyAnimatorImpl* a = animatorOf(target, w);
    answer(stack, a != nullptr && a->cancel(w));
}

void fnCancelReset(void* target, KlyParameterStackImpl& stack)
{
    KlyWidgetModel* w = klyws::popWidget(stack);
    KlyAnimatorImpl* a = animatorOf(target, w);
    answer(stack, a != nullptr && a->cancelReset(w));
}

void fnCancelEnd(void* target, KlyParameterStackImpl& stack)
{
    KlyWidgetModel* w = klyws::popWidget(stack);
    KlyAnimatorImpl* a = animatorOf(target, w);
    answer(stack, a != nullptr && a->cancelEnd(w));
}

void fnRunning(void* target, KlyParameterStackImpl& stack)
{
    KlyWidgetModel* w = klyws::popWidget(stack);
    KlyAnimatorImpl* a = animatorOf(target, w);
    answer(stack, a != nullptr && a->running(w));
}

void fnBeyond(void* target, KlyParameterStackImpl& stack)
{
    int32_t t = 0;
    bool const haveTime = klyws::popInt(stack, t);
    KlyWidgetModel* w = klyws::popWidget(stack);
    KlyAnimatorImpl* a = animatorOf(target, w);
    answer(stack, haveTime && a != nullptr && a->beyond(w, t));
}

void fnBefore(void* target, KlyParameterStackImpl& stack)
{
    int32_t t = 0;
    bool const haveTime = klyws::popInt(stack, t);
    KlyWidgetModel* w = klyws::popWidget(stack);
    KlyAnimatorImpl* a = animatorOf(target, w);
    answer(stack, haveTime && a != nullptr && a->before(w, t));
}

// The names scripts call. The row count is taken with sizeof in the member bindFunctions, so a new
// function needs only a row here.
klyws::FunctionBinding const s_bindings[] = {
    {"animation_play", &fnPlay},
    {"animation_reverse", &fnReverse},
    {"animation_running", &fnRunning},
    {"animation_pause", &fnPause},
    {"animation_set_time", &fnSetTime},
    {"animation_cancel", &fnCancel},
    {"animation_cancel_reset", &fnCancelReset},
    {"animation_cancel_end", &fnCancelEnd},
    {"animation_beyond", &fnBeyond},
    {"animation_before", &fnBefore},
};

} // namespace

// The initializers build on each other (scene, context, core, factory), which works because the
// members are declared in that order in the class. Each of them accepts a null predecessor, so a
// null scene gives an animator without core, factory or subscriptions.
KlyAnimatorImpl::KlyAnimatorImpl(KlySceneRoot* scene, uint32_t periodMs, KlyAnimatorList* list)
    : m_scene(scene),
      m_record(scene != nullptr ? scene->getCreationRecord() : nullptr),
      m_context(scene != nullptr ? scene->getWidgetContext() : nullptr),
      m_core(m_context != nullptr ? m_context->getCoreRuntime() : nullptr),
      m_sceneWidget(scene != nullptr ? scene->getSceneWidget() : nullptr),
      m_factory(m_context != nullptr ? m_context->getViewFactory() : nullptr),
      m_containerType(0xFFFFu),
      m_onPlay(klyws::makeRef("KlyAnimationContainer", "onPlay")),
      m_onPause(klyws::makeRef("KlyAnimationContainer", "onPause")),
      m_onTerminate(klyws::makeRef("KlyAnimationContainer", "onTerminate")),
      m_period(periodMs),
      m_list(list)
{
    if (m_factory != nullptr)
    {
        m_containerType = m_factory->getWidgetClassIndex("KlyAnimationContainer");
        m_factory->resolveProperties(&m_onPlay, 1);
        m_factory->resolveProperties(&m_onPause, 1);
        m_factory->resolveProperties(&m_onTerminate, 1);
    }
    // The functions are bound with this animator as target, though a call may concern a widget of
    // another scene; forWidget sorts that out on each call.
    bindFunctions();
    if (timer() == nullptr)
        klyws::traceText(KLY_WidgetSet_Animator, TraceLevelError,
                         "[Animator::Animator] no timer service available - cannot trigger animation redraw");
    KlyInternalEventSystemImpl* events = m_core != nullptr ? m_core->getEventSystem() : nullptr;
    if (events != nullptr)
        events->Subscribe(SubscribeToEvent, StepGroup, StepMarker, this,
                          KlyInternalEventSystemImpl::Handler(this, &KlyAnimatorImpl::onStepMarker));
    if (m_scene != nullptr && m_sceneWidget != nullptr)
        m_scene->subscribeLifetime(m_sceneWidget, this, KlyFunctor1<void, KlyEventHandle>(this, &KlyAnimatorImpl::sceneGone));
    if (m_list != nullptr)
    {
        // m_next is set before the head is published with release order, so a reader that acquires
        // the head also sees the rest of the chain.
        m_next = m_list->head.load(std::memory_order_acquire);
        m_list->head.store(this, std::memory_order_release);
    }
}

KlyAnimatorImpl::~KlyAnimatorImpl()
{
    // Timer, event system and scene hold handlers that point to this object, so they are released
    // before anything else.
    detach();
    if (m_list != nullptr)
    {
        KlyAnimatorImpl* head = m_list->head.load(std::memory_order_acquire);
        if (head == this)
            m_list->head.store(m_next, std::memory_order_release);
        else
            for (KlyAnimatorImpl* a = head; a != nullptr; a = a->m_next)
                if (a->m_next == this)
                {
                    // Unlinks this animator from the middle of the list; its own m_next stays as
                    // it was.
                    a->m_next = m_next;
                    break;
                }
    }
}

void KlyAnimatorImpl::bindFunctions()
{
    klyws::bindFunctions(m_core, nullptr, this, s_bindings, sizeof(s_bindings) / sizeof(s_bindings[0]));
}

// Climbs to the root of the widget's tree and compares it with the scene widgets, first that of
// `self`, then those in the list. Detached animators are passed over because they keep their old
// m_sceneWidget pointer.
KlyAnimatorImpl* KlyAnimatorImpl::forWidget(KlyAnimatorImpl* self, KlyWidgetModel* widget)
{
    if (self == nullptr || widget == nullptr)
        return nullptr;
    KlyWidgetModel* root = widget;
    // The step limit of 65536 ends the climb even if the parent chain never does.
    for (unsigned steps = 0; root->getParent() != nullptr && steps < 0x10000u; ++steps)
        root = root->getParent();
    if (!self->m_detached && self->m_sceneWidget == root)
        return self;
    if (self->m_list == nullptr)
        return nullptr;
    for (KlyAnimatorImpl* a = self->m_list->head.load(std::memory_order_acquire); a != nullptr; a = a->m_next)
        if (!a->m_detached && a->m_sceneWidget == root)
            return a;
    return nullptr;
}

KlyCoreTimer* KlyAnimatorImpl::timer()
{
    if (m_core == nullptr)
        return nullptr;
    return static_cast<KlyCoreTimer*>(m_core->getInterface(KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN));
}

// Starts one timer shot; handleTimer or flushCommands must call this again for the next one. An id
// of 0 counts as not armed, so a later flush with work left tries again.
void KlyAnimatorImpl::arm()
{
    KlyCoreTimer* t = timer();
    if (t == nullptr)
        return;
    klyws::traceText(KLY_WidgetSet_Animator, TraceLevelInfo, "[Animator::subscribeTimer] subscribing Timers");
    m_timerId = t->createTimer(m_period, KlyFunctor0<void>(this, &KlyAnimatorImpl::handleTimer));
    m_timerArmed = m_timerId != 0;
}

void KlyAnimatorImpl::cancelTimer()
{
    klyws::traceText(KLY_WidgetSet_Animator, TraceLevelDebug, "[Animator::cancelTimer] canceling Timers");
    KlyCoreTimer* t = timer();
    if (t != nullptr)
        t->cancelTimer(m_timerId);
    m_timerId = 0;
    m_timerArmed = false;
}

bool KlyAnimatorImpl::isContainer(KlyWidgetModel* widget)
{
    return animationOf(widget) != nullptr;
}

// Null for anything that is not a container, and for every widget once the animator is detached.
// The public operations test this first, so they refuse all work after detach.
KlyAnimationObject* KlyAnimatorImpl::animationOf(KlyWidgetModel* widget)
{
    // A container of the model's class tree whose object this library's
    // parallel animation factory made; the class tree alone says nothing of
    // the object.
    if (m_detached || !klyws::isKindOf(m_factory, widget, m_containerType))
        return nullptr;
    KlyParallelAnimation* container = nullptr;
    klyws::animationObjectOf(m_factory, widget, &container);
    return container;
}

// Dead records are skipped: one may still be in the list until the next sweep, and a new record
// for the same widget can exist beside it.
KlyAnimatorImpl::Record* KlyAnimatorImpl::find(KlyWidgetModel* widget)
{
    for (Record* r = m_records; r != nullptr; r = r->next)
        if (!r->dead && r->widget == widget)
            return r;
    return nullptr;
}

// `state` matters only for a new record. StateCreated lets the first play or reverse start from an
// end of the animation, while StatePaused makes it continue from the time the record holds.
KlyAnimatorImpl::Record* KlyAnimatorImpl::obtain(KlyWidgetModel* widget, uint8_t state)
{
    Record* r = find(widget);
    if (r != nullptr)
        return r;
    void* block = KlyMemoryManager::allocMem(sizeof(Record));
    if (block == nullptr)
        return nullptr;
    r = new (block) Record();
    r->owner = this;
    r->widget = widget;
    r->state = state;
    r->running = false;
    r->keep = true;
    r->dead = false;
    r->widgetGone = false;
    r->started = false;
    r->lastTick = 0;
    r->previousTick = 0;
    r->pendingDelta = 0;
    r->animationTime = 0;
    r->direction = 1;
    r->advanceCount = 0;
    r->firstStepLimit = m_period;
    // The record itself is the subscriber, so the handler knows which record the destroyed widget
    // belongs to, and freeRecord can unsubscribe with the same pointer.
    r->subscribed = m_scene != nullptr &&
                    m_scene->subscribeLifetime(widget, r, KlyFunctor1<void, KlyEventHandle>(r, &Record::destroyed));
    // New records go to the head. A record created by a reaction during a walk is therefore not
    // met in that pass, only in a further pass or the next step.
    r->next = m_records;
    m_records = r;
    m_idle = false;
    return r;
}

// Commands keep their order: cancel followed by play ends the animation with reason 1 and then
// starts it again from 0 in the same step.
bool KlyAnimatorImpl::queue(Record* record, uint8_t op, int32_t time)
{
    Command c = {op, time};
    return record->commands.tryAppend(c);
}

bool KlyAnimatorImpl::play(KlyWidgetModel* animation, CompletionCallback const& completion)
{
    if (!isContainer(animation))
        return false;
    Record* r = obtain(animation, StateCreated);
    if (r == nullptr || !queue(r, OpPlay))
        return false;
    // The completion is stored at once, not when the play command is applied. It replaces an
    // earlier one, while an empty completion leaves the earlier one in place.
    if (!completion.isEmpty())
        r->completion = completion;
    return true;
}

bool KlyAnimatorImpl::reverse(KlyWidgetModel* animation)
{
    if (!isContainer(animation))
        return false;
    Record* r = obtain(animation, StateCreated);
    return r != nullptr && queue(r, OpReverse);
}

bool KlyAnimatorImpl::pause(KlyWidgetModel* animation)
{
    if (!isContainer(animation))
        return false;
    Record* r = find(animation);
    if (r == nullptr)
    {
        // Pausing an animation that has no record creates one in the paused state without calling
        // onPause. The answer is false because no command was queued.
        obtain(animation, StatePaused);
        return false;
    }
    if (r->state == StatePaused || r->state == StateStopped)
        return false;
    return queue(r, OpPause);
}

bool KlyAnimatorImpl::setTime(KlyWidgetModel* animation, int32_t time)
{
    if (!isContainer(animation))
        return false;
    // Seeking works without a preceding play. The new record is paused, so setTime to 200 followed
    // by play starts at 200 and not at 0.
    Record* r = obtain(animation, StatePaused);
    return r != nullptr && queue(r, OpSetTime, time);
}

bool KlyAnimatorImpl::cancel(KlyWidgetModel* animation)
{
    if (!isContainer(animation))
        return false;
    // Uses find and not obtain: without a record there is nothing to cancel. cancelEnd and
    // cancelReset do create one, because they also move the animation to a time.
    Record* r = find(animation);
    return r != nullptr && queue(r, OpCancel);
}

bool KlyAnimatorImpl::cancelEnd(KlyWidgetModel* animation)
{
    if (!isContainer(animation))
        return false;
    Record* r = obtain(animation, StatePaused);
    return r != nullptr && queue(r, OpCancelEnd);
}

bool KlyAnimatorImpl::cancelReset(KlyWidgetModel* animation)
{
    if (!isContainer(animation))
        return false;
    Record* r = obtain(animation, StatePaused);
    return r != nullptr && queue(r, OpCancelReset);
}

bool KlyAnimatorImpl::running(KlyWidgetModel* animation)
{
    if (!isContainer(animation))
        return false;
    Record* r = find(animation);
    // The states up to StateBackward include StateCreated, so this is true right after play,
    // before any step has run. A queued cancel does not show until it is applied.
    return r != nullptr && r->state <= StateBackward;
}

// Asks the container directly and needs no record; before does the same.
bool KlyAnimatorImpl::beyond(KlyWidgetModel* animation, int32_t time)
{
    KlyAnimationObject* a = animationOf(animation);
    return a != nullptr && a->isBeyond(time);
}

bool KlyAnimatorImpl::before(KlyWidgetModel* animation, int32_t time)
{
    KlyAnimationObject* a = animationOf(animation);
    return a != nullptr && a->isBefore(time);
}

unsigned KlyAnimatorImpl::recordCount() const
{
    unsigned n = 0;
    for (Record* r = m_records; r != nullptr; r = r->next)
        if (!r->dead)
            ++n;
    return n;
}

void KlyAnimatorImpl::callPlay(Record* record, bool forward)
{
    if (!m_onPlay.isResolved())
        return;
    klyws::ScriptValue const kinds[] = {klyws::ScriptInt, klyws::ScriptBool};
    // Arguments travel as int32_t whatever their kind; `kinds` tells how each is to be read, so
    // both arrays must keep the same order and length.
    int32_t const args[] = {record->animationTime, forward ? 1 : 0};
    klyws::callScript(m_context, record->widget, m_onPlay.propertyIndex, kinds, args, 2, klyws::ScriptVoid, nullptr);
}

void KlyAnimatorImpl::callPause(Record* record)
{
    if (!m_onPause.isResolved())
        return;
    klyws::ScriptValue const kinds[] = {klyws::ScriptInt};
    int32_t const args[] = {record->animationTime};
    klyws::callScript(m_context, record->widget, m_onPause.propertyIndex, kinds, args, 1, klyws::ScriptVoid, nullptr);
}

// Reasons passed to onTerminate: 0 the animation ran out, 1 cancel, 2 the widget was destroyed, 3
// cancelEnd, 4 cancelReset.
void KlyAnimatorImpl::callTerminate(Record* record, int32_t reason)
{
    // The completion comes first and only once.
    if (!record->completion.isEmpty())
    {
        // Copied and cleared before the call, so that a completion which calls play with a new
        // completion does not have that one wiped afterwards.
        CompletionCallback completion = record->completion;
        record->completion.reset();
        completion(record->widget);
    }
    if (!m_onTerminate.isResolved())
        return;
    klyws::ScriptValue const kinds[] = {klyws::ScriptInt, klyws::ScriptInt};
    int32_t const args[] = {record->animationTime, reason};
    klyws::callScript(m_context, record->widget, m_onTerminate.propertyIndex, kinds, args, 2, klyws::ScriptVoid,
                      nullptr);
}

// Jumps to a time and lets the container show it. The difference is signed: from 500 to 200 it is
// -300, yet the direction passed is forward unless the state is StateBackward. Clearing
// advanceCount makes the first-step limit in exec apply again.
void KlyAnimatorImpl::setRecordTime(Record* record, int32_t time)
{
    int32_t const old = record->animationTime;
    record->animationTime = time;
    record->pendingDelta = 0;
    record->advanceCount = 0;
    KlyAnimationObject* a = animationOf(record->widget);
    if (a != nullptr && !record->widgetGone)
        a->execute(m_context, klyws::saturate(static_cast<int64_t>(time) - old), time, record->state != StateBackward);
}

// Carries out one command. Play and reverse do nothing when the animation already runs that way;
// from StateCreated or StateStopped they begin at 0 or at the end time, and from StatePaused they
// go on from the current time.
void KlyAnimatorImpl::apply(Record* r, Command const& c)
{
    KlyAnimationObject* a = r->widgetGone ? nullptr : animationOf(r->widget);
    switch (c.op)
    {
    case OpPlay:
        klyws::traceText(KLY_WidgetSet_Animator, TraceLevelDebug, "ActiveAnimation::exec play op");
        if (r->state == StateForward)
            break;
        if (r->state == StateCreated || r->state == StateStopped)
        {
            r->animationTime = 0;
            r->pendingDelta = 0;
            r->advanceCount = 0;
            if (a != nullptr)
                a->reset(true, 0);
        }
        // Time that piled up while paused must not count. When the direction turns while running
        // it is kept and applied the new way: at 300 with 16 pending, reverse leads to 284.
        if (r->state != StateBackward)
            r->pendingDelta = 0;
        // The reaction runs before the state changes, so a script that asks animation_running
        // inside onPlay of a resumed animation still gets false.
        callPlay(r, true);
        r->running = true;
        r->state = StateForward;
        r->direction = 1;
        break;
    case OpReverse:
        klyws::traceText(KLY_WidgetSet_Animator, TraceLevelDebug, "ActiveAnimation::exec reverse op");
        if (r->state == StateBackward)
            break;
        if (r->state == StateCreated || r->state == StateStopped)
        {
            r->animationTime = a != nullptr ? a->endTime() : INT32_MAX;
            r->pendingDelta = 0;
            r->advanceCount = 0;
            if (a != nullptr)
                a->reset(true, r->animationTime);
        }
        if (r->state != StateForward)
            r->pendingDelta = 0;
        callPlay(r, false);
        r->running = true;
        r->state = StateBackward;
        r->direction = -1;
        break;
    case OpPause:
        klyws::traceText(KLY_WidgetSet_Animator, TraceLevelDebug, "ActiveAnimation::exec pause op");
        r->running = false;
        r->keep = true;
        r->state = StatePaused;
        callPause(r);
        break;
    case OpSetTime:
        r->running = false;
        r->keep = true;
        r->state = StatePaused;
        callPause(r);
        setRecordTime(r, c.time);
        break;
    case OpCancel:
        r->state = StateStopped;
        r->running = false;
        callTerminate(r, 1);
        break;
    case OpCancelEnd:
        // The state is set before the jump, so the container is executed as forward even if the
        // animation was running backward.
        r->state = StateStopped;
        setRecordTime(r, a != nullptr ? a->endTime() : r->animationTime);
        callTerminate(r, 3);
        break;
    case OpCancelReset:
        r->state = StateStopped;
        setRecordTime(r, 0);
        callTerminate(r, 4);
        break;
    default:
        break;
    }
}

// One step of one record: add the elapsed time, apply the queued commands, then advance if it
// runs. False means that the record has ended and timeStep may drop it.
bool KlyAnimatorImpl::exec(Record* r, uint32_t now)
{
    KLYWS_TRACE(KLY_WidgetSet_Animator, TraceLevelDebug, {
        String name;
        klyws::widgetName(m_context, r->widget, name);
        s.appendUTF8("ActiveAnimation::exec on ");
        s.append(name);
    });
    if (r->started)
    {
        // Unsigned subtraction survives the wrap of the tick counter: from 4294967290 to 10 gives
        // 16.
        r->pendingDelta += static_cast<uint32_t>(now - r->lastTick);
        r->previousTick = r->lastTick;
    }
    else
    {
        r->started = true;
    }
    r->lastTick = now;
    r->keep = true;
    // With no time elapsed a running animation is not advanced again, as in a further pass of the
    // same step. Play and reverse set the flag themselves, so a start executes at once with a step
    // of 0.
    r->running = r->pendingDelta != 0;

    // Commands queued by the reactions below wait for the next step.
    kly::memory::GrowArray<Command> commands(static_cast<kly::memory::GrowArray<Command>&&>(r->commands));
    for (size_t i = 0; i < commands.size() && !r->dead; ++i)
        apply(r, commands[i]);
    if (r->dead)
        return false;

    if ((r->state == StateForward || r->state == StateBackward) && r->running)
    {
        if (r->advanceCount < 3)
            ++r->advanceCount;
        // Limits the first real step after a start. Play gives a step of 0 and count 1; if 40 ms
        // then pass with a period of 16, count 2 cuts them to 16. From count 3 on, steps are not
        // limited. A limit of 0 turns this off.
        if (r->advanceCount == 2 && r->firstStepLimit != 0 && r->pendingDelta > r->firstStepLimit)
            r->pendingDelta = r->firstStepLimit;
        int64_t const step = r->direction * r->pendingDelta;
        r->pendingDelta = 0;
        r->animationTime = addTime(r->animationTime, step);
        KLYWS_TRACE(KLY_WidgetSet_Animator, TraceLevelDebug, {
            String name;
            klyws::widgetName(m_context, r->widget, name);
            s.appendUTF8("ActiveAnimation::exec ");
            s.append(name);
            s.appendUTF8(" animationTime:");
            s.append(r->animationTime);
            s.appendUTF8(" currentTimeDifference:");
            s.append(static_cast<long long>(step));
        });
        KlyAnimationObject* a = r->widgetGone ? nullptr : animationOf(r->widget);
        bool const more =
            a != nullptr && a->execute(m_context, klyws::saturate(step), r->animationTime, r->state != StateBackward);
        // A missing animation object also ends the record here. If a reaction inside execute
        // destroyed the widget, the record is dead and has already had its termination with reason
        // 2.
        if (!more && !r->dead)
        {
            klyws::traceText(KLY_WidgetSet_Animator, TraceLevelDebug, "ActiveAnimation::exec completed animation:");
            r->state = StateStopped;
            r->running = false;
            r->keep = false;
            callTerminate(r, 0);
        }
    }
    // A stopped record has nothing left to do.
    return r->keep && r->state != StateStopped;
}

// Expects a record already unlinked from the list. The container is reset only while its widget
// exists, and with false, so its cached relative bases stay.
void KlyAnimatorImpl::freeRecord(Record* r)
{
    if (!r->widgetGone)
    {
        KlyAnimationObject* a = animationOf(r->widget);
        if (a != nullptr)
            a->reset(false, 0);
    }
    if (r->subscribed && m_scene != nullptr)
        m_scene->unsubscribeLifetime(r->widget, r);
    // The record was built with placement new in memory from KlyMemoryManager, so it is destroyed
    // by hand; this also releases its commands and completion.
    r->~Record();
    KlyMemoryManager::freeMem(r);
}

void KlyAnimatorImpl::sweep()
{
    // `p` points to the link that leads to the record, so removing the head needs no special case.
    for (Record** p = &m_records; *p != nullptr;)
    {
        Record* r = *p;
        if (r->dead)
        {
            *p = r->next;
            freeRecord(r);
        }
        else
        {
            p = &r->next;
        }
    }
}

// Runs one step over the records and returns true while any remain, paused ones included.
// m_inTimeStep keeps destruction and detach from sweeping records that this walk still points to.
bool KlyAnimatorImpl::timeStep()
{
    m_inTimeStep = true;
    unsigned passes = 0;
    do
    {
        m_flushAgain = false;
        for (Record* r = m_records; r != nullptr; r = r->next)
        {
            if (r->dead)
                continue;
            klyws::traceText(KLY_WidgetSet_Animator, TraceLevelDebug,
                             "[Animator::timeStep] Processing Animation Container");
            m_processing = r;
            bool const keep = exec(r, m_now);
            // A stopped record survives if a reaction queued a command on it, for example a play
            // from onTerminate that restarts the animation in the next pass or step.
            if (!keep && r->state != StateCreated && r->state != StateForward && r->state != StateBackward &&
                r->commands.empty())
                r->dead = true;
        }
        m_processing = nullptr;
    } while (m_flushAgain && ++passes < MaxFlushPasses);
    m_inTimeStep = false;
    // Only now are dead records freed, since neither the loop nor exec holds a pointer to one
    // anymore.
    sweep();
    if (m_records == nullptr)
    {
        m_idle = true;
        return false;
    }
    return true;
}

// Applies waiting commands without waiting for the timer. Work exists if a record is created or
// running, or has commands; paused records alone let the timer be cancelled but stay in the list.
void KlyAnimatorImpl::flushCommands()
{
    if (m_detached)
        return;
    if (m_inTimeStep)
    {
        // A reaction asked for a flush: the running step makes another pass.
        m_flushAgain = true;
        return;
    }
    bool qualifies = false;
    for (Record* r = m_records; r != nullptr && !qualifies; r = r->next)
        qualifies = !r->dead && (r->state <= StateBackward || !r->commands.empty());
    if (!qualifies)
    {
        klyws::traceText(KLY_WidgetSet_Animator, TraceLevelDebug,
                         "[Animator::flushCommands] No Running Animations canceling Timeout");
        if (m_timerArmed)
            cancelTimer();
        return;
    }
    // While the timer is armed the time of the last step is reused, so extra flushes do not
    // advance anything. With a last step at 1000, a flush at 1007 counts 0 ms and the tick at 1016
    // counts all 16.
    if (!m_timerArmed)
        m_now = KlyTime::getCurrentTime();
    if (timeStep())
    {
        klyws::traceText(KLY_WidgetSet_Animator, TraceLevelDebug,
                         "[Animator::flushCommands] timeStep returned true - there are more animations");
        if (!m_timerArmed)
            arm();
    }
    else
    {
        klyws::traceText(KLY_WidgetSet_Animator, TraceLevelDebug,
                         "[Animator::flushCommands] timeStep returned false - no more animations");
        if (m_timerArmed)
            cancelTimer();
    }
}

void KlyAnimatorImpl::handleTimer()
{
    // The shot has been used up, so the flag and id are cleared first; otherwise no new timer
    // would be armed below.
    m_timerArmed = false;
    m_timerId = 0;
    if (m_detached)
        return;
    m_now = KlyTime::getCurrentTime();
    klyws::traceText(KLY_WidgetSet_Animator, TraceLevelDebug, "[Animator::updateTime] now is now later");
    if (timeStep())
    {
        klyws::traceText(KLY_WidgetSet_Animator, TraceLevelDebug,
                         "[Animator::handleTimer] timeStep returned true - there are more animations");
        if (!m_timerArmed)
            arm();
    }
    else
    {
        klyws::traceText(KLY_WidgetSet_Animator, TraceLevelDebug,
                         "[Animator::handleTimer] timeStep returned false - no more animation");
    }
}

void KlyAnimatorImpl::onStepMarker(KlyEventHandle event)
{
    (void)event;
    // The script functions do not flush, so this is where their commands get applied when no timer
    // is running.
    flushCommands();
}

void KlyAnimatorImpl::Record::destroyed(KlyEventHandle event)
{
    (void)event;
    owner->widgetDestroyed(this);
}

// Ends all records of the widget in one go. The handler of another record of the same widget then
// finds it dead and returns.
void KlyAnimatorImpl::widgetDestroyed(Record* record)
{
    if (record->dead)
        return;
    KlyWidgetModel* widget = record->widget;
    // Every live record of the widget ends with reason 2; the record being
    // processed is only marked, the walk frees it afterwards.
    for (Record* r = m_records; r != nullptr; r = r->next)
    {
        if (r->dead || r->widget != widget)
            continue;
        // Marked first: a reaction that destroys the widget again finds
        // nothing left to end.
        r->state = StateStopped;
        r->running = false;
        r->widgetGone = true;
        r->dead = true;
        callTerminate(r, 2);
    }
    if (!m_inTimeStep)
        sweep();
}

void KlyAnimatorImpl::sceneGone(KlyEventHandle event)
{
    (void)event;
    detach();
}

void KlyAnimatorImpl::detach()
{
    if (m_detached)
        return;
    // Set first, so that operations, flushes and timer calls that arrive from here on do nothing.
    m_detached = true;
    if (m_timerArmed)
        cancelTimer();
    KlyInternalEventSystemImpl* events = m_core != nullptr ? m_core->getEventSystem() : nullptr;
    if (events != nullptr)
        events->Unsubscribe(SubscribeToEvent, StepGroup, StepMarker, this);
    if (m_scene != nullptr && m_sceneWidget != nullptr)
        m_scene->unsubscribeLifetime(m_sceneWidget, this);
    // No reactions and no container resets: the scene is going away.
    for (Record* r = m_records; r != nullptr; r = r->next)
    {
        // Marked as gone so that freeRecord leaves the containers alone; no completion is called
        // either.
        r->widgetGone = true;
        r->dead = true;
    }
    // During a step the records must outlive the walk. timeStep sweeps them itself, finds the list
    // empty and returns false, so the timer is not armed again.
    if (!m_inTimeStep)
        sweep();
}
