/*
 * Keeps a list of popups in ascending order of priority and lets model scripts change it by stack
 * number. A script call pops its arguments, finds the stack through the state-machine set and
 * calls one of the stack's methods. These edit the entries themselves but leave the creating and
 * stopping of popups to the manager. attach has to come first, since it stores the manager that
 * insert needs and registers the script functions. Walks over the popups share one cursor, so a
 * begin call goes before next and two walks cannot overlap.
 */
#include "KlyPriorityStack.h"

#include <new>

#include "KlyCoreContext.h"
#include "KlyCoreDescriptors.h"
#include "KlyCoreRuntime.h"
#include "KlyCoreTraceChannels.h"
#include "KlyModelContext.h"
#include "KlyPopupStackManager.h"
#include "KlyResourceTrace.h"
#include "KlyStateMachineHandle.h"
#include "KlyStateMachines.h"
#include "memory/KlyMemoryManager.h"
#include "params/KlyParameterStack.h"
#include "report/KlyReport.h"
#include "types/KlyTypeIds.h"

using kly::tracing::TraceLevelError;

namespace {

void report(KlyReportMsgData::EMsgType type, char const* head, uint32_t number, char const* tail)
{
    KlyReportMsg r(type);
    r.sender.appendUTF8("PriorityStack");
    r.text.appendUTF8(head);
    r.text.append(static_cast<unsigned>(number));
    r.text.appendUTF8(tail);
}

// The popped bits are cut to 32 before they become signed, so 0xFFFFFFFF arrives as -1. When the
// pop fails, v keeps its old value.
bool popI32(KlyParameterStackImpl& s, int32_t& v)
{
    uint64_t bits = 0;
    if (!s.Number_Pop(KLY_TYPE_INT32, 4, bits))
        return false;
    v = static_cast<int32_t>(static_cast<uint32_t>(bits));
    return true;
}

// The priority stack of that number for a script function; none (with a
// report) when the set has no stack of that number or it is of another type.
KlyPriorityStack* stackFor(void* target, int32_t number, char const* function)
{
    KlyStateMachines* set = static_cast<KlyStateMachines*>(target);
    uint32_t n = static_cast<uint32_t>(number);
    KlyPopupStack* stack = set != nullptr ? set->getPopupStack(n) : nullptr;
    PopupStackDescriptor const* descriptor = stack != nullptr ? set->getPopupStackDescriptor(n) : nullptr;
    // The create function serves as the mark of the type: the downcast at the end is valid only
    // because the descriptor names klyCreatePriorityStack. A missing set, stack or descriptor ends
    // in the same report.
    if (descriptor == nullptr || descriptor->create != &klyCreatePriorityStack)
    {
        KlyReportMsg r(KlyReportMsgData::MsgTypeError);
        r.sender.appendUTF8("PriorityStack");
        r.text.appendUTF8(function);
        r.text.appendUTF8(": no priority stack ");
        r.text.append(static_cast<int>(number));
        return nullptr;
    }
    return static_cast<KlyPriorityStack*>(stack);
}

void reportArguments(char const* function)
{
    KlyReportMsg r(KlyReportMsgData::MsgTypeError);
    r.sender.appendUTF8("PriorityStack");
    r.text.appendUTF8(function);
    r.text.appendUTF8(": the arguments are not Int32 values");
}

// The four script functions; the last argument comes off the stack first.
void fnClear(void* target, KlyParameterStackImpl& s)
{
    int32_t number = 0;
    if (!popI32(s, number))
        return reportArguments("clearAllDynamicStateMachines");
    if (KlyPriorityStack* stack = stackFor(target, number, "clearAllDynamicStateMachines"))
        stack->clear();
}

void fnPop(void* target, KlyParameterStackImpl& s)
{
    int32_t number = 0, machine = 0;
    if (!popI32(s, machine) || !popI32(s, number))
        return reportArguments("popDynamicStateMachine");
    if (KlyPriorityStack* stack = stackFor(target, number, "popDynamicStateMachine"))
        stack->pop(static_cast<uint32_t>(machine));
}

void fnPush(void* target, KlyParameterStackImpl& s)
{
    int32_t number = 0, machine = 0, priority = 0;
    // The call pushDynamicStateMachine(1, 12, 5) gives priority 5, machine 12 and stack 1. The
    // first pop that fails ends the call before a stack is looked up.
    if (!popI32(s, priority) || !popI32(s, machine) || !popI32(s, number))
        return reportArguments("pushDynamicStateMachine");
    if (KlyPriorityStack* stack = stackFor(target, number, "pushDynamicStateMachine"))
        stack->insert(static_cast<uint32_t>(machine), priority);
}

void fnChange(void* target, KlyParameterStackImpl& s)
{
    int32_t number = 0, machine = 0, priority = 0;
    if (!popI32(s, priority) || !popI32(s, machine) || !popI32(s, number))
        return reportArguments("changeDynamicStateMachinePriority");
    if (KlyPriorityStack* stack = stackFor(target, number, "changeDynamicStateMachinePriority"))
        stack->changePriority(static_cast<uint32_t>(machine), priority);
}

struct Function
{
    char const* name;
    KlyUserActionFunction implementation;
};

// registerFunctions looks up the ids by these names, so they have to be spelled as the model
// spells them.
Function const s_functions[4] = {{"clearAllDynamicStateMachines", &fnClear},
                                 {"pushDynamicStateMachine", &fnPush},
                                 {"popDynamicStateMachine", &fnPop},
                                 {"changeDynamicStateMachinePriority", &fnChange}};

} // namespace

