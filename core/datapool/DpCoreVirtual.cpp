// Virtual items: datapool items whose value is computed by scripts of the
// action interpreter. The value cell of a loaded virtual item holds a holder
// that points into the mapped value file (the record, its tables and its byte
// code are never copied) together with the trigger flags.
//
// Scripts run on the interpreter of the context's script context with the
// context mutex released and the context's script depth raised. While any
// depth is not 0, nothing frees a holder or lowers the use of the file its
// byte code lives in: LoadValues refuses to load into the context, and Clear
// and Unload refuse to run.
#include "DpCoreInternal.h"

#include <new>

#include "container/KlyChunkData.h"
#include "container/KlyString.h"
#include "events/KlyInternalEventSystem.h"
#include "memory/KlyMemoryManager.h"
#include "params/KlyParameterStack.h"
#include "types/KlyTypeIds.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly_dp::rd32;

// What a loaded virtual record gives: the places inside the mapped value
// file, each checked against the file when the record was loaded.
struct DpCore::VirtualHolder
{
    enum
    {
        FlagLoadArgument = 1,   // argument of the next requested trigger run
        FlagRequested = 2       // on the execution-request list
    };
    enum Script
    {
        Trigger = 0,
        Read = 1,
        Write = 2,
        Length = 3
    };

    uint8_t const* entry;       // the item's value entry in the file
    uint8_t flags;
    uint8_t context;            // the context index the record was loaded for
    uint32_t observedCount;
    uint32_t pairCount;
    uint8_t const* observed;    // observedCount item ids
    uint8_t const* events;      // pairCount (group id, event id) pairs
    uint8_t const* scripts[4];  // each a byte count followed by the byte code

    uint32_t scriptCount(Script s) const { return rd32(scripts[s]); }
    uint32_t observedItem(uint32_t k) const { return rd32(observed + 4u * k); }
    uint32_t group(uint32_t k) const { return rd32(events + 8u * k); }
    uint32_t event(uint32_t k) const { return rd32(events + 8u * k + 4u); }
};

// Arguments and result of one script run.
struct DpCore::VirtualCall
{
    enum Value
    {
        None = 0,
        ByValue,    // type, value, size
        ByObject,   // type, object
        Bool,       // a bool (trigger argument, change answer)
        Int32       // an int32_t (length)
    };

    bool withIndex = false;  // the element index goes first, as int32_t
    int32_t index = 0;
    Value argument = None;
    unsigned argumentType = 0;
    void const* argumentValue = nullptr;
    unsigned argumentSize = 0;

    Value result = None;
    unsigned resultType = 0;
    void* resultValue = nullptr;
    unsigned resultSize = 0;

    char const* startText = nullptr;    // traced once the arguments are pushed
    char const* missingText = nullptr;  // traced when the result cannot be popped

    static VirtualCall read(bool object, unsigned type, void* out, unsigned size, char const* missing)
    {
        VirtualCall call;
        call.result = object ? ByObject : ByValue;
        call.resultType = type;
        call.resultValue = out;
        call.resultSize = size;
        call.missingText = missing;
        return call;
    }
    static VirtualCall write(bool object, unsigned type, void const* value, unsigned size, char const* missing)
    {
        VirtualCall call;
        call.argument = object ? ByObject : ByValue;
        call.argumentType = type;
        call.argumentValue = value;
        call.argumentSize = size;
        call.missingText = missing;
        return call;
    }
    VirtualCall& element(DpReference const& ref)
    {
        withIndex = true;
        index = static_cast<int32_t>(ref.element);
        return *this;
    }
};

