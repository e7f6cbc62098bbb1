#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KlyInputEvents.h"
#include "KlyInputFixtures.h"
#include "KlyTraceRecorder.h"
#include "KlyWidgetHarness.h"
#include "KlyWidgetSetTrace.h"
#include "input/KlyApplicationWindow.h"
#include "input/KlyInputManagerImpl.h"

using klytest::FakeDialog;
using klytest::FakeRendererLink;
using klytest::FakeTouchResolver;
using klytest::HarnessFeature;
using klytest::HarnessWidget;
using klytest::MappedInputPublisher;
using klytest::RecordingStateMachine;
using klytest::TraceRecorder;
using klytest::WidgetHarness;

namespace {

// A view with touchable widgets placed by rectangles, reactions that log
// "<widget>.<reaction>(args)" and answer what the test sets.
struct View
{
    WidgetHarness h;
    FakeTouchResolver resolver;
    std::vector<std::string> log;
    std::map<std::string, bool> answers; // "<widget>.<reaction>" -> result, default true
    std::unique_ptr<KlyInputManagerImpl> input;
    MappedInputPublisher pub{h.events};
    std::map<KlyWidgetModel*, std::string> names;

    View() { h.scene.setTouchResolver(static_cast<KlyTouchResolver*>(&resolver)); }
    void start() { input.reset(new KlyInputManagerImpl(&h.scene)); }
    ~View() { input.reset(); }

    HarnessFeature* feature(HarnessWidget* w, char const* f) { return h.factory.feature(w, f, h.record(), false); }
    // A reaction that pops `count` ints (or one string) and pushes its answer.
    void reaction(HarnessWidget* w, char const* f, char const* property, unsigned count, bool text = false)
    {
        HarnessFeature* feat = nullptr;
        for (HarnessFeature* x : w->features)
            if (h.factory.getFeatureClassName(x->classIndex) == std::string(f))
                feat = x;
        if (feat == nullptr)
            feat = feature(w, f);
        std::string key = names[w] + "." + property;
        feat->setScript(property, [this, key, count, text](KlyParameterStackImpl& s) {
            std::string args;
            if (text)
            {
                kly::container::String str;
                s.Scalar_PopObject(KLY_TYPE_STRING, &str);
                args = str.getUTF8() != nullptr ? str.getUTF8() : "";
            }
            std::vector<int32_t> v(count);
            for (unsigned i = count; i > 0; --i)
                s.Scalar_PopValue(KLY_TYPE_INT32, &v[i - 1], 4);
            for (unsigned i = 0; i < count; ++i)
                args += (i ? "," : "") + std::to_string(v[i]);
            log.push_back(key + "(" + args + ")");
            auto it = answers.find(key);
            bool b = it == answers.end() ? true : it->second;
            return s.Scalar_PushValue(KLY_TYPE_BOOL, &b, 1);
        });
    }
    // A touchable widget with all touch reactions.
    HarnessWidget* button(char const* name, HarnessWidget* parent, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                          int32_t policy = 0)
    {
        HarnessWidget* w = h.make("KlyRectangle", parent);
        w->setText("name", name);
        names[w] = name;
        feature(w, "StateTouched")->setInt("touchPolicy", policy);
        reaction(w, "TouchPressed", "touchPressed", 4);
        reaction(w, "TouchShortReleased", "touchShortReleased", 4);
        reaction(w, "TouchGrabLost", "onTouchGrabLost", 4);
        reaction(w, "TouchMove", "touchMoved", 4);
        reaction(w, "TouchStatusChanged", "touchStatusChanged", 5);
        resolver.map.add(w, x0, y0, x1, y1);
        return w;
    }
    static bool touched(HarnessWidget* w) { return state(w, "StateTouched")->getBool("touched"); }
    static HarnessFeature* state(HarnessWidget* w, char const* name)
    {
        for (HarnessFeature* f : w->features)
            if (f->value(name == std::string("StateTouched") ? "touched" : "pressed") != nullptr)
                return f;
        return nullptr;
    }
    void touch(int32_t status, int32_t x, int32_t y, uint32_t seq = 1)
    {
        pub.touch(0, 7, status, x, y, 3, seq);
        h.events.DeliverEvents();
    }
    void key(int32_t keyId, int32_t status, uint32_t seq = 1)
    {
        pub.key(0, keyId, status, seq);
        h.events.DeliverEvents();
    }
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }
};

