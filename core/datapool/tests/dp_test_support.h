#ifndef KLY_DP_TEST_SUPPORT_H
#define KLY_DP_TEST_SUPPORT_H

// Type environment, report capture and small call helpers shared by the
// datapool tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DpCore.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyFakeTypeManager.h"
#include "KlyTraceRecorder.h"
#include "KlyTypeManagerImpl.h"
#include "container/KlyString.h"
#include "params/KlyParameterStack.h"
#include "report/KlyReport.h"
#include "types/KlyTypeIds.h"

namespace dptest {

using S = KlyDatapoolStatus;
using klytest::DatapoolDeclarationWriter;
using klytest::DatapoolValueWriter;

// Catches the text of every report while it lives.
class ReportCapture
{
public:
    // "sender: text" of every report.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (auto const& r : m_recorder.reports())
            out.push_back(r.sender + ": " + r.text);
        return out;
    }

private:
    klytest::ReportRecorder m_recorder;
};

// The registry's built-in types plus a function type and the "image"
// resource type bound to a counting resource manager.
struct TypeEnv
{
    TypeEnv()
    {
        tm.setResourceManager("image", &resources);
        KlyTypeFunction fn(*tm.getType(KLY_TYPE_VOID));
        functionId = tm.addType(KlyTypeManagerImpl::NextFreeId, &fn)->getTypeId();
        KlyTypeTypedef alias("dp_test_alias", *tm.getType(KLY_TYPE_INT32));
        aliasId = tm.addType(KlyTypeManagerImpl::NextFreeId, &alias)->getTypeId();
    }
    KlyTypeManagerImpl tm;
    klytest::CountingResourceMgr resources;
    unsigned functionId;
    unsigned aliasId;
};

// Resolves with locking, runs one operation and unlocks, as the access
// object does.
template <typename F>
S locked(DpCore& dp, DpReference& ref, unsigned mode, F const& op)
{
    DpCore::LockedReference held(dp, ref, mode);
    if (!held.ok())
        return held.status();
    return op(ref);
}

template <typename T>
S readValue(DpCore& dp, unsigned word, uint32_t item, unsigned type, T& out, unsigned mode = 0)
{
    DpReference ref(word, item);
    return locked(dp, ref, mode, [&](DpReference& r) { return dp.ReadValue(r, type, &out, sizeof(T)); });
}

template <typename T>
S writeValue(DpCore& dp, unsigned word, uint32_t item, unsigned type, T const& value, unsigned mode = 0)
{
    DpReference ref(word, item);
    return locked(dp, ref, mode, [&](DpReference& r) { return dp.WriteValue(r, type, &value, sizeof(T)); });
}

inline S readString(DpCore& dp, unsigned word, uint32_t item, std::string& out)
{
    DpReference ref(word, item);
    kly::container::String s;
    S st = locked(dp, ref, 0, [&](DpReference& r) { return dp.ReadObject(r, KLY_TYPE_STRING, &s); });
    out = s.getUTF8();
    return st;
}

inline S writeString(DpCore& dp, unsigned word, uint32_t item, char const* text)
{
    DpReference ref(word, item);
    kly::container::String s(text);
    return locked(dp, ref, 0, [&](DpReference& r) { return dp.WriteObject(r, KLY_TYPE_STRING, &s); });
}

inline std::vector<uint32_t> fetch(DpCore& dp, unsigned word)
{
    std::vector<uint32_t> got;
    auto cb = [&got](uint32_t const* items, unsigned n) { got.insert(got.end(), items, items + n); };
    EXPECT_EQ(S::OK, dp.Fetch(word, DpCore::FetchCallback::fromCallable(cb)));
    std::sort(got.begin(), got.end());
    return got;
}

inline void noUsage(unsigned, int) {}

// A core runtime's script side for tests: a core context whose interpreter
// runs a test function for every script, with the byte code and the operand
// stack, and records the code and the placeholder resolver of every run.
class FakeCoreContext : public KlyCoreContext, public KlyActionInterpreter
{
public:
    typedef std::function<bool(std::vector<uint8_t> const& code, KlyParameterStackImpl& stack)> Script;

    explicit FakeCoreContext(KlyTypeManager& types, uint16_t user = 1, KlyInternalEventSystemImpl* events = nullptr)
        : m_stack(types), m_environment(types)
    {
        userId = user;
        contextId = static_cast<uint16_t>(user | 0x100u);
        internalEventSystem = events;
        actionInterpreter = this;
        typeManager = &types;
    }

    // KlyActionInterpreter
    bool resolvePlaceholder(uint32_t, KlyParameterStackImpl&) override { return false; }
    bool execute(uint8_t const* code, uint32_t count, KlyPlaceholderResolver* resolver,
                 KlyCoreContext* context) override
    {
        std::vector<uint8_t> bytes(code, code + count);
        calls.push_back(bytes);
        resolvers.push_back(resolver);
        EXPECT_EQ(static_cast<KlyCoreContext*>(this), context);
        return script ? script(bytes, m_stack) : true;
    }
    void execute(KlyChunkData const&, uint32_t, KlyPlaceholderResolver*, KlyCoreContext*) override
    {
        ADD_FAILURE() << "datapool scripts run from memory";
    }
    KlyParameterStackImpl& operandStack() override { return m_stack; }
    KlyParameterStackImpl& environmentStack() override { return m_environment; }

    Script script;
    std::vector<std::vector<uint8_t>> calls;
    std::vector<KlyPlaceholderResolver*> resolvers;

private:
    KlyParameterStackImpl m_stack;
    KlyParameterStackImpl m_environment;
};

inline std::ostream& operator<<(std::ostream& os, S s)
{
    return os << kly_datapoolStatusName(s);
}

} // namespace dptest

inline std::ostream& operator<<(std::ostream& os, KlyDatapoolStatus s)
{
    return os << kly_datapoolStatusName(s);
}

#endif
