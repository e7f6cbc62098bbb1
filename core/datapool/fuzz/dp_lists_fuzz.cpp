// Loads a fixed declaration of lists (numbers of every width, texts,
// resources, item indexes, scripts and data; writable and read-only; shared
// between two contexts and of one context) and feeds the input as a value
// file to LoadValues for every group into both contexts, twice, then
// reloads the read-only lists from a second file slot. Reads every element
// of every list from both contexts, runs the scripts, changes the writable
// lists, exchanges them both ways and clears the core: afterwards every file
// use and every resource reference taken must have been given back.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "DpCore.h"
#include "KlyActionInterpreter.h"
#include "KlyCoreContext.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyFakeTypeManager.h"
#include "KlyTypeManagerImpl.h"
#include "container/KlyString.h"
#include "dp_fuzz_support.h"
#include "params/KlyParameterStack.h"
#include "types/KlyTypeIds.h"

using dpfuzz::g_fileUses;
using dpfuzz::ItemClass;
using dpfuzz::onUsage;
using dpfuzz::rd32;

namespace {

unsigned const Reader = 1;  // context index 0
unsigned const Writer = 2;  // context index 1

// The item numbers match the seed files of the corpus.
enum Item : uint32_t
{
    // Shared: read by the reader, written by the writer.
    sBool, sU8, sI16, sU32, sU64, sString, sImage,
    // The reader's own.
    lI32, lString, lImage, lRefs, lScripts, lData, t0, t1, t2,
    // Read-only lists of the reader.
    roI8, roU16, roDouble, roString, roRefs, roImage,
    // The writer's own.
    wU32, roWString,
    iCount
};
uint32_t const SharedCount = lI32;

ItemClass const kItems[iCount] = {
    {14, DpCore::KindList, 0, 1, 0},
    {15, DpCore::KindList, 0, 1, 0},
    {21, DpCore::KindList, 0, 1, 0},
    {17, DpCore::KindList, 0, 1, 0},
    {18, DpCore::KindList, 0, 1, 0},
    {26, DpCore::KindList, 0, 1, 0},
    {40, DpCore::KindList, 0, 1, 0},
    {22, DpCore::KindList, 0, 0, 0},
    {26, DpCore::KindList, 0, 0, 0},
    {40, DpCore::KindList, 0, 0, 0},
    {22, DpCore::KindRefList, 0, 0, 0},
    {dpfuzz::FunctionSlot, DpCore::KindList, 0, 0, 0},  // the list of the function type
    {27, DpCore::KindList, 0, 0, 0},
    {KLY_TYPE_INT32, DpCore::KindScalar, 0, 0, 0},
    {KLY_TYPE_INT32, DpCore::KindScalar, 0, 0, 0},
    {KLY_TYPE_INT32, DpCore::KindScalar, 0, 0, 0},
    {20, DpCore::KindList, 0, 0, 1},
    {16, DpCore::KindList, 0, 0, 1},
    {25, DpCore::KindList, 0, 0, 1},
    {26, DpCore::KindList, 0, 0, 1},
    {22, DpCore::KindRefList, 0, 0, 1},
    {40, DpCore::KindList, 0, 0, 1},
    {17, DpCore::KindList, 1, 1, 0},
    {26, DpCore::KindList, 1, 1, 1},
};

// Runs every script successfully.
class Scripts : public KlyCoreContext, public KlyActionInterpreter
{
public:
    explicit Scripts(KlyTypeManager& types) : m_stack(types), m_environment(types)
    {
        userId = Reader;
        contextId = Reader | KlyDpIndexForm;
        actionInterpreter = this;
        typeManager = &types;
    }
    bool resolvePlaceholder(uint32_t, KlyParameterStackImpl&) override { return false; }
    bool execute(uint8_t const* code, uint32_t count, KlyPlaceholderResolver*, KlyCoreContext*) override
    {
        for (unsigned k = 0; k < count; ++k)
            sum += code[k];
        return true;
    }
    void execute(KlyChunkData const&, uint32_t, KlyPlaceholderResolver*, KlyCoreContext*) override {}
    KlyParameterStackImpl& operandStack() override { return m_stack; }
    KlyParameterStackImpl& environmentStack() override { return m_environment; }
    unsigned sum = 0;

private:
    KlyParameterStackImpl m_stack;
    KlyParameterStackImpl m_environment;
};

struct Types
{
    Types()
    {
        dpfuzz::dropReports();
        KlyTypeList list(*tm.getType(dpfuzz::addFunctionType(tm)));
        scriptListId = tm.addType(KlyTypeManagerImpl::NextFreeId, &list)->getTypeId();
    }
    KlyTypeManagerImpl tm;
    unsigned scriptListId;
};

Types& types()
{
    static Types t;
    return t;
}

std::vector<uint8_t> declaration(unsigned scriptListId)
{
    klytest::DatapoolDeclarationWriter w;
    w.addContext(static_cast<uint8_t>(Reader));
    w.addContext(static_cast<uint8_t>(Writer));
    dpfuzz::addItems(w, kItems, iCount, scriptListId);
    w.sharedCount = SharedCount;
    return w.bytes();
}

unsigned g_sink = 0;

bool contextOf(uint32_t item, unsigned word)
{
    unsigned index = word == Reader ? 0 : 1;
    return kItems[item].reader == index || kItems[item].writer == index;
}

template <typename F>
KlyDatapoolStatus on(DpCore& dp, unsigned word, uint32_t item, uint32_t element, F const& op)
{
    DpReference ref(word | KlyDpIndexForm, item, element);
    DpCore::LockedReference locked(dp, ref, 0);
    if (!locked.ok())
        return locked.status();
    return op(ref);
}

// The element type id that element operations of the item name.
unsigned elementType(DpCore& dp, unsigned word, uint32_t item)
{
    unsigned type = KLY_TYPE_INVALID;
    on(dp, word, item, 0, [&](DpReference& r) { return dp.GetType(r, true, type); });
    return type;
}

void releaseRead(DpCore& dp, uint32_t item, uint8_t const* buffer)
{
    KlyType const* t = dp.typeOf(item);
    KlyType const* e = static_cast<KlyTypeList const*>(t)->getElementType();
    if (e->getClass() != KlyType::classResource)
        return;
    KlyResourceValue v;
    memcpy(&v, buffer, sizeof(v));
    KlyTypeResourceMgr* mgr = static_cast<KlyTypeResource const*>(e)->getResourceMgr();
    if (v != mgr->nullResource())
        mgr->removeRef(v);
}

void readList(DpCore& dp, unsigned word, uint32_t item)
{
    unsigned n = 0;
    KlyDatapoolStatus st = on(dp, word, item, DpReference::WholeItem, [&](DpReference& r) { return dp.GetLength(r, n); });
    g_sink += static_cast<unsigned>(st);
    if (st != KlyDatapoolStatus::OK)
        n = 0;
    unsigned type = elementType(dp, word, item);
    for (uint32_t k = 0; k <= n && k < 64; ++k)
    {
        uint8_t buffer[24] = {0};
        st = on(dp, word, item, k, [&](DpReference& r) { return dp.ReadValue(r, type, buffer, sizeof(buffer)); });
        g_sink += static_cast<unsigned>(st) + buffer[0];
        if (st == KlyDatapoolStatus::OK)
            releaseRead(dp, item, buffer);
        kly::container::String text;
        unsigned size = 0;
        if (type == KLY_TYPE_STRING)
            g_sink += static_cast<unsigned>(
                on(dp, word, item, k, [&](DpReference& r) { return dp.ReadObject(r, type, &text); }));
        g_sink += static_cast<unsigned>(
                      on(dp, word, item, k, [&](DpReference& r) { return dp.GetSize(r, type, size); })) +
                  size + text.getSize();
        g_sink += static_cast<unsigned>(on(dp, word, item, k, [&](DpReference& r) { return dp.Execute(r, type); }));
    }
}

void readAll(DpCore& dp)
{
    for (uint32_t i = 0; i < iCount; ++i)
        for (unsigned word : {Reader, Writer})
            if (contextOf(i, word) && kItems[i].kind != DpCore::KindScalar)
                readList(dp, word, i);
}

// Changes every writable list of the context: a new first element, the
// old first one removed, an element appended.
void change(DpCore& dp, unsigned word)
{
    for (uint32_t i = 0; i < iCount; ++i)
    {
        if (!contextOf(i, word) || kItems[i].kind == DpCore::KindScalar || (kItems[i].flags & 1))
            continue;
        unsigned type = elementType(dp, word, i);
        uint8_t value[24] = {0};
        value[0] = 1;
        uint32_t target = t1;
        void const* v = type == KLY_TYPE_DP_ID ? static_cast<void const*>(&target) : value;
        if (type == KLY_TYPE_STRING)
            v = "changed";
        on(dp, word, i, 0, [&](DpReference& r) { return dp.InsertValue(r, type, v, 8); });
        on(dp, word, i, 1, [&](DpReference& r) { return dp.Remove(r, 1); });
        on(dp, word, i, 0, [&](DpReference& r) { return dp.WriteValue(r, type, v, 8); });
        on(dp, word, i, DpReference::WholeItem, [&](DpReference& r) { return dp.AppendValue(r, type, v, 8); });
    }
}

void collect(uint32_t const* items, unsigned count)
{
    for (unsigned k = 0; k < count; ++k)
        g_sink += items[k];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    Types& t = types();
    static std::vector<uint8_t> const bdf = declaration(t.scriptListId);
    if (size < DpCore::ValueHeaderSize)
        return 0;
    // The file names its own size: a mutation that grew or shrank the input
    // gets the size word set, so the tables and records behind the header
    // get fuzzed.
    std::vector<uint8_t> image(data, data + size);
    uint32_t n = static_cast<uint32_t>(size);
    memcpy(&image[40], &n, 4);

    klytest::CountingResourceMgr resources;
    t.tm.setResourceManager("image", &resources);
    dpfuzz::resetFileUses();
    {
        DpCore dp;
        if (!dp.LoadDeclaration(bdf.data(), static_cast<uint32_t>(bdf.size()), &t.tm, nullptr))
            __builtin_trap();
        Scripts scripts(t.tm);
        dp.SetScriptContext(Reader, &scripts);
        DpCore::FileUsageCallback usage(&onUsage);
        uint32_t groups = rd32(&image[48]);
        if (groups > 4)
            groups = 4;
        for (int round = 0; round < 2; ++round)
            for (uint32_t g = 0; g < groups || g == 0; ++g)
            {
                g_sink += static_cast<unsigned>(dp.LoadValues(Reader, image.data(), n, 33, usage, g, true));
                g_sink += static_cast<unsigned>(dp.LoadValues(Writer, image.data(), n, 33, usage, g, true));
            }
        for (uint32_t g = 0; g < groups; ++g)
            g_sink += static_cast<unsigned>(dp.LoadValues(Reader, image.data(), n, 7, usage, g, false));

        readAll(dp);
        dp.Commit(Writer);
        dp.Update(Reader);
        change(dp, Reader);
        change(dp, Writer);
        readAll(dp);
        dp.Commit(Writer);
        dp.Update(Reader);
        dp.Fetch(Reader, DpCore::FetchCallback(&collect));
        readAll(dp);
        g_sink += scripts.sum;
        dp.Clear();
        if (dp.isLoaded())
            __builtin_trap();
    }
    dpfuzz::checkBalanced(resources);
    t.tm.setResourceManager("image", nullptr);
    return 0;
}
