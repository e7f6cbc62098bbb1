// Drives a scene with three dialogs through a fuzzed sequence of view
// requests, shows, hides, dialog lists, added and removed widgets, rounds
// and animation completions. The views' transition and popup conditions are
// fuzzed byte code run by the real interpreter. At the end the scene is shut
// down and destroyed: every widget made on the way must be gone.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "KlyActionInterpreterImpl.h"
#include "KlyDisplayManagerWidgetLibrary.h"
#include "KlyFuzzInput.h"
#include "KlyInterfaceDoubles.h"
#include "KlySceneDoubles.h"
#include "KlySceneImpl.h"
#include "KlyViewManagerImpl.h"

namespace {

struct Input
{
    uint8_t const* data;
    size_t size;
    size_t pos = 0;
    uint8_t next() { return pos < size ? data[pos++] : 0; }
    bool done() const { return pos >= size; }
    std::vector<uint8_t> bytes(size_t n)
    {
        std::vector<uint8_t> out;
        while (n-- > 0 && !done())
            out.push_back(next());
        return out;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    Input in{data, size};
    klytest::SceneTypeManager types;
    klytest::StubCoreRuntime core(1, &types);
    klytest::FakeViewFactory factory;
    KlyDisplayManagerWidgetLibrary library;
    uint32_t count = 0;
    WidgetTypeDescriptor const* descriptors = library.getWidgetTypeDescriptors(count);
    klytest::declareSceneClasses(factory, descriptors, count);
    core.context.viewFactory = &factory;
    core.running = true;
    KlyActionInterpreterImpl* interpreter = new KlyActionInterpreterImpl(core.context);
    core.context.actionInterpreter = interpreter;
    factory.staticSceneChildren = in.next() % 3;
    klytest::FakeAnimator animator;
    // Four views; each has a transition to the next, a view-off entry and
    // popup entries, with fuzzed conditions (an empty one always holds).
    uint16_t const any = 0xFFFF;
    for (uint16_t v = 0; v < 4; ++v)
    {
        std::vector<uint8_t> toNext = in.bytes(in.next() % 8);
        std::vector<uint8_t> off = in.bytes(in.next() % 4);
        std::vector<uint8_t> on = in.bytes(in.next() % 4);
        std::vector<uint8_t> popup = in.bytes(in.next() % 4);
        factory.addView(v, factory.getWidgetClassIndex("KlyView"), in.next() % 5,
                        klytest::buildViewRecord({{v, static_cast<uint16_t>((v + 1) % 4), toNext, {}},
                                                  {v, any, off, {}}, {any, v, on, {}}},
                                                 {{any, any, popup, {}}}, {{any, any, popup, {}}}));
    }
    KlyCreationRecord record;
    record.widgetContext = &core.context;
    KlyWidgetModel* sceneWidget = factory.createScene("Main", &record);
    KlySceneImpl* scene = static_cast<KlySceneImpl*>(sceneWidget->getImplementation());
    animator.scene = scene;
    if (in.next() & 1)
        scene->setAnimator(&animator);
    KlyViewManagerImpl* dialogs[3];
    for (KlyViewManagerImpl*& d : dialogs)
        d = static_cast<KlyViewManagerImpl*>(scene->createDialog(nullptr, &core.context));
    std::vector<KlyWidgetModel*> extra;
    // A dialog that stopped is removed by its round and destroyed by the
    // next: it is not touched again.
    bool gone[3] = {false, false, false};
    auto roundDone = [&]() {
        for (int i = 0; i < 3; ++i)
            gone[i] = gone[i] || dialogs[i]->getState() == KlyViewManagerImpl::Stopped;
    };
    for (unsigned steps = 0; !in.done() && steps < 400; ++steps)
    {
        uint8_t op = in.next();
        uint8_t arg = in.next();
        KlyViewManagerImpl* d = dialogs[arg % 3];
        if (gone[arg % 3] && op % 9 < 3)
            continue;
        switch (op % 9)
        {
        case 0:
            d->enterView((arg >> 2) % 5 == 4 ? any : static_cast<uint16_t>((arg >> 2) % 5));
            break;
        case 1:
            d->show();
            break;
        case 2:
            d->hide();
            break;
        case 3:
        {
            // A list of up to three of the dialogs in a fuzzed order; a dialog
            // that stopped is never listed again, as its state machine is gone.
            // With the op's high bit, entry 3 is a null entry instead of the
            // list's end.
            KlyViewManager* list[3];
            uint32_t n = 0;
            bool nulls = (op & 0x80) != 0;
            for (int k = 0; k < 3 && (nulls || (arg >> (2 * k)) % 4 != 3); ++k)
            {
                unsigned which = (arg >> (2 * k)) % 4;
                if (which == 3)
                    list[n++] = nullptr;
                else if (!gone[which])
                    list[n++] = dialogs[which];
            }
            scene->setDialogs(list, n);
            break;
        }
        case 4:
        {
            KlyWidgetModel* w = factory.createWidget(factory.getWidgetClassIndex("KlyView"), nullptr, &record);
            sceneWidget->addChild(nullptr, w);
            extra.push_back(w);
            scene->add(w);
            break;
        }
        case 5:
            if (!extra.empty())
            {
                size_t i = arg % extra.size();
                scene->remove(extra[i]);
                extra.erase(extra.begin() + static_cast<long>(i));
            }
            break;
        case 6:
            scene->handleRound();
            roundDone();
            break;
        case 7:
            animator.completeAll();
            break;
        default:
            scene->handleDialogRound();
            roundDone();
            break;
        }
    }
    // The state machines go: every dialog still there is closed, as the
    // handles close theirs.
    for (int i = 0; i < 3; ++i)
        if (!gone[i])
            scene->closeDialog(dialogs[i]);
    scene->shutdownScene();
    factory.prepareWidgetForDeletion(sceneWidget, &record);
    factory.destroyView(sceneWidget, &record);
    // Widgets removed from the scene but never destroyed are a leak.
    for (KlyWidgetModel* w : extra)
        if (factory.live.count(static_cast<klytest::FakeWidget*>(w)) != 0)
            factory.destroyView(w, &record);
    if (!factory.live.empty() || factory.doubleDestroys != 0)
    {
        fprintf(stderr, "scene_round_fuzz: %u widgets alive, %u destroyed twice\n",
                static_cast<unsigned>(factory.live.size()), factory.doubleDestroys);
        for (klytest::FakeWidget* w : factory.live)
            fprintf(stderr, "  class %u parent %p\n", static_cast<unsigned>(w->getId()), static_cast<void*>(w->getParent()));
        abort();
    }
    delete interpreter;
    return 0;
}