namespace {

void traceRef(unsigned level, char const* prefix, DpReference const& ref)
{
    if (!KLY_Dp_Core.isEnabled(level))
        return;
    klyres::trace(KLY_Dp_Core, level, prefix, "item:", static_cast<unsigned>(ref.item), "[",
                  static_cast<unsigned>(ref.element), "],ctx:", static_cast<unsigned>(ref.contextWord));
}

void traceItem(char const* prefix, uint32_t item)
{
    if (KLY_Dp_Core.isEnabled(TraceLevelDebug))
        klyres::trace(KLY_Dp_Core, TraceLevelDebug, prefix, static_cast<unsigned>(item));
}

// A table of the record: a count, then a self-relative offset to count
// entries of width bytes. Null when the table or its entries leave the file;
// a table without entries is only checked for its own two words.
uint8_t const* tableOf(uint8_t const* word, uint8_t const* begin, uint8_t const* end, unsigned width,
                       uint32_t& count)
{
    uint8_t const* table = kly_dp::relativeTarget(word, begin, end, 8);
    if (table == nullptr)
        return nullptr;
    count = rd32(table);
    if (count == 0)
        return table;
    return kly_dp::relativeTarget(table + 4, begin, end, static_cast<uint64_t>(count) * width);
}

// A script of the record: a byte count (not necessarily aligned) and that
// many bytes of byte code, all inside the file.
uint8_t const* scriptOf(uint8_t const* word, uint8_t const* begin, uint8_t const* end)
{
    uint8_t const* script = kly_dp::relativeTarget(word, begin, end, 4);
    if (script == nullptr || rd32(script) > static_cast<uint64_t>(end - script) - 4)
        return nullptr;
    return script;
}

} // namespace

// Reads the record that entry leads to. Everything it refers to must lie
// inside [begin, end) and every observed item must exist.
bool DpCore::priv_virtual_Decode(uint8_t const* entry, uint8_t const* begin, uint8_t const* end,
                                 VirtualHolder& holder) const
{
    uint8_t const* record = kly_dp::relativeTarget(entry, begin, end, 24);
    if (record == nullptr)
        return false;
    holder.entry = entry;
    uint8_t const* observed = tableOf(record, begin, end, 4, holder.observedCount);
    uint32_t words = 0;
    uint8_t const* events = tableOf(record + 4, begin, end, 4, words);
    if (observed == nullptr || events == nullptr)
        return false;
    holder.observed = observed;
    holder.events = events;
    holder.pairCount = words / 2;
    for (uint32_t k = 0; k < holder.observedCount; ++k)
        if (holder.observedItem(k) >= m_itemCount)
            return false;
    for (unsigned s = 0; s < 4; ++s)
    {
        holder.scripts[s] = scriptOf(record + 8 + 4 * s, begin, end);
        if (holder.scripts[s] == nullptr)
            return false;
    }
    return true;
}

DpCore::VirtualHolder* DpCore::priv_virtual_Holder(unsigned contextIndex, uint32_t item)
{
    return reinterpret_cast<VirtualHolder*>(*sideCell(contextIndex, item));
}

KlyActionInterpreter* DpCore::priv_virtual_Interpreter(unsigned contextIndex)
{
    KlyCoreContext* sc = m_contexts[contextIndex].scriptContext;
    return sc != nullptr ? sc->getActionInterpreter() : nullptr;
}

bool DpCore::isScriptRunning()
{
    for (uint32_t c = 0; m_contexts != nullptr && c < m_contextCount; ++c)
    {
        Context& ctx = m_contexts[c];
        bool running;
        {
            KlyUserspaceMutexLock lock(ctx.mutex);
            running = ctx.scriptDepth != 0;
        }
        if (running)
            return true;
    }
    return false;
}

bool DpCore::priv_virtual_RefuseRelease(char const* operation)
{
    if (!isScriptRunning())
        return false;
    klyres::trace(KLY_Dp_Core, TraceLevelError, operation, " refused: a script is running");
    return true;
}

