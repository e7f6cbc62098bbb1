/*
 * Plays one animation curve: it turns the container's time into a curve time and writes the value
 * at that time to the widget's target property. A static table gives each curve kind a type name
 * and a family, and the family selects both the properties to read and the formula. The execute
 * method handles delay, repeats and alternation, then calls apply, which computes the value by
 * value kind, adds the cached initial value when relative, and writes it. Boundary tests compare
 * the previous step's time with the current one, so execute sets the current time first and moves
 * the previous time last. Property references are shared through the structures passed to the
 * constructor and are resolved when first needed.
 */
#include "animation/KlyCurves.h"

#include <math.h>

#include "KlyWidgetSetProps.h"
#include "KlyWidgetSetTrace.h"

using kly::container::String;
using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelWarning;

namespace {

// The numeric order matters: a family is used as the row index of s_familyProperties, so a new
// family needs a row at the same position.
enum Family
{
    FamilyConst,
    FamilyInterpolation,
    FamilySlowStart,
    FamilyFastStart,
    FamilyQuadratic,
    FamilySinus,
    FamilyLinear,
    FamilyScript
};

struct CurveType
{
    char const* name;
    Family family;
};

// Indexed directly by KlyCurveKind, so the rows must stay in the order of that enumeration. A row
// out of place would give a kind the wrong property names and the wrong formula.
CurveType const s_types[KlyCurveKindCount] = {
    {"KlyConstCurveS32", FamilyConst},
    {"KlyConstCurveColor", FamilyConst},
    {"KlyConstCurveBool", FamilyConst},
    {"KlyConstCurveFloat", FamilyConst},
    {"KlyLinearInterpolationS32", FamilyInterpolation},
    {"KlyLinearInterpolationColor", FamilyInterpolation},
    {"KlyLinearInterpolationFloat", FamilyInterpolation},
    {"KlySlowStartS32", FamilySlowStart},
    {"KlySlowStartColor", FamilySlowStart},
    {"KlySlowStartFloat", FamilySlowStart},
    {"KlyFastStartS32", FamilyFastStart},
    {"KlyFastStartColor", FamilyFastStart},
    {"KlyFastStartFloat", FamilyFastStart},
    {"KlyQuadraticCurveS32", FamilyQuadratic},
    {"KlyQuadraticCurveColor", FamilyQuadratic},
    {"KlyQuadraticCurveFloat", FamilyQuadratic},
    {"KlySinusCurveS32", FamilySinus},
    {"KlySinusCurveColor", FamilySinus},
    {"KlySinusCurveFloat", FamilySinus},
    {"KlyLinearCurveS32", FamilyLinear},
    {"KlyLinearCurveColor", FamilyLinear},
    {"KlyLinearCurveFloat", FamilyLinear},
    {"KlyScriptCurveBool", FamilyScript},
    {"KlyScriptCurveS32", FamilyScript},
    {"KlyScriptCurveColor", FamilyScript},
    {"KlyScriptCurveFloat", FamilyScript},
};

// The value properties of each family, in reference order.
char const* const s_familyProperties[][4] = {
    {"value", nullptr, nullptr, nullptr},
    {"start", "end", nullptr, nullptr},
    {"start", "end", nullptr, nullptr},
    {"start", "end", nullptr, nullptr},
    {"acceleration", "velocity", "constant", nullptr},
    {"frequency", "phase", "amplitude", "constant"},
    {"velocity", "constant", nullptr, nullptr},
    {"curve", nullptr, nullptr, nullptr},
};

float const Pi = 3.14159265358979f;

// Half away from zero, in double, clamped to int32.
int32_t roundHalfAway(double x)
{
    // Adding or subtracting one half before floor or ceil sends ties outward: 2.5 becomes 3 and
    // -2.5 becomes -3. Plain floor(x + 0.5) would turn -2.5 into -2.
    return klyws::saturate(x >= 0 ? floor(x + 0.5) : ceil(x - 0.5));
}

// (e - s) × t / d + s in single precision, in the order written.
float interpolate(float s, float e, int32_t t, int32_t d)
{
    // With s = 10, e = 20, t = 250 and d = 1000 this is 10 × 250 / 1000 + 10 = 12.5. The divisor
    // must not be zero, which execute ensures by leaving early on a zero duration.
    return (e - s) * static_cast<float>(t) / static_cast<float>(d) + s;
}

// Truncating division and remainder of 64-bit times; 32-bit operations
// when both fit (the common case, and much cheaper).
int64_t quotient(int64_t a, int64_t b)
{
    // INT32_MIN / -1 is excluded because its result, 2147483648, does not fit 32 bits; that pair
    // takes the 64-bit path. The caller must pass a nonzero b.
    if (a >= INT32_MIN && a <= INT32_MAX && b >= INT32_MIN && b <= INT32_MAX && !(a == INT32_MIN && b == -1))
        return static_cast<int32_t>(a) / static_cast<int32_t>(b);
    return a / b;
}

// The sign follows the dividend, as in C++ division, so the result together with quotient
// satisfies a = quotient × b + remainder.
int64_t remainder(int64_t a, int64_t b)
{
    // The same pair is excluded as in quotient, since the remainder is undefined when the matching
    // 32-bit division overflows.
    if (a >= INT32_MIN && a <= INT32_MAX && b >= INT32_MIN && b <= INT32_MAX && !(a == INT32_MIN && b == -1))
        return static_cast<int32_t>(a) % static_cast<int32_t>(b);
    return a % b;
}

int32_t intSum(int32_t a, int32_t b)
{
    // The sum is formed in 64 bits first, so INT32_MAX + 1 is clamped to INT32_MAX instead of
    // overflowing.
    return klyws::saturate(static_cast<int64_t>(a) + static_cast<int64_t>(b));
}

} // namespace

