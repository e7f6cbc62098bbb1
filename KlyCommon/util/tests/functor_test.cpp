/*
 * Checks the bound functors through what they return, what they change and how many stored targets
 * are alive. The helpers keep visible state for this: a global call counter, an object with a
 * running total, and a callable that counts its live instances. Empty functors come first, then
 * functions and members, copying and destruction, argument passing, and finally functors made in
 * another file. The static counters outlive a test, so the tests that use them set them to zero
 * first.
 */
#include "util/KlyFunctor.h"

#include <gtest/gtest.h>

#include "KlyFunctorProbe.h"

namespace {

int g_calls = 0;
void countCall() { ++g_calls; }
int twice(int v) { return 2 * v; }

struct Counter
{
    int total = 0;
    void add(int v) { total += v; }
    int sum3(int a, int b, int c) { return total + a + b + c; }
    int get() const { return total; }
};

// A callable whose copies and destructions are counted, to show that the
// manager copies and destroys the stored target exactly.
struct Tracked
{
    // Raised by both constructors and lowered by the destructor, so it equals the number of
    // instances now alive.
    static int live;
    int value;
    explicit Tracked(int v) : value(v) { ++live; }
    Tracked(Tracked const& o) : value(o.value) { ++live; }
    ~Tracked() { --live; }
    int operator()(int a, int b) const { return value + a * b; }
};
int Tracked::live = 0;

} // namespace

TEST(Functor, EmptyFunctorDoesNothingAndGivesAZeroResult)
{
    KlyFunctor0<void> v;
    EXPECT_TRUE(v.isEmpty());
    v();
    KlyFunctor1<int, int> i;
    EXPECT_EQ(0, i(7));
    // A null function is never stored, so no manager is set and the functor counts as empty.
    KlyFunctor1<int, int> nullFn(static_cast<int (*)(int)>(nullptr));
    EXPECT_TRUE(nullFn.isEmpty());
}

TEST(Functor, PlainFunctionsAndMembersAreCalled)
{
    g_calls = 0;
    KlyFunctor0<void> f(&countCall);
    EXPECT_FALSE(f.isEmpty());
    f();
    f();
    EXPECT_EQ(2, g_calls);

    KlyFunctor1<int, int> t(&twice);
    EXPECT_EQ(42, t(21));

    Counter c;
    KlyFunctor1<void, int> add(&c, &Counter::add);
    add(5);
    add(6);
    EXPECT_EQ(11, c.total);
    KlyFunctor3<int, int, int, int> s(&c, &Counter::sum3);
    // The functor holds the object's address, not a copy, so it sees the total of 11: 11 + 1 + 2 +
    // 3 = 17.
    EXPECT_EQ(17, s(1, 2, 3));
    Counter const& cc = c;
    KlyFunctor0<int> g(&cc, &Counter::get);
    EXPECT_EQ(11, g());
}

TEST(Functor, CopiesKeepTheTargetAndTheManagerBalancesCopies)
{
    Tracked::live = 0;
    {
        KlyFunctor2<int, int, int> a = KlyFunctor2<int, int, int>::fromCallable(Tracked(10));
        // The temporary passed in is gone by now; only the copy in a's inline storage is left.
        EXPECT_EQ(1, Tracked::live);
        KlyFunctor2<int, int, int> b(a);
        KlyFunctor2<int, int, int> c;
        c = b;
        EXPECT_EQ(3, Tracked::live);
        EXPECT_EQ(16, c(2, 3));
        // Self-assignment must leave the target alone: resetting first would destroy the very
        // object to be copied.
        c = c;
        EXPECT_EQ(16, c(2, 3));
        b.reset();
        EXPECT_TRUE(b.isEmpty());
        EXPECT_EQ(2, Tracked::live);
        // Assigning an empty functor destroys a's target, which leaves only c's.
        a = KlyFunctor2<int, int, int>();
        EXPECT_EQ(1, Tracked::live);
    }
    EXPECT_EQ(0, Tracked::live);
}

TEST(Functor, ArgumentsOfStreamShapesPassThrough)
{
    // The shape of the event systems' stream writers and readers.
    unsigned char buf[4] = {1, 2, 3, 4};
    KlyFunctor3<unsigned, bool const, unsigned char const* const, unsigned const> w =
        KlyFunctor3<unsigned, bool const, unsigned char const* const, unsigned const>::fromCallable(
            [](bool final, unsigned char const* p, unsigned n) { return final ? n + p[0] : 0u; });
    EXPECT_EQ(5u, w(true, buf, 4));
    bool end = false;
    KlyFunctor3<unsigned, bool&, unsigned char* const, unsigned const> r =
        KlyFunctor3<unsigned, bool&, unsigned char* const, unsigned const>::fromCallable(
            [](bool& e, unsigned char* p, unsigned n) {
                e = true;
                p[0] = 9;
                return n;
            });
    // The bool& argument is forwarded as a reference, so the lambda's write reaches end itself.
    EXPECT_EQ(4u, r(end, buf, 4));
    EXPECT_TRUE(end);
    EXPECT_EQ(9, buf[0]);
}

// A functor crosses files (and plug-ins) by value, so every file must see one
// layout whatever its headers' order; the probe's file includes them in
// another order than this one.
TEST(Functor, OneLayoutInEveryFile)
{
    klytest::FunctorLayout probe = klytest::functorLayoutInProbe();
    EXPECT_EQ(sizeof(KlyFunctor1<long long, int>), probe.size);
    EXPECT_EQ(alignof(KlyFunctor1<long long, int>), probe.align);
    // The base needs more than 32 bits, so a shortened value would show in the sums.
    KlyFunctor1<long long, int> made = klytest::makeAddingFunctor(0x100000000ll);
    EXPECT_FALSE(made.isEmpty());
    EXPECT_EQ(0x100000007ll, made(7));
    KlyFunctor1<long long, int> copies[3];
    for (KlyFunctor1<long long, int>& c : copies)
        c = made;
    // Each copy owns its target, so the copies still work after the source is reset.
    made.reset();
    for (KlyFunctor1<long long, int> const& c : copies)
        EXPECT_EQ(0x0FFFFFFFFll, c(-1));
}
