#ifndef ZORV_D3D11_TRACE_H
#define ZORV_D3D11_TRACE_H

// The back-end traces on the render core's channels (KLY_ZORV_Init for the
// render context's start-up, the out-of-memory and critical-failure
// channels for the managers and tables).
#include "zorv/ZorvTrace.h"

#endif
