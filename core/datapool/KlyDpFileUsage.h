#ifndef KLY_DP_FILE_USAGE_H
#define KLY_DP_FILE_USAGE_H

#include "util/KlyFunctor.h"

// Told when a loaded value starts (+1) or stops (-1) using the bytes of a
// mapped value file (the file's number), so that unused files can be
// unmapped.
typedef KlyFunctor2<void, unsigned, int> KlyDpFileUsageCallback;

#endif