namespace klyws {

// Families with fewer than four value properties leave the later slots with a null property name.
// The valueRef accessor tests for that name before it resolves a reference.
void initCurveRefs(KlyCurveKind kind, KlyCurveTypeRefs& refs)
{
    CurveType const& type = s_types[kind];
    for (unsigned i = 0; i < 4; ++i)
        refs.value[i] = makeRef(type.name, s_familyProperties[type.family][i]);
    // Reading and writing the target use separate references to the same property; apply makes
    // sure both are resolved before it uses either.
    refs.targetRead = makeRef(type.name, "target");
    refs.targetWrite = makeRef(type.name, "target");
    refs.firstCallDone = false;
}

void initCurveBaseRefs(KlyCurveBaseRefs& refs)
{
    refs.delay = makeRef("KlyDelayedFixedCurve", "delay");
    refs.duration = makeRef("KlyDelayedFixedCurve", "duration");
    refs.alternating = makeRef("KlyDelayedFixedCurve", "alternating");
    refs.repeat = makeRef("KlyDelayedFixedCurve", "repeat");
    refs.enabled = makeRef("KlyDelayedFixedCurve", "enabled");
    refs.relative = makeRef("KlyDelayedFixedCurve", "relative");
    refs.resolved = false;
}

// The kind indexes the table without a range check here, so it must be a real curve kind;
// curveTypeName is the one that accepts an out-of-range value.
bool resolvesOnFirstCall(KlyCurveKind kind)
{
    Family f = s_types[kind].family;
    return f == FamilyQuadratic || f == FamilySinus || f == FamilyLinear;
}

char const* curveTypeName(KlyCurveKind kind)
{
    // Kinds at or past the end of the table get a placeholder name, so a text can still be built
    // for them.
    return kind < KlyCurveKindCount ? s_types[kind].name : "<noname>";
}

} // namespace klyws

