/*
 * Drives three widget features from property observers. Each init resolves property refs or relies
 * on those its constructor resolved, subscribes handlers through observe, and then runs the first
 * computation itself, so a feature is current before any property changes. Later changes arrive
 * through an Observation slot, which forwards to the handler with the owning feature. The handlers
 * read the feature's properties again and write results to the children, to a sibling feature or
 * back to the feature. The base class keeps the list of subscriptions and drops them in deinit, so
 * the feature model and creation record must outlive any that remain.
 */
#include "features/KlyStatefulFeatures.h"

#include <math.h>

#include "KlyWidgetSetProps.h"
#include "KlyWidgetSetTrace.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;

KlyStatefulFeature::KlyStatefulFeature(KlyWidgetFeatureModel* feature, KlyCreationRecord* record)
    : m_feature(feature), m_record(record)
{
}

KlyStatefulFeature::~KlyStatefulFeature()
{
    // Does nothing when prepareForDeletion has already run, because deinit leaves the count at
    // zero. Otherwise this is the last chance to remove observers that point into this object.
    deinit();
}

void KlyStatefulFeature::prepareForDeletion(KlyCreationRecord const* record)
{
    (void)record;
    deinit();
}

KlyCoreContext* KlyStatefulFeature::context() const
{
    return m_record != nullptr ? m_record->widgetContext : nullptr;
}

KlyViewFactory* KlyStatefulFeature::factory() const
{
    return klyws::viewFactoryOf(m_record);
}

KlyWidgetModel* KlyStatefulFeature::widget() const
{
    return m_feature != nullptr ? m_feature->getWidget() : nullptr;
}

// A null feature, an unresolved ref or a full table is skipped silently, so a subclass that needs
// more than MaxObserved properties must raise that limit.
void KlyStatefulFeature::observe(PropertyRef const& ref, void (*handler)(KlyStatefulFeature*))
{
    if (m_feature == nullptr || !ref.isResolved() || m_observedCount >= MaxObserved)
        return;
    // The slot is filled before subscribing because the functor holds its address. The slots live
    // inside the object, so that address stays valid as long as the feature does.
    Observation& o = m_observed[m_observedCount];
    o.owner = this;
    o.handler = handler;
    o.index = ref.propertyIndex;
    // The count grows only on success: a refused subscription leaves its slot to be reused by the
    // next call, and deinit never removes an observer that was not registered. All subscriptions
    // share this object's address as their id and differ by property index.
    if (m_feature->subscribe(context(), ref.propertyIndex, reinterpret_cast<uintptr_t>(this),
                             KlyFunctor0<void>(&o, &Observation::notify), false))
        ++m_observedCount;
}

void KlyStatefulFeature::deinit()
{
    // m_feature needs no null check here, since observe counts nothing without a feature.
    for (unsigned i = 0; i < m_observedCount; ++i)
        m_feature->removeObserver(context(), m_observed[i].index, reinterpret_cast<uintptr_t>(this));
    m_observedCount = 0;
}

// Multistate

KlyMultiStateFeature::KlyMultiStateFeature(KlyWidgetFeatureModel* feature, KlyCreationRecord* record)
    : KlyStatefulFeature(feature, record),
      m_visible(klyws::makeRef("KlyAbstractVisualWidget", "visible")),
      m_containerIndex(klyws::makeRef("Multistate", "containerIndex")),
      m_containerMapping(klyws::makeRef("Multistate", "containerMapping"))
{
}

void KlyMultiStateFeature::init(KlyCreationRecord const* record)
{
    (void)record;
    if (m_initialised)
        return;
    // Set before resolving, so a failed init is not tried again by a later call.
    m_initialised = true;
    KlyViewFactory* f = factory();
    bool ok = klyws::resolve(f, m_visible);
    // The call stands left of && so that it still runs after an earlier failure and the remaining
    // refs get resolved too.
    ok = klyws::resolveFeature(f, m_containerIndex) && ok;
    ok = klyws::resolveFeature(f, m_containerMapping) && ok;
    if (!ok)
    {
        klyws::traceText(KLY_MultiStateFeature, TraceLevelError, "[MultiStateFeature::init] failed to resolve property refs");
        return;
    }
    klyws::traceText(KLY_MultiStateFeature, TraceLevelDebug, "[MultiStateFeature::init] successfully resolved property refs");
    auto handler = [](KlyStatefulFeature* self) { static_cast<KlyMultiStateFeature*>(self)->update(); };
    observe(m_containerIndex, handler);
    observe(m_containerMapping, handler);
    update();
}

