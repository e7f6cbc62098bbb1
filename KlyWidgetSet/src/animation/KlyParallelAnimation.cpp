/*
 * Plays child animations side by side under one repeat count, scale and alternation flag. The
 * children are held in a table sorted by end time, so the last entry gives the length of one
 * cycle. A step is scaled, folded into that cycle and handed to the children, with extra calls
 * where a cycle border is crossed. The public methods start at depth 1 and nested containers
 * receive depth + 1, which bounds the recursion. The table is rebuilt when the child count differs
 * from the stored one or after a reset, so end times are otherwise taken as stored.
 */
#include "animation/KlyParallelAnimation.h"

#include <math.h>

#include "KlyStandardFactories.h"
#include "KlyWidgetSetProps.h"
#include "KlyWidgetSetTrace.h"

using kly::container::String;
using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;

namespace {

// Scales beyond these bounds are clamped: every product with a time and
// every division by the scale stays within the int64 range.
float const MinScale = 1.0e-6f;
float const MaxScale = 1.0e6f;

// The comparison x == x fails only for NaN, which becomes 0 just like a negative time. Values
// above the int32 range are clamped.
int32_t clampTime(double x)
{
    if (!(x == x) || x < 0)
        return 0;
    return klyws::saturate(x);
}

} // namespace

KlyParallelAnimation::KlyParallelAnimation(KlyCreationRecord* record, KlyWidgetModel* widget)
    : m_record(record),
      m_widget(widget),
      m_factory(klyws::viewFactoryOf(record)),
      m_abstractAnimation(0xFFFFu),
      m_alternating(klyws::makeRef("KlyAnimationContainer", "alternating")),
      m_repeat(klyws::makeRef("KlyAnimationContainer", "repeat")),
      m_scale(klyws::makeRef("KlyAnimationContainer", "scale")),
      m_enabled(klyws::makeRef("KlyAbstractAnimation", "enabled"))
{
    // Each container resolves its own four references here. Without a factory they stay unresolved
    // and the class index keeps its initial value.
    if (m_factory != nullptr)
    {
        m_abstractAnimation = m_factory->getWidgetClassIndex("KlyAbstractAnimation");
        PropertyRef* refs[] = {&m_alternating, &m_repeat, &m_scale, &m_enabled};
        for (PropertyRef* r : refs)
            m_factory->resolveProperties(r, 1);
    }
}

// Returns a positive factor that can be divided by, and hands the property value back in raw.
// Callers need both: a raw 0 yields the factor 1 here, and only raw tells them that the scale was
// zero. A raw -2 yields 2, and NaN is treated as 1.
float KlyParallelAnimation::scaleFactor(float& raw)
{
    KlyCoreContext* context = m_record != nullptr ? m_record->widgetContext : nullptr;
    raw = 1.0f;
    klyws::readFloat(context, m_widget, m_scale, raw);
    if (!(raw == raw))
        raw = 1.0f;
    float s = fabsf(raw);
    if (s == 0.0f)
        return 1.0f;
    if (s < MinScale)
        return MinScale;
    if (s > MaxScale)
        return MaxScale;
    return s;
}

// Each method that can recurse into nested containers asks this first and returns a neutral result
// when refused. The flag limits the error text to one per container, since a refused container is
// asked again at each step.
bool KlyParallelAnimation::enter(unsigned depth)
{
    if (depth <= MaxNesting)
        return true;
    if (!m_toldTooDeep)
        klyws::traceText(KLY_WidgetSet_Animator_Parallel, TraceLevelError,
                         "[ParallelAnimation] nested deeper than 64 containers: not played");
    m_toldTooDeep = true;
    return false;
}