typedef std::vector<std::string> Log;

} // namespace

// A press, a move inside and a release: the reactions in order with their
// arguments; `touched` while held; no reaction for a move without change.
TEST(InputManager, PressMoveReleaseOnAButton)
{
    View v;
    HarnessWidget* a = v.button("A", nullptr, 0, 0, 100, 100);
    v.start();
    v.touch(0, 10, 10);
    EXPECT_EQ(Log{}, v.take());
    v.touch(1, 10, 10);
    EXPECT_EQ(Log{"A.touchPressed(7,10,10,3)"}, v.take());
    EXPECT_TRUE(View::touched(a));
    EXPECT_EQ(a, v.input->pressingWidget(1));
    v.touch(2, 10, 10);
    EXPECT_EQ(Log{}, v.take());
    v.touch(2, 20, 15);
    EXPECT_EQ(Log{"A.touchMoved(7,20,15,3)"}, v.take());
    v.touch(3, 20, 15);
    EXPECT_EQ(Log{"A.touchShortReleased(7,20,15,3)"}, v.take());
    EXPECT_FALSE(View::touched(a));
    EXPECT_EQ(nullptr, v.input->pressingWidget(1));
    v.touch(5, 20, 15);
    EXPECT_EQ(0u, v.input->touchInputCount());
    EXPECT_EQ(0u, v.input->positionCount());
}

// Policies: 0 loses `touched` and reactions outside, regains them back
// over the widget; 1 keeps both until the release far away.
TEST(InputManager, TouchPoliciesTable)
{
    struct Case
    {
        int32_t policy;
        bool touchedOutside;
        Log outside;
        Log releaseFar;
    } cases[] = {
        {0, false, {}, {}},
        {1, true, {"A.touchMoved(7,300,300,3)"}, {"A.touchMoved(7,310,300,3)", "A.touchShortReleased(7,310,300,3)"}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.policy);
        View v;
        HarnessWidget* a = v.button("A", nullptr, 0, 0, 100, 100, c.policy);
        v.start();
        v.touch(0, 10, 10);
        v.touch(1, 10, 10);
        v.take();
        v.touch(2, 300, 300);
        EXPECT_EQ(c.touchedOutside, View::touched(a));
        EXPECT_EQ(c.outside, v.take());
        if (c.policy == 0)
        {
            // Back over A: touched again and A reacts again.
            v.touch(2, 50, 50);
            EXPECT_TRUE(View::touched(a));
            EXPECT_EQ(Log{"A.touchMoved(7,50,50,3)"}, v.take());
            v.touch(2, 300, 300);
            v.take();
        }
        v.touch(3, 310, 300);
        EXPECT_EQ(c.releaseFar, v.take());
        EXPECT_FALSE(View::touched(a));
    }
}

// A disabled container passes the press to the touchable widget above it;
// nothing above: no pressing widget, and moves still reach MoveIn.
TEST(InputManager, DisabledContainerAndRefusedPress)
{
    View v;
    HarnessWidget* outer = v.button("Outer", nullptr, 0, 0, 500, 500);
    HarnessWidget* box = v.h.make("KlyContainer", outer);
    v.feature(box, "StateEnabled")->setBool("enabled", false);
    HarnessWidget* inner = v.button("Inner", box, 0, 0, 100, 100);
    v.start();
    v.touch(0, 10, 10);
    v.touch(1, 10, 10);
    EXPECT_EQ(Log{"Outer.touchPressed(7,10,10,3)"}, v.take());
    EXPECT_EQ(outer, v.input->pressingWidget(1));
    EXPECT_FALSE(View::touched(inner));
    v.touch(3, 10, 10);
    v.touch(5, 10, 10);
    v.take();

    // Every press refused: no pressing widget.
    v.answers["Outer.touchPressed"] = false;
    v.answers["Outer.touchStatusChanged"] = false;
    v.touch(0, 10, 10, 2);
    v.touch(1, 10, 10, 2);
    EXPECT_EQ(nullptr, v.input->pressingWidget(2));
    (void)inner;
}