// The curve keeps the typeRefs pointer and a reference to *baseRefs, so both structures must
// outlive it. The kind must be below KlyCurveKindCount because it indexes the type table in the
// initializer list.
KlyDelayedFixedCurve::KlyDelayedFixedCurve(KlyCreationRecord* record, KlyWidgetModel* widget, KlyCurveKind kind,
                                           KlyCurveTypeRefs* typeRefs, KlyCurveBaseRefs* baseRefs)
    : m_record(record),
      m_widget(widget),
      m_kind(kind),
      m_valueKind(valueKindOf(kind)),
      m_family(static_cast<uint8_t>(s_types[kind].family)),
      m_valueCount(0),
      m_typeRefs(typeRefs),
      m_base(*baseRefs)
{
    // Counts the names up to the first null, for example 2 for a linear curve. The test against 4
    // has to come first, because the sinus row fills all four columns and has no null to stop at.
    while (m_valueCount < 4 && s_familyProperties[m_family][m_valueCount] != nullptr)
        ++m_valueCount;
    KlyViewFactory* factory = klyws::viewFactoryOf(record);
    // The base references are shared, so the first curve built with a factory resolves them and
    // later ones skip the work. Without a factory the flag stays false and a later construction
    // can still do it.
    if (factory != nullptr && !baseRefs->resolved)
    {
        // The references are separate members and not an array, so each one is handed over alone
        // with a count of 1.
        PropertyRef* refs[] = {&baseRefs->delay,  &baseRefs->duration, &baseRefs->alternating,
                               &baseRefs->repeat, &baseRefs->enabled,  &baseRefs->relative};
        for (PropertyRef* r : refs)
            factory->resolveProperties(r, 1);
        baseRefs->resolved = true;
    }
}

// Splits the kinds by the type of their target. Colours are kept apart from plain integers because
// they are read and written under another type tag, although their arithmetic is the same. A kind
// that is not listed counts as a 32-bit integer.
KlyDelayedFixedCurve::ValueKind KlyDelayedFixedCurve::valueKindOf(KlyCurveKind kind)
{
    switch (kind)
    {
    case KlyCurveConstBool:
    case KlyCurveScriptBool:
        return ValueBool;
    case KlyCurveConstColor:
    case KlyCurveLinearInterpolationColor:
    case KlyCurveSlowStartColor:
    case KlyCurveFastStartColor:
    case KlyCurveQuadraticColor:
    case KlyCurveSinusColor:
    case KlyCurveLinearColor:
    case KlyCurveScriptColor:
        return ValueColor;
    case KlyCurveConstFloat:
    case KlyCurveLinearInterpolationFloat:
    case KlyCurveSlowStartFloat:
    case KlyCurveFastStartFloat:
    case KlyCurveQuadraticFloat:
    case KlyCurveSinusFloat:
    case KlyCurveLinearFloat:
    case KlyCurveScriptFloat:
        return ValueFloat;
    default:
        return ValueS32;
    }
}

// Giving both times the same value makes the interval between them empty, so isBeyond and isBefore
// answer false until the next execute. The cached initial value is dropped only on request, which
// lets a repeating container rewind a relative curve without changing its base.
void KlyDelayedFixedCurve::reset(bool forget, int32_t time)
{
    m_last = time;
    m_current = time;
    if (forget)
        forgetInitial();
}

// Tells whether the current step moved forward across t. The interval excludes the old time and
// includes the new one, so a boundary counts once: going from 900 to 1000 crosses 1000, and the
// following step from 1000 to 1100 does not.
bool KlyDelayedFixedCurve::isBeyond(int64_t t)
{
    bool result = m_last < t && t <= m_current;
    KLYWS_TRACE(KLY_WidgetSet_Animator_Curve_Base, TraceLevelDebug,
                s.appendUTF8("isBeyond: "); s.appendUTF8(result ? "true" : "false"); s.appendUTF8(" : ");
                s.append(m_last); s.appendUTF8(" < "); s.append(static_cast<long long>(t)); s.appendUTF8(" <= ");
                s.append(m_current));
    return result;
}

// The mirror of isBeyond for steps that run backward: the new time is included and the old one is
// not, so going from 130 to 100 crosses 100 and going on from 100 to 80 does not.
bool KlyDelayedFixedCurve::isBefore(int64_t t)
{
    bool result = m_current <= t && t < m_last;
    KLYWS_TRACE(KLY_WidgetSet_Animator_Curve_Base, TraceLevelDebug,
                s.appendUTF8("isBefore: "); s.appendUTF8(result ? "true" : "false"); s.appendUTF8(" : ");
                s.append(m_last); s.appendUTF8(" > "); s.append(static_cast<long long>(t)); s.appendUTF8(" >= ");
                s.append(m_current));
    return result;
}

