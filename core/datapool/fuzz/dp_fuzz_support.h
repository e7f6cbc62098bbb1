// Pieces the datapool fuzz targets share: the reporter that drops reports,
// the types they register, the fixed declarations of the core targets, the
// count of file uses and the final leak checks.
#ifndef KLY_DP_FUZZ_SUPPORT_H
#define KLY_DP_FUZZ_SUPPORT_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "KlyDatapoolFileWriter.h"
#include "KlyTypeManagerImpl.h"
#include "report/KlyReport.h"
#include "types/KlyTypeIds.h"

namespace dpfuzz {

inline uint32_t rd32(uint8_t const* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline void dropReport(KlyReportMsgData const&) {}

// Refused files and failed operations raise reports; without a reporter
// they would queue up for the whole run.
inline void dropReports()
{
    KlyReport::setReporterCallback(KlyReporterFunctor(&dropReport));
}

// Registers a function type (returning nothing) and answers its id.
inline unsigned addFunctionType(KlyTypeManagerImpl& tm)
{
    KlyTypeFunction fn(*tm.getType(KLY_TYPE_VOID));
    return tm.addType(KlyTypeManagerImpl::NextFreeId, &fn)->getTypeId();
}

// Registers the alias "dp_fuzz_alias" of a 32-bit integer.
inline void addAlias(KlyTypeManagerImpl& tm)
{
    KlyTypeTypedef alias("dp_fuzz_alias", *tm.getType(KLY_TYPE_INT32));
    tm.addType(KlyTypeManagerImpl::NextFreeId, &alias);
}

// One item of a fixed declaration: its class.
struct ItemClass
{
    uint32_t type;  // FunctionSlot: the type given to addItems
    uint8_t kind;
    uint8_t reader;
    uint8_t writer;
    uint8_t flags;
};

uint32_t const FunctionSlot = 0xFFFFFFFFu;

// Adds one item of its own class for every entry of items, in order.
inline void addItems(klytest::DatapoolDeclarationWriter& w, ItemClass const* items, uint32_t count,
                     unsigned functionSlotType)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        ItemClass const& c = items[i];
        w.addItem(w.addClass(c.type == FunctionSlot ? functionSlotType : c.type, c.kind, c.reader, c.writer,
                             c.flags));
    }
}

// File uses raised and lowered through the usage callback, per file slot.
inline long g_fileUses[256];

inline void onUsage(unsigned file, int delta)
{
    g_fileUses[file & 0xFF] += delta;
}

inline void resetFileUses()
{
    memset(g_fileUses, 0, sizeof(g_fileUses));
}

// Stops the run when a file use or a resource reference was not given back
// or was given back twice.
template <typename Resources>
void checkBalanced(Resources const& resources)
{
    for (long uses : g_fileUses)
        if (uses != 0)
            __builtin_trap();  // a file use was not given back, or given back twice
    if (resources.outstanding() != 0 || resources.overReleased())
        __builtin_trap();  // a resource reference leaked or was released twice
}

} // namespace dpfuzz

#endif