// Script run: stash, push the arguments, run with the context mutex
// released, pop the result, stash pop.
DpCore::VirtualRun DpCore::priv_virtual_Run(DpReference const& ref, uint8_t const* script, VirtualCall& call)
{
    KlyParameterStackImpl& stack = priv_virtual_Interpreter(ref.contextIndex)->operandStack();
    if (!stack.StashPush())
        return RunNotStarted;
    bool pushed = true;
    if (call.withIndex)
        pushed = stack.Scalar_PushValue(KLY_TYPE_INT32, &call.index, 4);
    if (pushed)
    {
        switch (call.argument)
        {
        case VirtualCall::ByValue:
            pushed = stack.Scalar_PushValue(call.argumentType, call.argumentValue, call.argumentSize);
            break;
        case VirtualCall::ByObject:
            pushed = stack.Scalar_PushObject(call.argumentType, call.argumentValue);
            break;
        case VirtualCall::Bool:
            pushed = stack.Scalar_PushValue(KLY_TYPE_BOOL, call.argumentValue, 1);
            break;
        default:
            break;
        }
    }
    if (!pushed)
    {
        stack.StashPop();
        return RunNotStarted;
    }
    if (call.startText != nullptr)
        traceRef(TraceLevelDebug, call.startText, ref);
    bool ok = priv_RunScript(ref.contextIndex, script + 4, rd32(script));
    bool popped;
    switch (call.result)
    {
    case VirtualCall::ByValue:
        popped = stack.Scalar_PopValue(call.resultType, call.resultValue, call.resultSize);
        break;
    case VirtualCall::ByObject:
        popped = stack.Scalar_PopObject(call.resultType, call.resultValue);
        break;
    case VirtualCall::Bool:
        popped = stack.Scalar_PopValue(KLY_TYPE_BOOL, call.resultValue, 1);
        break;
    case VirtualCall::Int32:
        popped = stack.Scalar_PopValue(KLY_TYPE_INT32, call.resultValue, 4);
        break;
    default:
        popped = true;
        break;
    }
    if (!popped)
        traceRef(TraceLevelError, call.missingText, ref);
    stack.StashPop();
    return ok && popped ? RunSucceeded : RunFailed;
}

// Marks the observed items of a record as read by the reference's context.
// Items that the context neither reads nor writes are not its to mark.
void DpCore::priv_virtual_ReadObserved(DpReference const& ref, VirtualHolder const& holder)
{
    for (uint32_t k = 0; k < holder.observedCount; ++k)
    {
        DpReference r = ref;
        r.item = holder.observedItem(k);
        if (priv_CheckRead(r) == KlyDatapoolStatus::OK)
            priv_IndicateRead(r);
    }
}