// A delay of 100 with 3 repeats of 200 ends at 700. A disabled curve ends at 0, so it does not
// lengthen the container that holds it.
int32_t KlyDelayedFixedCurve::endTime()
{
    KlyCoreContext* context = m_record != nullptr ? m_record->widgetContext : nullptr;
    bool enabled = false;
    klyws::readBool(context, m_widget, m_base.enabled, enabled);
    if (!enabled)
        return 0;
    int32_t delay = 0, repeat = 0, duration = 0;
    klyws::readInt(context, m_widget, m_base.delay, delay);
    klyws::readInt(context, m_widget, m_base.repeat, repeat);
    klyws::readInt(context, m_widget, m_base.duration, duration);
    // Endless repetition has no end, so it is measured as a single cycle; isInfinite reports the
    // endlessness separately.
    int64_t r = repeat != 0 ? repeat : 1;
    return klyws::saturate(static_cast<int64_t>(delay) + r * duration);
}

bool KlyDelayedFixedCurve::isInfinite()
{
    KlyCoreContext* context = m_record != nullptr ? m_record->widgetContext : nullptr;
    bool enabled = false;
    int32_t repeat = 1;
    klyws::readBool(context, m_widget, m_base.enabled, enabled);
    // A repeat count that cannot be read is treated as 0, which makes an enabled curve infinite.
    if (!klyws::readInt(context, m_widget, m_base.repeat, repeat))
        repeat = 0;
    return enabled && repeat == 0;
}

