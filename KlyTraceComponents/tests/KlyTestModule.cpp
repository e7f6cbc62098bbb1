// A tiny library that the dynamic-module tests load.
#include "KlyExport.h"

extern "C" KLY_PLUGIN_EXPORT int kly_testModuleAnswer() { return 42; }