// Works in two passes: the first counts the visual children to decide whether the mapping applies,
// the second writes `visible` to each of them. Children of other kinds are left alone.
void KlyMultiStateFeature::update()
{
    KlyCoreContext* c = context();
    KlyWidgetModel* w = widget();
    if (w == nullptr || !m_visible.isResolved())
        return;
    KlyViewFactory* f = factory();
    uint32_t const children = w->getChildCount(c);
    uint32_t visual = 0;
    for (uint32_t i = 0; i < children; ++i)
        if (klyws::isKindOf(f, w->getChild(c, i), m_visible.typeIndex))
            ++visual;
    int32_t index = 0;
    // Without a readable index the children keep the visibility they have.
    if (!klyws::readInt(c, m_feature, m_containerIndex, index))
        return;
    uint32_t length = 0;
    if (m_feature->getListLength(c, m_containerMapping.propertyIndex, length) != KlyPropertyStatus::OK)
        length = 0;
    // With three children, all visual, and a mapping of 0, 0, 1, index 0 shows the first two and
    // index 1 the third. A mapping of only two entries is ignored, and index 1 then shows the
    // second child.
    bool const mapped = length == visual && length != 0;
    for (uint32_t i = 0; i < children; ++i)
    {
        KlyWidgetModel* child = w->getChild(c, i);
        if (!klyws::isKindOf(f, child, m_visible.typeIndex))
            continue;
        bool visible;
        if (mapped)
        {
            int32_t value = 0;
            // An entry that cannot be read hides its child.
            visible = m_feature->readListValue(c, m_containerMapping.propertyIndex, i, KLY_TYPE_INT32, &value, 4) ==
                          KlyPropertyStatus::OK &&
                      value == index;
        }
        else
        {
            // The comparison is made in 64 bits so that a negative index matches no child, rather
            // than being converted to a large unsigned number.
            visible = static_cast<int64_t>(i) == index;
        }
        // A failed write ends the pass, and the children after it keep their old visibility.
        if (!klyws::write(c, child, m_visible, KLY_TYPE_BOOL, visible))
            return;
    }
}

// Button group

KlyButtonGroupFeature::KlyButtonGroupFeature(KlyWidgetFeatureModel* feature, KlyCreationRecord* record)
    : KlyStatefulFeature(feature, record),
      m_selected(klyws::makeRef("StateSelected", "selected")),
      m_buttonId(klyws::makeRef("Buttongroup", "buttonId")),
      m_buttonValue(klyws::makeRef("Buttongroup", "buttonValue"))
{
    // The refs are resolved here and not in init, so update can already use them before init has
    // run.
    KlyViewFactory* f = factory();
    klyws::resolveFeature(f, m_selected);
    klyws::resolveFeature(f, m_buttonId);
    klyws::resolveFeature(f, m_buttonValue);
}

void KlyButtonGroupFeature::init(KlyCreationRecord const* record)
{
    (void)record;
    if (m_initialised)
        return;
    m_initialised = true;
    // Only the shared value is observed. A changed `buttonId` takes effect at the next change of
    // `buttonValue`.
    observe(m_buttonValue, [](KlyStatefulFeature* self) { static_cast<KlyButtonGroupFeature*>(self)->update(); });
    update();
}

void KlyButtonGroupFeature::update()
{
    KlyCoreContext* c = context();
    int32_t id = 0, value = 0;
    if (!klyws::readInt(c, m_feature, m_buttonId, id) || !klyws::readInt(c, m_feature, m_buttonValue, value))
        return;
    // `selected` belongs to another feature of the same widget, and a widget without that feature
    // is skipped.
    KlyWidgetFeatureModel* selected = klyws::featureOf(c, widget(), m_selected);
    // False is written as well as true, which is how the previously selected member is cleared:
    // with id 2, a value of 2 selects it and a change to 3 deselects it.
    if (selected != nullptr)
        klyws::write(c, selected, m_selected, KLY_TYPE_BOOL, id == value);
}

// Rotary button

KlyRotarybuttonFeature::KlyRotarybuttonFeature(KlyWidgetFeatureModel* feature, KlyCreationRecord* record)
    : KlyStatefulFeature(feature, record),
      m_current(klyws::makeRef("Rotarybutton", "currentValue")),
      m_max(klyws::makeRef("Rotarybutton", "maxValue")),
      m_min(klyws::makeRef("Rotarybutton", "minValue")),
      m_incTrigger(klyws::makeRef("Rotarybutton", "incValueTrigger")),
      m_incReaction(klyws::makeRef("Rotarybutton", "incValueReaction")),
      m_decTrigger(klyws::makeRef("Rotarybutton", "decValueTrigger")),
      m_decReaction(klyws::makeRef("Rotarybutton", "decValueReaction")),
      m_steps(klyws::makeRef("Rotarybutton", "steps")),
      m_wrap(klyws::makeRef("Rotarybutton", "valueWrapAround"))
{
}

