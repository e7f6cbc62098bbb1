#ifndef KLY_PATH_UNIQUE_PTR_FORWARD_H
#define KLY_PATH_UNIQUE_PTR_FORWARD_H

// The owner pointer lives in memory/; this name stays for older includes.
#include "memory/KlyUniquePtr.h"

#endif
