#ifndef ZORVGL_COUNTING_GLES_H
#define ZORVGL_COUNTING_GLES_H

#include <stdint.h>

#include "rendercontext/GlesApi.h"

namespace zorvtest {

// A table that forwards every call to another table and counts the GL calls
// (EGL calls are forwarded uncounted). One counting table per process.
struct CountingGles
{
    // The counting table over real (kept by pointer).
    static zorv::GlesApi const& wrap(zorv::GlesApi const& real);
    static uint64_t calls();
    static void reset();
};

} // namespace zorvtest

#endif