// Returns whether the curve still has time to run in the given direction. A disabled curve or a
// zero duration returns false early and leaves m_last alone, so the next full step measures its
// boundaries from the last completed one.
bool KlyDelayedFixedCurve::execute(KlyCoreContext* context, int32_t diff, int32_t t, bool forward)
{
    // Must be set before any boundary test below, since isBeyond and isBefore compare it with
    // m_last.
    m_current = t;
    String& name = m_traceName;  // read only when a trace line needs it
    bool const tracing = KLY_WidgetSet_Animator_TimeStep.isEnabled(TraceLevelDebug) ||
                         KLY_WidgetSet_Animator_Curve_Base.isEnabled(TraceLevelDebug | TraceLevelWarning);
    if (tracing)
        klyws::widgetName(context, m_widget, name);
    KLYWS_TRACE(KLY_WidgetSet_Animator_TimeStep, TraceLevelDebug,
                s.appendUTF8("DelayedFixedCurve::execute "); s.append(name); s.appendUTF8(" from "); s.append(m_last);
                s.appendUTF8(" to "); s.append(t));

    bool enabled = false;
    klyws::readBool(context, m_widget, m_base.enabled, enabled);
    if (!enabled)
        return false;
    int32_t duration = 0, delay = 0;
    klyws::readInt(context, m_widget, m_base.duration, duration);
    klyws::readInt(context, m_widget, m_base.delay, delay);
    // The cycle calculations below divide by the duration, so zero has to leave here.
    if (duration == 0)
    {
        klyws::traceText(KLY_WidgetSet_Animator_Curve_Base, TraceLevelWarning,
                         "[DelayedFixedCurve::execute] duration is zero - configuration error");
        return false;
    }
    int32_t repeat = 0;
    bool alternating = false, relative = false;
    klyws::readInt(context, m_widget, m_base.repeat, repeat);
    klyws::readBool(context, m_widget, m_base.alternating, alternating);
    klyws::readBool(context, m_widget, m_base.relative, relative);

    // Every sum, product and remainder is taken in 64 bits.
    int64_t const d = duration;
    // From here on h and last are times since the end of the delay, whereas isBeyond and isBefore
    // work on container time. That is why the boundaries passed to them include D.
    int64_t const D = delay;
    int64_t const r = repeat;
    int64_t const h = static_cast<int64_t>(t) - D;
    int64_t const last = static_cast<int64_t>(m_last) - D;
    int64_t curveTime = 0;
    // Writes a cycle's boundary value with a diff of 0 ahead of the regular value of this step. It
    // is used for relative curves that entered another cycle.
    auto resetApply = [&](int64_t to) {
        KLYWS_TRACE(KLY_WidgetSet_Animator_Curve_Base, TraceLevelDebug,
                    s.appendUTF8("DelayedFixedCurve::executing Curve "); s.append(name); s.appendUTF8(" with t:");
                    s.append(static_cast<long long>(to)); s.appendUTF8(" diff:0 duration:"); s.append(duration);
                    s.appendUTF8(" to reset"));
        apply(context, 0, static_cast<int32_t>(to), duration, relative);
    };
    // At or before the end of the delay. A step that runs back over the delay puts the curve on
    // its start value: with D = 100, going from 130 to 80 gives 0. The next step to 60 gives -40,
    // which the range check below rejects for a positive duration.
    if (h < 1)
    {
        curveTime = isBefore(D) ? 0 : h;
    }
    else
    {
        int64_t const end = D + (r != 0 ? r * d : d);
        auto changed = [&] { return quotient(last, d) != quotient(h, d); };
        // A single cycle lands exactly on its end when a step jumps over it: with d = 1000 and no
        // delay, going from 990 to 1010 gives 1000. Later steps give times above d and write
        // nothing.
        if (r == 1)
        {
            curveTime = isBeyond(end) ? d : h;
        }
        else if (r != 0 && t > D + r * d && !isBeyond(end))
        {
            // For repeat counts above one and a positive duration, h is now larger than d, so the
            // range check lets the target keep the value written when the end was crossed.
            curveTime = h;
        }
        else if (!alternating)
        {
            // Each cycle restarts at 0. The crossing of the end needs its own case because the
            // remainder would wrap: with d = 200, r = 3 and no delay, time 600 has remainder 0,
            // but the curve must finish at 200. Since h is at least 1 here, isBefore(0) can hold
            // only with a negative delay.
            if (r > 1 && isBeyond(end))
                curveTime = d;
            else if (r > 1 && isBefore(0))
                curveTime = 0;
            else
            {
                // With d = 200 and h going from 190 to 210, the quotient changes from 0 to 1. A
                // relative curve then writes its value at 200 first and its value at 10 after
                // that.
                curveTime = remainder(h, d);
                if (relative && changed())
                    resetApply(d);
            }
        }
        else
        {
            // Even cycles run upward and odd cycles run downward. With d = 200, h = 250 gives k =
            // 1 and m = 50, so curve time 150; h = 450 gives k = 2 and m = 50, so curve time 50.
            int64_t const k = quotient(h, d);
            int64_t const m = remainder(h, d);
            if ((k % 2) != 0)
            {
                if (r < 2)
                    curveTime = d - m;
                else
                    curveTime = isBeyond(end) ? d : d - m;
            }
            else if (r > 1 && isBeyond(end))
            {
                // An even k at the end follows a last cycle that ran downward, so the curve stops
                // at its start. With r = 2 and d = 200, reaching h = 410 gives 0 and not 10.
                curveTime = 0;
            }
            else
            {
                curveTime = m;
                if (relative && changed())
                    resetApply(0);
            }
        }
    }
    // Both ends belong to the range, so the start and end values themselves are written. A
    // negative duration mirrors the range. Passing this check also means curveTime fits the int32
    // it is cast to below.
    bool const applies = d > 0 ? (curveTime >= 0 && curveTime <= d) : (curveTime <= 0 && curveTime >= d);
    if (applies)
    {
        KLYWS_TRACE(KLY_WidgetSet_Animator_Curve_Base, TraceLevelDebug,
                    s.appendUTF8("DelayedFixedCurve::executing Curve "); s.append(name); s.appendUTF8(" with t:");
                    s.append(static_cast<long long>(curveTime)); s.appendUTF8(" diff:"); s.append(diff);
                    s.appendUTF8(" delay:"); s.append(delay); s.appendUTF8(" duration:"); s.append(duration));
        apply(context, diff, static_cast<int32_t>(curveTime), duration, relative);
    }
    else
    {
        KLYWS_TRACE(KLY_WidgetSet_Animator_Curve_Base, TraceLevelDebug,
                    s.appendUTF8("DelayedFixedCurve::executing not executing "); s.append(name);
                    s.appendUTF8("before delay "); s.append(t));
    }

    // Forward, a delay of 100 with 3 cycles of 200 returns true up to time 699 and false from 700.
    // Backward, the curve goes on until time 0, so the delay is run through as well.
    bool result;
    if (repeat == 0)
        result = true;
    else if (forward)
        result = static_cast<int64_t>(m_current) < r * d + D;
    else
        result = t > 0;
    // Done only now, because the boundary tests above need the time of the previous step.
    m_last = m_current;
    KLYWS_TRACE(KLY_WidgetSet_Animator_Curve_Base, TraceLevelDebug,
                s.append(name); s.appendUTF8(" completed with : "); s.appendUTF8(result ? "true" : "false"));
    return result;
}

