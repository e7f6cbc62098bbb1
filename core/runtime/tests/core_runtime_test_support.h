#ifndef KLY_CORE_RUNTIME_TEST_SUPPORT_H
#define KLY_CORE_RUNTIME_TEST_SUPPORT_H

// Doubles shared by the core runtime tests: a model context over a real
// external event system and a recording datapool access that makes real
// core runtimes, and a messenger that may be used from several threads.

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../KlyCommon/messenger/tests/KlyFakeMessenger.h"
#include "KlyCoreRuntimeImpl.h"
#include "KlyInterfaceDoubles.h"
#include "KlyRecordingDatapoolAccess.h"
#include "KlyCoreRuntimeIntegrator.h"
#include "events/KlyExternalEventSystem.h"
#include "workloop/KlyWorkLoop.h"

namespace klytest {

class CoreTestModelContext : public NullModelContext
{
public:
    uint32_t getModelId() override { return 7; }
    KlyDatapoolAccess* getDatapoolAccess() override { return &access; }
    KlyExternalEventSystemImpl* getEventSystem() override { return &external; }
    uint32_t getFunctionIndex(char const* name) override
    {
        for (size_t i = 0; i < functions.size(); ++i)
            if (functions[i] == name)
                return static_cast<uint32_t>(i);
        return 0xFFFFFFFFu;
    }
    KlyCoreRuntime* createCoreRuntime(uint16_t user, KlyTypeManager* types, KlyWorkLoop* loop,
                                      KlySceneConfigurationMap* configuration) override
    {
        if (refuseCores)
            return nullptr;
        return KlyCoreRuntimeImpl::create(user, this, nullptr, types, loop, configuration);
    }
    void destroyCoreRuntime(KlyCoreRuntime* core) override
    {
        KlyCoreRuntimeImpl::destroy(static_cast<KlyCoreRuntimeImpl*>(core));
    }

    KlyExternalEventSystemImpl external;
    RecordingDatapoolAccess access;
    std::vector<std::string> functions;
    bool refuseCores = false;
};

// A fake messenger whose message table is guarded by one lock.
class LockedMessenger : public FakeMessenger
{
public:
    bool PublishMsg(KlyMsgHandle h) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return FakeMessenger::PublishMsg(h);
    }
    bool PublishInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return FakeMessenger::PublishInterface(id, token, version, object);
    }
    KlyMsgHandle CreateMsg(uint32_t id, uint32_t receipt) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return FakeMessenger::CreateMsg(id, receipt);
    }
    bool CreateMsg(KlyMsgHandle& out, uint32_t id, uint32_t receipt) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return FakeMessenger::CreateMsg(out, id, receipt);
    }
    void DestroyMsg(KlyMsgHandle h) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        FakeMessenger::DestroyMsg(h);
    }
    // The ids of the messages published so far, in order.
    std::vector<uint32_t> ids()
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        std::vector<uint32_t> out;
        for (auto const& m : published)
            out.push_back(m.id);
        return out;
    }
    unsigned count(uint32_t id)
    {
        unsigned n = 0;
        for (uint32_t i : ids())
            n += i == id ? 1u : 0u;
        return n;
    }

private:
    std::recursive_mutex m_mutex;
};

// Polls the predicate every millisecond until it holds or ms have passed.
template <typename P>
bool waitFor(P predicate, int ms = 10000)
{
    for (int i = 0; i < ms; ++i)
    {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return predicate();
}

// Runs functions on a core's work loop and waits for each. The loop may
// still hold a task after running it, so the tasks live as long as the
// runner (which must outlive the halted loops).
class LoopRunner
{
public:
    bool run(KlyCoreRuntimeIntegrator* integrator, std::function<void()> const& f)
    {
        m_tasks.emplace_back(new Task);
        Task* task = m_tasks.back().get();
        task->function = f;
        integrator->getLoop()->PerformTask(task, 16);
        return waitFor([task] { return task->done.load(); });
    }

private:
    struct Task : kly::Task
    {
        std::function<void()> function;
        std::atomic<bool> done{false};
        void execute() override
        {
            function();
            done = true;
        }
    };
    std::vector<std::unique_ptr<Task>> m_tasks;
};

} // namespace klytest

#endif
