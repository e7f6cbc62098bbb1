#ifndef KLY_POPUP_FIXTURE_H
#define KLY_POPUP_FIXTURE_H

// A core with popups for the popup-stack tests, the popup fuzz target and
// the popup benchmark: a state-machine file with one or two main machines
// and popup machines "p1".."pN" over PriorityStack popup stacks, a stub core
// runtime with a real internal event system, an action-interpreter double
// whose text scripts log tags and call the popup-stack script functions, and
// a scene that records the dialog orders it is handed.
//
// Script words: "L:<tag>" logs the tag; "PUSH:s:m:p", "POP:s:m", "CHG:s:m:p"
// and "CLR:s" call pushDynamicStateMachine, popDynamicStateMachine,
// changeDynamicStateMachinePriority and clearAllDynamicStateMachines with
// Int32 arguments.
//
// Popup machine k: root "pk.R" starts in "pk.idle"; event (2,1) is a self
// transition of "pk.idle" that runs popupAction[k] (by default "L:pk");
// event (2,9) goes to the root's final and turns the popup off; event (2,3)
// enters "pk.dialog", a state showing dialog 40+k (event (2,4) leaves it). The main machine "main":
// root "M" starts in "m" (event (2,1) runs mainAction, by default "L:main");
// "M" activates popup stack 0 when mainActivates is set. It shows dialog 7.

#include <stdio.h>
#include <stdlib.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KlyCoreDescriptors.h"
#include "KlyInterfaceDoubles.h"
#include "KlyMachineTestSteps.h"
#include "KlyMainStateMachineHandleImpl.h"
#include "KlyPopupStackManagerImpl.h"
#include "KlyPriorityStack.h"
#include "KlyProbePlugin.h"
#include "KlyQwsmWriter.h"
#include "KlyStateMachineModel.h"
#include "KlyStateMachines.h"
#include "KlyTypeManagerImpl.h"
#include "events/KlyInternalEventSystem.h"
#include "params/KlyParameterStack.h"
#include "types/KlyTypeIds.h"

namespace klytest {

struct PopupOptions
{
    unsigned popups = 9;
    unsigned stacks = 2;
    // Names the model's function table knows (ids 100 on, in this order).
    std::vector<std::string> functions = {"clearAllDynamicStateMachines", "pushDynamicStateMachine",
                                          "popDynamicStateMachine", "changeDynamicStateMachinePriority"};
    bool scene = true;
    bool mainActivates = false;
    // A second main machine "other" of the same user that lists the same
    // stacks.
    bool secondMain = false;
    std::string mainAction = "L:main";
    std::map<unsigned, std::string> popupEnter;   // enter action of "idle"
    std::map<unsigned, std::string> popupAction;  // action of event (2,1)
};

class PopupScene;

// A view manager that names the machine that owns it.
class PopupViewManager : public NullViewManager
{
public:
    PopupViewManager(std::vector<std::string>& log, std::string owner) : m_log(log), owner(std::move(owner)) {}
    void enterView(uint16_t id) override { m_log.push_back(owner + " enterView " + std::to_string(id)); }
    void leaveView(uint16_t id) override { m_log.push_back(owner + " leaveView " + std::to_string(id)); }
    void setStateMachine(KlyStateMachineHandle* h) override
    {
        if (h == nullptr)
            m_log.push_back(owner + " setOwner none");
    }
    std::vector<std::string>& m_log;
    std::string owner;
};

class PopupScene : public NullSceneRoot
{
public:
    explicit PopupScene(std::vector<std::string>& log) : m_log(log) {}
    KlyViewManager* createDialog(KlyStateMachineHandle* owner, KlyCoreContext*) override
    {
        std::string name = owner != nullptr && owner->getName() != nullptr ? owner->getName() : "?";
        m_log.push_back("createDialog " + name);
        managers.emplace_back(new PopupViewManager(m_log, name));
        return managers.back().get();
    }
    void closeDialog(KlyViewManager* dialog) override
    {
        for (auto const& m : managers)
            if (m.get() == dialog)
                m_log.push_back("closeDialog " + m->owner);
    }
    void setDialogs(KlyViewManager* const* dialogs, uint32_t count) override
    {
        std::string order;
        for (uint32_t i = 0; i < count; ++i)
            order += (i != 0 ? " " : "") + static_cast<PopupViewManager*>(dialogs[i])->owner;
        orders.push_back(order);
    }
    uint32_t handleRound() override
    {
        ++rounds;
        return 0;
    }
    std::vector<std::string>& m_log;
    std::vector<std::unique_ptr<PopupViewManager>> managers;
    std::vector<std::string> orders;
    unsigned rounds = 0;
};

class PopupSceneWidget : public NullWidgetModel
{
public:
    KlyWidgetImplementation* getImplementation() override { return scene; }
    KlyWidgetImplementation* scene = nullptr;
};

class PopupViewFactory : public FakeViewFactory
{
public:
    // The scene widget's class (id 0) is the scene class.
    PopupViewFactory() : FakeViewFactory(1) { sceneClass = 0; }
    KlyWidgetModel* createScene(char const*, KlyCreationRecord*) override { return &widget; }
    PopupSceneWidget widget;
};

class PopupModelContext : public NullModelContext
{
public:
    PopupStackDescriptor const* getPopupStackDescriptor(uint32_t index) override
    {
        return index == 0 ? &descriptor : nullptr;
    }
    uint32_t getFunctionIndex(char const* name) override
    {
        for (size_t i = 0; i < functions.size(); ++i)
            if (functions[i] == name)
                return static_cast<uint32_t>(100 + i);
        return 0xFFFFFFFFu;
    }
    KlyViewFactory* getViewFactory() override { return viewFactory; }
    PopupStackDescriptor descriptor = {0x401, nullptr, "PriorityStack", "", &klyCreatePriorityStack,
                                       &klyDestroyPriorityStack};
    std::vector<std::string> functions;
    KlyViewFactory* viewFactory = nullptr;
};

class PopupWorld
{
public:
    typedef QwsmWriter W;

