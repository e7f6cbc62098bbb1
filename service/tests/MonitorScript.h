#ifndef KLY_MONITOR_SCRIPT_H
#define KLY_MONITOR_SCRIPT_H

// A monitor connection's byte stream for the tests and the fuzz target: the
// client's bytes are given up front, everything written is collected. A read
// past the script's end fails, as a closed connection does.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "DpCore.h"
#include "KlyDatapool.h"
#include "KlyPopupStackManager.h"
#include "KlyStateMachineHandle.h"
#include "events/KlyExternalEventSystem.h"
#include "events/KlyInternalEventSystem.h"
#include "workloop/KlyWorkLoop.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyInterfaceDoubles.h"
#include "KlyMonitorSession.h"
#include "KlyTypeManagerImpl.h"

namespace klytest {

class ScriptedMonitorChannel : public kly::service::MonitorChannel
{
public:
    ScriptedMonitorChannel() {}
    explicit ScriptedMonitorChannel(std::vector<uint8_t> const& bytes) : input(bytes) {}

    bool read(uint8_t* buffer, unsigned size) override
    {
        if (size > input.size() - position)
        {
            position = input.size();
            return false;
        }
        memcpy(buffer, input.data() + position, size);
        position += size;
        return true;
    }
    bool write(uint8_t const* data, unsigned size) override
    {
        if (failWrites)
            return false;
        output.insert(output.end(), data, data + size);
        return true;
    }
    // Runs every command of the script: false when one ended the connection.
    bool run(kly::service::MonitorCommands& commands)
    {
        while (position < input.size())
        {
            uint8_t command = input[position++];
            if (!commands.handle(command))
                return false;
        }
        return true;
    }

    std::vector<uint8_t> input;
    size_t position = 0;
    std::vector<uint8_t> output;
    bool failWrites = false;
};

// A connection's bytes as the session takes them: fed in pieces whose sizes
// follow a seed (0: all at once), each command run once all its bytes are
// there, the replies collected.
class SplitMonitorChannel : public kly::service::MonitorChannel
{
public:
    bool read(uint8_t* buffer, unsigned size) override { return input.take(buffer, size); }
    bool write(uint8_t const* data, unsigned size) override
    {
        output.insert(output.end(), data, data + size);
        return true;
    }
    // False when the connection ended (an invalid command, or a handler
    // that failed); mismatched tells whether a handler took other than its
    // command's bytes.
    bool feed(kly::service::MonitorCommands& commands, std::vector<uint8_t> const& bytes, uint32_t seed)
    {
        size_t pos = 0;
        while (pos < bytes.size())
        {
            size_t n = bytes.size() - pos;
            if (seed != 0)
            {
                seed = seed * 1103515245u + 12345u;
                n = std::min<size_t>(n, 1 + (seed >> 16) % 97);
            }
            if (!input.append(bytes.data() + pos, n))
                return false;
            pos += n;
            for (;;)
            {
                kly::service::MonitorInput::State state = input.next();
                if (state == kly::service::MonitorInput::Invalid)
                    return false;
                if (state == kly::service::MonitorInput::Partial)
                    break;
                if (!input.run(commands))
                {
                    mismatched = input.mismatched();
                    return false;
                }
            }
        }
        return true;
    }

    kly::service::MonitorInput input;
    std::vector<uint8_t> output;
    bool mismatched = false;
};

// A model of id 77 with one core, over a real datapool of two contexts (1
// and 3): item 0 an unsigned 32-bit scalar holding 42, item 1 an int32
// scalar holding 7, both of context 1.
class MonitorModelDouble : public NullModelContext
{
public:
    uint32_t getModelId() override { return 77; }
    KlyDatapoolAccess* getDatapoolAccess() override { return access; }
    KlyDatapoolInterface* getDatapool() override { return pool; }
    KlyExternalEventSystemImpl* getEventSystem() override { return events; }
    KlyDatapoolAccess* access = nullptr;
    KlyDatapoolInterface* pool = nullptr;
    KlyExternalEventSystemImpl* events = nullptr;
};

inline void monitorNoFileUsage(unsigned, int) {}

struct MonitorFixture
{
    MonitorFixture() : core(1, &types)
    {
        DatapoolDeclarationWriter declaration;
        declaration.addContext(1);
        declaration.addContext(3);
        declaration.addItem(declaration.addClass(3, DpCore::KindScalar, 0, 0));
        declaration.addItem(declaration.addClass(7, DpCore::KindScalar, 0, 0));
        declarationBytes = declaration.bytes();
        dp.loadDeclaration(declarationBytes.data(), static_cast<uint32_t>(declarationBytes.size()), &types, nullptr);
        DatapoolValueWriter values;
        values.identity = declaration.identity;
        values.contextId = 1;
        values.group().raw(0, 42).raw(1, 7);
        valueBytes = values.bytes();
        dp.loadValues(1, valueBytes.data(), static_cast<uint32_t>(valueBytes.size()), 0,
                      DpCore::FileUsageCallback(&monitorNoFileUsage), 0, true);
        model.access = &dp;
        model.pool = &pool;
        core.context.modelContext = &model;
        table.addCore(&core);
    }
    ~MonitorFixture() { dp.unloadDeclaration(); }

