#ifndef KLY_TYPE_MANAGER_H
#define KLY_TYPE_MANAGER_H

#include "types/KlyType.h"
#include "util/KlyFunctor.h"

// The registry of all types of a running system (one per process, published
// as interface 253). It gives every type object its numeric id and finds
// types by id, by name and by structure. The parameter stacks and the event
// systems look up the types they do not know by number through it.
//
// Built-in ids: 0 bool, 1 uint8_t, 2 uint16_t, 3 uint32_t, 4 uint64_t,
// 5 int8_t, 6 int16_t, 7 int32_t, 8 int64_t, 9 float, 10 double, 11 string,
// 12 data, 13 uintptr_t, 14 to 27 lists, 28 color, 30 dp_id, 35 event_id,
// 37 font, 39 image, 41 invalid, 42 void, 47 model, 49 bytearray,
// 50 propertyContainer, 51 widget, 52 event, 59 language_id; ids from 124 on
// are given at run time. 53 is not a registered type: parameter stacks use it
// for closures.
class KlyTypeManager
{
public:
    virtual ~KlyTypeManager() {}
    // The registered type with the id, or null.
    virtual KlyType const* getType(unsigned id) = 0;
    // Binds the registered resource type of that name to the manager; false
    // when no type has the name or it is not a resource type.
    virtual bool setResourceManager(char const* name, KlyTypeResourceMgr* manager) = 0;
    // The registered base, resource or typedef type of that name, or null.
    virtual KlyType const* findType(char const* name) = 0;
    // Null for null, otherwise addType(type).
    virtual KlyType const* resolve(KlyType const* type) = 0;
    // The registered type that is deepEqual to the given one, registering a
    // new one under the next free id when there is none; null on failure.
    virtual KlyType const* addType(KlyType const* type) = 0;
    // Calls the functor with every registered type.
    virtual void forEachType(KlyFunctor1<void, KlyType const*> const& functor) = 0;
    // True when the ids are equal, and for actual 51 (widget) with expected
    // 50 (propertyContainer).
    virtual bool isCompatible(unsigned actual, unsigned expected) = 0;
};

#endif
