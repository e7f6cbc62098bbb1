/*
 * Puts a counting thunk in front of the GL entries of a GlesApi table; the thunks share one target
 * pointer and one atomic counter, and wrap sets that pointer before the table can be reached.
 */
#include "CountingGles.h"

#include <atomic>

namespace zorvtest {

namespace {

zorv::GlesApi const* g_real = nullptr;
std::atomic<uint64_t> g_calls(0);

template <typename F>
struct Forward;

template <typename R, typename... A>
struct Forward<R (*)(A...)>
{
    template <R (*zorv::GlesApi::*M)(A...)>
    static R call(A... a)
    {
        g_calls.fetch_add(1, std::memory_order_relaxed);
        return (g_real->*M)(a...);
    }
};

zorv::GlesApi makeCounting(zorv::GlesApi const& real)
{
    zorv::GlesApi a = real;
#define ZORV_GL(name) a.name = &Forward<decltype(a.name)>::template call<&zorv::GlesApi::name>
#include "rendercontext/GlesApiNames.inc"
#undef ZORV_GL
    return a;
}

} // namespace

zorv::GlesApi const& CountingGles::wrap(zorv::GlesApi const& real)
{
    g_real = &real;
    // Built on the first wrap; a later one redirects the thunks through g_real.
    static zorv::GlesApi const counting = makeCounting(real);
    return counting;
}

uint64_t CountingGles::calls()
{
    return g_calls.load();
}

void CountingGles::reset()
{
    g_calls.store(0);
}

} // namespace zorvtest
