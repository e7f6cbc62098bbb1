#ifndef KLY_WIDGET_LIBRARY_RECORDS_H
#define KLY_WIDGET_LIBRARY_RECORDS_H

#include <cstddef>
#include <cstdint>

// The static records through which every widget library (the core, the
// display manager, the standard widget set, small widget sets) describes its
// widget types, features and script functions. The tables are plain data;
// only the resolved-type word of a property descriptor changes, once, when
// the library resolves its types against the type manager.
//
// Every field is one word: 32 bits on the 32-bit targets, where the layouts
// below hold exactly, and pointer-sized on 64-bit targets (integer words are
// uintptr_t there, so every record is a whole number of pointers).

class KlyType;
class KlyTypeManager;
class KlyWidgetModel;
class KlyWidgetFeatureModel;
class KlyWidgetImplementation;
struct KlyCreationRecord;

// A widget type's factory: (creation record, the new widget) -> its
// implementation object, or null.
typedef KlyWidgetImplementation* (*KlyWidgetCreateFunction)(KlyCreationRecord* record, KlyWidgetModel* widget);
// A feature type's factory: (the new feature, creation record) -> its
// implementation object, or null. The argument order is the reverse of the
// widget factory's.
typedef KlyWidgetImplementation* (*KlyFeatureCreateFunction)(KlyWidgetFeatureModel* feature, KlyCreationRecord* record);
// Destroys an implementation object made by the matching factory.
typedef void (*KlyImplementationDestroyFunction)(KlyWidgetImplementation* implementation);

// One entry of a property's enumeration: label and value, both as text.
struct EnumEntry
{
    char const* label;
    char const* value;
};

// A property of a widget type or feature, or an argument or the result of a
// script function.
struct PropertyDescriptor
{
    // The library's own static type object (id 41 until registered).
    KlyType const* type;
    // Equals `type` in the tables; the type manager's equal type (or null)
    // once the library has resolved its types.
    KlyType const* resolvedType;
    char const* name;
    char const* description;
    // Property-sheet group; null for function arguments and `name`.
    char const* group;
    // The default as text, null when there is none.
    char const* defaultValue;
    uintptr_t enumCount;
    EnumEntry const* enumEntries;
};

// A script function implemented by a plug-in.
struct FunctionDescriptor
{
    uintptr_t argumentCount;
    // argumentCount consecutive records; null when the count is 0.
    PropertyDescriptor* arguments;
    // One record named "return value"; null when nothing is returned.
    PropertyDescriptor* result;
    char const* name;
    char const* description;
};

// A widget type.
struct WidgetTypeDescriptor
{
    char const* name;
    char const* displayName;
    char const* description;
    char const* category;
    // Name of the base type; null for a root.
    char const* baseType;
    uintptr_t flags;
    uintptr_t firstVersion;
    uintptr_t secondVersion;
    // Widget type names joined by "|"; null when the type states none.
    char const* allowedChildren;
    // High 16 bits: number of own properties; low 16 bits: option bits.
    uintptr_t propertyCountAndOptions;
    // The type's own properties (inherited ones are not repeated).
    PropertyDescriptor* properties;
    KlyWidgetCreateFunction create;
    KlyImplementationDestroyFunction destroy;

    unsigned propertyCount() const { return static_cast<unsigned>((propertyCountAndOptions >> 16) & 0xFFFFu); }
    unsigned options() const { return static_cast<unsigned>(propertyCountAndOptions & 0xFFFFu); }
};

// A feature type.
struct FeatureDescriptor
{
    char const* name;
    char const* displayName;
    char const* description;
    char const* category;
    uintptr_t version;
    uintptr_t propertyCount;
    PropertyDescriptor* properties;
    // Which widgets may carry the feature ("w:Type", "wf:Feature", &&, ||, !).
    char const* applicability;
    KlyFeatureCreateFunction create;
    KlyImplementationDestroyFunction destroy;
};


// A property of a widget type or feature, resolved once by name through the
// view factory: the type (or feature) name and the property name in, the
// 16-bit type index and property index out (both 0xFFFF until resolved).
// Four words: 16 bytes on the 32-bit targets.
struct PropertyRef
{
    char const* typeName;
    uint16_t typeIndex;
    char const* propertyName;
    uint16_t propertyIndex;

    bool isResolved() const { return typeIndex != 0xFFFFu && propertyIndex != 0xFFFFu; }
};