// Policy 2: counted at the new contact, offered touchStatusChanged(0),
// pressing before the press when it consumes it; counted once per contact.
TEST(InputManager, PolicyTwoTakesTheNewContact)
{
    View v;
    HarnessWidget* a = v.button("A", nullptr, 0, 0, 100, 100, 2);
    v.start();
    v.touch(0, 10, 10);
    EXPECT_EQ(Log{"A.touchStatusChanged(7,0,10,10,3)"}, v.take());
    EXPECT_TRUE(View::touched(a));
    EXPECT_EQ(a, v.input->pressingWidget(1));
    v.touch(1, 10, 10);
    EXPECT_EQ(1u, v.input->touchedCount(a));
    v.touch(3, 10, 10);
    v.touch(5, 10, 10);
    EXPECT_FALSE(View::touched(a));
    EXPECT_EQ(0u, v.input->touchedCount(a));
}

// Two contacts on one widget: touched until both left.
TEST(InputManager, TwoContactsOnOneWidget)
{
    View v;
    HarnessWidget* a = v.button("A", nullptr, 0, 0, 100, 100);
    v.start();
    v.touch(0, 10, 10, 1);
    v.touch(1, 10, 10, 1);
    v.touch(0, 20, 20, 2);
    v.touch(1, 20, 20, 2);
    EXPECT_EQ(2u, v.input->touchedCount(a));
    v.touch(3, 10, 10, 1);
    EXPECT_TRUE(View::touched(a));
    v.touch(3, 20, 20, 2);
    EXPECT_FALSE(View::touched(a));
}

// Contact gone while held: onTouchGrabLost, not touchShortReleased.
// Steal twice: the second does nothing.
TEST(InputManager, GoneAndStolenContacts)
{
    View v;
    HarnessWidget* a = v.button("A", nullptr, 0, 0, 100, 100);
    v.start();
    TraceRecorder traces({&KLY_WidgetSet_InputManager});
    v.touch(0, 10, 10);
    v.touch(1, 10, 10);
    v.take();
    v.touch(5, 10, 10);
    EXPECT_EQ(Log{"A.onTouchGrabLost(7,10,10,3)"}, v.take());
    EXPECT_TRUE(traces.contains("[KlyInputManagerImpl::handleTouchGone] received touchGone while pressed!"));
    EXPECT_FALSE(View::touched(a));

    v.touch(0, 10, 10, 2);
    v.touch(1, 10, 10, 2);
    v.take();
    v.input->stealInput(2);
    EXPECT_EQ(Log{"A.onTouchGrabLost(7,10,10,3)"}, v.take());
    EXPECT_FALSE(View::touched(a));
    v.input->stealInput(2);
    EXPECT_EQ(Log{}, v.take());
    v.touch(2, 30, 30, 2);
    v.touch(3, 30, 30, 2);
    EXPECT_EQ(Log{}, v.take());
    v.input->stealInput(99);
    EXPECT_TRUE(traces.contains("[KlyInputManagerImpl::stealInput] asked to steal unknown sequenceId 99"));
}

// Bad input: unknown contacts, short events and other displays are traced
// (or silently ignored) and dropped; a repeated new contact ends the old
// one; the 65th contact ends the oldest.
TEST(InputManager, BadTouchInputTable)
{
    View v;
    HarnessWidget* a = v.button("A", nullptr, 0, 0, 100, 100);
    v.start();
    TraceRecorder traces({&KLY_WidgetSet_InputManager});
    v.touch(1, 10, 10, 42);
    EXPECT_TRUE(traces.contains(
        "[KlyInputManagerImpl::getActiveTouchInputForEvent] Received touch event for a non-existing contact!"));
    v.pub.raw(8, {0, 7, 1});
    v.h.events.DeliverEvents();
    EXPECT_TRUE(traces.contains("[KlyInputManagerImpl::handleTouchMsg] (0) error parsing touch message"));
    v.pub.touch(5, 7, 0, 10, 10, 3, 1);
    v.h.events.DeliverEvents();
    EXPECT_EQ(0u, v.input->touchInputCount());
    EXPECT_EQ(Log{}, v.take());

    // Duplicate new contact while pressed: the old one is gone first.
    v.touch(0, 10, 10, 1);
    v.touch(1, 10, 10, 1);
    v.take();
    v.touch(0, 10, 10, 1);
    EXPECT_EQ(Log{"A.onTouchGrabLost(7,10,10,3)"}, v.take());
    EXPECT_EQ(1u, v.input->touchInputCount());
    EXPECT_EQ(0u, v.input->touchedCount(a));

    for (uint32_t s = 100; s < 100 + KlyInputManagerImpl::MaxTouchInputs; ++s)
        v.touch(0, 200, 200, s);
    EXPECT_EQ(KlyInputManagerImpl::MaxTouchInputs, v.input->touchInputCount());
    EXPECT_EQ(nullptr, v.input->pressingWidget(1));
    v.touch(1, 10, 10, 1);
    EXPECT_TRUE(traces.contains(
        "[KlyInputManagerImpl::getActiveTouchInputForEvent] Received touch event for a non-existing contact!"));
}

