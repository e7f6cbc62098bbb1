#ifndef KLY_CUSTOM_EFFECT_H
#define KLY_CUSTOM_EFFECT_H

// The implementation object of a custom-effect widget (a widget type derived
// from KlyCustomEffect, brought by a project's plug-in) as renderers reach
// it: subscriptions to its shader parameters and their records.

#include <stdint.h>

#include "KlyWidgetImplementation.h"
#include "util/KlyFunctor.h"

class KlyCoreContext;
class KlyWidgetModel;

// Kinds of shader parameters (the first word of a parameter record).
enum KlyCustomParameterKind : uint32_t
{
    eCustom_bool = 1,
    eCustom_int = 2,
    eCustom_float = 3,
    eCustom_vec2 = 4,
    eCustom_vec3 = 5,
    eCustom_vec4 = 6,
    eCustom_bvec2 = 7,
    eCustom_bvec3 = 8,
    eCustom_bvec4 = 9,
    eCustom_ivec2 = 10,
    eCustom_ivec3 = 11,
    eCustom_ivec4 = 12,
    eCustom_mat2 = 13,
    eCustom_mat3 = 14,
    eCustom_mat4 = 15,
    eCustom_sampler2D = 16,
    eCustom_samplerCube = 17
};

// One shader parameter, owned by the implementation: its kind, one word not
// used here, and the value area from byte 8 (room for 16 floats; list
// elements one after the other, 4 bytes each, bools 1 byte each). For the
// two sampler kinds the implementation constructs a KlyResourceHandle at the
// start of the value area; readers assign through it, so references stay
// counted.
struct KlyCustomEffectParameter
{
    uint32_t kind;
    uint32_t reserved;
    alignas(8) unsigned char value[64];
};
static_assert(sizeof(KlyCustomEffectParameter) == 72, "kind, one word, 16 floats");

class KlyCustomEffectImplementation : public KlyWidgetImplementation
{
public:
    ~KlyCustomEffectImplementation() override {}
    // The callback runs when any shader parameter of the widget changes; one
    // subscription per observer key.
    virtual bool subscribe(KlyCoreContext* const* context, KlyWidgetModel* widget, uintptr_t observerKey,
                           KlyFunctor0<void> const& callback) = 0;
    virtual void unsubscribe(KlyCoreContext* const* context, KlyWidgetModel* widget, uintptr_t observerKey) = 0;
    // The record of the parameter named like the widget property, or null.
    virtual KlyCustomEffectParameter* findParameter(char const* propertyName) = 0;
};

#endif
