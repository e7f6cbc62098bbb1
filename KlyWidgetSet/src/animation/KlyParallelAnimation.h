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
// Every walk over the children (child table, end time, execute, reset)
// recurses into the containers below and counts them from the container it
// started at: a container the walk reaches as its 65th plays nothing (an
// Error trace, once), so no walk goes deeper than 64 containers.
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
    int64_t cycleLength() { return cycleLengthAt(1); }

private:
    struct Child
    {
        int64_t endTime;
        KlyWidgetModel* widget;
        KlyAnimationObject* animation;
        // The same object when the child is a parallel animation.
        KlyParallelAnimation* container;
    };
    // The operations as one step of a walk: `depth` is this container's
    // place in it, 1 for the container the walk started at.
    void resetAt(bool forgetInitial, int32_t time, unsigned depth);
    bool executeAt(KlyCoreContext* context, int32_t diff, int32_t time, bool forward, unsigned depth);
    int32_t endTimeAt(unsigned depth);
    bool isInfiniteAt(unsigned depth);
    int64_t cycleLengthAt(unsigned depth);
    // False, with the Error trace the first time, when a walk reaches this
    // container past 64 containers.
    bool enter(unsigned depth);
    void rebuildChildren(unsigned depth);
    // |scale|, 1 when 0; clamped so that divisions and products stay finite.
    float scaleFactor(float& raw);
    void executeAll(KlyCoreContext* context, int32_t diff, int32_t time, bool forward, unsigned depth);
    void resetAll(bool forgetInitial, int32_t time, unsigned depth);

    KlyCreationRecord* m_record;
    KlyWidgetModel* m_widget;
    KlyViewFactory* m_factory;
    uint16_t m_abstractAnimation;
    PropertyRef m_alternating, m_repeat, m_scale, m_enabled;
    int32_t m_lastExec = 0;
    int32_t m_current = 0;
    double m_scaled = 0.0;
    uint32_t m_childCount = 0xFFFFFFFFu;
    bool m_infiniteChild = false;
    bool m_toldTooDeep = false;
    kly::memory::GrowArray<Child> m_children;
};

#endif
