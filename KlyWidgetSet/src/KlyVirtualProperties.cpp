// Script-backed properties: the accessors that talk to a script through the
// interpreter's operand stack, the trigger and the trigger-list wiring.
#include "KlyPropertyContainerImpl.h"
#include "KlyPropertyDatapool.h"

#include "KlyActionInterpreter.h"
#include "KlyCoreContext.h"
#include "KlyDatapoolAccess.h"
#include "KlyPropertyContainerTrace.h"
#include "container/KlyString.h"
#include "events/KlyInternalEventSystem.h"
#include "params/KlyParameterStack.h"
#include "trace/KlyTraceServer.h"
#include "types/KlyTypeIds.h"

using kly::container::String;
using kly::tracing::TraceServer;

namespace {

// A null context and a context without an interpreter both give null, so callers need only one
// test before they touch the operand stack.
KlyActionInterpreter* interpreterOf(KlyCoreContext* context)
{
    return context != nullptr ? context->getActionInterpreter() : nullptr;
}

// Opens an operand-stack frame for one script call and closes it again.
class StackFrame
{
public:
    // m_open records whether StashPush succeeded. The destructor calls StashPop only in that case,
    // so pushes and pops stay balanced on every early return of the methods that hold a frame.
    explicit StackFrame(KlyParameterStackImpl& stack) : m_stack(stack), m_open(stack.StashPush()) {}
    ~StackFrame()
    {
        if (m_open)
            m_stack.StashPop();
    }
    bool open() const { return m_open; }

private:
    KlyParameterStackImpl& m_stack;
    bool m_open;
};

// On failure out keeps its old value. Callers rely on this by setting their default first:
// virtualWrite starts from false, executeOnTriggerWV from true.
bool popBool(KlyParameterStackImpl& stack, bool& out)
{
    uint8_t b = 0;
    if (!stack.Scalar_PopValue(KLY_TYPE_BOOL, &b, 1))
        return false;
    out = b != 0;
    return true;
}

} // namespace

// A script object is a 32-bit length word followed by the code at offset 4. Nothing is pushed or
// popped here: the caller opens the frame, pushes the operands and afterwards pops whatever the
// script left. The container passes itself along as the object the script runs for.
bool KlyPropertyContainerImpl::runScript(KlyCoreContext* context, uint8_t const* script)
{
    KlyActionInterpreter* interpreter = interpreterOf(context);
    if (interpreter == nullptr || script == nullptr)
        return false;
    // Script objects were checked against the end of the model file when
    // the stream was read: the length word and the code lie inside it.
    uint32_t length = kly_propU32(script);
    // False when the nesting limit refused the execution or the instruction
    // budget stopped it.
    return interpreter->execute(script + 4, length, this, context);
}

// Runs a read script and takes its result from the operand stack. The position is pushed only for
// an element read, so a script for the whole property gets no operand. The size argument matters
// only for FormValue; objects are popped by type alone. A false result covers a missing script or
// interpreter, a refused frame, a failed run and a result that can't be popped as the requested
// type.
bool KlyPropertyContainerImpl::virtualRead(KlyCoreContext* context, uint8_t const* script, bool element,
                                           uint32_t position, uint32_t type, void* out, uint32_t size,
                                           ValueForm form)
{
    KlyActionInterpreter* interpreter = interpreterOf(context);
    if (script == nullptr || interpreter == nullptr)
        return false;
    KlyParameterStackImpl& stack = interpreter->operandStack();
    StackFrame frame(stack);
    if (!frame.open())
        return false;
    int32_t p = static_cast<int32_t>(position);
    if (element && !stack.Scalar_PushValue(KLY_TYPE_INT32, &p, 4))
        return false;
    if (!runScript(context, script))
        return false;
    // The pop is evaluated before the frame's destructor runs, so the result is fetched while this
    // call's operands are still the current ones.
    return form == FormValue ? stack.Scalar_PopValue(type, out, size) : stack.Scalar_PopObject(type, out);
}

// Runs a write script, which must leave a bool telling whether the value changed. If that bool is
// missing the write reports failure, even though the script has already run. On every failure path
// changed is false.
bool KlyPropertyContainerImpl::virtualWrite(KlyCoreContext* context, uint8_t const* script, bool element,
                                            uint32_t position, uint32_t type, void const* in, uint32_t size,
                                            ValueForm form, bool& changed)
{
    changed = false;
    KlyActionInterpreter* interpreter = interpreterOf(context);
    if (script == nullptr || interpreter == nullptr)
        return false;
    KlyParameterStackImpl& stack = interpreter->operandStack();
    StackFrame frame(stack);
    if (!frame.open())
        return false;
    int32_t p = static_cast<int32_t>(position);
    if (element && !stack.Scalar_PushValue(KLY_TYPE_INT32, &p, 4))
        return false;
    // The value goes on after the position, so an element script finds the value on top and the
    // position below it. Swapping the two pushes would break every element write script.
    bool pushed = form == FormValue ? stack.Scalar_PushValue(type, in, size) : stack.Scalar_PushObject(type, in);
    if (!pushed || !runScript(context, script))
        return false;
    return popBool(stack, changed);
}

