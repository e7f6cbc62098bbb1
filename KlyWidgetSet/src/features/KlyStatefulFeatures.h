#ifndef KLY_STATEFUL_FEATURES_H
#define KLY_STATEFUL_FEATURES_H

#include <stdint.h>

#include "KlyWidgetImplementation.h"
#include "KlyWidgetLibraryRecords.h"

class KlyCoreContext;
class KlyViewFactory;
class KlyWidgetFeatureModel;
class KlyWidgetModel;

// The shape shared by the stateful features: the feature, its widget and
// creation record, a once-only init that observes the feature's properties,
// and deinit (also on destruction) that drops the observations.
class KlyStatefulFeature : public KlyWidgetImplementation
{
public:
    KlyStatefulFeature(KlyWidgetFeatureModel* feature, KlyCreationRecord* record);
    ~KlyStatefulFeature() override;
    void prepareForDeletion(KlyCreationRecord const* record) override;
    bool isInitialised() const { return m_initialised; }

protected:
    KlyCoreContext* context() const;
    KlyViewFactory* factory() const;
    KlyWidgetModel* widget() const;
    // Observes the feature's property; remembered for deinit.
    void observe(PropertyRef const& ref, void (*handler)(KlyStatefulFeature*));
    void deinit();

    KlyWidgetFeatureModel* m_feature;
    KlyCreationRecord* m_record;
    bool m_initialised = false;

private:
    static unsigned const MaxObserved = 6;
    struct Observation
    {
        KlyStatefulFeature* owner;
        void (*handler)(KlyStatefulFeature*);
        uint16_t index;
        void notify() { handler(owner); }
    };
    Observation m_observed[MaxObserved];
    unsigned m_observedCount = 0;
};

// `Multistate`: only the visual child chosen by `containerIndex` (through
// `containerMapping` when its length matches) is visible.
class KlyMultiStateFeature : public KlyStatefulFeature
{
public:
    KlyMultiStateFeature(KlyWidgetFeatureModel* feature, KlyCreationRecord* record);
    void init(KlyCreationRecord const* record) override;
    void update();

private:
    PropertyRef m_visible, m_containerIndex, m_containerMapping;
};

// `Buttongroup`: the member whose `buttonId` equals the shared
// `buttonValue` is selected.
class KlyButtonGroupFeature : public KlyStatefulFeature
{
public:
    KlyButtonGroupFeature(KlyWidgetFeatureModel* feature, KlyCreationRecord* record);
    void init(KlyCreationRecord const* record) override;
    void update();

private:
    PropertyRef m_selected, m_buttonId, m_buttonValue;
};

// `Rotarybutton`: a value stepped between minimum and maximum by the
// increment and decrement triggers, with the reactions called afterwards.
class KlyRotarybuttonFeature : public KlyStatefulFeature
{
public:
    KlyRotarybuttonFeature(KlyWidgetFeatureModel* feature, KlyCreationRecord* record);
    void init(KlyCreationRecord const* record) override;
    void computeStep();
    void increment();
    void decrement();
    float step() const { return m_step; }

private:
    void finish(int32_t value, char const* trace, PropertyRef const& reaction);

    PropertyRef m_current, m_max, m_min, m_incTrigger, m_incReaction, m_decTrigger, m_decReaction, m_steps, m_wrap;
    int32_t m_minimum = 0;
    int32_t m_maximum = 100;
    int32_t m_stepCount = 100;
    float m_step = 1.0f;
};

#endif
