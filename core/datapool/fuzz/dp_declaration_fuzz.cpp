// Loads the input as a datapool declaration into a fresh core over the
// registry's built-in types (plus a function type, an alias and the "image"
// resource type). When it loads, resolves a few ids of every context, reads
// the items it reaches, asks for the identity and the fingerprints, checks
// that a second declaration is refused without losing the first, and unloads.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "DpCore.h"
#include "KlyFakeTypeManager.h"
#include "KlyTypeManagerImpl.h"
#include "dp_fuzz_support.h"
#include "types/KlyTypeIds.h"

using dpfuzz::rd32;

namespace {

unsigned g_sink = 0;

struct Types
{
    Types()
    {
        dpfuzz::dropReports();
        tm.setResourceManager("image", &resources);
        dpfuzz::addFunctionType(tm);
        dpfuzz::addAlias(tm);
    }
    KlyTypeManagerImpl tm;
    klytest::CountingResourceMgr resources;
};

Types& types()
{
    static Types t;
    return t;
}

// What a silent read of the whole item answers; the value goes to the sink.
void readItem(DpCore& dp, unsigned word, uint32_t id, unsigned mode)
{
    DpReference ref(word | KlyDpSilent, id);
    DpCore::LockedReference locked(dp, ref, mode);
    if (!locked.ok())
        return;
    unsigned type = 0;
    if (dp.GetType(ref, true, type) == KlyDatapoolStatus::OK)
    {
        // Large enough for every buffer form; texts are cut to it.
        uint8_t buffer[64] = {0};
        KlyDatapoolStatus st = dp.ReadValue(ref, type, buffer, sizeof(buffer));
        g_sink += static_cast<unsigned>(st) + buffer[0];
        unsigned size = 0;
        if (dp.GetSize(ref, type, size) == KlyDatapoolStatus::OK)
            g_sink += size;
    }
    g_sink += dp.storageCode(ref.item) + dp.kindOf(ref.item);
}

void exercise(DpCore& dp)
{
    uint8_t id[16];
    if (dp.GetDeclarationId(id) != 1)
        __builtin_trap();
    g_sink += id[0];
    uint32_t items = dp.itemCount();
    uint32_t const ids[] = {0, 1, items / 2, items - 1, items, 1000, 0xFFFFFFFFu};
    for (unsigned c = 0; c < dp.contextCount(); ++c)
    {
        unsigned cid = dp.contextId(c);
        unsigned index = 0xFFFF;
        if (DpCoreTestAccess::findContext(dp, cid, index) != KlyDatapoolStatus::OK || index != c)
            __builtin_trap();  // the context-id table is sorted: every id finds its own index
        uint8_t fp[16];
        if (dp.GetFingerprint(cid, fp) == KlyDatapoolStatus::OK)
            g_sink += fp[0];
        g_sink += static_cast<unsigned>(dp.CheckFingerprint(cid, "00000000000000000000000000000000"));
        for (uint32_t i : ids)
        {
            readItem(dp, cid, i, 0);
            readItem(dp, cid | KlyDpIndexForm, i, 0);
            readItem(dp, cid | KlyDpIndexForm, i, 1);
        }
    }
    // The type tables of every class, through the items that use them.
    for (uint32_t i = 0; i < items && i < 4096; ++i)
        g_sink += dp.storageCode(i) + dp.classOf(i) + dp.readerOf(i) + dp.writerOf(i) +
                  (dp.isReadOnly(i) ? 1u : 0u);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    Types& t = types();
    uint8_t const* image = size == 0 ? nullptr : data;
    uint32_t n = static_cast<uint32_t>(size);
    // The declaration names its own size; inputs that a mutation has grown
    // or shrunk are also tried with that word set to their size, so the
    // body behind the header gets fuzzed.
    std::vector<uint8_t> patched;
    if (size >= DpCore::HeaderSize && rd32(data + 40) != n)
    {
        patched.assign(data, data + size);
        memcpy(&patched[40], &n, 4);
    }
    for (int pass = 0; pass < 2; ++pass)
    {
        if (pass == 1)
        {
            if (patched.empty())
                break;
            image = patched.data();
        }
        DpCore dp;
        if (!dp.LoadDeclaration(image, n, &t.tm, nullptr))
        {
            if (dp.isLoaded())
                __builtin_trap();  // a refused declaration leaves the core unloaded
            continue;
        }
        exercise(dp);
        // A second declaration is refused and the first one stays.
        if (dp.LoadDeclaration(image, n, &t.tm, nullptr) || !dp.isLoaded())
            __builtin_trap();
        dp.Unload();
        if (dp.isLoaded() || dp.itemCount() != 0 || dp.contextCount() != 0)
            __builtin_trap();
    }
    return 0;
}
