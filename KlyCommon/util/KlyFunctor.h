#ifndef KLY_FUNCTOR_H
#define KLY_FUNCTOR_H

#include <new>
#include <string.h>
#include <type_traits>
#include <utility>

// Bound callbacks: KlyFunctor0<R> to KlyFunctor3<R, A1, A2, A3>.
//
// A functor holds its target (a plain function, an object with one of its
// member functions, or a small callable) inside 32 bytes of inline storage,
// together with an invoker that calls it and a manager that copies and
// destroys it. Functors are copied by value into timers, subscriptions and
// tasks, and cross plug-in boundaries: the layout and behaviour are the same
// in every deliverable. A default-constructed functor calls the empty
// invoker, which does nothing (and returns a value-initialised R); such a
// functor counts as empty.
namespace kly {
namespace detail {

enum FunctorOp
{
    FunctorCopy = 0,
    FunctorDestroy = 1
};

template <typename R, typename... A>
class FunctorBase
{
public:
    static unsigned const StorageSize = 32;
    // A fixed alignment rather than max_align_t's: the 32-bit mingw headers
    // define max_align_t with 8- or 16-byte alignment depending on which
    // header a file includes first, which gave one functor two layouts in
    // one program. Eight bytes hold every pointer, member pointer, double
    // and 64-bit integer a stored callable carries.
    static unsigned const StorageAlign = 8;

    typedef R (*Invoker)(void const* storage, A... args);
    typedef void (*Manager)(int op, void* destination, void const* source);

    FunctorBase() : m_invoker(&emptyInvoker), m_manager(nullptr) {}

    // A plain function. A null function gives the empty functor.
    FunctorBase(R (*function)(A...)) : m_invoker(&emptyInvoker), m_manager(nullptr)
    {
        if (function != nullptr)
            store(function);
    }

    // An object and one of its member functions.
    template <typename O>
    FunctorBase(O* object, R (O::*method)(A...)) : m_invoker(&emptyInvoker), m_manager(nullptr)
    {
        if (object != nullptr && method != nullptr)
            store(MemberCall<O, R (O::*)(A...)>{object, method});
    }

    template <typename O>
    FunctorBase(O const* object, R (O::*method)(A...) const)
        : m_invoker(&emptyInvoker), m_manager(nullptr)
    {
        if (object != nullptr && method != nullptr)
            store(MemberCall<O const, R (O::*)(A...) const>{object, method});
    }

    FunctorBase(FunctorBase const& other) : m_invoker(&emptyInvoker), m_manager(nullptr)
    {
        copyFrom(other);
    }

    FunctorBase& operator=(FunctorBase const& other)
    {
        if (this != &other)
        {
            reset();
            copyFrom(other);
        }
        return *this;
    }

    ~FunctorBase() { reset(); }

    // Calls the target; the empty functor does nothing.
    R operator()(A... args) const
    {
        return m_invoker(m_storage, std::forward<A>(args)...);
    }

    // Every stored target has a manager; only the empty functor has none.
    // (The empty invoker's address differs between modules, so it cannot
    // tell a functor made in a plug-in from one made in the base library.)
    bool isEmpty() const { return m_manager == nullptr; }
    bool empty() const { return isEmpty(); }

    // Makes this the empty functor.
    void reset()
    {
        if (m_manager != nullptr)
            m_manager(FunctorDestroy, m_storage, nullptr);
        m_invoker = &emptyInvoker;
        m_manager = nullptr;
    }

    // Stores any callable that fits the inline storage (a lambda, say).
    template <typename F>
    void assignCallable(F const& callable)
    {
        reset();
        store(callable);
    }

protected:
    template <typename F>
    void store(F const& callable)
    {
        static_assert(sizeof(F) <= StorageSize, "callable too large for a functor");
        static_assert(alignof(F) <= StorageAlign, "callable over-aligned");
        new (m_storage) F(callable);
        m_invoker = &invokeStored<F>;
        m_manager = &manageStored<F>;
    }

private:
    template <typename O, typename M>
    struct MemberCall
    {
        O* object;
        M method;
        R operator()(A... args) const { return (object->*method)(std::forward<A>(args)...); }
    };

    static R emptyInvoker(void const*, A...) { return R(); }

    template <typename F>
    static R invokeStored(void const* storage, A... args)
    {
        return (*static_cast<F const*>(storage))(std::forward<A>(args)...);
    }

    template <typename F>
    static void manageStored(int op, void* destination, void const* source)
    {
        if (op == FunctorCopy)
            new (destination) F(*static_cast<F const*>(source));
        else
            static_cast<F*>(destination)->~F();
    }

    void copyFrom(FunctorBase const& other)
    {
        if (other.m_manager != nullptr)
            other.m_manager(FunctorCopy, m_storage, other.m_storage);
        m_invoker = other.m_invoker;
        m_manager = other.m_manager;
    }

    alignas(StorageAlign) unsigned char m_storage[StorageSize];
    Invoker m_invoker;
    Manager m_manager;
};

} // namespace detail
} // namespace kly

template <typename R>
class KlyFunctor0 : public kly::detail::FunctorBase<R>
{
public:
    using kly::detail::FunctorBase<R>::FunctorBase;
    KlyFunctor0() {}

    template <typename F>
    static KlyFunctor0 fromCallable(F const& callable)
    {
        KlyFunctor0 f;
        f.assignCallable(callable);
        return f;
    }
};

template <typename R, typename A1>
class KlyFunctor1 : public kly::detail::FunctorBase<R, A1>
{
public:
    using kly::detail::FunctorBase<R, A1>::FunctorBase;
    KlyFunctor1() {}

    template <typename F>
    static KlyFunctor1 fromCallable(F const& callable)
    {
        KlyFunctor1 f;
        f.assignCallable(callable);
        return f;
    }
};

template <typename R, typename A1, typename A2>
class KlyFunctor2 : public kly::detail::FunctorBase<R, A1, A2>
{
public:
    using kly::detail::FunctorBase<R, A1, A2>::FunctorBase;
    KlyFunctor2() {}

    template <typename F>
    static KlyFunctor2 fromCallable(F const& callable)
    {
        KlyFunctor2 f;
        f.assignCallable(callable);
        return f;
    }
};

template <typename R, typename A1, typename A2, typename A3>
class KlyFunctor3 : public kly::detail::FunctorBase<R, A1, A2, A3>
{
public:
    using kly::detail::FunctorBase<R, A1, A2, A3>::FunctorBase;
    KlyFunctor3() {}

    template <typename F>
    static KlyFunctor3 fromCallable(F const& callable)
    {
        KlyFunctor3 f;
        f.assignCallable(callable);
        return f;
    }
};

#endif
