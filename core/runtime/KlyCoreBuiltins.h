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

// The table of the built-ins (core/runtime/script/builtins).
KlyCoreBuiltin const* klyCoreBuiltins();

#endif