void KlyDelayedFixedCurve::resolveValueRef(PropertyRef& ref)
{
    klyws::resolve(klyws::viewFactoryOf(m_record), ref);
}

// Computes integer and colour values. The from and to outputs are set only by the three
// interpolating families and serve the trace line. Float steps are rounded to integers before a
// constant is added, and the sums are clamped to int32.
int32_t KlyDelayedFixedCurve::intValue(KlyCoreContext* c, int32_t diff, int32_t t, int32_t d, int32_t& from, int32_t& to)
{
    uint32_t const type = valueKind() == ValueColor ? KLY_TYPE_COLOR : KLY_TYPE_INT32;
    float const ts = static_cast<float>(static_cast<uint32_t>(t)) / 1000.0f;
    Family const family = static_cast<Family>(m_family);
    int32_t v[4] = {0, 0, 0, 0};
    // A sinus curve mixes float and integer properties and reads them itself. A script curve's
    // only reference names the script to call, not a number.
    if (family != FamilySinus && family != FamilyScript)
        for (unsigned i = 0; i < m_valueCount; ++i)
            klyws::read(c, m_widget, valueRef(i), type, v[i]);
    switch (family)
    {
    case FamilyConst:
        return v[0];
    case FamilyInterpolation:
    case FamilySlowStart:
    case FamilyFastStart:
    {
        // The slow and fast starts apply the interpolation three times, rounding after each pass.
        // From 0 to 100 at half the duration, a slow start keeps pulling the end down: 50, 25, 13.
        // A fast start keeps pulling the start up: 50, 75, 88.
        from = v[0];
        to = v[1];
        float const s = static_cast<float>(v[0]);
        float const e = static_cast<float>(v[1]);
        int32_t x1 = roundHalfAway(interpolate(s, e, t, d));
        if (family == FamilyInterpolation)
            return x1;
        if (family == FamilySlowStart)
        {
            int32_t x2 = roundHalfAway(interpolate(s, static_cast<float>(x1), t, d));
            return roundHalfAway(interpolate(s, static_cast<float>(x2), t, d));
        }
        int32_t y2 = roundHalfAway(interpolate(static_cast<float>(x1), e, t, d));
        return roundHalfAway(interpolate(static_cast<float>(y2), e, t, d));
    }
    case FamilyQuadratic:
    {
        // With acceleration 10, velocity 4, constant 3 and t = 2000, ts is 2, so (10 × 2 + 4) × 2
        // = 48 and the result is 51. The acceleration is used without a factor of one half.
        float const x = (static_cast<float>(v[0]) * ts + static_cast<float>(v[1])) * ts;
        return intSum(v[2], klyws::saturate(static_cast<double>(roundf(x))));
    }
    case FamilySinus:
    {
        float f = 0.0f, p = 0.0f;
        int32_t amplitude = 0, constant = 0;
        klyws::readFloat(c, m_widget, valueRef(0), f);
        klyws::readFloat(c, m_widget, valueRef(1), p);
        klyws::read(c, m_widget, valueRef(2), type, amplitude);
        klyws::read(c, m_widget, valueRef(3), type, constant);
        // The phase is added to the angle as it is and is therefore in radians. With frequency 1,
        // phase 0, amplitude 10 and constant 5, t = 250 gives a quarter turn and the result 15.
        float const angle = f * 2.0f * Pi * ts + p;
        float const x = static_cast<float>(sin(static_cast<double>(angle))) * static_cast<float>(amplitude);
        return intSum(constant, klyws::saturate(static_cast<double>(roundf(x))));
    }
    case FamilyLinear:
    {
        float const x = ts * static_cast<float>(v[0]);
        // Moving by one half and then cutting the fraction rounds ties away from zero on both
        // sides: 2.5 becomes 3 and -2.5 becomes -3.
        double const step = x > 0 ? trunc(static_cast<double>(x) + 0.5) : trunc(static_cast<double>(x) - 0.5);
        return intSum(v[1], klyws::saturate(step));
    }
    case FamilyScript:
    {
        int32_t result = 0;
        // A failed call yields 0, even if it had already stored something in result.
        if (!callCurve(c, diff, t, klyws::ScriptInt, &result))
            result = 0;
        return result;
    }
    }
    return 0;
}