// End times and the infinite flag are captured here and not refreshed at each step. A child whose
// duration changes later is noticed at the next rebuild.
void KlyParallelAnimation::rebuildChildren(unsigned depth)
{
    KlyCoreContext* context = m_record != nullptr ? m_record->widgetContext : nullptr;
    uint32_t count = m_widget != nullptr ? m_widget->getChildCount(context) : 0;
    m_children.clear();
    // This is the raw number of child widgets, including those that are no animations, because
    // cycleLengthAt compares it with getChildCount and not with the table size.
    m_childCount = count;
    m_infiniteChild = false;
    for (uint32_t i = 0; i < count; ++i)
    {
        KlyWidgetModel* child = m_widget->getChild(context, i);
        // Only the objects this library's animation factories made are
        // animations, whatever class the view file derives from what.
        KlyParallelAnimation* container = nullptr;
        KlyAnimationObject* animation = klyws::isKindOf(m_factory, child, m_abstractAnimation)
                                            ? klyws::animationObjectOf(m_factory, child, &container)
                                            : nullptr;
        if (animation == nullptr)
            continue;
        // Nested containers are asked through the variant that takes a depth; the plain endTime
        // would start counting at 1 again and defeat the nesting limit.
        Child entry = {container != nullptr ? container->endTimeAt(depth + 1) : animation->endTime(), child, animation,
                       container};
        if (entry.endTime < 0)
            entry.endTime = 0;
        bool const infinite = container != nullptr ? container->isInfiniteAt(depth + 1) : animation->isInfinite();
        m_infiniteChild = m_infiniteChild || infinite;
        // Insertion keeps the table sorted by end time; equal end times keep
        // their child order.
        size_t at = m_children.size();
        // Only strictly larger end times are passed over. Children ending at 300, 100 and 300 are
        // stored as second, first, third.
        while (at > 0 && m_children[at - 1].endTime > entry.endTime)
            --at;
        // When the insertion fails, the entries stored so far stay in use. The count is set to a
        // value that does not match a real child count, which triggers the next rebuild.
        if (!m_children.tryInsert(at, entry))
        {
            m_childCount = 0xFFFFFFFFu;  // try again at the next use
            return;
        }
    }
}

// Since the table is sorted, the last entry holds the longest end time: children ending at 100 and
// 300 give 300. An empty table gives 0, which executeAt takes as nothing to play.
int64_t KlyParallelAnimation::cycleLengthAt(unsigned depth)
{
    if (!enter(depth))
        return 0;
    KlyCoreContext* context = m_record != nullptr ? m_record->widgetContext : nullptr;
    uint32_t count = m_widget != nullptr ? m_widget->getChildCount(context) : 0;
    if (count != m_childCount)
        rebuildChildren(depth);
    return m_children.empty() ? 0 : m_children.back().endTime;
}

// Children run in table order, so those that end sooner go first. Their return values are not
// used; executeAt decides from its own cycle length whether to continue.
void KlyParallelAnimation::executeAll(KlyCoreContext* context, int32_t diff, int32_t time, bool forward,
                                      unsigned depth)
{
    KLYWS_TRACE(KLY_WidgetSet_Animator_Parallel, TraceLevelDebug,
                s.appendUTF8("[ParallelAnimation::exec] -> execute Curves d:"); s.append(diff);
                s.appendUTF8(" t:"); s.append(time));
    for (size_t i = 0; i < m_children.size(); ++i)
    {
        KLYWS_TRACE(KLY_WidgetSet_Animator_Parallel, TraceLevelDebug,
                    s.appendUTF8("[ParallelAnimation::exec] .execute Curve:"); s.append(static_cast<unsigned>(i)));
        Child const& c = m_children[i];
        if (c.container != nullptr)
            c.container->executeAt(context, diff, time, forward, depth + 1);
        else
            c.animation->execute(context, diff, time, forward);
    }
}

void KlyParallelAnimation::resetAll(bool forgetInitial, int32_t time, unsigned depth)
{
    for (size_t i = 0; i < m_children.size(); ++i)
    {
        KLYWS_TRACE(KLY_WidgetSet_Animator_Parallel, TraceLevelDebug,
                    s.appendUTF8("[ParallelAnimation::execute] reset at child widget:"); s.append(static_cast<unsigned>(i)));
        Child const& c = m_children[i];
        if (c.container != nullptr)
            c.container->resetAt(forgetInitial, time, depth + 1);
        else
            c.animation->reset(forgetInitial, time);
    }
}

bool KlyParallelAnimation::execute(KlyCoreContext* context, int32_t diff, int32_t time, bool forward)
{
    return executeAt(context, diff, time, forward, 1);
}