void KlyRotarybuttonFeature::init(KlyCreationRecord const* record)
{
    (void)record;
    if (m_initialised)
        return;
    m_initialised = true;
    KlyViewFactory* f = factory();
    bool ok = true;
    PropertyRef* refs[] = {&m_current, &m_max,   &m_min,   &m_incTrigger, &m_incReaction,
                           &m_decTrigger, &m_decReaction, &m_steps, &m_wrap};
    // The loop goes on after a failure, so one missing property does not leave the later refs
    // unresolved.
    for (PropertyRef* r : refs)
        ok = klyws::resolveFeature(f, *r) && ok;
    if (!ok)
    {
        klyws::traceText(KLY_RotarybuttonFeature, TraceLevelError,
                         "[RotarybuttonFeature::init] failed to resolve property refs");
        return;
    }
    klyws::traceText(KLY_RotarybuttonFeature, TraceLevelDebug,
                     "[RotarybuttonFeature::init] successfully resolved property refs");
    auto recompute = [](KlyStatefulFeature* self) { static_cast<KlyRotarybuttonFeature*>(self)->computeStep(); };
    // These subscriptions take five of the six slots. `currentValue` is not observed, as increment
    // and decrement read it afresh each time.
    observe(m_min, recompute);
    observe(m_max, recompute);
    observe(m_steps, recompute);
    observe(m_incTrigger, [](KlyStatefulFeature* self) { static_cast<KlyRotarybuttonFeature*>(self)->increment(); });
    observe(m_decTrigger, [](KlyStatefulFeature* self) { static_cast<KlyRotarybuttonFeature*>(self)->decrement(); });
    computeStep();
}

// Takes over minimum, maximum and step count together or not at all. A rejected combination leaves
// the previous range and step in force, so the triggers go on working with the last valid set.
void KlyRotarybuttonFeature::computeStep()
{
    KlyCoreContext* c = context();
    int32_t minimum = m_minimum, maximum = m_maximum, steps = m_stepCount;
    klyws::readInt(c, m_feature, m_min, minimum);
    klyws::readInt(c, m_feature, m_max, maximum);
    klyws::readInt(c, m_feature, m_steps, steps);
    // No steps would divide by zero or step backwards: kept like a minimum
    // above the maximum.
    if (maximum < minimum || steps <= 0)
    {
        klyws::traceText(KLY_RotarybuttonFeature, TraceLevelError, "[RotarybuttonFeature::init] min value exceeds max value");
        return;
    }
    m_minimum = minimum;
    m_maximum = maximum;
    m_stepCount = steps;
    // Both limits are converted before subtracting, since the difference of two int32 values may
    // not fit an int32. A range of 0 to 10 in 4 steps gives 2.5.
    m_step = (static_cast<float>(maximum) - static_cast<float>(minimum)) / static_cast<float>(steps);
}

// The value is written before the reaction is called, so a script reading `currentValue` sees the
// new one.
void KlyRotarybuttonFeature::finish(int32_t value, char const* trace, PropertyRef const& reaction)
{
    KlyCoreContext* c = context();
    klyws::write(c, m_feature, m_current, KLY_TYPE_INT32, value);
    klyws::traceText(KLY_RotarybuttonFeature, TraceLevelInfo, trace);
    if (reaction.isResolved())
        klyws::callScript(c, m_feature, reaction.propertyIndex, nullptr, nullptr, 0, klyws::ScriptVoid, nullptr);
}

// At or above the maximum the value wraps to the minimum or, without wrapping, stays as it is;
// finish still writes it and calls the reaction.
void KlyRotarybuttonFeature::increment()
{
    KlyCoreContext* c = context();
    int32_t v = 0;
    bool wrap = false;
    klyws::readInt(c, m_feature, m_current, v);
    klyws::readBool(c, m_feature, m_wrap, wrap);
    float const fv = static_cast<float>(v);
    float const fmax = static_cast<float>(m_maximum);
    if (fv < fmax)
    {
        // When at least one step but less than two remain, the value goes straight to the maximum,
        // which absorbs the error of rounding steps to whole numbers. For 0 to 10 in 4 steps, the
        // step of 2.5 is rounded to 3 and the values run 0, 3, 6, 10.
        if (fv + m_step <= fmax && fmax < fv + 2.0f * m_step)
            v = m_maximum;
        else
            v = klyws::saturate(static_cast<int64_t>(v) + klyws::saturate(trunc(static_cast<double>(m_step) + 0.5)));
    }
    else if (wrap)
    {
        v = m_minimum;
    }
    finish(v, "[RotarybuttonFeature::init] execute increment reaction", m_incReaction);
}

// Mirrors increment towards the minimum, wrapping to the maximum from at or below it.
void KlyRotarybuttonFeature::decrement()
{
    KlyCoreContext* c = context();
    int32_t v = 0;
    bool wrap = false;
    klyws::readInt(c, m_feature, m_current, v);
    klyws::readBool(c, m_feature, m_wrap, wrap);
    float const fv = static_cast<float>(v);
    float const fmin = static_cast<float>(m_minimum);
    if (fv > fmin)
    {
        // With 0 to 10 in 4 steps the values run 10, 7, 4, 0: from 4, one step of 2.5 fits above
        // the minimum but two do not. The other branch subtracts in 64 bits, so a value near the
        // int32 limit cannot overflow before it is saturated.
        if (fv - 2.0f * m_step < fmin && fmin <= fv - m_step)
            v = m_minimum;
        else
            v = klyws::saturate(static_cast<int64_t>(v) - klyws::saturate(trunc(static_cast<double>(m_step) + 0.5)));
    }
    else if (wrap)
    {
        v = m_maximum;
    }
    finish(v, "[RotarybuttonFeature::init] execute decrement reaction", m_decReaction);
}