// The size is found by running the read script in full and measuring the resulting string, so
// asking for it costs as much as a read and has the script's side effects. On failure size is left
// untouched.
bool KlyPropertyContainerImpl::virtualStringSize(KlyCoreContext* context, uint8_t const* script, bool element,
                                                 uint32_t position, uint32_t& size)
{
    String text;
    if (!virtualRead(context, script, element, position, KLY_TYPE_STRING, &text, 0, FormObject))
        return false;
    size = text.getSize();
    return true;
}

// The script answers with a signed number, and a negative one counts as failure: 3 gives length 3,
// while -1 returns false and leaves length alone.
bool KlyPropertyContainerImpl::virtualLength(KlyCoreContext* context, uint8_t const* script, uint32_t& length)
{
    int32_t n = 0;
    if (!virtualRead(context, script, false, 0, KLY_TYPE_INT32, &n, 4, FormValue) || n < 0)
        return false;
    length = static_cast<uint32_t>(n);
    return true;
}

// Runs the trigger script with the initial flag as its operand, then notifies the observers unless
// the script answers false. With no script, no interpreter, no frame or no bool on the stack,
// notify stays true, so a change is reported rather than lost.
void KlyPropertyContainerImpl::executeOnTriggerWV(KlyPropertyRecord& record, KlyCoreContext* context, bool initial)
{
    // Only for these two kinds is record.value taken as a pointer to a KlyVirtualProperty, so the
    // kind must be tested before the cast below.
    uint32_t type = record.implementationType();
    if ((type != KlyPropertyImpl_Virtual && type != KlyPropertyImpl_VirtualList) || record.value == 0)
        return;
    KlyVirtualProperty* v = reinterpret_cast<KlyVirtualProperty*>(record.value);
    if (KLY_PropertyContainer.isEnabled(kly::tracing::TraceLevelDebug))
    {
        String name;
        getPropertyName(name, context, indexOf(record));
        String line("[KlyPropertyContainerImpl::executeOnTriggerWV] ");
        line.append(static_cast<void const*>(this));
        line.appendUTF8(":");
        line.append(static_cast<void const*>(&record));
        line.appendUTF8(" == ");
        line.append(name);
        TraceServer::trace(KLY_PropertyContainer, kly::tracing::TraceLevelDebug, line);
    }
    bool notify = true;
    KlyActionInterpreter* interpreter = interpreterOf(context);
    if (v->triggerScript != nullptr && interpreter != nullptr)
    {
        KlyParameterStackImpl& stack = interpreter->operandStack();
        StackFrame frame(stack);
        uint8_t flag = initial ? 1 : 0;
        if (frame.open() && stack.Scalar_PushValue(KLY_TYPE_BOOL, &flag, 1))
        {
            // The run's own result is not used; what counts is whether a bool can be popped
            // afterwards.
            runScript(context, v->triggerScript);
            bool answer = true;
            if (popBool(stack, answer))
                notify = answer;
        }
    }
    // The script's frame has closed by now, so scripts started by observers do not run inside it.
    if (notify)
        notifyObservers(record, context);
}

// Handles the event of a datapool item. Such events have group 4 and carry the item number as
// their event id; anything else is ignored. The item is observed again before the trigger runs,
// and the trigger runs even without a datapool.
void KlyPropertyContainerImpl::executeOnTrigger(KlyPropertyRecord& record, KlyCoreContext* context,
                                                KlyEventHandle const& event)
{
    KlyEventTractor* e = event.get();
    if (e == nullptr || e->groupId != 4)
        return;
    uint32_t item = e->eventId;
    if (KLY_PropertyContainer.isEnabled(kly::tracing::TraceLevelDebug))
    {
        String line("[KlyPropertyContainerImpl::executeOnTrigger] datapoolId: ");
        line.append(static_cast<unsigned>(item));
        TraceServer::trace(KLY_PropertyContainer, kly::tracing::TraceLevelDebug, line);
    }
    KlyDatapoolAccess* dp = klyprop::datapool(context);
    if (dp != nullptr)
        dp->observe(context->getContextWord(), item);
    executeOnTriggerWV(record, context, false);
}