KlyDatapoolStatus DpCore::priv_virtual_Read(DpReference const& ref, unsigned script, VirtualCall& call)
{
    KlyDatapoolStatus st = priv_CheckRead(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    VirtualHolder* holder = priv_virtual_Holder(ref.contextIndex, ref.item);
    VirtualHolder::Script s = static_cast<VirtualHolder::Script>(script);
    if (priv_virtual_Interpreter(ref.contextIndex) == nullptr)
        st = KlyDatapoolStatus::Unknown;
    else if (holder == nullptr || holder->scriptCount(s) == 0)
        st = KlyDatapoolStatus::NoScript;
    else
    {
        VirtualRun run = priv_virtual_Run(ref, holder->scripts[s], call);
        st = run == RunSucceeded ? KlyDatapoolStatus::OK : KlyDatapoolStatus::Unknown;
        // The holder outlives the run: nothing releases it while a script
        // of this context runs.
        if (run != RunNotStarted && !ref.silent)
            priv_virtual_ReadObserved(ref, *holder);
    }
    if (!ref.silent)
        priv_IndicateRead(ref);
    return st;
}

KlyDatapoolStatus DpCore::priv_virtual_Write(DpReference const& ref, VirtualCall& call)
{
    KlyDatapoolStatus st = priv_CheckWrite(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    if (priv_virtual_Interpreter(ref.contextIndex) == nullptr)
        return KlyDatapoolStatus::Unknown;
    VirtualHolder* holder = priv_virtual_Holder(ref.contextIndex, ref.item);
    if (holder == nullptr || holder->scriptCount(VirtualHolder::Write) == 0)
        return KlyDatapoolStatus::NoScript;
    uint8_t changed = 0;
    call.result = VirtualCall::Bool;
    call.resultValue = &changed;
    VirtualRun run = priv_virtual_Run(ref, holder->scripts[VirtualHolder::Write], call);
    if (changed != 0)
        priv_IndicateChange(ref);
    return run == RunSucceeded ? KlyDatapoolStatus::OK : KlyDatapoolStatus::Unknown;
}

KlyDatapoolStatus DpCore::priv_virtual_Scalar_ReadValue(DpReference const& ref, unsigned typeId, void* buffer,
                                                        unsigned width)
{
    VirtualCall call = VirtualCall::read(false, typeId, buffer, width,
                                "[DpCore::priv_virtual_Scalar_ReadValue] missing return value for ");
    return priv_virtual_Read(ref, VirtualHolder::Read, call);
}

KlyDatapoolStatus DpCore::priv_virtual_Scalar_ReadObject(DpReference const& ref, unsigned typeId, void* object)
{
    VirtualCall call = VirtualCall::read(true, typeId, object, 0,
                                "[DpCore::priv_virtual_Scalar_ReadObject] missing return value for ");
    return priv_virtual_Read(ref, VirtualHolder::Read, call);
}

KlyDatapoolStatus DpCore::priv_virtual_Scalar_WriteValue(DpReference const& ref, unsigned typeId,
                                                         void const* buffer, unsigned width)
{
    VirtualCall call = VirtualCall::write(false, typeId, buffer, width,
                                 "[DpCore::priv_virtual_Scalar_WriteValue] missing return value for ");
    return priv_virtual_Write(ref, call);
}

KlyDatapoolStatus DpCore::priv_virtual_Scalar_WriteObject(DpReference const& ref, unsigned typeId,
                                                          void const* object)
{
    VirtualCall call = VirtualCall::write(true, typeId, object, 0,
                                 "[DpCore::priv_virtual_Scalar_WriteObject] missing return value for ");
    return priv_virtual_Write(ref, call);
}

KlyDatapoolStatus DpCore::priv_virtual_List_ReadValue(DpReference const& ref, unsigned typeId, void* buffer,
                                                      unsigned width)
{
    VirtualCall call = VirtualCall::read(false, typeId, buffer, width,
                                "[DpCore::priv_virtual_List_ReadValue] missing return value for ");
    call.element(ref);
    return priv_virtual_Read(ref, VirtualHolder::Read, call);
}

KlyDatapoolStatus DpCore::priv_virtual_List_ReadObject(DpReference const& ref, unsigned typeId, void* object)
{
    VirtualCall call = VirtualCall::read(true, typeId, object, 0,
                                "[DpCore::priv_virtual_List_ReadObject] missing return value for ");
    call.element(ref);
    return priv_virtual_Read(ref, VirtualHolder::Read, call);
}

KlyDatapoolStatus DpCore::priv_virtual_List_WriteValue(DpReference const& ref, unsigned typeId,
                                                       void const* buffer, unsigned width)
{
    VirtualCall call = VirtualCall::write(false, typeId, buffer, width,
                                 "[DpCore::priv_virtual_List_WriteValue] missing return value for ");
    call.element(ref);
    return priv_virtual_Write(ref, call);
}

KlyDatapoolStatus DpCore::priv_virtual_List_WriteObject(DpReference const& ref, unsigned typeId,
                                                        void const* object)
{
    VirtualCall call = VirtualCall::write(true, typeId, object, 0,
                                 "[DpCore::priv_virtual_List_WriteObject] missing return value for ");
    call.element(ref);
    return priv_virtual_Write(ref, call);
}

KlyDatapoolStatus DpCore::priv_virtual_List_GetLength(DpReference const& ref, unsigned& length)
{
    int32_t value = 0;
    VirtualCall call;
    call.result = VirtualCall::Int32;
    call.resultValue = &value;
    call.missingText = "[DpCore::priv_virtual_List_GetLength] missing return value for ";
    KlyDatapoolStatus st = priv_virtual_Read(ref, VirtualHolder::Length, call);
    if (st != KlyDatapoolStatus::OK)
        return st;
    // A negative length is no length: callers walk the elements up to it.
    if (value < 0)
        return KlyDatapoolStatus::Unknown;
    length = static_cast<unsigned>(value);
    return KlyDatapoolStatus::OK;
}

bool DpCore::priv_virtual_RequestExec(unsigned contextIndex, uint32_t item, bool load)
{
    VirtualHolder* holder = priv_virtual_Holder(contextIndex, item);
    if (holder == nullptr || holder->scriptCount(VirtualHolder::Trigger) == 0)
    {
        traceItem("[DpCore::priv_virtual_RequestExec] no exeuction for ", item);
        return false;
    }
    if (load)
        holder->flags |= VirtualHolder::FlagLoadArgument;
    // Bit 1 is set only once the item is on the list, so a request that
    // could not be queued does not block the next one.
    if ((holder->flags & VirtualHolder::FlagRequested) || !m_contexts[contextIndex].execList.append(item))
    {
        traceItem("[DpCore::priv_virtual_RequestExec] no execution for ", item);
        return false;
    }
    holder->flags |= VirtualHolder::FlagRequested;
    traceItem("[DpCore::priv_virtual_RequestExec] exeuction for ", item);
    return true;
}

void DpCore::priv_virtual_OnTrigger(DpReference const& ref, int mode)
{
    traceRef(TraceLevelDebug, "[DpCore::priv_virtual_OnTrigger] for ", ref);
    VirtualHolder* holder = priv_virtual_Holder(ref.contextIndex, ref.item);
    if (holder == nullptr)
        return;
    uint8_t argument = 0;
    if (mode == 1)
    {
        // The request is used up even when no script context can run it,
        // so that a later request is accepted again.
        argument = holder->flags & VirtualHolder::FlagLoadArgument;
        holder->flags &= static_cast<uint8_t>(~(VirtualHolder::FlagLoadArgument | VirtualHolder::FlagRequested));
    }
    if (priv_virtual_Interpreter(ref.contextIndex) == nullptr)
        return;
    bool answer = true;
    bool ran = false;
    if (holder->scriptCount(VirtualHolder::Trigger) != 0)
    {
        uint8_t result = 1;
        VirtualCall call;
        call.argument = VirtualCall::Bool;
        call.argumentValue = &argument;
        call.result = VirtualCall::Bool;
        call.resultValue = &result;
        call.missingText = "[DpCore::priv_virtual_OnTrigger] missing return value for ";
        call.startText = "[DpCore::priv_virtual_OnTrigger] executing onTringger for ";
        VirtualRun run = priv_virtual_Run(ref, holder->scripts[VirtualHolder::Trigger], call);
        if (run != RunNotStarted)
        {
            ran = true;
            answer = result != 0;
            if (mode == 1)
                priv_virtual_ReadObserved(ref, *holder);
        }
    }
    if (!ran)
        traceRef(TraceLevelDebug, "[DpCore::priv_virtual_OnTrigger] no onTringger for ", ref);
    if (answer)
        priv_IndicateChange(ref);
}

void DpCore::priv_virtual_OnTriggerEV(unsigned contextIndex, uint32_t item)
{
    traceItem("[DpCore::priv_virtual_OnTriggerEV] for ", item);
    // A subscription that outlived the declaration finds nothing to run.
    if (m_contexts == nullptr || contextIndex >= m_contextCount || item >= m_itemCount)
        return;
    DpReference ref;
    ref.contextWord = static_cast<uint16_t>(contextId(contextIndex));
    ref.contextIndex = static_cast<uint8_t>(contextIndex);
    ref.item = item;
    ref.element = 0;
    ref.silent = false;
    KlyUserspaceMutexLock lock(m_contexts[contextIndex].mutex);
    priv_virtual_OnTrigger(ref, 2);
}

void DpCore::priv_virtual_RunRequests(unsigned contextWord, unsigned h)
{
    KlyDpItemList requests;
    requests.adopt(m_contexts[h].execList.take());
    requests.forEach([&](uint32_t item) {
        DpReference ref;
        ref.contextWord = static_cast<uint16_t>(contextWord);
        ref.contextIndex = static_cast<uint8_t>(h);
        ref.item = item;
        ref.element = 0;
        ref.silent = false;
        priv_virtual_OnTrigger(ref, 1);
    });
    requests.free();
}

// The subscriber identity of an item's event subscriptions: its flag byte on
// the side that the context works on, unique per item and side and stable
// while the declaration is loaded.
void const* DpCore::priv_virtual_Subscriber(unsigned contextIndex, uint32_t item)
{
    return sideFlagPtr(contextIndex, item);
}

void DpCore::priv_virtual_Unsubscribe(KlyInternalEventSystemImpl* events, void const* subscriber,
                                      VirtualHolder const& holder)
{
    if (events == nullptr)
        return;
    for (uint32_t k = 0; k < holder.pairCount; ++k)
        events->Unsubscribe(SubscribeToEvent, holder.group(k), holder.event(k), subscriber);
}

void DpCore::priv_virtual_Load(DpReference const& ref, unsigned fileIndex, FileUsageCallback const& usage,
                               uint8_t const* entry, uint8_t const* begin, uint8_t const* end)
{
    traceRef(TraceLevelDebug, "[DpCore::priv_virtual_Load] of ", ref);
    unsigned h = ref.contextIndex;
    uint32_t item = ref.item;
    KlyCoreContext* sc = m_contexts[h].scriptContext;
    if (sc == nullptr || entry == nullptr)
        return;
    VirtualHolder decoded = VirtualHolder();
    if (!priv_virtual_Decode(entry, begin, end, decoded))
    {
        // Refused before anything changes: the item keeps its earlier record.
        traceRef(TraceLevelError, "[DpCore::priv_virtual_Load] malformed virtual record for ", ref);
        return;
    }
    void* block = KlyMemoryManager::allocMem(sizeof(VirtualHolder));
    if (block == nullptr)
        return;
    KlyInternalEventSystemImpl* events = sc->getEventSystem();
    void const* subscriber = priv_virtual_Subscriber(h, item);

    // The earlier record's events and observations go first, so that those
    // the new record shares with it stay.
    Cell* cell = sideCell(h, item);
    uint8_t pending = 0;
    if (*cell != 0)
    {
        VirtualHolder* old = reinterpret_cast<VirtualHolder*>(*cell);
        // The item may still be on the execution-request list: the new
        // record takes that request over, so the item runs once.
        pending = old->flags & VirtualHolder::FlagRequested;
        // Normally loaded for this context; an item without a writer side
        // is loaded into the same cell by both of its contexts.
        unsigned oldContext = old->context < m_contextCount ? old->context : h;
        KlyCoreContext* oldScript = oldContext == h ? sc : m_contexts[oldContext].scriptContext;
        priv_virtual_Unsubscribe(oldScript != nullptr ? oldScript->getEventSystem() : nullptr, subscriber, *old);
        for (uint32_t k = 0; k < old->observedCount; ++k)
            priv_RemoveObserver(oldContext, old->observedItem(k), item);
        KlyMemoryManager::freeMem(old);
        cell = sideCell(h, item);
        *cell = 0;
        uint8_t* source = sideSourcePtr(h, item);
        if (*source != NoFile)
        {
            usage(*source, -1);
            *source = NoFile;
        }
    }

    VirtualHolder* holder = new (block) VirtualHolder(decoded);
    holder->context = static_cast<uint8_t>(h);
    holder->flags = pending;
    *cell = reinterpret_cast<Cell>(holder);
    *sideSourcePtr(h, item) = static_cast<uint8_t>(fileIndex);
    usage(fileIndex, +1);

    bool debug = KLY_Dp_Core.isEnabled(TraceLevelDebug);
    if (debug)
        klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::priv_virtual_Load] item:", static_cast<unsigned>(item),
                      "[", static_cast<unsigned>(ref.element), "],ctx:", static_cast<unsigned>(ref.contextWord), " ",
                      static_cast<unsigned>(holder->pairCount), " events");
    for (uint32_t k = 0; k < holder->pairCount; ++k)
    {
        unsigned group = holder->group(k), event = holder->event(k);
        if (debug)
            klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::priv_virtual_Load] ", static_cast<unsigned>(item),
                          " observes grp: ", group, " ev:", event);
        if (events == nullptr)
            continue;
        DpCore* core = this;
        auto onEvent = [core, h, item](KlyEventHandle) { core->priv_virtual_OnTriggerEV(h, item); };
        events->Subscribe(SubscribeToEvent, group, event, subscriber,
                          KlyInternalEventSystemImpl::Handler::fromCallable(onEvent));
    }
    if (debug)
        klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::priv_virtual_Load] item:", static_cast<unsigned>(item),
                      "[", static_cast<unsigned>(ref.element), "],ctx:", static_cast<unsigned>(ref.contextWord), " ",
                      static_cast<unsigned>(holder->observedCount), " items");
    for (uint32_t k = 0; k < holder->observedCount; ++k)
    {
        uint32_t observed = holder->observedItem(k);
        traceItem("[DpCore::priv_virtual_Load] ", observed);
        DpReference r = ref;
        r.item = observed;
        if (priv_CheckRead(r) == KlyDatapoolStatus::OK)
            priv_IndicateRead(r);
        priv_AddObserver(h, observed, item);
    }
    priv_IndicateChange(ref);
    priv_virtual_RequestExec(h, item, true);
}