KlyPriorityStack::KlyPriorityStack()
    : m_context(nullptr), m_manager(nullptr), m_owner(nullptr), m_cursor(0), m_topDown(false)
{
}

// Entries still present are handed to the manager by clear, so the manager has to be alive as long
// as the stack holds popups. An empty stack does not touch it.
KlyPriorityStack::~KlyPriorityStack()
{
    clear();
}

// A machine stands in the stack at most once, because insert moves an existing entry instead of
// adding a second one. The first match is therefore the only one.
size_t KlyPriorityStack::find(uint32_t stateMachine) const
{
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].popup->getStateMachineId() == stateMachine)
            return i;
    return NotFound;
}

// With the priorities 1, 5, 5, 9 a new 5 goes to index 3, above its equals, a 0 to index 0 and a
// 10 to index 4, the end.
size_t KlyPriorityStack::placeOf(int32_t priority) const
{
    size_t i = 0;
    while (i < m_entries.size() && m_entries[i].priority <= priority)
        ++i;
    return i;
}

void KlyPriorityStack::registerFunctions(KlyCoreContext* context, KlyStateMachines* set)
{
    KlyModelContext* model = context->modelContext;
    KlyCoreRuntime* core = context->coreRuntime;
    if (model == nullptr || core == nullptr)
        return;
    // The target of each record is the set, not this stack; the number in the script call picks
    // the stack. A function the model does not know has the index 0xFFFFFFFF and is skipped.
    for (Function const& f : s_functions)
    {
        uint32_t id = model->getFunctionIndex(f.name);
        if (id == 0xFFFFFFFFu)
            continue;
        KlyActionRecord record;
        record.target = set;
        record.implementation = f.implementation;
        core->registerUserAction(id, record);
    }
}

bool KlyPriorityStack::attach(KlyCoreContext* context, KlyPopupStackManager* manager, KlyStateMachineHandle* mainHandle,
                              KlyStateMachines* set)
{
    if (context == nullptr || manager == nullptr)
        return false;
    // The popups of the stack live in the first main handle's scene and
    // manager: another handle cannot take them over.
    if (m_owner != nullptr && m_owner != mainHandle)
    {
        klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelError,
                      "[PriorityStack::attach] the stack belongs to SM:", static_cast<unsigned>(m_owner->getStateMachineId()),
                      ", attach of SM:", static_cast<unsigned>(mainHandle != nullptr ? mainHandle->getStateMachineId() : 0xFFFFFFFFu),
                      " refused");
        return false;
    }
    // The functions are registered on the first successful attach only. A later attach of the same
    // handle just renews the context and the manager.
    if (m_context == nullptr)
        registerFunctions(context, set);
    m_context = context;
    m_manager = manager;
    m_owner = mainHandle;
    return true;
}

