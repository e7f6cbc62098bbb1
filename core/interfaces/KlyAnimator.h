#ifndef KLY_ANIMATOR_H
#define KLY_ANIMATOR_H

#include "util/KlyFunctor.h"

class KlyWidgetModel;

// The animator of a visual scene (attached to its scene root by the widget
// set): runs animation containers for scripts and for the view manager's
// view and popup transitions. Commands are queued and applied at the next
// processing step, or at once by flushCommands. Used on the thread of the
// core that owns the scene.
//
// Operations in table order: play, cancel, cancelEnd, cancelReset,
// flushCommands, destructor.
class KlyAnimator
{
public:
    // Called with the animation widget when the animation terminates
    // (completed, cancelled or destroyed).
    typedef KlyFunctor1<void, KlyWidgetModel*> CompletionCallback;

    // Queues playing the animation forward from its start; the completion
    // callback is called once when it terminates. False for a widget that is
    // not an animation container.
    virtual bool play(KlyWidgetModel* animation, CompletionCallback const& completion) = 0;
    // Queues stopping the animation where it stands.
    virtual bool cancel(KlyWidgetModel* animation) = 0;
    // Queues stopping the animation at its end time.
    virtual bool cancelEnd(KlyWidgetModel* animation) = 0;
    // Queues stopping the animation at its start.
    virtual bool cancelReset(KlyWidgetModel* animation) = 0;
    // Applies the queued commands now and advances the running animations.
    virtual void flushCommands() = 0;
    virtual ~KlyAnimator() {}
};

#endif
