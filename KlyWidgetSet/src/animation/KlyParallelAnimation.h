#ifndef KLY_PARALLEL_ANIMATION_H
#define KLY_PARALLEL_ANIMATION_H

#include <stdint.h>

#include "KlyWidgetLibraryRecords.h"
#include "animation/KlyAnimationObject.h"
#include "memory/KlyGrowArray.h"

class KlyViewFactory;
class KlyWidgetModel;
struct KlyCreationRecord;

// The implementation object of `KlyParallelAnimation`: turns the animation
// time into its curves' time (scale, repeat, alternation) and runs every
// child animation at that time.
//
// Every walk over the children recurses into the containers below, so a
// container with 64 containers directly above it plays nothing (an Error
// trace): no walk goes deeper than 64 containers.
class KlyParallelAnimation : public KlyAnimationObject
{
public:
    static constexpr unsigned MaxNesting = 64;

    KlyParallelAnimation(KlyCreationRecord* record, KlyWidgetModel* widget);
    ~KlyParallelAnimation() override {}

    void reset(bool forgetInitial, int32_t time) override;
    bool execute(KlyCoreContext* context, int32_t diff, int32_t time, bool forward) override;
    bool isBeyond(int64_t t) override;
    bool isBefore(int64_t t) override;
    int32_t endTime() override;
    bool isInfinite() override;

    // The length of one cycle: the largest end time of the children (the
    // table is rebuilt when the number of children changed and at reset).
    int64_t cycleLength();

private:
    struct Child
    {
        int64_t endTime;
        KlyWidgetModel* widget;
        KlyAnimationObject* animation;
    };
    KlyAnimationObject* animationOf(KlyWidgetModel* child);
    void rebuildChildren();
    bool nestedTooDeep();
    // |scale|, 1 when 0; clamped so that divisions and products stay finite.
    float scaleFactor(float& raw);
    void executeAll(KlyCoreContext* context, int32_t diff, int32_t time, bool forward);
    void resetAll(bool forgetInitial, int32_t time);

    KlyCreationRecord* m_record;
    KlyWidgetModel* m_widget;
    KlyViewFactory* m_factory;
    uint16_t m_abstractAnimation;
    uint16_t m_container;
    PropertyRef m_alternating, m_repeat, m_scale, m_enabled;
    int32_t m_lastExec = 0;
    int32_t m_current = 0;
    double m_scaled = 0.0;
    uint32_t m_childCount = 0xFFFFFFFFu;
    bool m_infiniteChild = false;
    bool m_tooDeep = false;
    bool m_toldTooDeep = false;
    kly::memory::GrowArray<Child> m_children;
};

#endif