void KlyPriorityStack::insert(uint32_t stateMachine, int32_t priority)
{
    if (m_manager == nullptr)
    {
        report(KlyReportMsgData::MsgTypeError, "Popup state machine:", stateMachine,
               " cannot be inserted: the stack belongs to no main state machine");
        return;
    }
    // Room first, so that a move or a new popup never fails half done.
    if (!m_entries.tryReserve(m_entries.size() + 1))
    {
        report(KlyReportMsgData::MsgTypeError, "Popup state machine:", stateMachine,
               " cannot be inserted: no memory");
        return;
    }
    Entry entry = {priority, nullptr};
    size_t at = find(stateMachine);
    if (at != NotFound)
    {
        report(KlyReportMsgData::MsgTypeWarning, "Popup state machine:", stateMachine, " is already inserted in stack");
        m_manager->markChanged(0);
        entry.popup = m_entries[at].popup;
        m_entries.removeAt(at);
    }
    else
    {
        entry.popup = m_manager->createPopup(stateMachine, this);
        if (entry.popup == nullptr)
            return;
    }
    // The place is worked out after the old entry is gone, since its removal shifts the ones above
    // it. Moving the lowest of the priorities 1, 5, 9 to 9 leaves 5, 9 and puts it at index 2.
    m_entries.tryInsert(placeOf(priority), entry);
}

void KlyPriorityStack::changePriority(uint32_t stateMachine, int32_t priority)
{
    size_t at = find(stateMachine);
    if (at == NotFound)
        return;
    Entry entry = m_entries[at];
    entry.priority = priority;
    m_entries.removeAt(at);
    if (m_manager != nullptr)
        m_manager->markChanged(0);
    // The removal left room for the entry.
    m_entries.tryInsert(placeOf(priority), entry);
}

void KlyPriorityStack::pop(uint32_t stateMachine)
{
    size_t at = find(stateMachine);
    if (at == NotFound)
    {
        report(KlyReportMsgData::MsgTypeWarning, "Popup state machine:", stateMachine, " does not exist in this stack");
        return;
    }
    // The entry goes before the manager is called, so a call of remove for the same popup from
    // there finds nothing and does not stop it twice.
    KlyStateMachineHandle* popup = m_entries[at].popup;
    m_entries.removeAt(at);
    if (m_manager != nullptr)
        m_manager->stopPopup(popup, this);
}

// Does the same as pop, but by handle; a popup that is not in the stack is passed over without a
// warning.
void KlyPriorityStack::remove(KlyStateMachineHandle* popup)
{
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].popup == popup)
        {
            m_entries.removeAt(i);
            if (m_manager != nullptr)
                m_manager->stopPopup(popup, this);
            return;
        }
}

bool KlyPriorityStack::contains(uint32_t stateMachine)
{
    return find(stateMachine) != NotFound;
}

void KlyPriorityStack::clear()
{
    if (m_entries.empty())
        return;
    if (m_manager != nullptr)
        for (Entry const& e : m_entries)
            m_manager->stopPopup(e.popup, this);
    // The list is emptied before the round below runs, so whatever the round calls already sees an
    // empty stack and a cursor at its start.
    m_entries.clear();
    m_cursor = 0;
    // Stopped and destroyed now, unless a round or a dispatch is running:
    // then that round or the next carries the stops out.
    if (m_manager != nullptr)
        m_manager->handleProcessingRound();
}

void KlyPriorityStack::beginTopDown()
{
    // The cursor stands one above the popup that comes next. Three entries give the indices 2, 1,
    // 0 and then null. If only one entry is left while the cursor is still 3, next lowers it to 1
    // and returns index 0.
    m_cursor = m_entries.size();
    m_topDown = true;
}

void KlyPriorityStack::beginBottomUp()
{
    m_cursor = 0;
    m_topDown = false;
}

KlyStateMachineHandle* KlyPriorityStack::next()
{
    if (m_topDown)
    {
        if (m_cursor == 0)
            return nullptr;
        // Entries may have gone since the iteration began.
        if (m_cursor > m_entries.size())
            m_cursor = m_entries.size();
        if (m_cursor == 0)
            return nullptr;
        return m_entries[--m_cursor].popup;
    }
    if (m_cursor >= m_entries.size())
        return nullptr;
    return m_entries[m_cursor++].popup;
}

// The address of this function also identifies the type in stackFor. The block comes from
// KlyMemoryManager, so the stack has to be given back through klyDestroyPriorityStack and not with
// delete.
KlyPopupStack* klyCreatePriorityStack(KlyCoreRuntime*)
{
    void* block = KlyMemoryManager::allocMem(sizeof(KlyPriorityStack));
    if (block == nullptr)
        return nullptr;
    return new (block) KlyPriorityStack();
}

void klyDestroyPriorityStack(KlyPopupStack* stack)
{
    if (stack == nullptr)
        return;
    // The destructor is virtual, so this call runs the one of KlyPriorityStack, which clears the
    // stack before its memory goes.
    stack->~KlyPopupStack();
    KlyMemoryManager::freeMem(stack);
}
