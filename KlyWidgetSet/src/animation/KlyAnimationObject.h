#ifndef KLY_ANIMATION_OBJECT_H
#define KLY_ANIMATION_OBJECT_H

#include <stdint.h>

#include "KlyWidgetImplementation.h"

class KlyCoreContext;

// The animation interface shared by the curves and the animation containers:
// the implementation object of every widget of a `KlyAbstractAnimation` type
// of this library. Times are animation times in milliseconds.
class KlyAnimationObject : public KlyWidgetImplementation
{
public:
    ~KlyAnimationObject() override {}
    // last = current = time; forgetInitial drops cached relative bases.
    virtual void reset(bool forgetInitial, int32_t time) = 0;
    // Runs the animation at `time` (diff: the step that led there); true
    // while it has work left in the running direction.
    virtual bool execute(KlyCoreContext* context, int32_t diff, int32_t time, bool forward) = 0;
    // last < t <= current: a forward step passed t.
    virtual bool isBeyond(int64_t t) = 0;
    // current <= t < last: a backward step passed t.
    virtual bool isBefore(int64_t t) = 0;
    virtual int32_t endTime() = 0;
    virtual bool isInfinite() = 0;
};

#endif