    KlyTypeManagerImpl types;
    std::vector<uint8_t> declarationBytes;
    std::vector<uint8_t> valueBytes;
    KlyDatapoolAccessImpl dp;
    // The file side over the same access object (routes).
    KlyDatapool pool{&dp, nullptr};
    MonitorModelDouble model;
    StubCoreRuntime core;
    kly::service::MonitorModelTable table;
};

// A main state machine that records what the monitor asks of it; it can
// hold one popup, found by its id.
class FakeMachine : public KlyStateMachineHandle, public KlyMainStateMachineHandle
{
public:
    explicit FakeMachine(uint32_t machineId) : id(machineId) {}
    void registerUserAction(uint32_t, KlyActionRecord const&) override {}
    void start() override {}
    void stop() override {}
    bool processEvent(KlyEventHandle) override { return false; }
    uint32_t getStateMachineId() override { return id; }
    KlyStateMachineHandle* getMainHandle() override { return this; }
    KlyViewManager* getDialogManager() override { return nullptr; }
    void gotoState(uint32_t target, uint32_t flags) override
    {
        gotos.push_back({target, flags});
        state = target;
    }
    uint32_t getCurrentState() override { return state; }
    bool isRunning() override { return true; }
    char const* getName() override { return "Fake"; }
    KlyMainStateMachineHandle* getMainStateMachineHandle() override { return this; }

    KlyStateMachineHandle* createPopup(uint32_t, KlyPopupStack*) override { return nullptr; }
    void destroyPopup(KlyStateMachineHandle*) override {}
    void addObserver(KlyStateMachineObserver* observer) override { observers.push_back(observer); }
    void removeObserver(KlyStateMachineObserver* observer) override
    {
        observers.erase(std::remove(observers.begin(), observers.end(), observer), observers.end());
    }
    KlyStateMachineHandle* findStateMachine(uint32_t machine) override
    {
        return popup != nullptr && popup->id == machine ? popup : nullptr;
    }

    // The machine moves from its state to another one.
    void move(uint32_t to)
    {
        std::vector<KlyStateMachineObserver*> copy = observers;
        for (KlyStateMachineObserver* o : copy)
        {
            o->stateLeaving(id, state);
            o->stateEntered(id, to);
        }
        state = to;
    }

    uint32_t id;
    uint32_t state = 1;
    std::vector<std::pair<uint32_t, uint32_t>> gotos;
    std::vector<KlyStateMachineObserver*> observers;
    FakeMachine* popup = nullptr;
};

// A core with state machines, its own internal event system and, when
// given, a work loop of its own; counts its processing passes.
class MachineCore : public StubCoreRuntime
{
public:
    MachineCore() : events(true) { context.internalEventSystem = &events; }
    uint32_t getStateMachineCount() override { return static_cast<uint32_t>(machines.size()); }
    KlyStateMachineHandle* getStateMachineById(uint32_t index) override
    {
        return index < machines.size() ? machines[index] : nullptr;
    }
    KlyWorkLoop* getWorkLoop() override { return loop; }
    void processUpdates(KlyFunctor0<void> const& callback) override
    {
        callback();
        ++updates;
    }
    // Publishes (group, event) with one Int32 and delivers it.
    void publish(uint32_t group, uint32_t event, int32_t value)
    {
        KlyEventTractor* record = events.Create(events, group, event, event);
        KlyEvent handle(record);
        events.AppendValue(handle, 7, &value, sizeof(value));
        events.Publish(handle, nullptr);
        events.DecrementRef(*record);
        events.DeliverEvents();
    }

    KlyInternalEventSystemImpl events;
    std::vector<KlyStateMachineHandle*> machines;
    KlyWorkLoop* loop = nullptr;
    unsigned updates = 0;
};

// A model of id 77 over two such cores, with an external event system whose
// client 1 takes every event, without a datapool.
struct MachineFixture
{
    MachineFixture()
    {
        model.events = &external;
        external.SetInvoker(1, KlyFunctor0<void>::fromCallable([]() {}));
        external.Subscribe(1, 0, 0, SubscribeToAll);
        first.context.modelContext = &model;
        second.context.modelContext = &model;
        first.machines.push_back(&main0);
        second.machines.push_back(&main1);
        main1.popup = &popup;
        table.addCore(&first);
        table.addCore(&second);
    }

    // The events client 1 has received: (group, event, Int32 values).
    struct Published
    {
        uint32_t group;
        uint32_t event;
        std::vector<int32_t> values;
        bool operator==(Published const& o) const { return group == o.group && event == o.event && values == o.values; }
    };
    std::vector<Published> published()
    {
        std::vector<Published> out;
        KlyExternalEventSystemImpl* system = &external;
        external.Fetch(1, KlyExternalEventSystemImpl::Handler::fromCallable([&out, system](KlyEventHandle handle) {
            KlyEvent e(handle);
            unsigned group = 0, id = 0;
            unsigned char count = 0;
            system->GetGroupId(e, group);
            system->GetEventId(e, id);
            system->GetParameterCount(e, count);
            Published p{group, id, {}};
            for (unsigned i = 0; i < count; ++i)
            {
                int32_t v = 0;
                KlyEvent r(handle);
                system->ReadValue(r, i, 7, &v, sizeof(v));
                p.values.push_back(v);
            }
            out.push_back(p);
        }));
        return out;
    }

    KlyExternalEventSystemImpl external;
    MonitorModelDouble model;
    FakeMachine main0{0};
    FakeMachine main1{1};
    FakeMachine popup{9};
    MachineCore first;
    MachineCore second;
    kly::service::MonitorModelTable table;
};

} // namespace klytest

#endif
