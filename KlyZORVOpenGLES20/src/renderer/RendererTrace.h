#ifndef ZORV_GLES_RENDERER_TRACE_H
#define ZORV_GLES_RENDERER_TRACE_H

// The renderer's channels are those of the shared table.
#include "zorv/ZorvTrace.h"

#endif
