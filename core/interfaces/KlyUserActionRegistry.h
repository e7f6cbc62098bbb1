#ifndef KLY_USER_ACTION_REGISTRY_H
#define KLY_USER_ACTION_REGISTRY_H

#include <stdint.h>

#include "KlyCoreRuntime.h"

struct FunctionDescriptor;

// The function table of one core runtime: the native functions (user
// actions) that scripts call, by function id (the index of the function's
// name in the model's function table). The core context names it; the
// action interpreter looks functions up in it when a script makes a
// foreign-function closure.
//
// Operations in table order: destructor, find, getDescriptor, set, clear.
class KlyUserActionRegistry
{
public:
    virtual ~KlyUserActionRegistry() {}
    // The record stored under the id; both members null when there is none.
    virtual KlyActionRecord find(uint32_t id) = 0;
    // The model's descriptor of the function with that index, or null.
    virtual FunctionDescriptor const* getDescriptor(uint32_t index) = 0;
    // Stores or replaces the record of the id.
    virtual void set(uint32_t id, KlyActionRecord const& record) = 0;
    virtual void clear() = 0;
};

#endif
