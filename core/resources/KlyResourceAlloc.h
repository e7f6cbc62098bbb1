#ifndef KLY_RESOURCE_ALLOC_H
#define KLY_RESOURCE_ALLOC_H

#include <new>
#include <utility>

#include "memory/KlyMemoryManager.h"
#include "memory/KlyMemoryObjects.h"
#include "KlyResourceData.h"

namespace klyres {

// An object built in place on a block of the memory manager; null when
// memory runs out. destroy takes null.
template <typename T, typename... A>
T* create(A&&... arguments)
{
    return kly::memory::make<T>(std::forward<A>(arguments)...);
}

using kly::memory::destroy;

// A data object that can be referenced (its tracker exists); null when
// memory runs out.
template <typename T, typename... A>
T* createData(A&&... arguments)
{
    T* data = create<T>(std::forward<A>(arguments)...);
    if (data != nullptr && !data->isValid())
    {
        KlyResourceData::destroyAndFree(data);
        return nullptr;
    }
    return data;
}

} // namespace klyres

#endif
