#include "KlyCoreBuiltins.h"

#include "KlyBuiltinFunctions.h"

KlyCoreBuiltin const* klyCoreBuiltins()
{
    return klyBuiltinFunctions();
}