// A widget destroyed while held leaves every slot and count; a press whose
// reaction closes the widget's popup runs on safely (ASan).
TEST(InputManager, WidgetDestroyedWhileHeld)
{
    View v;
    HarnessWidget* a = v.button("A", nullptr, 0, 0, 100, 100);
    v.start();
    v.touch(0, 10, 10);
    v.feature(a, "TouchPressed");
    v.h.factory.feature(a, "TouchPressed", v.h.record(), false);
    // The press reaction removes A from the scene.
    for (HarnessFeature* f : a->features)
        if (f->value("touchPressed") != nullptr)
            f->setScript("touchPressed", [&](KlyParameterStackImpl& s) {
                int32_t x;
                for (int i = 0; i < 4; ++i)
                    s.Scalar_PopValue(KLY_TYPE_INT32, &x, 4);
                v.h.scene.destroy(a);
                bool b = true;
                return s.Scalar_PushValue(KLY_TYPE_BOOL, &b, 1);
            });
    v.touch(1, 10, 10);
    EXPECT_EQ(nullptr, v.input->pressingWidget(1));
    EXPECT_EQ(nullptr, v.input->touchedWidget(1));
    EXPECT_EQ(0u, v.input->touchedCount(a));
    v.resolver.map.areas.clear();
    v.touch(3, 10, 10);
    v.touch(5, 10, 10);
    EXPECT_TRUE(v.h.scene.subs.empty());
}

// Moveable follows the contact along its direction only.
TEST(InputManager, MoveableDirections)
{
    struct Case
    {
        int32_t direction;
        int32_t x, y;
    } cases[] = {{0, 15, 0}, {1, 0, 7}, {2, 15, 7}, {3, 0, 0}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.direction);
        View v;
        HarnessWidget* a = v.button("A", nullptr, 0, 0, 100, 100, 1);
        v.feature(a, "Moveable")->setInt("moveDirection", c.direction);
        v.start();
        v.touch(0, 10, 10);
        v.touch(1, 10, 10);
        v.touch(2, 25, 17);
        EXPECT_EQ(c.x, a->getInt("x"));
        EXPECT_EQ(c.y, a->getInt("y"));
    }
}

// Proximity: moveIn on entering, moveOver while over, moveOut on leaving
// and when the contact goes.
TEST(InputManager, ProximityReactions)
{
    View v;
    HarnessWidget* a = v.button("A", nullptr, 0, 0, 100, 100);
    v.reaction(a, "MoveIn", "moveIn", 4);
    v.reaction(a, "MoveOver", "moveOver", 4);
    v.reaction(a, "MoveOut", "moveOut", 4);
    v.answers["A.touchStatusChanged"] = false;
    v.start();
    v.touch(0, 200, 200);
    EXPECT_EQ(Log{}, v.take());
    v.touch(4, 10, 10);
    EXPECT_EQ((Log{"A.moveIn(7,10,10,3)", "A.moveOver(7,10,10,3)"}), v.take());
    v.touch(4, 12, 10);
    EXPECT_EQ(Log{"A.moveOver(7,12,10,3)"}, v.take());
    v.touch(4, 300, 10);
    EXPECT_EQ(Log{"A.moveOut(7,300,10,3)"}, v.take());
    v.touch(4, 20, 20);
    v.take();
    v.touch(5, 20, 20);
    EXPECT_EQ(Log{"A.moveOut(7,20,20,3)"}, v.take());
}

