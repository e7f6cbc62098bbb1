/*
 * Answers questions about type ids for the script operations and manages the memory blocks of
 * closures. The type questions follow typedefs down to an underlying type, and an unknown id ends
 * in a null type that each function handles itself.
 */
#include "KlyScriptClosures.h"
#include "KlyScriptOperations.h"
#include "memory/KlyMemoryManager.h"
#include "types/KlyType.h"
#include "types/KlyTypeManager.h"

namespace klyscript {

KlyType const* baseType(KlyExecutionFrame* frame, unsigned type)
{
    KlyType const* t = frame->interpreter->typeManager().getType(type);
    // Typedef chains are short; the bound guards against a cycle.
    for (unsigned hops = 0; t != nullptr && t->getClass() == KlyType::classTypedef; ++hops)
    {
        // Up to 16 typedefs are followed; if the type reached after the 16th is again a typedef,
        // the answer is null, as for an unknown id.
        if (hops == 16)
            return nullptr;
        t = static_cast<KlyTypeTypedef const*>(t)->getBaseType();
    }
    return t;
}

bool resourceType(KlyExecutionFrame* frame, unsigned type, KlyTypeResourceMgr** manager)
{
    KlyType const* t = baseType(frame, type);
    if (t == nullptr || t->getClass() != KlyType::classResource)
        return false;
    if (manager != nullptr)
        *manager = static_cast<KlyTypeResource const*>(t)->getResourceMgr();
    return true;
}

unsigned uintPtrWidth(KlyExecutionFrame* frame, unsigned type)
{
    unsigned id = type;
    // The three known ids skip the type lookup. Another typedef that ends in uintptr_t gets
    // pointer width too, 8 bytes on a 64-bit target, while an unresolvable type keeps its own id
    // and gets 4.
    if (type != KLY_TYPE_UINTPTR && type != KLY_TYPE_PROPERTY_CONTAINER && type != KLY_TYPE_WIDGET)
    {
        KlyType const* t = baseType(frame, type);
        id = t != nullptr ? t->getTypeId() : type;
    }
    if (id == KLY_TYPE_UINTPTR || id == KLY_TYPE_PROPERTY_CONTAINER || id == KLY_TYPE_WIDGET)
        return sizeof(uintptr_t);
    return 4;
}

bool plainValueType(KlyExecutionFrame* frame, unsigned type)
{
    // propertyContainer and widget are typedefs of uintptr_t, but their
    // values are object pointers that a number of the code must not forge.
    KlyType const* t = frame->interpreter->typeManager().getType(type);
    // baseType() would not do here, as it walks past the two refused ids. With a typedef of
    // widget, the first pass accepts the outer id and the second stops at widget with false.
    for (unsigned hops = 0; t != nullptr && t->getClass() == KlyType::classTypedef; ++hops)
    {
        unsigned id = t->getTypeId();
        if (hops == 16 || id == KLY_TYPE_PROPERTY_CONTAINER || id == KLY_TYPE_WIDGET)
            return false;
        t = static_cast<KlyTypeTypedef const*>(t)->getBaseType();
    }
    if (t == nullptr || t->getClass() != KlyType::classBase)
        return false;
    unsigned id = t->getTypeId();
    return id <= KLY_TYPE_DOUBLE || id == KLY_TYPE_UINTPTR;
}

void* allocClosureBlock()
{
    return KlyMemoryManager::allocMem(static_cast<unsigned>(KlyClosureBlockSize));
}

void destroyClosure(KlyClosure* closure)
{
    if (closure == nullptr)
        return;
    // release() must come first, because it works on members that lie inside the block being
    // freed.
    closure->release();
    KlyMemoryManager::freeMem(closure);
}

} // namespace klyscript
