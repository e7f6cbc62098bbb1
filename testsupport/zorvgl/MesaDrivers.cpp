/*
 * Opens three Mesa libraries once per process with RTLD_NODELETE, so no later dlclose unmaps them;
 * a path that fails to load is passed over. On Windows or off x86-64 it does nothing.
 */
#include "MesaDrivers.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace zorvtest {

void keepMesaDriversLoaded()
{
#if !defined(_WIN32) && defined(__x86_64__)
    static bool done = false;
    if (done)
        return;
    done = true;
    char const* const drivers[] = {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                                   "/usr/lib/x86_64-linux-gnu/dri/kms_swrast_dri.so",
                                   "/usr/lib/x86_64-linux-gnu/libEGL_mesa.so.0"};
    for (char const* d : drivers)
        dlopen(d, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
#endif
}

} // namespace zorvtest