// Frees the holders of an item's cells, each once, and clears the cells.
// The holders' event subscriptions are ended too: a subscription left behind
// would call into a core that has unloaded its contexts or no longer exists.
void DpCore::priv_virtual_Release(uint32_t item)
{
    Cell* cells[3] = {priv_ValueCell(item), nullptr, nullptr};
    uint8_t const* sides[3] = {&m_readerFlags[item], nullptr, nullptr};
    unsigned n = 1;
    if (item < m_sharedCount)
    {
        cells[1] = &m_writerCells[item];
        sides[1] = &m_writerFlags[item];
        cells[2] = &m_sharedCells[item];
        n = 3;
    }
    for (unsigned k = 0; k < n; ++k)
    {
        Cell c = *cells[k];
        if (c == 0)
            continue;
        for (unsigned j = k; j < n; ++j)
            if (*cells[j] == c)
                *cells[j] = 0;
        VirtualHolder* holder = reinterpret_cast<VirtualHolder*>(c);
        if (sides[k] != nullptr && holder->context < m_contextCount)
        {
            KlyCoreContext* sc;
            {
                KlyUserspaceMutexLock lock(m_contexts[holder->context].mutex);
                sc = m_contexts[holder->context].scriptContext;
            }
            if (sc != nullptr)
                priv_virtual_Unsubscribe(sc->getEventSystem(), sides[k], *holder);
        }
        KlyMemoryManager::freeMem(holder);
    }
}