// Maps one step of the parent's time to the children and returns whether the container still has
// time to run. The early returns leave m_lastExec and m_scaled as they were, so a disabled
// container does not advance.
bool KlyParallelAnimation::executeAt(KlyCoreContext* context, int32_t diff, int32_t time, bool forward,
                                     unsigned depth)
{
    if (!enter(depth))
        return false;
    KLYWS_TRACE(KLY_WidgetSet_Animator_Parallel, TraceLevelDebug,
                s.appendUTF8("[ParallelAnimation::exec] animationTime:"); s.append(time); s.appendUTF8(" diff:");
                s.append(diff); s.appendUTF8(" lastExec:"); s.append(m_lastExec));
    bool enabled = false;
    klyws::readBool(context, m_widget, m_enabled, enabled);
    if (!enabled)
        return false;
    // The scaling below overwrites diff, but the running total at the end needs the step as it was
    // received.
    int32_t const receivedDiff = diff;
    float raw = 1.0f;
    float const s = scaleFactor(raw);
    // With a real scale the received time is ignored and the position comes from the running
    // total: at 100, a diff of 20 with scale 1.5 gives 130. The total is a double, so small steps
    // keep their fractions. A scale of 0, 1 or -1 uses the received time directly.
    if (raw != 0.0f && fabsf(raw) != 1.0f)
    {
        double x = m_scaled + static_cast<double>(diff) * s;
        time = clampTime(x);
        // The children must see the step that matches their scaled time, 30 in the example above,
        // and not the received 20.
        diff = klyws::saturate(static_cast<int64_t>(time) - m_lastExec);
        KLYWS_TRACE(KLY_WidgetSet_Animator_Parallel, TraceLevelDebug,
                    s.appendUTF8("[ParallelAnimation::exec] applying scale "); s.append(static_cast<double>(raw < 0 ? -raw : raw));
                    s.appendUTF8(" animationTime:"); s.append(time); s.appendUTF8(" diff:"); s.append(diff);
                    s.appendUTF8(" lastExec:"); s.append(m_scaled));
    }
    else if (time < 0)
    {
        time = 0;
    }
    // Set before the tests against L and 0 below, which compare it with m_lastExec.
    m_current = time;
    int64_t const d = cycleLengthAt(depth);
    int32_t repeat = 1;
    bool alternating = false;
    klyws::readInt(context, m_widget, m_repeat, repeat);
    klyws::readBool(context, m_widget, m_alternating, alternating);
    bool result = false;
    // No children, or only children that end at 0. The cycle numbers below divide by d.
    if (d == 0)
        return false;
    int64_t const r = repeat;
    int64_t const L = r * d;
    int64_t c = time;
    bool childForward = forward;
    // With exactly one cycle the time is passed on unfolded, even beyond d, and each child handles
    // its own end.
    if (r != 1)
    {
        int64_t const f = static_cast<int64_t>(static_cast<uint32_t>(m_lastExec)) / d;
        int64_t const g = static_cast<int64_t>(static_cast<uint32_t>(time)) / d;
        c = static_cast<int64_t>(static_cast<uint32_t>(time)) % d;
        bool const changed = g != f;
        if (!alternating)
        {
            // At the very end the remainder would wrap to 0: with r = 3 and d = 500, time 1500
            // must leave the children at 500.
            if (r > 1 && isBeyond(L))
                c = d;
            else if (r > 1 && isBefore(0))
                c = 0;
            else if (f < g)
            {
                KLYWS_TRACE(KLY_WidgetSet_Animator_Parallel, TraceLevelDebug,
                            s.appendUTF8("[ParallelAnimation::execute] is at border childTime ");
                            s.append(static_cast<long long>(c)); s.appendUTF8(" becomes "); s.append(static_cast<long long>(d)));
                // Finishes the old cycle before starting the new one. With d = 500 and a step from
                // 490 to 510, the children run at 500, are reset to 0 and then run at 10 by the
                // call below. Without the reset, the drop from 490 to 10 would look like a
                // backward step to them. Passing false keeps the base values of relative curves.
                executeAll(context, diff, static_cast<int32_t>(d), childForward, depth);
                resetAll(false, 0, depth);
            }
            else if (g < f)
            {
                KLYWS_TRACE(KLY_WidgetSet_Animator_Parallel, TraceLevelDebug,
                            s.appendUTF8("[ParallelAnimation::execute] is at border childTime ");
                            s.append(static_cast<long long>(c)); s.appendUTF8(" becomes 0"));
                // The same in reverse: from 510 to 490 the children run at 0, are reset to 500 and
                // then run at 490.
                executeAll(context, diff, 0, childForward, depth);
                resetAll(false, static_cast<int32_t>(d), depth);
            }
        }
        else
        {
            // Odd cycles play backward, and the choice is swapped when a step goes back into an
            // earlier cycle. On a border step this selects the turning point: with d = 500, both
            // 490 to 510 and 510 to 490 give 500, while 990 to 1010 gives 0.
            bool const odd = (g % 2) != 0;
            bool const backward = odd != (g < f);
            bool const border = changed || (r > 1 && (isBeyond(L) || isBefore(0)));
            if (backward)
            {
                // Mirrors the time within the cycle: with d = 500, time 620 has c = 120 and the
                // children get 380.
                c = d - c;
                childForward = !forward;
                if (border)
                    c = d;
            }
            else if (border)
            {
                c = 0;
            }
        }
    }
    executeAll(context, diff, static_cast<int32_t>(c > INT32_MAX ? INT32_MAX : c), childForward, depth);

    // An endless repeat or an endless child keeps the container running in either direction.
    // Otherwise it runs forward until L and backward until it is at 0.
    if (r == 0 || m_infiniteChild)
        result = true;
    else if (!forward)
        result = !(isBefore(0) || time < 1);
    else
        result = static_cast<int64_t>(m_current) < L;

    // The scaled time follows the received step; a negative scale runs at its
    // absolute value, like step 3.
    float const s2 = scaleFactor(raw);
    // The scale is read again after the children have run, so a change they made counts in the new
    // total. The total grows by the received diff and not by the received time, so the caller's
    // diff must match how far its time moved. A scale of zero adds nothing.
    m_scaled += static_cast<double>(receivedDiff) * (raw == 0.0f ? 0.0 : static_cast<double>(s2));
    if (m_scaled < INT32_MIN)
        m_scaled = INT32_MIN;
    if (m_scaled > INT32_MAX)
        m_scaled = INT32_MAX;
    // Moved on only at the end, since the cycle number f and the boundary tests above need the
    // time of the previous step.
    m_lastExec = klyws::saturate(m_scaled);
    return result;
}

