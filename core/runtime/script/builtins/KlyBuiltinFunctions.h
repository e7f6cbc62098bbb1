#ifndef KLY_BUILTIN_FUNCTIONS_H
#define KLY_BUILTIN_FUNCTIONS_H

#include "KlyCoreBuiltins.h"

// The 57 built-in script functions, in registration order. Each takes its
// arguments from the operand stack (the last declared on top) and leaves
// its result there; its target is the core runtime (KlyCoreRuntimeImpl)
// that registered it. Functions that need no core accept a null target.
KlyCoreBuiltin const* klyBuiltinFunctions();
// The implementation of the named built-in, or null.
KlyUserActionFunction klyFindBuiltin(char const* name);

#endif