// --- Dispatch of whole-item and element operations --------------------------

namespace {

// Bytes handed to the operand stack for a buffer form: the family's width
// for numbers and resource values, the caller's size for texts and data.
unsigned stackWidth(int family, unsigned size)
{
    switch (family)
    {
    case 1: return 1;  // Family8
    case 2: return 2;  // Family16
    case 3: return 4;  // Family32
    case 4: return 8;  // Family64
    case 5: return sizeof(KlyResourceValue);
    default: return size;
    }
}

bool isBool(KlyType const* type)
{
    return type != nullptr && type->getTypeId() == KLY_TYPE_BOOL;
}

} // namespace

KlyDatapoolStatus DpCore::priv_virtual_ReadWhole(DpReference& ref, unsigned typeId, Family family, int form,
                                                 void* destination, unsigned size)
{
    KlyDatapoolStatus st = form == 0 ? priv_virtual_Scalar_ReadObject(ref, typeId, destination)
                                     : priv_virtual_Scalar_ReadValue(ref, typeId, destination,
                                                                     stackWidth(family, size));
    if (st == KlyDatapoolStatus::OK && family == Family8 && isBool(followTypedef(typeOf(ref.item))))
        *static_cast<uint8_t*>(destination) = *static_cast<uint8_t*>(destination) != 0 ? 1 : 0;
    return st;
}

