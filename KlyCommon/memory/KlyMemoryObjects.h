#ifndef KLY_MEMORY_OBJECTS_H
#define KLY_MEMORY_OBJECTS_H

#include <new>

#include "memory/KlyMemoryManager.h"

namespace kly {
namespace memory {

// An object on a memory-manager block: null when there is no memory (the
// caller refuses what needed the object). destroy takes null.
template <typename T, typename... A>
T* make(A&&... args)
{
    void* block = KlyMemoryManager::allocMem(sizeof(T));
    return block != nullptr ? new (block) T(static_cast<A&&>(args)...) : nullptr;
}

template <typename T>
void destroy(T* object)
{
    if (object == nullptr)
        return;
    object->~T();
    KlyMemoryManager::freeMem(object);
}

} // namespace memory
} // namespace kly

#endif
