#ifndef KLY_CURVES_H
#define KLY_CURVES_H

#include <stdint.h>

#include "KlyWidgetSetCache.h"
#include "KlyWidgetSetProps.h"
#include "animation/KlyAnimationObject.h"
#include "container/KlyString.h"

class KlyWidgetModel;
struct KlyCreationRecord;

// The base of every curve: maps the container's animation time to a curve
// time (delay, duration, repeats, alternation) and writes the value of that
// curve time to the curve widget's own `target`. Every property is read from
// the widget when it is used; only the relative base is cached.
class KlyDelayedFixedCurve final : public KlyAnimationObject
{
public:
    // typeRefs and baseRefs live in the view factory's cache entry.
    KlyDelayedFixedCurve(KlyCreationRecord* record, KlyWidgetModel* widget, KlyCurveKind kind,
                         KlyCurveTypeRefs* typeRefs, KlyCurveBaseRefs* baseRefs);
    ~KlyDelayedFixedCurve() override {}

    void reset(bool forgetInitial, int32_t time) override;
    bool execute(KlyCoreContext* context, int32_t diff, int32_t time, bool forward) override;
    bool isBeyond(int64_t t) override;
    bool isBefore(int64_t t) override;
    int32_t endTime() override;
    bool isInfinite() override;
    // Computes and writes `target` for the curve time.
    virtual void apply(KlyCoreContext* context, int32_t diff, int32_t curveTime, int32_t duration, bool relative);
    void forgetInitial() { m_initialCached = false; }

    KlyCurveKind kind() const { return m_kind; }
    int32_t lastTime() const { return m_last; }
    int32_t currentTime() const { return m_current; }

private:
    enum ValueKind
    {
        ValueS32,
        ValueColor,
        ValueFloat,
        ValueBool
    };
    static ValueKind valueKindOf(KlyCurveKind kind);
    ValueKind valueKind() const { return m_valueKind; }
    int32_t intValue(KlyCoreContext* context, int32_t diff, int32_t t, int32_t d, int32_t& from, int32_t& to);
    float floatValue(KlyCoreContext* context, int32_t diff, int32_t t, int32_t d, float& from, float& to);
    bool boolValue(KlyCoreContext* context, int32_t diff, int32_t t);
    // The `curve` script with (diff, curve time), checked for the result kind.
    bool callCurve(KlyCoreContext* context, int32_t diff, int32_t t, klyws::ScriptValue result, void* out);
    // The type's i-th value reference, resolved at its first use.
    PropertyRef& valueRef(unsigned i)
    {
        PropertyRef& ref = m_typeRefs->value[i];
        if (!ref.isResolved() && ref.propertyName != nullptr)
            resolveValueRef(ref);
        return ref;
    }
    void resolveValueRef(PropertyRef& ref);
    void traceTarget(KlyCoreContext* context, kly::container::String const& value, kly::container::String const& from,
                     kly::container::String const& to, int32_t curveTime, int32_t duration);

    KlyCreationRecord* m_record;
    KlyWidgetModel* m_widget;
    KlyCurveKind m_kind;
    ValueKind m_valueKind;
    // The family of the kind and the number of its value properties.
    uint8_t m_family;
    uint8_t m_valueCount;
    KlyCurveTypeRefs* m_typeRefs;
    KlyCurveBaseRefs const& m_base;
    // The widget's name while a trace line of execute needs it (kept, so
    // that a tick without traces builds no text).
    kly::container::String m_traceName;
    int32_t m_last = 0;
    int32_t m_current = 0;
    bool m_initialCached = false;
    int32_t m_initialInt = 0;
    float m_initialFloat = 0.0f;
    bool m_initialBool = false;
};

namespace klyws {

// Fills the type's references (its family's value properties, `target`).
void initCurveRefs(KlyCurveKind kind, KlyCurveTypeRefs& refs);
void initCurveBaseRefs(KlyCurveBaseRefs& refs);
// Whether the type's factory resolves its value references at its first
// call (quadratic, sinus and linear types).
bool resolvesOnFirstCall(KlyCurveKind kind);

} // namespace klyws

#endif