KlyDatapoolStatus DpCore::priv_virtual_WriteWhole(DpReference& ref, unsigned typeId, Family family, int form,
                                                  void const* source, unsigned size)
{
    uint8_t b;
    if (family == Family8 && isBool(followTypedef(typeOf(ref.item))))
    {
        b = *static_cast<uint8_t const*>(source) != 0 ? 1 : 0;
        source = &b;
    }
    return form == 0 ? priv_virtual_Scalar_WriteObject(ref, typeId, source)
                     : priv_virtual_Scalar_WriteValue(ref, typeId, source, stackWidth(family, size));
}

// Element reads and writes of a virtual list (form 0: object, 1: buffer),
// with the type and buffer rules of element operations.
KlyDatapoolStatus DpCore::priv_virtual_Element(DpReference& ref, unsigned typeId, int form, void* buffer,
                                               unsigned size, bool write)
{
    KlyDatapoolStatus st = checkListType(ref, typeId);
    if (st != KlyDatapoolStatus::OK)
        return st;
    KlyTypeResourceMgr* mgr = nullptr;
    Family family = familyOf(ref.item, &mgr);
    if (family < Family8 || family > FamilyData || (family == FamilyResource && mgr == nullptr))
        return KlyDatapoolStatus::Unknown;
    unsigned width = stackWidth(family, size);
    bool number = family != FamilyString && family != FamilyData;
    if (buffer == nullptr || (form == 1 && number && size < width))
        return KlyDatapoolStatus::InvalidBuffer;
    KlyType const* list = followTypedef(typeOf(ref.item));
    bool boolean = family == Family8 &&
                   isBool(followTypedef(static_cast<KlyTypeList const*>(list)->getElementType()));
    if (write)
    {
        uint8_t b;
        void const* source = buffer;
        if (boolean)
        {
            b = *static_cast<uint8_t const*>(buffer) != 0 ? 1 : 0;
            source = &b;
        }
        return form == 0 ? priv_virtual_List_WriteObject(ref, typeId, source)
                         : priv_virtual_List_WriteValue(ref, typeId, source, width);
    }
    st = form == 0 ? priv_virtual_List_ReadObject(ref, typeId, buffer)
                   : priv_virtual_List_ReadValue(ref, typeId, buffer, width);
    if (st == KlyDatapoolStatus::OK && boolean)
        *static_cast<uint8_t*>(buffer) = *static_cast<uint8_t*>(buffer) != 0 ? 1 : 0;
    return st;
}

