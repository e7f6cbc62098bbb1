#ifndef ZORVGL_MESA_DRIVERS_H
#define ZORVGL_MESA_DRIVERS_H

namespace zorvtest {

// Keeps Mesa's software drivers loaded for the rest of the process: EGL
// unloads them when the last display is terminated, and the leak checker
// then cannot name (and so cannot suppress) what the driver keeps for the
// process.
void keepMesaDriversLoaded();

} // namespace zorvtest

#endif