// True when this step moved forward onto or over t. The old time is excluded, so two successive
// steps do not both report the same border.
bool KlyParallelAnimation::isBeyond(int64_t t)
{
    return m_lastExec < t && t <= m_current;
}

// The backward counterpart of isBeyond, including the new time and excluding the old one.
bool KlyParallelAnimation::isBefore(int64_t t)
{
    return m_current <= t && t < m_lastExec;
}

int32_t KlyParallelAnimation::endTime()
{
    return endTimeAt(1);
}

// Three cycles of 500 at scale 2 end at 750, since a faster container is done sooner. An endless
// repeat is measured as one cycle, and a negative total becomes 0.
int32_t KlyParallelAnimation::endTimeAt(unsigned depth)
{
    if (!enter(depth))
        return 0;
    KlyCoreContext* context = m_record != nullptr ? m_record->widgetContext : nullptr;
    int32_t repeat = 1;
    klyws::readInt(context, m_widget, m_repeat, repeat);
    float raw = 1.0f;
    float const s = scaleFactor(raw);
    int64_t const d = cycleLengthAt(depth);
    double const total = static_cast<double>(d * (repeat != 0 ? repeat : 1)) / s;
    return clampTime(total);
}

bool KlyParallelAnimation::isInfinite()
{
    return isInfiniteAt(1);
}

bool KlyParallelAnimation::isInfiniteAt(unsigned depth)
{
    if (!enter(depth))
        return false;
    KlyCoreContext* context = m_record != nullptr ? m_record->widgetContext : nullptr;
    bool enabled = false;
    klyws::readBool(context, m_widget, m_enabled, enabled);
    if (!enabled)
        return false;
    // Called for its side effect: it may rebuild the child table, which refreshes m_infiniteChild
    // before it is returned below.
    cycleLengthAt(depth);
    int32_t repeat = 1;
    klyws::readInt(context, m_widget, m_repeat, repeat);
    if (repeat == 0)
        return true;
    return m_infiniteChild;
}

void KlyParallelAnimation::reset(bool forgetInitial, int32_t time)
{
    resetAt(forgetInitial, time, 1);
}

void KlyParallelAnimation::resetAt(bool forgetInitial, int32_t time, unsigned depth)
{
    if (!enter(depth))
        return;
    float raw = 1.0f;
    float const s = scaleFactor(raw);
    int32_t const t = clampTime(static_cast<double>(static_cast<uint32_t>(time)) / s);
    // All three times are set together, so the next step starts without a border that seems
    // crossed and without an old fraction in the running total.
    m_lastExec = t;
    m_current = t;
    m_scaled = t;
    // An impossible count triggers a rebuild even when the number of children is unchanged, so
    // changed durations are picked up before the children are reset.
    m_childCount = 0xFFFFFFFFu;
    cycleLengthAt(depth);
    resetAll(forgetInitial, t, depth);
    // Rebuilt a second time because resetting a nested container refreshes its own table and can
    // change its end time, which the first pass may have read too early.
    m_childCount = 0xFFFFFFFFu;
    cycleLengthAt(depth);
}