// Size of a virtual value: the width for numbers and resource values; texts
// and data are read through the read script.
KlyDatapoolStatus DpCore::priv_virtual_GetSize(DpReference& ref, unsigned typeId, unsigned& size)
{
    bool element = ref.element != DpReference::WholeItem;
    KlyDatapoolStatus st = element ? checkListType(ref, typeId) : KlyDatapoolStatus::OK;
    if (st != KlyDatapoolStatus::OK)
        return st;
    KlyTypeResourceMgr* mgr = nullptr;
    Family family = familyOf(ref.item, &mgr);
    if (family == FamilyString)
    {
        kly::container::String text;
        st = element ? priv_virtual_List_ReadObject(ref, typeId, &text)
                     : priv_virtual_Scalar_ReadObject(ref, typeId, &text);
        if (st == KlyDatapoolStatus::OK)
            size = text.getSize();
        return st;
    }
    if (family == FamilyData)
    {
        KlyChunkData data;
        st = element ? priv_virtual_List_ReadObject(ref, typeId, &data)
                     : priv_virtual_Scalar_ReadObject(ref, typeId, &data);
        if (st == KlyDatapoolStatus::OK)
            size = data.GetSize();
        return st;
    }
    if (family < Family8 || family > FamilyResource)
        return KlyDatapoolStatus::Unknown;
    st = priv_CheckRead(ref);
    if (st == KlyDatapoolStatus::OK)
        size = stackWidth(family, 0);
    return st;
}
