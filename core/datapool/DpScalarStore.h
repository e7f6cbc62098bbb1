#ifndef KLY_DP_SCALAR_STORE_H
#define KLY_DP_SCALAR_STORE_H

#include <stdint.h>

#include "DpStoreHost.h"
#include "KlyDpFileUsage.h"

// The store of scalar items (kind 1) and reference items (kinds 6, 8, 9) of
// a core: reads, writes, text sizes and the loading of values. Cells hold
// numbers of up to 32 bits and item indexes in place; 64-bit values, texts
// and element references are blocks of the memory manager (read-only items
// refer into the mapped value files); resources are resource values holding
// a reference each. Form 0 is an object, form 1 a buffer of size bytes.
// Every operation runs with the reference's context mutex held, after the
// caller's kind and type checks.
class DpScalarStore : private DpFamilies
{
public:
    typedef DpStoreHost::Cell Cell;
    typedef KlyDpFileUsageCallback FileUsageCallback;

    explicit DpScalarStore(DpCore& core) : m_host(core) {}
    DpScalarStore(DpScalarStore const&) = delete;
    DpScalarStore& operator=(DpScalarStore const&) = delete;

    KlyDatapoolStatus Read(DpReference const& ref, Family family, KlyTypeResourceMgr* mgr, int form,
                           void* destination, unsigned size);
    KlyDatapoolStatus Write(DpReference const& ref, Family family, KlyTypeResourceMgr* mgr, int form,
                            void const* source, unsigned size);
    // The size of a text value.
    KlyDatapoolStatus GetSize(DpReference const& ref, unsigned& size);
    // entry: the value's 32-bit entry inside [fileBegin, fileEnd).
    void Load(DpReference const& ref, unsigned fileIndex, FileUsageCallback const& usage, uint8_t const* entry,
              uint8_t const* fileBegin, uint8_t const* fileEnd);

private:
    DpStoreHost m_host;
};

#endif