    explicit PopupWorld(PopupOptions const& o = PopupOptions())
        : options(o), writer(makeWriter(o)), bytes(writer.bytes()), model(bytes.data(), bytes.size()),
          events(false), runtime(1, &types), actions(types), scene(log)
    {
        model.load();
        model.setStateMachineEnabled("main", true);
        model.setStateMachineEnabled("other", true);
        context.functions = o.functions;
        factory.widget.scene = &scene;
        context.viewFactory = o.scene ? &factory : nullptr;
        runtime.context.modelContext = &context;
        runtime.context.internalEventSystem = &events;
        runtime.context.actionInterpreter = &actions;
        actions.script = [this](std::vector<uint8_t> const& code, KlyParameterStackImpl& stack) {
            return run(std::string(code.begin(), code.end()), stack);
        };
        set.reset(new KlyStateMachines(&runtime, &model, nullptr));
    }
    ~PopupWorld() { set.reset(); }

    static W::State state(std::string const& name, std::vector<W::Transition> ts = {},
                          std::vector<W::State> children = {})
    {
        return namedState(name, std::move(ts), std::move(children));
    }
    static W::Transition on(std::string const& target, uint32_t event, uint32_t flags = 5,
                            std::string const& action = "")
    {
        return transitionTo(target, event, flags, action);
    }
    static W makeWriter(PopupOptions const& o)
    {
        W w;
        w.namedTypes = {"PriorityStack"};
        w.popupStacks.assign(o.stacks, 0u);
        W::StateMachine main;
        main.name = "main";
        main.kind = 1;
        main.context = 1;
        main.popupStacks = {0, 1};
        W::State m = state("m", {on("m", 1, 5, o.mainAction)});
        m.flags = KLY_STATE_SHOWS_DIALOG;
        m.dialogId = 7;
        main.root = state("M", {on("m", 0, 0)}, {m});
        if (o.mainActivates)
        {
            main.root.flags = KLY_STATE_ACTIVATES_POPUP_STACK;
            main.root.popupStack = 0;
        }
        w.stateMachines.push_back(main);
        for (unsigned k = 1; k <= o.popups; ++k)
        {
            std::string name = "p" + std::to_string(k);
            auto action = o.popupAction.find(k);
            W::State idle = state(name + ".idle", {on(name + ".idle", 1, 5,
                                                      action != o.popupAction.end() ? action->second : "L:" + name),
                                                   on(name + ".R", 9, 0x45), on(name + ".dialog", 3)});
            auto enter = o.popupEnter.find(k);
            if (enter != o.popupEnter.end())
                idle.enter.assign(enter->second.begin(), enter->second.end());
            W::State dialog = state(name + ".dialog", {on(name + ".idle", 4)});
            dialog.flags = KLY_STATE_SHOWS_DIALOG;
            dialog.dialogId = static_cast<uint16_t>(40 + k);
            W::StateMachine p;
            p.name = name;
            p.kind = 2;
            p.context = 1;
            p.root = state(name + ".R", {on(name + ".idle", 0, 0)}, {idle, dialog});
            w.stateMachines.push_back(p);
        }
        if (o.secondMain)
        {
            W::StateMachine other = main;
            other.name = "other";
            other.root = state("O", {on("o", 0, 0)}, {state("o")});
            w.stateMachines.push_back(other);
        }
        return w;
    }

