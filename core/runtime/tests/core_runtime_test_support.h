#ifndef KLY_CORE_RUNTIME_TEST_SUPPORT_H
#define KLY_CORE_RUNTIME_TEST_SUPPORT_H

// Doubles shared by the core runtime tests: a model context over a real
// external event system and a recording datapool access that makes real
// core runtimes, and a messenger that may be used from several threads.

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "../../../KlyCommon/messenger/tests/KlyFakeMessenger.h"
#include "KlyCoreRuntimeImpl.h"
#include "KlyInterfaceDoubles.h"
#include "KlyRecordingDatapoolAccess.h"
#include "events/KlyExternalEventSystem.h"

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

} // namespace klytest

#endif