// The float counterpart of intValue, with the same formulas but no rounding between passes: from 0
// to 100 at half the duration, a slow start gives 12.5 and a fast start 87.5. All sinus properties
// are floats here, so the common loop can read them.
float KlyDelayedFixedCurve::floatValue(KlyCoreContext* c, int32_t diff, int32_t t, int32_t d, float& from, float& to)
{
    float const ts = static_cast<float>(static_cast<uint32_t>(t)) / 1000.0f;
    Family const family = static_cast<Family>(m_family);
    float v[4] = {0, 0, 0, 0};
    if (family != FamilyScript)
        for (unsigned i = 0; i < m_valueCount; ++i)
            klyws::readFloat(c, m_widget, valueRef(i), v[i]);
    switch (family)
    {
    case FamilyConst:
        return v[0];
    case FamilyInterpolation:
    case FamilySlowStart:
    case FamilyFastStart:
    {
        from = v[0];
        to = v[1];
        float x1 = interpolate(v[0], v[1], t, d);
        if (family == FamilyInterpolation)
            return x1;
        if (family == FamilySlowStart)
            return interpolate(v[0], interpolate(v[0], x1, t, d), t, d);
        return interpolate(interpolate(x1, v[1], t, d), v[1], t, d);
    }
    case FamilyQuadratic:
        return (ts * v[0] + v[1]) * ts + v[2];
    case FamilySinus:
    {
        float const angle = v[0] * 2.0f * Pi * ts + v[1];
        return v[2] * static_cast<float>(sin(static_cast<double>(angle))) + v[3];
    }
    case FamilyLinear:
        return ts * v[0] + v[1];
    case FamilyScript:
    {
        float result = 0.0f;
        if (!callCurve(c, diff, t, klyws::ScriptFloat, &result))
            result = 0.0f;
        return result;
    }
    }
    return 0.0f;
}

// The out pointer must address a variable of the type that result names. An unresolved `curve`
// property returns false without a call, and the callers then use zero or false.
bool KlyDelayedFixedCurve::callCurve(KlyCoreContext* c, int32_t diff, int32_t t, klyws::ScriptValue result, void* out)
{
    klyws::ScriptValue const kinds[] = {klyws::ScriptInt, klyws::ScriptInt};
    int32_t const args[] = {diff, t};
    PropertyRef& curve = valueRef(0);
    return curve.isResolved() && klyws::callScript(c, m_widget, curve.propertyIndex, kinds, args, 2, result, out);
}

// In the type table, boolean curves are either constant or scripted, so whatever is not constant
// goes to the script. No duration is needed, as nothing is interpolated.
bool KlyDelayedFixedCurve::boolValue(KlyCoreContext* c, int32_t diff, int32_t t)
{
    if (s_types[m_kind].family == FamilyConst)
    {
        bool v = false;
        klyws::readBool(c, m_widget, valueRef(0), v);
        return v;
    }
    bool result = false;
    if (!callCurve(c, diff, t, klyws::ScriptBool, &result))
        result = false;
    return result;
}

void KlyDelayedFixedCurve::traceTarget(KlyCoreContext* context, String const& value, String const& from,
                                       String const& to, int32_t curveTime, int32_t duration)
{
    Family const family = s_types[m_kind].family;
    bool const interpolating =
        family == FamilyInterpolation || family == FamilySlowStart || family == FamilyFastStart;
    // The family decides the channel, so one apply call produces at most one line. The level is
    // tested again here because apply builds its texts as soon as one of the three channels is
    // enabled.
    kly::tracing::TraceChannel& channel = interpolating ? KLY_WidgetSet_Animator_Curve_Interpolation
                                          : family == FamilySinus ? KLY_WidgetSet_Animator_Curve_Sinus
                                                                  : KLY_WidgetSet_Animator_Curve_Base;
    if (!channel.isEnabled(TraceLevelDebug))
        return;
    String s;
    klyws::widgetName(context, m_widget, s);
    s.appendUTF8(".target = ");
    s.append(value);
    // Only the interpolating families have end points to show; for the others from and to carry no
    // information.
    if (interpolating)
    {
        s.appendUTF8(" : \t from:");
        s.append(from);
        s.appendUTF8("\t to:");
        s.append(to);
        s.appendUTF8(" curveTime:");
    }
    else
    {
        s.appendUTF8(" : \t  curveTime:");
    }
    s.append(curveTime);
    s.appendUTF8(" duration:");
    s.append(duration);
    kly::tracing::TraceServer::trace(channel, TraceLevelDebug, s);
}

