#ifndef KLY_UNIQUE_PTR_H
#define KLY_UNIQUE_PTR_H

#include <new>
#include <utility>
#include "memory/KlyMemoryManager.h"

// Deleter for objects built with placement new on a memory-manager block:
// runs the destructor, then gives the block back.
struct KlyStdDeleter
{
    template <typename T>
    void operator()(T* object) const
    {
        if (object != nullptr)
        {
            object->~T();
            KlyMemoryManager::freeMem(object);
        }
    }
};

namespace kly {

// Sole owner of one object; the deleter destroys it when the owner goes away
// or takes another object. Moves hand the object over, copies do not exist.
template <typename T, typename D = KlyStdDeleter>
class UniquePtr
{
public:
    UniquePtr() : m_object(nullptr) {}
    explicit UniquePtr(T* object) : m_object(object) {}
    UniquePtr(UniquePtr&& other) : m_object(other.release()) {}
    template <typename U>
    UniquePtr(UniquePtr<U, D>&& other) : m_object(other.release())
    {
    }
    ~UniquePtr() { reset(); }

    UniquePtr(UniquePtr const&) = delete;
    UniquePtr& operator=(UniquePtr const&) = delete;

    UniquePtr& operator=(UniquePtr&& other)
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    void reset(T* object = nullptr)
    {
        T* old = m_object;
        m_object = object;
        if (old != nullptr)
            D()(old);
    }
    T* release()
    {
        T* object = m_object;
        m_object = nullptr;
        return object;
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object;
};

// Builds a T on a memory-manager block; an empty pointer when memory runs
// out.
template <typename T, typename... A>
UniquePtr<T> makeUnique(A&&... args)
{
    void* block = KlyMemoryManager::allocMem(sizeof(T));
    if (block == nullptr)
        return UniquePtr<T>();
    return UniquePtr<T>(new (block) T(std::forward<A>(args)...));
}

} // namespace kly

#endif
