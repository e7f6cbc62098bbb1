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
#include "DpVirtualStore.h"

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
struct DpVirtualStore::Holder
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
struct DpVirtualStore::Call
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

    static Call read(bool object, unsigned type, void* out, unsigned size, char const* missing)
    {
        Call call;
        call.result = object ? ByObject : ByValue;
        call.resultType = type;
        call.resultValue = out;
        call.resultSize = size;
        call.missingText = missing;
        return call;
    }
    static Call write(bool object, unsigned type, void const* value, unsigned size, char const* missing)
    {
        Call call;
        call.argument = object ? ByObject : ByValue;
        call.argumentType = type;
        call.argumentValue = value;
        call.argumentSize = size;
        call.missingText = missing;
        return call;
    }
    Call& element(DpReference const& ref)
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
bool DpVirtualStore::Decode(uint8_t const* entry, uint8_t const* begin, uint8_t const* end,
                                 Holder& holder) const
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
        if (holder.observedItem(k) >= m_host.core().itemCount())
            return false;
    for (unsigned s = 0; s < 4; ++s)
    {
        holder.scripts[s] = scriptOf(record + 8 + 4 * s, begin, end);
        if (holder.scripts[s] == nullptr)
            return false;
    }
    return true;
}

DpVirtualStore::Holder* DpVirtualStore::HolderOf(unsigned contextIndex, uint32_t item)
{
    return reinterpret_cast<Holder*>(*m_host.sideCell(contextIndex, item));
}

KlyActionInterpreter* DpVirtualStore::Interpreter(unsigned contextIndex)
{
    KlyCoreContext* sc = m_host.scriptContext(contextIndex);
    return sc != nullptr ? sc->getActionInterpreter() : nullptr;
}