void KlyDelayedFixedCurve::apply(KlyCoreContext* context, int32_t diff, int32_t curveTime, int32_t duration,
                                 bool relative)
{
    PropertyRef& read = m_typeRefs->targetRead;
    PropertyRef& target = m_typeRefs->targetWrite;
    // The references belong to the type, so after the first successful resolution later curves of
    // the same type skip this.
    if (!read.isResolved() || !target.isResolved())
    {
        KlyViewFactory* factory = klyws::viewFactoryOf(m_record);
        klyws::resolve(factory, read);
        klyws::resolve(factory, target);
    }
    // Which channel will be used is only decided in traceTarget, so all three are asked here.
    bool const tracing = KLY_WidgetSet_Animator_Curve_Base.isEnabled(TraceLevelDebug) ||
                         KLY_WidgetSet_Animator_Curve_Interpolation.isEnabled(TraceLevelDebug) ||
                         KLY_WidgetSet_Animator_Curve_Sinus.isEnabled(TraceLevelDebug);
    // The texts of the trace line, built only when it is traced.
    int32_t traceValue = 0, traceFrom = 0, traceTo = 0;
    float traceFloat = 0, traceFloatFrom = 0, traceFloatTo = 0;
    bool traceBool = false;
    switch (valueKind())
    {
    case ValueS32:
    case ValueColor:
    {
        uint32_t const type = valueKind() == ValueColor ? KLY_TYPE_COLOR : KLY_TYPE_INT32;
        int32_t f = 0, e = 0;
        int32_t v = intValue(context, diff, curveTime, duration, f, e);
        if (relative)
        {
            // The base is read once and kept until forgetInitial. Reading it at each step would
            // pick up this method's own output: with a base of 50 and curve values 10 and 20 the
            // target becomes 60 and then 70, whereas a second read would give 80.
            if (!m_initialCached)
            {
                m_initialInt = 0;
                klyws::read(context, m_widget, read, type, m_initialInt);
                m_initialCached = true;
            }
            v = intSum(v, m_initialInt);
        }
        klyws::write(context, m_widget, target, type, v);
        traceValue = v;
        traceFrom = f;
        traceTo = e;
        break;
    }
    case ValueFloat:
    {
        float f = 0, e = 0;
        float v = floatValue(context, diff, curveTime, duration, f, e);
        if (relative)
        {
            if (!m_initialCached)
            {
                m_initialFloat = 0.0f;
                klyws::readFloat(context, m_widget, read, m_initialFloat);
                m_initialCached = true;
            }
            // Floats are added without the clamping that intSum applies to integers.
            v += m_initialFloat;
        }
        klyws::write(context, m_widget, target, KLY_TYPE_FLOAT, v);
        traceFloat = v;
        traceFloatFrom = f;
        traceFloatTo = e;
        break;
    }
    case ValueBool:
    {
        bool v = boolValue(context, diff, curveTime);
        if (relative)
        {
            if (!m_initialCached)
            {
                m_initialBool = false;
                klyws::readBool(context, m_widget, read, m_initialBool);
                m_initialCached = true;
            }
            // Relative booleans combine with OR, so a target that was true at the start stays true
            // whatever the curve returns.
            v = m_initialBool || v;
        }
        klyws::write(context, m_widget, target, KLY_TYPE_BOOL, v);
        traceBool = v;
        break;
    }
    }
    if (tracing)
    {
        String value, from, to;
        if (valueKind() == ValueFloat)
        {
            value.append(traceFloat);
            from.append(traceFloatFrom);
            to.append(traceFloatTo);
        }
        else if (valueKind() == ValueBool)
        {
            value.appendUTF8(traceBool ? "true" : "false");
        }
        else
        {
            value.append(traceValue);
            from.append(traceFrom);
            to.append(traceTo);
        }
        traceTarget(context, value, from, to, curveTime, duration);
    }
}