// Connects the property to its three kinds of trigger: plain events, datapool items and properties
// of other containers. The record's address is the key of every subscription, so the record must
// stay in place until unsubscribeVirtualProperty has run with the same record.
void KlyPropertyContainerImpl::subscribeVirtualProperty(KlyPropertyRecord& record, KlyCoreContext* context,
                                                        bool observeNow)
{
    KlyVirtualProperty* v = reinterpret_cast<KlyVirtualProperty*>(record.value);
    if (v == nullptr || v->triggerList == nullptr || context == nullptr)
        return;
    KlyInternalEventSystemImpl* es = context->getEventSystem();
    KlyTriggerListView list(v->triggerList);
    KlyPropertyContainerImpl* self = this;
    // The handlers capture this index, not the record, and compare it with m_count each time they
    // fire.
    uint16_t index = indexOf(record);
    if (es != nullptr)
    {
        for (uint32_t i = 0; i < list.eventCount(); ++i)
        {
            KlyInternalEventSystemImpl::Handler handler =
                KlyInternalEventSystemImpl::Handler::fromCallable([self, context, index](KlyEventHandle) {
                    if (index < self->m_count)
                        self->executeOnTriggerWV(self->m_records[index], context, false);
                });
            es->Subscribe(SubscribeToEvent, list.eventGroup(i), list.eventId(i), &record, handler);
        }
        KlyDatapoolAccess* dp = context->datapoolAccess;
        for (uint32_t i = 0; i < list.itemCount(); ++i)
        {
            KlyInternalEventSystemImpl::Handler handler =
                KlyInternalEventSystemImpl::Handler::fromCallable([self, context, index](KlyEventHandle event) {
                    if (index < self->m_count)
                        self->executeOnTrigger(self->m_records[index], context, event);
                });
            es->Subscribe(SubscribeToEvent, 4, list.item(i), &record, handler);
            // Without observeNow, the first observe for this item comes from executeOnTrigger,
            // when its first event arrives.
            if (observeNow && dp != nullptr)
                dp->observe(context->getContextWord(), list.item(i));
        }
    }
    // Links do not need the event system, so they are connected even when there is none. One that
    // has no target or whose guard refuses is skipped without stopping the rest.
    for (uint32_t i = 0; i < v->linkCount; ++i)
    {
        KlyResolvedLink const& link = v->links[i];
        if (link.target == nullptr)
            continue;
        LinkGuard guard(context);
        if (!guard.ok)
            continue;
        KlyPropertyContainer* target = link.target;
        uint16_t targetIndex = link.propertyIndex;
        // On a change the target is observed again before the trigger script runs, in the same
        // order as for datapool items.
        KlyFunctor0<void> changed =
            KlyFunctor0<void>::fromCallable([self, context, target, targetIndex, index]() {
                target->observe(context, targetIndex, 0);
                if (index < self->m_count)
                    self->executeOnTriggerWV(self->m_records[index], context, false);
            });
        target->subscribe(context, targetIndex, reinterpret_cast<uintptr_t>(&record), changed, observeNow);
    }
}

// Mirrors subscribeVirtualProperty: the same lists are walked and the same record address is the
// key, so the trigger list and links must still be those used for subscribing.
void KlyPropertyContainerImpl::unsubscribeVirtualProperty(KlyPropertyRecord& record, KlyCoreContext* context,
                                                          bool detach)
{
    KlyVirtualProperty* v = reinterpret_cast<KlyVirtualProperty*>(record.value);
    if (v == nullptr || v->triggerList == nullptr || context == nullptr)
        return;
    KlyInternalEventSystemImpl* es = context->getEventSystem();
    KlyTriggerListView list(v->triggerList);
    if (es != nullptr)
    {
        for (uint32_t i = 0; i < list.eventCount(); ++i)
            es->Unsubscribe(SubscribeToEvent, list.eventGroup(i), list.eventId(i), &record);
        for (uint32_t i = 0; i < list.itemCount(); ++i)
            es->Unsubscribe(SubscribeToEvent, 4, list.item(i), &record);
    }
    for (uint32_t i = 0; i < v->linkCount; ++i)
    {
        KlyResolvedLink& link = v->links[i];
        if (link.target != nullptr)
        {
            LinkGuard guard(context);
            if (guard.ok)
                link.target->removeObserver(context, link.propertyIndex, reinterpret_cast<uintptr_t>(&record));
        }
        // With detach the target is cleared even if the guard refused, so no link keeps pointing
        // at another container. Without it the links stay and can be subscribed again.
        if (detach)
            link.target = nullptr;
    }
}
