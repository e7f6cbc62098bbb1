// Loads a fixed declaration (numbers of every width, 64-bit values, texts,
// a resource, item and list-element references, read-only classes, a
// script, items without stored values) and feeds the input as a value file
// to LoadValues for every group into both contexts, then reloads the
// read-only values from a second file slot. Reads every item back from both
// contexts, runs commit, update and fetch both ways, and clears the core:
// afterwards every file use and every resource reference taken must have
// been given back.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "DpCore.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyFakeTypeManager.h"
#include "KlyTypeManagerImpl.h"
#include "container/KlyString.h"
#include "dp_fuzz_support.h"
#include "types/KlyTypeIds.h"

using dpfuzz::g_fileUses;
using dpfuzz::ItemClass;
using dpfuzz::onUsage;
using dpfuzz::rd32;

namespace {

// Context ids: index 0 names items by index, index 1 by external id
// (IdBase + item index).
unsigned const Reader = 1;
unsigned const Writer = 2;
uint32_t const IdBase = 1000;
unsigned const ListOfInt32 = 22;

enum Item : uint32_t
{
    // Shared: read by context 1, written by context 2.
    iBool, iU8, iI8, iU16, iI16, iU32, iI32, iFloat, iU64, iI64, iDouble, iString, iImage, iData,
    // Shared the other way round.
    iBackU64, iBackString,
    // Context 1 alone.
    iIndex, iList, iRef, iElem, iElemItem, iRoU64, iRoString, iRoI32, iRoElem, iRoRef, iScript,
    iWindowed, iVirtual,
    // Context 2 alone.
    iRoI16, iRoDouble, iText,
    iCount
};
uint32_t const SharedCount = iIndex;

ItemClass const kItems[iCount] = {
    {KLY_TYPE_BOOL, DpCore::KindScalar, 0, 1, 0},
    {KLY_TYPE_UINT8, DpCore::KindScalar, 0, 1, 0},
    {KLY_TYPE_INT8, DpCore::KindScalar, 0, 1, 0},
    {KLY_TYPE_UINT16, DpCore::KindScalar, 0, 1, 0},
    {KLY_TYPE_INT16, DpCore::KindScalar, 0, 1, 0},
    {KLY_TYPE_UINT32, DpCore::KindScalar, 0, 1, 0},
    {KLY_TYPE_INT32, DpCore::KindScalar, 0, 1, 0},
    {KLY_TYPE_FLOAT, DpCore::KindScalar, 0, 1, 0},
    {KLY_TYPE_UINT64, DpCore::KindScalar, 0, 1, 0},
    {KLY_TYPE_INT64, DpCore::KindScalar, 0, 1, 0},
    {KLY_TYPE_DOUBLE, DpCore::KindScalar, 0, 1, 0},
    {KLY_TYPE_STRING, DpCore::KindScalar, 0, 1, 0},
    {KLY_TYPE_IMAGE, DpCore::KindScalar, 0, 1, 0},
    {KLY_TYPE_DATA, DpCore::KindScalar, 0, 1, 0},
    {KLY_TYPE_UINT64, DpCore::KindScalar, 1, 0, 0},
    {KLY_TYPE_STRING, DpCore::KindScalar, 1, 0, 0},
    {KLY_TYPE_INT32, DpCore::KindScalar, 0, 0, 0},
    {ListOfInt32, DpCore::KindList, 0, 0, 0},
    {KLY_TYPE_INT32, DpCore::KindItemRef, 0, 0, 0},
    {KLY_TYPE_INT32, DpCore::KindElementRefConst, 0, 0, 0},
    {KLY_TYPE_INT32, DpCore::KindElementRefItem, 0, 0, 0},
    {KLY_TYPE_UINT64, DpCore::KindScalar, 0, 0, 1},
    {KLY_TYPE_STRING, DpCore::KindScalar, 0, 0, 1},
    {KLY_TYPE_INT32, DpCore::KindScalar, 0, 0, 1},
    {KLY_TYPE_INT32, DpCore::KindElementRefConst, 0, 0, 1},
    {KLY_TYPE_INT32, DpCore::KindItemRef, 0, 0, 1},
    {dpfuzz::FunctionSlot, DpCore::KindScalar, 0, 0, 0},  // the function type
    {ListOfInt32, DpCore::KindWindowedList, 0, 0, 0},
    {KLY_TYPE_INT32, DpCore::KindVirtualScalar, 0, 0, 0},
    {KLY_TYPE_INT16, DpCore::KindScalar, 1, 1, 1},
    {KLY_TYPE_DOUBLE, DpCore::KindScalar, 1, 1, 1},
    {KLY_TYPE_STRING, DpCore::KindScalar, 1, 1, 0},
};

bool usesWriter(uint32_t item)
{
    return kItems[item].reader == 1 || kItems[item].writer == 1;
}

struct Types
{
    Types()
    {
        dpfuzz::dropReports();
        functionId = dpfuzz::addFunctionType(tm);
    }
    KlyTypeManagerImpl tm;
    unsigned functionId;
};

Types& types()
{
    static Types t;
    return t;
}

std::vector<uint8_t> declaration(unsigned functionId)
{
    klytest::DatapoolDeclarationWriter w;
    w.addContext(static_cast<uint8_t>(Reader));
    klytest::DatapoolDeclarationWriter::Context& second = w.addContext(static_cast<uint8_t>(Writer));
    dpfuzz::addItems(w, kItems, iCount, functionId);
    for (uint32_t i = 0; i < iCount; ++i)
    {
        if (usesWriter(i))
        {
            second.idToItem.push_back({IdBase + i, i});
            second.itemToId.push_back({i, IdBase + i});
        }
    }
    w.sharedCount = SharedCount;
    w.withFingerprints = true;
    return w.bytes();
}

unsigned g_sink = 0;

void readItem(DpCore& dp, unsigned word, uint32_t id, unsigned mode)
{
    DpReference ref(word, id);
    DpCore::LockedReference locked(dp, ref, mode);
    if (!locked.ok())
        return;
    unsigned type = 0;
    if (dp.GetType(ref, true, type) == KlyDatapoolStatus::OK)
    {
        if (type == KLY_TYPE_STRING)
        {
            kly::container::String text;
            g_sink += static_cast<unsigned>(dp.ReadObject(ref, type, &text)) + text.getSize();
            unsigned size = 0;
            if (dp.GetSize(ref, type, size) == KlyDatapoolStatus::OK)
                g_sink += size;
        }
        uint8_t buffer[24] = {0};
        KlyDatapoolStatus st = dp.ReadValue(ref, type, buffer, sizeof(buffer));
        g_sink += static_cast<unsigned>(st) + buffer[0];
        if (type == KLY_TYPE_IMAGE && st == KlyDatapoolStatus::OK)
        {
            // The buffer form hands out a reference of every resource but
            // the null one.
            KlyResourceValue v;
            memcpy(&v, buffer, sizeof(v));
            KlyTypeResourceMgr* mgr = static_cast<KlyTypeResource const*>(dp.typeOf(ref.item))->getResourceMgr();
            if (v != mgr->nullResource())
                mgr->removeRef(v);
        }
    }
}

void readAll(DpCore& dp, unsigned readerWord)
{
    for (uint32_t i = 0; i < iCount; ++i)
    {
        readItem(dp, readerWord, i, 0);
        readItem(dp, readerWord, i, 1);
        if (usesWriter(i))
        {
            readItem(dp, Writer | KlyDpSilent, IdBase + i, 0);
            readItem(dp, Writer | KlyDpSilent, IdBase + i, 1);
        }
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
    static std::vector<uint8_t> const bdf = declaration(t.functionId);
    uint32_t n = static_cast<uint32_t>(size);
    uint8_t const* image = size == 0 ? nullptr : data;
    // The file names its own size; an input that a mutation has grown or
    // shrunk is refused as it is and then loaded with that word set to its
    // size, so the tables behind the header get fuzzed.
    std::vector<uint8_t> patched;
    if (size >= DpCore::ValueHeaderSize && rd32(data + 40) != n)
    {
        patched.assign(data, data + size);
        memcpy(&patched[40], &n, 4);
    }

    klytest::CountingResourceMgr resources;
    t.tm.setResourceManager("image", &resources);
    dpfuzz::resetFileUses();
    {
        DpCore dp;
        if (!dp.LoadDeclaration(bdf.data(), static_cast<uint32_t>(bdf.size()), &t.tm, nullptr))
            __builtin_trap();
        DpCore::FileUsageCallback usage(&onUsage);
        if (!patched.empty())
        {
            if (dp.LoadValues(Reader, image, n, 33, usage, 0, true) == KlyDatapoolStatus::OK)
                __builtin_trap();  // a file whose size word is wrong is refused
            image = patched.data();
        }
        uint32_t groups = size >= 52 ? rd32(image + 48) : 1;
        if (groups > 4)
            groups = 4;
        for (uint32_t g = 0; g < groups || g == 0; ++g)
        {
            g_sink += static_cast<unsigned>(dp.LoadValues(Reader, image, n, 33, usage, g, true));
            g_sink += static_cast<unsigned>(dp.LoadValues(Writer, image, n, 33, usage, g, true));
        }
        // The read-only values again, from another file slot: their cells
        // move to it.
        for (uint32_t g = 0; g < groups; ++g)
            g_sink += static_cast<unsigned>(dp.LoadValues(Reader, image, n, 7, usage, g, false));

        readAll(dp, Reader);
        dp.Commit(Writer);
        dp.Update(Reader);
        dp.Fetch(Reader, DpCore::FetchCallback(&collect));
        dp.Commit(Reader);
        dp.Update(Writer);
        dp.Fetch(Writer, DpCore::FetchCallback(&collect));
        readAll(dp, Reader | KlyDpSilent);
        dp.Clear();
        if (dp.isLoaded())
            __builtin_trap();
    }
    dpfuzz::checkBalanced(resources);
    t.tm.setResourceManager("image", nullptr);
    return 0;
}
