/*
 * Shrinks an operand stack to a given depth by popping one value at a time, each into a holder
 * that fits its type, so that what the value owns is released.
 */
#include "KlyOperandStackTrim.h"

#include <stdint.h>

#include "container/KlyChunkData.h"
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "params/KlyClosure.h"
#include "params/KlyParameterStack.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"
#include "types/KlyTypeManager.h"

namespace {

bool isResource(KlyTypeManager* types, unsigned type)
{
    if (types == nullptr)
        return false;
    KlyType const* t = types->getType(type);
    // Typedefs are followed down to their base type. After 16 steps the type counts as no
    // resource, so a chain that loops cannot hang the trim.
    for (unsigned hops = 0; t != nullptr && t->getClass() == KlyType::classTypedef; ++hops)
    {
        if (hops == 16)
            return false;
        t = static_cast<KlyTypeTypedef const*>(t)->getBaseType();
    }
    return t != nullptr && t->getClass() == KlyType::classResource;
}

bool popTop(KlyParameterStackImpl& s, KlyTypeManager* types)
{
    // The stack must not be empty, or this would wrap around; the loop in kly_trimOperandStack
    // guarantees it.
    unsigned top = s.GetLength() - 1;
    unsigned type = 0;
    if (!s.GetTypeId(top, type))
        return false;
    if (type == KLY_TYPE_STRING)
    {
        kly::container::String text;
        return s.Scalar_PopObject(type, &text);
    }
    if (type == KLY_TYPE_CLOSURE)
    {
        // A closure comes off as a bare pointer, so its content and then its block are released by
        // hand.
        KlyClosure* closure = nullptr;
        if (!s.Scalar_PopObject(type, &closure))
            return false;
        if (closure != nullptr)
        {
            closure->release();
            KlyMemoryManager::freeMem(closure);
        }
        return true;
    }
    if (type == KLY_TYPE_DATA || type == KLY_TYPE_EVENT_ID || type == KLY_TYPE_BYTEARRAY)
    {
        KlyChunkData data;
        return s.Scalar_PopObject(type, &data);
    }
    if (isResource(types, type))
    {
        KlyResourceHandle handle;
        return s.Scalar_PopObject(type, &handle);
    }
    unsigned size = 0;
    uint64_t buffer = 0;
    // Other values must fit the 8 byte buffer; a larger one is not popped.
    return s.Scalar_GetValueSize(top, type, size) && size <= sizeof(buffer) && s.Scalar_PopValue(type, &buffer, size);
}

} // namespace

void kly_trimOperandStack(KlyParameterStackImpl& stack, unsigned depth, KlyTypeManager* types)
{
    while (stack.GetLength() > depth)
        if (!popTop(stack, types))
            return;
}
