#ifndef KLY_MEMORY_TEST_HOOKS_H
#define KLY_MEMORY_TEST_HOOKS_H

#include "KlyExport.h"

// Failure injection for tests: after `allowed` more successful allocations
// every further allocation fails, until the hook is reset with -1.
// Counts allocMem, callocMem and growing or fresh reallocMem calls.
extern "C" {
KLY_EXPORT void kly_mem_test_failAfter(long allowed);
// Number of allocations that were refused by the hook since the last reset.
KLY_EXPORT unsigned long kly_mem_test_refused(void);
// Starts getSysMemMaxSize afresh from the bytes held now, so a test can see
// the highest footprint of what it runs.
KLY_EXPORT void kly_mem_test_resetMaximum(void);
}

#endif
