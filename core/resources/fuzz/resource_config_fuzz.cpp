// Builds a resourcer over the input as a resource configuration, with a
// descriptor whose restore loader reads every attribute of every record,
// then restores each resource and asks for a form of it.
#include <stddef.h>
#include <stdint.h>

// The library is built without run-time type information, so its classes
// have no type_info for the sanitizer's dynamic-type checks to compare.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include "KlyResourceAlloc.h"
#include "KlyResourceFile.h"
#include "KlyResourceRecord.h"
#include "KlyResourcerImpl.h"

namespace {

// Results are added up here so that the reads have a visible use and the compiler can't drop them
// as dead code.
unsigned g_sink = 0;

KlyTypeBase g_string("string", 11);
KlyTypeBase g_uint32("uint32_t", 3);
KlyTypeBase g_dpId("dp_id", 30);
KlyTypeBase g_eventId("event_id", 35);
KlyTypeList g_list(27, g_uint32);

// A position in this table is the index that load passes to readAttribute or getListSize, and the
// type id it passes along is that of the entry: 0 with 11, 1 with 3, 2 with 35, 3 with 30.
// Reordering the entries means changing load as well.
KlyResourceAttributeDescriptor const g_attributes[] = {
    {&g_string, &g_string, "path", "", {0, 0, 0, 0}, 0},
    {&g_uint32, &g_uint32, "size", "", {0, 0, 0, 0}, 0},
    {&g_eventId, &g_eventId, "event", "", {0, 0, 0, 0}, 0},
    {&g_dpId, &g_dpId, "item", "", {0, 0, 0, 0}, 0},
    {&g_list, &g_list, "list", "", {0, 0, 0, 0}, 0},
};

// Reads everything a record offers and makes file data of its path.
class Restore : public KlyResourceLoader
{
public:
    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override
    {
        // Released before the null check, so a null source leaves out empty and the status as the
        // caller set it.
        out.release();
        if (source.isNull())
            return out;
        KlyResourceRecord const* r = static_cast<KlyResourceRecord const*>(source.get());
        KlyResourceAttributeValue text(KlyResourceAttributeValue::KindText);
        if (r->readAttribute(0, text, 11))
            g_sink += text.text.getSize();
        KlyResourceAttributeValue number(KlyResourceAttributeValue::KindInteger);
        if (r->readAttribute(1, number, 3))
            g_sink += number.integer;
        KlyResourceAttributeValue event(KlyResourceAttributeValue::KindEventId);
        if (r->readAttribute(2, event, 35))
            g_sink += event.word1 + event.word2;
        KlyResourceAttributeValue item(KlyResourceAttributeValue::KindDatapoolId);
        if (r->readAttribute(3, item, 30))
            g_sink += item.integer;
        unsigned count = 0;
        if (r->getListSize(4, count))
        {
            // The count comes from the input, so the cap of 64 bounds the work that one record can
            // cause.
            for (unsigned i = 0; i < count && i < 64; ++i)
            {
                KlyResourceAttributeValue e(KlyResourceAttributeValue::KindInteger);
                if (!r->readListElement(4, i, e))
                    break;
                g_sink += e.integer;
            }
        }
        // The data is made whether or not the path was read. It carries this loader as its owner,
        // which is how it comes back to deleteData.
        out.reset(klyres::createData<KlyResourceFile>(type, this, kly::container::String(text.text)));
        status = 0;
        return out;
    }
    void deleteData(KlyResourceData* data) override { KlyResourceData::destroyAndFree(data); }

    // The loader is global and outlives a run, so the target sets this again for each input it
    // accepts, before it asks for a resource.
    unsigned short type = KLY_RESOURCE_NO_TYPE;
};

Restore g_restore;
// The 5 is the number of entries in g_attributes and has to change with it.
KlyResourceDescriptor const g_descriptor = {nullptr, nullptr, "image", 1, 5, g_attributes, &g_restore};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // Inputs above 1 MiB (1048576 bytes) are skipped, which also keeps the cast of size to
    // unsigned below from cutting anything off.
    if (size > (1u << 20))
        return 0;
    KlyResourcerImpl r(size == 0 ? nullptr : data, static_cast<unsigned>(size));
    r.registerResourceType(&g_descriptor);
    // The lookup goes by the name in the descriptor, so it has to come after the registration.
    g_restore.type = r.findType("image");
    unsigned types = r.getTypeCount();
    for (unsigned i = 0; i < types; ++i)
        g_sink += r.getTypeDescriptor(static_cast<unsigned short>(i)) != nullptr ? 1u : 0u;
    unsigned resources = r.getResourceCount();
    for (unsigned h = 0; h < resources && h < 256; ++h)
    {
        KlyResourceValue res = r.getResource(h);
        // A resource value of 0 is the null resource and has no reference to give back.
        if (res == 0)
            continue;
        KlyResourceDataRef out;
        unsigned status = 0;
        r.getResourceFormatData(out, res, g_restore.type, status);
        g_sink += status;
        // The form goes before the resource it was made from. The removeRef after it pairs with
        // the getResource at the top of the loop.
        out.release();
        r.removeRef(res);
    }
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
