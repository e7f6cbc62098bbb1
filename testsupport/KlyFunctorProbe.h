#ifndef KLY_FUNCTOR_PROBE_H
#define KLY_FUNCTOR_PROBE_H

#include "util/KlyFunctor.h"

// Functors made in a file of their own, whose headers come in another order
// than a test's: a test compares the layout it sees with this file's and
// calls, copies and destroys a functor this file made.
namespace klytest {

struct FunctorLayout
{
    unsigned size;
    unsigned align;
};

FunctorLayout functorLayoutInProbe();

// A functor that answers base + argument, holding a callable with a 64-bit
// member.
KlyFunctor1<long long, int> makeAddingFunctor(long long base);

} // namespace klytest

#endif
