#ifndef KLY_WORK_LOOP_TABLES_PD_H
#define KLY_WORK_LOOP_TABLES_PD_H

// The life of a work loop's registration table (KlyWorkLoop::Tables, whose
// layout each platform file defines): made on the memory manager with room
// for the usual few registrations, and freed again. Private to KlyOSAL.

#include <new>

#include "memory/KlyMemoryManager.h"

namespace kly_workloop_native {

// Null when no memory is left (the loop is then not operational).
template <typename Tables>
Tables* newTables()
{
    void* block = KlyMemoryManager::allocMem(sizeof(Tables));
    if (block == nullptr)
        return nullptr;
    Tables* tables = new (block) Tables();
    tables->regs.tryReserve(8);
    return tables;
}

template <typename Tables>
void deleteTables(Tables* tables)
{
    tables->~Tables();
    KlyMemoryManager::freeMem(tables);
}

} // namespace kly_workloop_native

#endif