// Builds the property-count-and-options word of a widget type descriptor.
inline constexpr uintptr_t klyPropertyCountAndOptions(unsigned count, unsigned options)
{
    return (static_cast<uintptr_t>(count & 0xFFFFu) << 16) | (options & 0xFFFFu);
}

#define KLY_RECORD_WORD (sizeof(void*))
static_assert(sizeof(uintptr_t) == KLY_RECORD_WORD, "integer words are pointer-sized");
static_assert(sizeof(EnumEntry) == 2 * KLY_RECORD_WORD, "EnumEntry is two words");
static_assert(sizeof(PropertyDescriptor) == 8 * KLY_RECORD_WORD, "PropertyDescriptor is eight words");
static_assert(offsetof(PropertyDescriptor, enumCount) == 6 * KLY_RECORD_WORD, "PropertyDescriptor word 7");
static_assert(sizeof(FunctionDescriptor) == 5 * KLY_RECORD_WORD, "FunctionDescriptor is five words");
static_assert(offsetof(FunctionDescriptor, name) == 3 * KLY_RECORD_WORD, "FunctionDescriptor word 4");
static_assert(sizeof(WidgetTypeDescriptor) == 13 * KLY_RECORD_WORD, "WidgetTypeDescriptor is thirteen words");
static_assert(offsetof(WidgetTypeDescriptor, propertyCountAndOptions) == 9 * KLY_RECORD_WORD, "WidgetTypeDescriptor word 10");
static_assert(offsetof(WidgetTypeDescriptor, create) == 11 * KLY_RECORD_WORD, "WidgetTypeDescriptor word 12");
static_assert(sizeof(FeatureDescriptor) == 10 * KLY_RECORD_WORD, "FeatureDescriptor is ten words");
static_assert(offsetof(FeatureDescriptor, applicability) == 7 * KLY_RECORD_WORD, "FeatureDescriptor word 8");
static_assert(sizeof(PropertyRef) == 4 * KLY_RECORD_WORD, "PropertyRef is four words");
static_assert(offsetof(PropertyRef, propertyName) == 2 * KLY_RECORD_WORD, "PropertyRef word 3");
#if UINTPTR_MAX == 0xFFFFFFFFu
// The 32-bit targets keep the designed layouts byte for byte.
static_assert(sizeof(PropertyDescriptor) == 32, "32-bit PropertyDescriptor");
static_assert(sizeof(FunctionDescriptor) == 20, "32-bit FunctionDescriptor");
static_assert(sizeof(WidgetTypeDescriptor) == 52, "32-bit WidgetTypeDescriptor");
static_assert(sizeof(FeatureDescriptor) == 40, "32-bit FeatureDescriptor");
static_assert(sizeof(EnumEntry) == 8, "32-bit EnumEntry");
static_assert(sizeof(PropertyRef) == 16, "32-bit PropertyRef");
#endif
#undef KLY_RECORD_WORD

// Resolves every property descriptor a library reaches, in table order: the
// properties of every widget type, of every feature, then the arguments and
// result of every function. Each resolved-type word becomes the type
// manager's resolution of the descriptor's type (null when it has none);
// every descriptor is processed even after a failure. True when every
// resolution was non-null. Writes only the tables it is given.
template <typename Resolver>
inline bool klyResolveDescriptorTypes(Resolver&& resolve,
                                      WidgetTypeDescriptor const* widgets, unsigned widgetCount,
                                      FeatureDescriptor const* features, unsigned featureCount,
                                      FunctionDescriptor const* functions, unsigned functionCount)
{
    bool all = true;
    auto one = [&](PropertyDescriptor* p) {
        p->resolvedType = resolve(p->type);
        if (!p->resolvedType)
            all = false;
    };
    for (unsigned i = 0; widgets && i < widgetCount; ++i)
        for (unsigned k = 0; widgets[i].properties && k < widgets[i].propertyCount(); ++k)
            one(&widgets[i].properties[k]);
    for (unsigned i = 0; features && i < featureCount; ++i)
        for (unsigned k = 0; features[i].properties && k < features[i].propertyCount; ++k)
            one(&features[i].properties[k]);
    for (unsigned i = 0; functions && i < functionCount; ++i)
    {
        for (unsigned k = 0; functions[i].arguments && k < functions[i].argumentCount; ++k)
            one(&functions[i].arguments[k]);
        if (functions[i].result)
            one(functions[i].result);
    }
    return all;
}

#endif
