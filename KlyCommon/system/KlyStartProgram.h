#ifndef KLY_START_PROGRAM_H
#define KLY_START_PROGRAM_H

#include "KlyExport.h"

extern "C" {
// Starts argv[0] with the arguments argv[1..argc-1] and waits for it to end.
// True when the program ran (whatever its exit status); false when it could
// not be started (not found, not executable, no memory).
KLY_EXPORT bool kly_osal_start_program(int argc, char const* const* argv);
}

#endif
