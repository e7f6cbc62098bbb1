// <stdint.h> first on purpose: with the 32-bit mingw headers that order
// changes what max_align_t is, which a functor's layout must not follow.
#include <stdint.h>

#include "KlyFunctorProbe.h"

namespace klytest {

FunctorLayout functorLayoutInProbe()
{
    return FunctorLayout{static_cast<unsigned>(sizeof(KlyFunctor1<long long, int>)),
                         static_cast<unsigned>(alignof(KlyFunctor1<long long, int>))};
}

KlyFunctor1<long long, int> makeAddingFunctor(long long base)
{
    struct Add
    {
        int64_t base;
        long long operator()(int v) const { return base + v; }
    };
    return KlyFunctor1<long long, int>::fromCallable(Add{base});
}

} // namespace klytest