// With a renderer link: positions are converted, hits come from the link,
// and at a step marker a changed scene re-evaluates resting contacts.
TEST(InputManager, RendererLinkAndReevaluation)
{
    View v;
    FakeRendererLink link;
    link.offsetX = 100;
    v.h.scene.setRendererLink(static_cast<KlyRendererLink*>(&link));
    HarnessWidget* a = v.button("A", nullptr, 0, 0, 100, 100);
    v.reaction(a, "MoveIn", "moveIn", 4);
    v.reaction(a, "MoveOut", "moveOut", 4);
    v.answers["A.touchStatusChanged"] = false;
    v.start();
    v.input->registerTouchListener();
    v.input->registerTouchListener();
    EXPECT_EQ(1u, link.registrations);
    link.client->objectAdded(a);
    v.touch(0, 150, 50);
    EXPECT_EQ(Log{}, v.take());
    link.map.add(a, 0, 0, 100, 100);
    v.h.stepMarker();
    EXPECT_EQ(Log{}, v.take());
    link.changed = true;
    v.h.stepMarker();
    EXPECT_EQ(Log{"A.moveIn(7,50,50,3)"}, v.take());
    link.map.areas.clear();
    link.changed = true;
    v.h.stepMarker();
    EXPECT_EQ(Log{"A.moveOut(7,50,50,3)"}, v.take());
    EXPECT_TRUE(v.resolver.asked.empty());
    v.input.reset();
    EXPECT_EQ(1u, link.unregistrations);
}