    bool run(std::string const& text, KlyParameterStackImpl& stack)
    {
        std::istringstream in(text);
        std::string word;
        while (in >> word)
        {
            if (word.compare(0, 2, "L:") == 0)
            {
                log.push_back(word.substr(2));
                continue;
            }
            std::vector<std::string> parts;
            std::stringstream split(word);
            std::string part;
            while (std::getline(split, part, ':'))
                parts.push_back(part);
            static char const* const names[4][2] = {{"CLR", "clearAllDynamicStateMachines"},
                                                    {"PUSH", "pushDynamicStateMachine"},
                                                    {"POP", "popDynamicStateMachine"},
                                                    {"CHG", "changeDynamicStateMachinePriority"}};
            for (auto const& n : names)
                if (parts[0] == n[0])
                {
                    std::vector<int32_t> args;
                    for (size_t i = 1; i < parts.size(); ++i)
                        args.push_back(static_cast<int32_t>(strtol(parts[i].c_str(), nullptr, 10)));
                    call(n[1], args, stack);
                }
        }
        return true;
    }

    // Calls a script function as a script would; false when the core has no
    // function of that name.
    bool call(std::string const& name, std::vector<int32_t> const& args, KlyParameterStackImpl& stack)
    {
        uint32_t id = context.getFunctionIndex(name.c_str());
        auto it = runtime.userActions.find(id);
        if (id == 0xFFFFFFFFu || it == runtime.userActions.end() || it->second.implementation == nullptr)
            return false;
        for (int32_t a : args)
            stack.Number_Push(KLY_TYPE_INT32, 4, static_cast<uint32_t>(a));
        it->second.implementation(it->second.target, stack);
        return true;
    }
    bool call(std::string const& name, std::vector<int32_t> const& args)
    {
        return call(name, args, actions.operandStack());
    }
    bool push(int32_t stack, int32_t machine, int32_t priority)
    {
        return call("pushDynamicStateMachine", {stack, machine, priority});
    }
    bool pop(int32_t stack, int32_t machine) { return call("popDynamicStateMachine", {stack, machine}); }
    bool change(int32_t stack, int32_t machine, int32_t priority)
    {
        return call("changeDynamicStateMachinePriority", {stack, machine, priority});
    }
    bool clear(int32_t stack) { return call("clearAllDynamicStateMachines", {stack}); }

    // An event of the core's event system for a handle's processEvent.
    KlyEventHandle makeEvent(unsigned group, unsigned id)
    {
        return KlyEventHandle::adopt(events.Create(events, group, id, id));
    }
    void publish(unsigned group, unsigned id)
    {
        KlyEventHandle h = KlyEventHandle::adopt(events.Create(events, group, id, id));
        KlyEvent e(h);
        events.Publish(e, nullptr);
        // As the core's processing step: deliver what is queued, including
        // what the handlers publish.
        events.DeliverEvents();
    }
    // A model event, and the step marker that ends a processing round.
    void event(unsigned id) { publish(2, id); }
    void round() { publish(5, 1); }

    KlyMainStateMachineHandleImpl* main() { return set->getHandle(0); }
    KlyPopupStackManagerImpl* manager()
    {
        return static_cast<KlyPopupStackManagerImpl*>(main()->getPopupStackManager());
    }
    KlyPriorityStack* stack(uint32_t n) { return static_cast<KlyPriorityStack*>(set->getPopupStack(n)); }
    // The state machine ids of a stack, bottom-up.
    std::vector<uint32_t> order(uint32_t n)
    {
        std::vector<uint32_t> ids;
        KlyPriorityStack* s = stack(n);
        for (size_t i = 0; s != nullptr && i < s->getCount(); ++i)
            ids.push_back(s->getPopup(i)->getStateMachineId());
        return ids;
    }
    std::string logged() const
    {
        std::string out;
        for (auto const& l : log)
            out += (out.empty() ? "" : " ") + l;
        return out;
    }

    PopupOptions options;
    W writer;
    std::vector<uint8_t> bytes;
    KlyStateMachineModel model;
    KlyTypeManagerImpl types;
    KlyInternalEventSystemImpl events;
    StubCoreRuntime runtime;
    FakeActionInterpreter actions;
    std::vector<std::string> log;
    PopupScene scene;
    PopupViewFactory factory;
    PopupModelContext context;
    std::unique_ptr<KlyStateMachines> set;
};

} // namespace klytest

#endif
