#ifndef KLY_CORE_DESCRIPTORS_H
#define KLY_CORE_DESCRIPTORS_H

#include <cstddef>
#include <cstdint>

#include "KlyWidgetLibraryRecords.h"

class KlyCoreRuntime;
class KlyPropertyContainer;
class KlyMediatorState;
class KlyPopupStack;

// The two descriptor records that only the core plug-in fills: popup-stack
// types and special-state (mediator) types. The model context binds them to
// the model's type names by name; their words are published unchanged.
// Words are pointer-sized, as in the other widget-library records.

typedef KlyPopupStack* (*KlyPopupStackCreateFunction)(KlyCoreRuntime* core);
typedef void (*KlyPopupStackDestroyFunction)(KlyPopupStack* stack);
typedef KlyMediatorState* (*KlyMediatorStateCreateFunction)(KlyPropertyContainer* properties, KlyCoreRuntime* core);
typedef void (*KlyMediatorStateDestroyFunction)(KlyMediatorState* state);

struct PopupStackDescriptor
{
    // 1 in bits 0 to 7, the number of functions in bits 8 to 15.
    uintptr_t word;
    FunctionDescriptor const* functions;
    char const* name;
    char const* description;
    KlyPopupStackCreateFunction create;
    KlyPopupStackDestroyFunction destroy;

    unsigned functionCount() const { return static_cast<unsigned>((word >> 8) & 0xFFu); }
};

struct StateDescriptor
{
    // Two flag bytes in bits 0 to 15, the number of properties in bits 16
    // to 31.
    uintptr_t word;
    PropertyDescriptor* properties;
    char const* name;
    char const* description;
    KlyMediatorStateCreateFunction create;
    KlyMediatorStateDestroyFunction destroy;

    unsigned propertyCount() const { return static_cast<unsigned>((word >> 16) & 0xFFFFu); }
};

static_assert(sizeof(PopupStackDescriptor) == 6 * sizeof(void*), "PopupStackDescriptor is six words");
static_assert(sizeof(StateDescriptor) == 6 * sizeof(void*), "StateDescriptor is six words");

#endif