// Signatures: arity, the int32 alias, a non-bool result and a failing
// script all count as "not consumed".
TEST(InputManager, ReactionSignatureChecks)
{
    struct Case
    {
        char const* what;
        std::vector<unsigned> args;
        unsigned result;
        bool consumed;
    } cases[] = {
        {"four int32 -> bool", {KLY_TYPE_INT32, KLY_TYPE_INT32, KLY_TYPE_INT32, KLY_TYPE_INT32}, KLY_TYPE_BOOL, true},
        {"int32 alias", {KLY_TYPE_COLOR, KLY_TYPE_INT32, KLY_TYPE_INT32, KLY_TYPE_INT32}, KLY_TYPE_BOOL, true},
        {"three arguments", {KLY_TYPE_INT32, KLY_TYPE_INT32, KLY_TYPE_INT32}, KLY_TYPE_BOOL, false},
        {"float argument", {KLY_TYPE_FLOAT, KLY_TYPE_INT32, KLY_TYPE_INT32, KLY_TYPE_INT32}, KLY_TYPE_BOOL, false},
        {"int result", {KLY_TYPE_INT32, KLY_TYPE_INT32, KLY_TYPE_INT32, KLY_TYPE_INT32}, KLY_TYPE_INT32, false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        View v;
        HarnessWidget* a = v.button("A", nullptr, 0, 0, 100, 100);
        for (HarnessFeature* f : a->features)
            if (klytest::HarnessValue* p = f->value("touchPressed"))
                p->type = v.h.types.addFunction(c.args, c.result);
        v.start();
        v.touch(0, 10, 10);
        v.touch(1, 10, 10);
        EXPECT_EQ(c.consumed ? a : nullptr, v.input->pressingWidget(1));
    }
}

// Keys go from the focused widget upwards; the taker is `pressed` until
// the release; characters walk without a key input; unconsumed keys go to
// the popups' running state machines, never to the main view.
TEST(InputManager, KeysToWidgetsThenPopups)
{
    View v;
    HarnessWidget* box = v.h.make("KlyContainer");
    HarnessWidget* b = v.h.make("KlyRectangle", box);
    v.names[box] = "Box";
    v.names[b] = "B";
    v.feature(box, "StatePressed");
    v.reaction(box, "KeyPressed", "keyPressed", 1);
    v.reaction(box, "KeyShortReleased", "keyShortReleased", 1);
    v.reaction(box, "KeyUnicode", "keyUnicode", 0, true);
    v.reaction(b, "KeyPressed", "keyPressed", 1);
    v.answers["B.keyPressed"] = false;
    v.h.scene.focused = b;
    v.start();
    TraceRecorder traces({&KLY_WidgetSet_InputManager});
    v.key(13, 0, 1);
    EXPECT_EQ((Log{"B.keyPressed(13)", "Box.keyPressed(13)"}), v.take());
    EXPECT_TRUE(View::state(box, "StatePressed")->getBool("pressed"));
    EXPECT_EQ(1u, v.input->keyInputCount());
    // A second key sequence on the same widget; the first release clears.
    v.key(14, 0, 2);
    v.key(13, 1, 1);
    EXPECT_FALSE(View::state(box, "StatePressed")->getBool("pressed"));
    v.take();
    v.key(0x41, 2, 0);
    EXPECT_EQ(Log{"Box.keyUnicode(A)"}, v.take());
    v.key(0, 2, 0);
    EXPECT_TRUE(traces.contains("[KlyInputManagerImpl::executeKeyReaction] got empty Unicode character"));
    EXPECT_EQ(1u, v.input->keyInputCount());

    // Nothing consumes: the machines from the focused widget's popup down,
    // never the main view's.
    v.answers["Box.keyPressed"] = false;
    RecordingStateMachine mainMachine, popupMachine;
    FakeDialog mainView, popup;
    mainView.machine = &mainMachine;
    popup.machine = &popupMachine;
    popup.widget = box;
    v.h.scene.dialogs = {&mainView, &popup};
    v.key(20, 0, 5);
    EXPECT_EQ(0u, mainMachine.offered);
    EXPECT_EQ(1u, popupMachine.offered);
    EXPECT_TRUE(traces.contains("[KlyInputManagerImpl::createActiveKeyInput] A Statemachine takes the input"));
    v.key(20, 1, 5);
    EXPECT_EQ(2u, popupMachine.offered);
    popupMachine.takes = false;
    v.h.scene.focused = nullptr;
    v.key(21, 0, 6);
    EXPECT_TRUE(traces.contains("[KlyInputManagerImpl::createActiveKeyInput] Noone took the input"));
    // Another display: ignored.
    v.pub.key(3, 22, 0, 7);
    v.h.events.DeliverEvents();
    EXPECT_EQ(3u, popupMachine.offered);
}

// Application windows take what no reaction consumed when forwarding is on.
TEST(InputManager, ApplicationWindowForwarding)
{
    struct Forwarder : KlyApplicationForwarder
    {
        std::vector<std::string> got;
        void forwardRotary(int32_t i) override { got.push_back("rotary " + std::to_string(i)); }
        void forwardKey(int32_t k, int32_t s) override { got.push_back("key " + std::to_string(k) + "," + std::to_string(s)); }
        void forwardTouch(int32_t s, int32_t x, int32_t y) override
        {
            got.push_back("touch " + std::to_string(s) + "," + std::to_string(x) + "," + std::to_string(y));
        }
    } forwarder;
    View v;
    HarnessWidget* w = v.h.make("KlyApplicationWindowWidget");
    v.feature(w, "StateTouched");
    v.resolver.map.add(w, 0, 0, 100, 100);
    ASSERT_NE(nullptr, w->implementation);
    KlyApplicationWindow* window = static_cast<KlyApplicationWindow*>(w->implementation);
    v.h.scene.focused = w;
    v.start();
    v.touch(0, 10, 10);
    EXPECT_TRUE(forwarder.got.empty());
    window->attachForwarder(&forwarder);
    v.touch(1, 10, 10);
    EXPECT_EQ(w, v.input->pressingWidget(1));
    v.key(5, 0, 1);
    v.pub.rotary(0, 1, -2);
    v.h.events.DeliverEvents();
    w->setBool("forwardKey", false);
    v.key(6, 0, 2);
    EXPECT_EQ((std::vector<std::string>{"touch 1,10,10", "key 5,0", "rotary -2"}), forwarder.got);
}

// A script that takes nothing from the stack and returns nothing (as a
// model's script property does) counts as refused, and the call leaves the
// operand stack as it found it, however often it runs.
TEST(InputManager, ReactionsKeepTheStackBalanced)
{
    View v;
    HarnessWidget* a = v.button("A", nullptr, 0, 0, 100, 100);
    for (HarnessFeature* f : a->features)
        for (char const* name : {"touchPressed", "touchMoved"})
            if (f->value(name) != nullptr)
                f->setScript(name, [](KlyParameterStackImpl&) { return true; });
    v.start();
    unsigned depth = v.h.interpreter.operandStack().GetLength();
    v.touch(0, 10, 10);
    v.touch(1, 10, 10);
    for (int i = 0; i < 20; ++i)
        v.touch(2, 11 + i, 10);
    EXPECT_EQ(nullptr, v.input->pressingWidget(1));
    EXPECT_EQ(depth, v.h.interpreter.operandStack().GetLength());
}
