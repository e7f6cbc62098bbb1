#ifndef KLY_CORE_BUILTINS_H
#define KLY_CORE_BUILTINS_H

#include "KlyCoreRuntime.h"

// The built-in script functions every core runtime registers, by name, in
// registration order.
struct KlyCoreBuiltin
{
    char const* name;
    KlyUserActionFunction implementation;
};

unsigned const KlyCoreBuiltinCount = 57;

// The table of the built-ins. Their bodies do not run a function yet: each
// traces an Error naming itself and leaves the operand stack as it is.
KlyCoreBuiltin const* klyCoreBuiltins();

#endif
