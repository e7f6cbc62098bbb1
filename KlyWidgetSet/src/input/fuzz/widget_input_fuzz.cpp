// Feeds streams of mapped touch, key and rotary events (well-formed, short
// and of other displays) to the input manager of a small view with every
// touch policy, movement, proximity and gesture features, with processing
// steps, steals, timer expiries and a widget removal in between.
#include <stddef.h>
#include <stdint.h>

#include "KlyFuzzInput.h"
#include "KlyInputEvents.h"
#include "KlyInputFixtures.h"
#include "KlyWidgetHarness.h"
#include "input/KlyInputManagerImpl.h"
#include "loader/KlyInterfaceToken.h"

namespace {

// Plays a reaction script: takes its arguments off the operand stack, then pushes the verdict. The
// values are discarded, but `pops` must match the reaction's argument count to keep the stack
// balanced.
bool answer(KlyParameterStackImpl& s, bool value, unsigned pops)
{
    int32_t x = 0;
    for (unsigned i = 0; i < pops; ++i)
        s.Scalar_PopValue(KLY_TYPE_INT32, &x, 4);
    return s.Scalar_PushValue(KLY_TYPE_BOOL, &value, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    klytest::FuzzInput in{data, size};
    klytest::WidgetHarness h;
    klytest::BasePathResourcer resourcer;
    h.core.registerInterface(&resourcer, 60, KLY_INTERFACE_TOKEN);
    klytest::FakeTouchResolver resolver;
    h.scene.setTouchResolver(static_cast<KlyTouchResolver*>(&resolver));
    char const* features[] = {"TouchPressed", "TouchShortReleased", "TouchGrabLost", "TouchMove",
                              "TouchStatusChanged", "MoveIn",     "MoveOver",      "MoveOut",
                              "KeyPressed",   "KeyShortReleased",   "KeyStatusChanged"};
    std::vector<klytest::HarnessWidget*> widgets;
    klytest::HarnessWidget* parent = nullptr;
    // The order of the byte reads is the input format; moving one changes what every saved input
    // does.
    for (int i = 0; i < 5; ++i)
    {
        klytest::HarnessWidget* w = h.make(i == 4 ? "KlyApplicationWindowWidget" : "KlyRectangle", parent);
        h.factory.feature(w, "StateTouched", h.record(), false)->setInt("touchPolicy", static_cast<int32_t>(in.byte() % 4));
        h.factory.feature(w, "StateEnabled", h.record(), false)->setBool("enabled", in.byte() % 5 != 0);
        h.factory.feature(w, "StatePressed", h.record(), false);
        h.factory.feature(w, "Moveable", h.record(), false)->setInt("moveDirection", static_cast<int32_t>(in.byte() % 4));
        if (i == 1)
        {
            h.factory.feature(w, "Gestures", h.record(), true);
            for (char const* g : {"GestureHold", "GestureFlick", "GesturePinch", "GestureRotate"})
                h.factory.feature(w, g, h.record(), false);
        }
        uint8_t mask = in.byte();
        for (unsigned k = 0; k < sizeof(features) / sizeof(features[0]); ++k)
        {
            // A set bit leaves the feature out. Eleven features share eight bits, so the key
            // features reuse bits 0 to 2: mask 1 drops both `TouchPressed` and `KeyPressed`.
            if ((mask >> (k % 8)) & 1)
                continue;
            klytest::HarnessFeature* f = h.factory.feature(w, features[k], h.record(), false);
            // Mixes consuming and refusing reactions: with mask 0, those at k = 0, 3, 6 and 9
            // refuse.
            bool value = (mask + k) % 3 != 0;
            // `TouchStatusChanged` takes five values, `KeyStatusChanged` two, the other key
            // reactions one and the rest four.
            unsigned pops = k == 4 ? 5 : (k >= 8 ? (k == 10 ? 2 : 1) : 4);
            for (klytest::HarnessValue& v : f->values)
                if (h.types.getType(v.type) != nullptr && h.types.getType(v.type)->getClass() == KlyType::classFunction)
                    v.script = [value, pops](KlyParameterStackImpl& s) { return answer(s, value, pops); };
        }
        // Nested areas, from 0..200 for the first widget to 80..160 for the last, so coordinates
        // up to 255 can also miss them all.
        resolver.map.add(w, i * 20, i * 20, 200 - i * 10, 200 - i * 10);
        widgets.push_back(w);
        // An even byte nests the following widgets under this one; otherwise they become its
        // siblings.
        if (in.byte() % 2 == 0)
            parent = w;
    }
    h.scene.focused = widgets[in.byte() % widgets.size()];
    // Declared after the harness and resolver, so it is destroyed before the scene it points to.
    KlyInputManagerImpl manager(&h.scene);
    h.scene.announceAdded(h.sceneWidget);
    klytest::MappedInputPublisher pub(h.events);
    bool removed = false;
    for (unsigned step = 0; step < 200 && in.n > 0; ++step)
    {
        uint8_t op = in.byte();
        // The top bit picks the foreign display, independently of the low three bits that choose
        // the operation.
        int32_t display = op & 0x80 ? 1 : 0;
        switch (op % 8)
        {
        case 0:
        case 1:
        case 2:
            // Few distinct sequences make duplicates and unknown contacts frequent; status 6 lies
            // beyond the 0 to 5 of a normal contact.
            pub.touch(display, in.byte() % 3, in.byte() % 7, in.byte(), in.byte(), in.byte() % 3, in.byte() % 6);
            break;
        case 3:
            pub.key(display, in.byte(), in.byte() % 4, in.byte() % 4);
            break;
        case 4:
            // The signed cast yields turns in both directions: 0xFE becomes -2.
            pub.rotary(display, in.byte(), static_cast<int8_t>(in.byte()));
            break;
        case 5:
            pub.raw(static_cast<uint32_t>(7 + in.byte() % 3), {0, static_cast<int32_t>(in.word())});
            break;
        case 6:
            // Same range as the touch sequences, so a steal often meets a live contact.
            manager.stealInput(in.byte() % 6);
            h.timer.fire();
            break;
        default:
            if (!removed && in.byte() % 4 == 0)
            {
                // One removal per run, because `widgets` keeps the destroyed pointer and a second
                // pick could hit it.
                removed = true;
                klytest::HarnessWidget* w = widgets[in.byte() % widgets.size()];
                if (w == h.scene.focused)
                    h.scene.focused = nullptr;
                // The map holds plain widget pointers, so it is emptied before the destroy. New
                // touches then hit nothing, while contacts already holding the widget must let go
                // through their slots.
                resolver.map.areas.clear();
                h.scene.destroy(w);
            }
            h.stepMarker();
            break;
        }
        // Delivering after each step lets the next operation meet the state this one left.
        h.events.DeliverEvents();
    }
    return 0;
}
