#ifndef KLY_VIEW_ANIMATION_PLAY_H
#define KLY_VIEW_ANIMATION_PLAY_H

// For the fuzz targets: builds view 0 of a view file over the standard
// widget library on a core of its own, plays the view's root and its first
// children on an animator (play, a time set, a jump to the end, the
// animation functions' reads) for a few processing steps, then destroys the
// view. The animator has no timer: the steps are its flushes.

#include <stddef.h>
#include <stdint.h>

#include "KlyActionInterpreterImpl.h"
#include "KlyBinaryViewFactory.h"
#include "KlyCoreContext.h"
#include "KlyInterfaceDoubles.h"
#include "KlyStandardWidgetTables.h"
#include "KlyTypeManagerImpl.h"
#include "KlyWidgetHarness.h"
#include "KlyWidgetSetCache.h"
#include "animation/KlyAnimatorImpl.h"
#include "events/KlyInternalEventSystem.h"

namespace klyfuzz {

inline void playViewAnimations(uint8_t const* bytes, size_t size)
{
    KlyTypeManagerImpl types;
    klytest::StubCoreRuntime runtime(1, &types);
    runtime.running = true;
    KlyInternalEventSystemImpl events(false);
    events.SetTypeManager(types);
    KlyCoreContext* c = &runtime.context;
    c->internalEventSystem = &events;
    KlyActionInterpreterImpl* interpreter = new KlyActionInterpreterImpl(*c);
    interpreter->setInstructionBudget(2000);
    c->actionInterpreter = interpreter;
    {
        KlyBinaryViewFactory factory(size > 0 ? bytes : nullptr, size, 1, KlyBinaryViewFactory::SceneCallback());
        unsigned n = 0;
        WidgetTypeDescriptor* widgets = klyStandardWidgetTypeDescriptors(n);
        factory.registerWidgets(widgets, n);
        FeatureDescriptor* features = klyStandardFeatureDescriptors(n);
        factory.registerWidgetFeatures(features, n);
        c->viewFactory = &factory;
        klytest::HarnessScene scene;
        scene.record.widgetContext = c;
        scene.record.sceneRoot = &scene;
        KlyWidgetModel* root = factory.getViewCount() > 0 ? factory.createView(0, &scene.record) : nullptr;
        if (root != nullptr)
        {
            scene.sceneWidget = root;
            {
                KlyAnimatorImpl animator(&scene, 16, nullptr);
                KlyWidgetModel* played[17];
                unsigned count = 0;
                played[count++] = root;
                for (uint32_t i = 0; i < root->getChildCount(c) && count < 17; ++i)
                    played[count++] = root->getChild(c, i);
                for (unsigned i = 0; i < count; ++i)
                    animator.play(played[i], KlyAnimator::CompletionCallback());
                animator.flushCommands();
                for (unsigned i = 0; i < count; ++i)
                {
                    animator.setTime(played[i], 75);
                    animator.beyond(played[i], 0);
                    animator.before(played[i], 75);
                }
                animator.flushCommands();
                for (unsigned i = 0; i < count; ++i)
                    animator.cancelEnd(played[i]);
                animator.flushCommands();
                animator.flushCommands();
            }
            factory.prepareWidgetForDeletion(root, &scene.record);
            factory.destroyView(root, &scene.record);
        }
        c->viewFactory = nullptr;
        klyws::forgetCache(&factory);
    }
    events.DeliverEvents();
    delete interpreter;
    c->actionInterpreter = nullptr;
    c->internalEventSystem = nullptr;
}

} // namespace klyfuzz

#endif