// Script run: stash, push the arguments, run with the context mutex
// released, pop the result, stash pop.
DpVirtualStore::Run DpVirtualStore::RunScript(DpReference const& ref, uint8_t const* script, Call& call)
{
    KlyParameterStackImpl& stack = Interpreter(ref.contextIndex)->operandStack();
    if (!stack.StashPush())
        return RunNotStarted;
    bool pushed = true;
    if (call.withIndex)
        pushed = stack.Scalar_PushValue(KLY_TYPE_INT32, &call.index, 4);
    if (pushed)
    {
        switch (call.argument)
        {
        case Call::ByValue:
            pushed = stack.Scalar_PushValue(call.argumentType, call.argumentValue, call.argumentSize);
            break;
        case Call::ByObject:
            pushed = stack.Scalar_PushObject(call.argumentType, call.argumentValue);
            break;
        case Call::Bool:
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
    bool ok = m_host.runScript(ref.contextIndex, script + 4, rd32(script));
    bool popped;
    switch (call.result)
    {
    case Call::ByValue:
        popped = stack.Scalar_PopValue(call.resultType, call.resultValue, call.resultSize);
        break;
    case Call::ByObject:
        popped = stack.Scalar_PopObject(call.resultType, call.resultValue);
        break;
    case Call::Bool:
        popped = stack.Scalar_PopValue(KLY_TYPE_BOOL, call.resultValue, 1);
        break;
    case Call::Int32:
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
void DpVirtualStore::ReadObserved(DpReference const& ref, Holder const& holder)
{
    for (uint32_t k = 0; k < holder.observedCount; ++k)
    {
        DpReference r = ref;
        r.item = holder.observedItem(k);
        if (m_host.checkRead(r) == KlyDatapoolStatus::OK)
            m_host.indicateRead(r);
    }
}

KlyDatapoolStatus DpVirtualStore::Read(DpReference const& ref, unsigned script, Call& call)
{
    KlyDatapoolStatus st = m_host.checkRead(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    Holder* holder = HolderOf(ref.contextIndex, ref.item);
    Holder::Script s = static_cast<Holder::Script>(script);
    if (Interpreter(ref.contextIndex) == nullptr)
        st = KlyDatapoolStatus::Unknown;
    else if (holder == nullptr || holder->scriptCount(s) == 0)
        st = KlyDatapoolStatus::NoScript;
    else
    {
        Run run = RunScript(ref, holder->scripts[s], call);
        st = run == RunSucceeded ? KlyDatapoolStatus::OK : KlyDatapoolStatus::Unknown;
        // The holder outlives the run: nothing releases it while a script
        // of this context runs.
        if (run != RunNotStarted && !ref.silent)
            ReadObserved(ref, *holder);
    }
    if (!ref.silent)
        m_host.indicateRead(ref);
    return st;
}

KlyDatapoolStatus DpVirtualStore::Write(DpReference const& ref, Call& call)
{
    KlyDatapoolStatus st = m_host.checkWrite(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    if (Interpreter(ref.contextIndex) == nullptr)
        return KlyDatapoolStatus::Unknown;
    Holder* holder = HolderOf(ref.contextIndex, ref.item);
    if (holder == nullptr || holder->scriptCount(Holder::Write) == 0)
        return KlyDatapoolStatus::NoScript;
    uint8_t changed = 0;
    call.result = Call::Bool;
    call.resultValue = &changed;
    Run run = RunScript(ref, holder->scripts[Holder::Write], call);
    if (changed != 0)
        m_host.indicateChange(ref);
    return run == RunSucceeded ? KlyDatapoolStatus::OK : KlyDatapoolStatus::Unknown;
}

KlyDatapoolStatus DpVirtualStore::Scalar_ReadValue(DpReference const& ref, unsigned typeId, void* buffer,
                                                        unsigned width)
{
    Call call = Call::read(false, typeId, buffer, width,
                                "[DpCore::priv_virtual_Scalar_ReadValue] missing return value for ");
    return Read(ref, Holder::Read, call);
}

KlyDatapoolStatus DpVirtualStore::Scalar_ReadObject(DpReference const& ref, unsigned typeId, void* object)
{
    Call call = Call::read(true, typeId, object, 0,
                                "[DpCore::priv_virtual_Scalar_ReadObject] missing return value for ");
    return Read(ref, Holder::Read, call);
}

KlyDatapoolStatus DpVirtualStore::Scalar_WriteValue(DpReference const& ref, unsigned typeId,
                                                         void const* buffer, unsigned width)
{
    Call call = Call::write(false, typeId, buffer, width,
                                 "[DpCore::priv_virtual_Scalar_WriteValue] missing return value for ");
    return Write(ref, call);
}

KlyDatapoolStatus DpVirtualStore::Scalar_WriteObject(DpReference const& ref, unsigned typeId,
                                                          void const* object)
{
    Call call = Call::write(true, typeId, object, 0,
                                 "[DpCore::priv_virtual_Scalar_WriteObject] missing return value for ");
    return Write(ref, call);
}

KlyDatapoolStatus DpVirtualStore::List_ReadValue(DpReference const& ref, unsigned typeId, void* buffer,
                                                      unsigned width)
{
    Call call = Call::read(false, typeId, buffer, width,
                                "[DpCore::priv_virtual_List_ReadValue] missing return value for ");
    call.element(ref);
    return Read(ref, Holder::Read, call);
}

KlyDatapoolStatus DpVirtualStore::List_ReadObject(DpReference const& ref, unsigned typeId, void* object)
{
    Call call = Call::read(true, typeId, object, 0,
                                "[DpCore::priv_virtual_List_ReadObject] missing return value for ");
    call.element(ref);
    return Read(ref, Holder::Read, call);
}

KlyDatapoolStatus DpVirtualStore::List_WriteValue(DpReference const& ref, unsigned typeId,
                                                       void const* buffer, unsigned width)
{
    Call call = Call::write(false, typeId, buffer, width,
                                 "[DpCore::priv_virtual_List_WriteValue] missing return value for ");
    call.element(ref);
    return Write(ref, call);
}

KlyDatapoolStatus DpVirtualStore::List_WriteObject(DpReference const& ref, unsigned typeId,
                                                        void const* object)
{
    Call call = Call::write(true, typeId, object, 0,
                                 "[DpCore::priv_virtual_List_WriteObject] missing return value for ");
    call.element(ref);
    return Write(ref, call);
}

KlyDatapoolStatus DpVirtualStore::List_GetLength(DpReference const& ref, unsigned& length)
{
    int32_t value = 0;
    Call call;
    call.result = Call::Int32;
    call.resultValue = &value;
    call.missingText = "[DpCore::priv_virtual_List_GetLength] missing return value for ";
    KlyDatapoolStatus st = Read(ref, Holder::Length, call);
    if (st != KlyDatapoolStatus::OK)
        return st;
    // A negative length is no length: callers walk the elements up to it.
    if (value < 0)
        return KlyDatapoolStatus::Unknown;
    length = static_cast<unsigned>(value);
    return KlyDatapoolStatus::OK;
}

bool DpVirtualStore::RequestExec(unsigned contextIndex, uint32_t item, bool load)
{
    Holder* holder = HolderOf(contextIndex, item);
    if (holder == nullptr || holder->scriptCount(Holder::Trigger) == 0)
    {
        traceItem("[DpCore::priv_virtual_RequestExec] no exeuction for ", item);
        return false;
    }
    if (load)
        holder->flags |= Holder::FlagLoadArgument;
    // Bit 1 is set only once the item is on the list, so a request that
    // could not be queued does not block the next one.
    if ((holder->flags & Holder::FlagRequested) || !m_host.execList(contextIndex).append(item))
    {
        traceItem("[DpCore::priv_virtual_RequestExec] no execution for ", item);
        return false;
    }
    holder->flags |= Holder::FlagRequested;
    traceItem("[DpCore::priv_virtual_RequestExec] exeuction for ", item);
    return true;
}

void DpVirtualStore::OnTrigger(DpReference const& ref, int mode)
{
    traceRef(TraceLevelDebug, "[DpCore::priv_virtual_OnTrigger] for ", ref);
    Holder* holder = HolderOf(ref.contextIndex, ref.item);
    if (holder == nullptr)
        return;
    uint8_t argument = 0;
    if (mode == 1)
    {
        // The request is used up even when no script context can run it,
        // so that a later request is accepted again.
        argument = holder->flags & Holder::FlagLoadArgument;
        holder->flags &= static_cast<uint8_t>(~(Holder::FlagLoadArgument | Holder::FlagRequested));
    }
    if (Interpreter(ref.contextIndex) == nullptr)
        return;
    bool answer = true;
    bool ran = false;
    if (holder->scriptCount(Holder::Trigger) != 0)
    {
        uint8_t result = 1;
        Call call;
        call.argument = Call::Bool;
        call.argumentValue = &argument;
        call.result = Call::Bool;
        call.resultValue = &result;
        call.missingText = "[DpCore::priv_virtual_OnTrigger] missing return value for ";
        call.startText = "[DpCore::priv_virtual_OnTrigger] executing onTringger for ";
        Run run = RunScript(ref, holder->scripts[Holder::Trigger], call);
        if (run != RunNotStarted)
        {
            ran = true;
            answer = result != 0;
            if (mode == 1)
                ReadObserved(ref, *holder);
        }
    }
    if (!ran)
        traceRef(TraceLevelDebug, "[DpCore::priv_virtual_OnTrigger] no onTringger for ", ref);
    if (answer)
        m_host.indicateChange(ref);
}

void DpVirtualStore::OnTriggerEV(unsigned contextIndex, uint32_t item)
{
    traceItem("[DpCore::priv_virtual_OnTriggerEV] for ", item);
    // A subscription that outlived the declaration finds nothing to run.
    if (!m_host.hasContexts() || contextIndex >= m_host.core().contextCount() || item >= m_host.core().itemCount())
        return;
    DpReference ref;
    ref.contextWord = static_cast<uint16_t>(m_host.core().contextId(contextIndex));
    ref.contextIndex = static_cast<uint8_t>(contextIndex);
    ref.item = item;
    ref.element = 0;
    ref.silent = false;
    KlyUserspaceMutexLock lock(m_host.contextMutex(contextIndex));
    OnTrigger(ref, 2);
}

void DpVirtualStore::RunRequests(unsigned contextWord, unsigned h)
{
    KlyDpItemList requests;
    requests.adopt(m_host.execList(h).take());
    requests.forEach([&](uint32_t item) {
        DpReference ref;
        ref.contextWord = static_cast<uint16_t>(contextWord);
        ref.contextIndex = static_cast<uint8_t>(h);
        ref.item = item;
        ref.element = 0;
        ref.silent = false;
        OnTrigger(ref, 1);
    });
    requests.free();
}

// The subscriber identity of an item's event subscriptions: its flag byte on
// the side that the context works on, unique per item and side and stable
// while the declaration is loaded.
void const* DpVirtualStore::Subscriber(unsigned contextIndex, uint32_t item)
{
    return m_host.sideFlagPtr(contextIndex, item);
}

void DpVirtualStore::Unsubscribe(KlyInternalEventSystemImpl* events, void const* subscriber,
                                      Holder const& holder)
{
    if (events == nullptr)
        return;
    for (uint32_t k = 0; k < holder.pairCount; ++k)
        events->Unsubscribe(SubscribeToEvent, holder.group(k), holder.event(k), subscriber);
}

void DpVirtualStore::Load(DpReference const& ref, unsigned fileIndex, FileUsageCallback const& usage,
                               uint8_t const* entry, uint8_t const* begin, uint8_t const* end)
{
    traceRef(TraceLevelDebug, "[DpCore::priv_virtual_Load] of ", ref);
    unsigned h = ref.contextIndex;
    uint32_t item = ref.item;
    KlyCoreContext* sc = m_host.scriptContext(h);
    if (sc == nullptr || entry == nullptr)
        return;
    Holder decoded = Holder();
    if (!Decode(entry, begin, end, decoded))
    {
        // Refused before anything changes: the item keeps its earlier record.
        traceRef(TraceLevelError, "[DpCore::priv_virtual_Load] malformed virtual record for ", ref);
        return;
    }
    void* block = KlyMemoryManager::allocMem(sizeof(Holder));
    if (block == nullptr)
        return;
    KlyInternalEventSystemImpl* events = sc->getEventSystem();
    void const* subscriber = Subscriber(h, item);

    // The earlier record's events and observations go first, so that those
    // the new record shares with it stay.
    Cell* cell = m_host.sideCell(h, item);
    uint8_t pending = 0;
    if (*cell != 0)
    {
        Holder* old = reinterpret_cast<Holder*>(*cell);
        // The item may still be on the execution-request list: the new
        // record takes that request over, so the item runs once.
        pending = old->flags & Holder::FlagRequested;
        // Normally loaded for this context; an item without a writer side
        // is loaded into the same cell by both of its contexts.
        unsigned oldContext = old->context < m_host.core().contextCount() ? old->context : h;
        KlyCoreContext* oldScript = oldContext == h ? sc : m_host.scriptContext(oldContext);
        Unsubscribe(oldScript != nullptr ? oldScript->getEventSystem() : nullptr, subscriber, *old);
        for (uint32_t k = 0; k < old->observedCount; ++k)
            m_host.removeObserver(oldContext, old->observedItem(k), item);
        KlyMemoryManager::freeMem(old);
        cell = m_host.sideCell(h, item);
        *cell = 0;
        uint8_t* source = m_host.sideSourcePtr(h, item);
        if (*source != DpCore::NoFile)
        {
            usage(*source, -1);
            *source = DpCore::NoFile;
        }
    }

    Holder* holder = new (block) Holder(decoded);
    holder->context = static_cast<uint8_t>(h);
    holder->flags = pending;
    *cell = reinterpret_cast<Cell>(holder);
    *m_host.sideSourcePtr(h, item) = static_cast<uint8_t>(fileIndex);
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
        DpVirtualStore* store = this;
        auto onEvent = [store, h, item](KlyEventHandle) { store->OnTriggerEV(h, item); };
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
        if (m_host.checkRead(r) == KlyDatapoolStatus::OK)
            m_host.indicateRead(r);
        m_host.addObserver(h, observed, item);
    }
    m_host.indicateChange(ref);
    RequestExec(h, item, true);
}

// Frees the holders of an item's cells, each once, and clears the cells.
// The holders' event subscriptions are ended too: a subscription left behind
// would call into a core that has unloaded its contexts or no longer exists.
void DpVirtualStore::Release(uint32_t item)
{
    Cell* cells[3] = {m_host.valueCell(item), nullptr, nullptr};
    uint8_t const* sides[3] = {m_host.readerFlagPtr(item), nullptr, nullptr};
    unsigned n = 1;
    if (item < m_host.core().sharedCount())
    {
        cells[1] = m_host.writerCell(item);
        sides[1] = m_host.writerFlagPtr(item);
        cells[2] = m_host.sharedCell(item);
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
        Holder* holder = reinterpret_cast<Holder*>(c);
        if (sides[k] != nullptr && holder->context < m_host.core().contextCount())
        {
            KlyCoreContext* sc;
            {
                KlyUserspaceMutexLock lock(m_host.contextMutex(holder->context));
                sc = m_host.scriptContext(holder->context);
            }
            if (sc != nullptr)
                Unsubscribe(sc->getEventSystem(), sides[k], *holder);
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

KlyDatapoolStatus DpVirtualStore::ReadWhole(DpReference& ref, unsigned typeId, Family family, int form,
                                                 void* destination, unsigned size)
{
    KlyDatapoolStatus st = form == 0 ? Scalar_ReadObject(ref, typeId, destination)
                                     : Scalar_ReadValue(ref, typeId, destination,
                                                                     stackWidth(family, size));
    if (st == KlyDatapoolStatus::OK && family == Family8 && isBool(m_host.followTypedef(m_host.core().typeOf(ref.item))))
        *static_cast<uint8_t*>(destination) = *static_cast<uint8_t*>(destination) != 0 ? 1 : 0;
    return st;
}

KlyDatapoolStatus DpVirtualStore::WriteWhole(DpReference& ref, unsigned typeId, Family family, int form,
                                                  void const* source, unsigned size)
{
    uint8_t b;
    if (family == Family8 && isBool(m_host.followTypedef(m_host.core().typeOf(ref.item))))
    {
        b = *static_cast<uint8_t const*>(source) != 0 ? 1 : 0;
        source = &b;
    }
    return form == 0 ? Scalar_WriteObject(ref, typeId, source)
                     : Scalar_WriteValue(ref, typeId, source, stackWidth(family, size));
}

// Element reads and writes of a virtual list (form 0: object, 1: buffer),
// with the type and buffer rules of element operations.
KlyDatapoolStatus DpVirtualStore::Element(DpReference& ref, unsigned typeId, int form, void* buffer,
                                               unsigned size, bool write)
{
    KlyDatapoolStatus st = m_host.checkListType(ref, typeId);
    if (st != KlyDatapoolStatus::OK)
        return st;
    KlyTypeResourceMgr* mgr = nullptr;
    Family family = m_host.familyOf(ref.item, &mgr);
    if (family < Family8 || family > FamilyData || (family == FamilyResource && mgr == nullptr))
        return KlyDatapoolStatus::Unknown;
    unsigned width = stackWidth(family, size);
    bool number = family != FamilyString && family != FamilyData;
    if (buffer == nullptr || (form == 1 && number && size < width))
        return KlyDatapoolStatus::InvalidBuffer;
    KlyType const* list = m_host.followTypedef(m_host.core().typeOf(ref.item));
    bool boolean = family == Family8 &&
                   isBool(m_host.followTypedef(static_cast<KlyTypeList const*>(list)->getElementType()));
    if (write)
    {
        uint8_t b;
        void const* source = buffer;
        if (boolean)
        {
            b = *static_cast<uint8_t const*>(buffer) != 0 ? 1 : 0;
            source = &b;
        }
        return form == 0 ? List_WriteObject(ref, typeId, source)
                         : List_WriteValue(ref, typeId, source, width);
    }
    st = form == 0 ? List_ReadObject(ref, typeId, buffer)
                   : List_ReadValue(ref, typeId, buffer, width);
    if (st == KlyDatapoolStatus::OK && boolean)
        *static_cast<uint8_t*>(buffer) = *static_cast<uint8_t*>(buffer) != 0 ? 1 : 0;
    return st;
}

// Size of a virtual value: the width for numbers and resource values; texts
// and data are read through the read script.
KlyDatapoolStatus DpVirtualStore::GetSize(DpReference& ref, unsigned typeId, unsigned& size)
{
    bool element = ref.element != DpReference::WholeItem;
    KlyDatapoolStatus st = element ? m_host.checkListType(ref, typeId) : KlyDatapoolStatus::OK;
    if (st != KlyDatapoolStatus::OK)
        return st;
    KlyTypeResourceMgr* mgr = nullptr;
    Family family = m_host.familyOf(ref.item, &mgr);
    if (family == FamilyString)
    {
        kly::container::String text;
        st = element ? List_ReadObject(ref, typeId, &text)
                     : Scalar_ReadObject(ref, typeId, &text);
        if (st == KlyDatapoolStatus::OK)
            size = text.getSize();
        return st;
    }
    if (family == FamilyData)
    {
        KlyChunkData data;
        st = element ? List_ReadObject(ref, typeId, &data)
                     : Scalar_ReadObject(ref, typeId, &data);
        if (st == KlyDatapoolStatus::OK)
            size = data.GetSize();
        return st;
    }
    if (family < Family8 || family > FamilyResource)
        return KlyDatapoolStatus::Unknown;
    st = m_host.checkRead(ref);
    if (st == KlyDatapoolStatus::OK)
        size = stackWidth(family, 0);
    return st;
}
