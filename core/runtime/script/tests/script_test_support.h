/*
 * Runs assembled interpreter code in a small core and lets a test look at what it left behind.
 * ScriptCore fills a context, creates the interpreter on it and executes code through run(); the
 * typed pops then read the operand stack from the top. Script failures arrive as reports, which
 * ReportCapture collects through the global reporter callback and lastScriptError() filters by
 * sender. Reports are seen only while a capture lives, so it must be created before the code runs.
 */
#ifndef KLY_SCRIPT_TEST_SUPPORT_H
#define KLY_SCRIPT_TEST_SUPPORT_H

// A core context of its own for the interpreter tests: the real type
// manager, a user-action registry double, a model context that hands out a
// debug database, report capture and helpers to run assembled code.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "KlyActionInterpreterImpl.h"
#include "KlyFakeTypeManager.h"
#include "KlyInterfaceDoubles.h"
#include "KlyScriptAssembler.h"
#include "KlyTestMemory.h"
#include "KlyTypeManagerImpl.h"
#include "KlyUserActionRegistry.h"
#include "KlyWidgetLibraryRecords.h"
#include "container/KlyString.h"
#include "params/KlyClosure.h"
#include "report/KlyReport.h"
#include "types/KlyTypeIds.h"

namespace scripttest {

using klytest::ScriptAssembler;
typedef std::vector<uint8_t> Code;

// Holds copies of the message strings, so a report stays readable after the callback has returned.
struct Report
{
    int type;
    std::string sender;
    std::string text;
    std::string location;
    int32_t number;
};

// Catches every report while it lives.
class ReportCapture
{
public:
    // There is one current capture and one callback for the whole process. A second capture would
    // take over the reports, and its end would switch off the first, so only one may live at a
    // time.
    ReportCapture()
    {
        current() = this;
        KlyReport::setReporterCallback(KlyReporterFunctor(&ReportCapture::onReport));
    }
    ~ReportCapture()
    {
        // The callback is removed before the pointer it uses is cleared.
        KlyReport::setReporterCallback(KlyReporterFunctor());
        current() = nullptr;
    }
    std::vector<Report> all() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }
    // "sender: text" of every report.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        // all() returns a copy made under the lock, so the texts are built without holding the
        // mutex.
        for (Report const& r : all())
            out.push_back(r.sender + ": " + r.text);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.clear();
    }

private:
    static ReportCapture*& current()
    {
        // The callback is a static function without an instance argument; this pointer is how it
        // finds the capture.
        static ReportCapture* c = nullptr;
        return c;
    }
    static void onReport(KlyReportMsgData const& r)
    {
        ReportCapture* c = current();
        if (c == nullptr)
            return;
        std::lock_guard<std::mutex> lock(c->m_mutex);
        c->m_reports.push_back({static_cast<int>(r.type), r.sender.getUTF8(), r.text.getUTF8(),
                                r.location.getUTF8(), r.number});
    }
    mutable std::mutex m_mutex;
    std::vector<Report> m_reports;
};

// The registry double: a plain map.
class TestRegistry : public KlyUserActionRegistry
{
public:
    KlyActionRecord find(uint32_t id) override
    {
        // An unknown id gives a default record. Looking it up with operator[] would add an entry
        // to the map instead.
        auto it = records.find(id);
        return it != records.end() ? it->second : KlyActionRecord();
    }
    FunctionDescriptor const* getDescriptor(uint32_t index) override
    {
        // The result points into the map. It stays valid while other descriptors are added, until
        // its own entry is erased.
        auto it = descriptors.find(index);
        return it != descriptors.end() ? &it->second : nullptr;
    }
    void set(uint32_t id, KlyActionRecord const& record) override { records[id] = record; }
    // Drops the records only; the descriptors stay.
    void clear() override { records.clear(); }
    std::map<uint32_t, KlyActionRecord> records;
    std::map<uint32_t, FunctionDescriptor> descriptors;
};

class TestModel : public klytest::NullModelContext
{
public:
    KlyDebugDatabase* getDebugDatabase() override { return database; }
    KlyDebugDatabase* database = nullptr;
};

// One core's script side: user id 1, context word 0x101.
struct ScriptCore
{
    explicit ScriptCore(uint16_t userId = 1) : runtime(userId, &types)
    {
        // Only the image type gets a manager. Tests rely on other resource types, such as the
        // font, having none.
        types.setResourceManager("image", &images);
        // The type manager picks the next free id, so the id is read back from the added type and
        // kept for the tests.
        KlyTypeTypedef alias("script_test_image_alias", *types.getType(KLY_TYPE_IMAGE));
        imageAliasId = types.addType(KlyTypeManagerImpl::NextFreeId, &alias)->getTypeId();
        KlyTypeTypedef ptrAlias("script_test_pointer_alias", *types.getType(KLY_TYPE_UINTPTR));
        pointerAliasId = types.addType(KlyTypeManagerImpl::NextFreeId, &ptrAlias)->getTypeId();
        model.database = &database;
        context().modelContext = &model;
        context().userActionRegistry = &registry;
        // The interpreter is created after the model context and the registry are set in the
        // context it receives. Its own entry in the context can only follow once it exists.
        interpreter = new KlyActionInterpreterImpl(context());
        context().actionInterpreter = interpreter;
    }
    ~ScriptCore()
    {
        // The operand stack belongs to the interpreter, so it is emptied before the delete. The
        // type and resource managers are members and still alive here, which popAny() needs to
        // look up types and release handles.
        cutTo(0);
        delete interpreter;
    }

    KlyCoreContext& context() { return runtime.context; }
    KlyParameterStackImpl& stack() { return interpreter->operandStack(); }

    bool run(Code const& code)
    {
        return interpreter->execute(code.data(), static_cast<uint32_t>(code.size()), &resolver, &context());
    }
    bool run(ScriptAssembler const& a) { return run(a.code()); }

    // Pops the operand stack down to depth n (closures, strings, data and
    // handles disposed of).
    void cutTo(unsigned n)
    {
        while (stack().GetLength() > n)
            popAny();
    }
    // Takes off one entry of whatever type. Strings and closures are recognised by their id,
    // resource handles by the class of their type, data by three ids; the rest is treated as a
    // plain value.
    void popAny()
    {
        KlyParameterStackImpl& s = stack();
        unsigned type = 0;
        s.GetTypeId(s.GetLength() - 1, type);
        switch (type)
        {
        case KLY_TYPE_STRING:
        {
            kly::container::String t;
            s.Scalar_PopObject(type, &t);
            return;
        }
        case KLY_TYPE_CLOSURE:
        {
            KlyClosure* c = nullptr;
            s.Scalar_PopObject(type, &c);
            if (c != nullptr)
            {
                // release() needs the object, so it comes before its memory is freed. A null
                // closure needs neither step.
                c->release();
                KlyMemoryManager::freeMem(c);
            }
            return;
        }
        default:
            break;
        }
        // Follows typedefs to the base type, so an entry of the image alias is seen as a resource.
        // The pops below still pass the original id, because the stack compares the exact type.
        KlyType const* t = types.getType(type);
        while (t != nullptr && t->getClass() == KlyType::classTypedef)
            t = static_cast<KlyTypeTypedef const*>(t)->getBaseType();
        if (t != nullptr && t->getClass() == KlyType::classResource)
        {
            KlyResourceHandle handle;
            if (s.Scalar_PopObject(type, &handle))
                return;
        }
        else if (type == KLY_TYPE_DATA || type == KLY_TYPE_EVENT_ID || type == KLY_TYPE_BYTEARRAY)
        {
            KlyChunkData data;
            if (s.Scalar_PopObject(type, &data))
                return;
        }
        else
        {
            unsigned size = 0;
            uint64_t buffer = 0;
            // The size comes from the stack, as pointer kinds are 4 or 8 bytes wide depending on
            // the build. It is checked against the 8-byte buffer before the pop writes into it.
            if (s.Scalar_GetValueSize(s.GetLength() - 1, type, size) && size <= 8 &&
                s.Scalar_PopValue(type, &buffer, size))
                return;
        }
        ADD_FAILURE() << "cannot pop type " << type;
    }

    // Typed looks at the top of the operand stack (popping it).
    bool popI32(int32_t& v) { return stack().Scalar_PopValue(KLY_TYPE_INT32, &v, 4); }
    bool popFloat(float& v) { return stack().Scalar_PopValue(KLY_TYPE_FLOAT, &v, 4); }
    bool popBool(bool& v)
    {
        // Starts at 0xFF, so an untouched byte cannot pass as a bool. A stored 2 would set v to
        // true but still return false.
        uint8_t b = 0xFF;
        bool ok = stack().Scalar_PopValue(KLY_TYPE_BOOL, &b, 1);
        v = b != 0;
        return ok && b <= 1;
    }
    bool popString(std::string& out)
    {
        kly::container::String t;
        bool ok = stack().Scalar_PopObject(KLY_TYPE_STRING, &t);
        out = t.isEmpty() ? std::string() : std::string(t.getUTF8());
        return ok;
    }
    unsigned topType()
    {
        // This value is returned for an empty stack.
        unsigned type = 0xFFFFFFFFu;
        if (stack().GetLength() > 0)
            stack().GetTypeId(stack().GetLength() - 1, type);
        return type;
    }
    unsigned depth() { return stack().GetLength(); }

    // Grows both stacks to more entries than a test uses (they keep the room
    // they grew to), so memory balances measure only what scripts leave.
    void warmUp()
    {
        ScriptAssembler a;
        // Each round pushes a value and moves it to the environment, so this loop grows the
        // environment to 64 entries while the operand stack needs just one. The second loop leaves
        // its 64 values in place to grow the operand stack.
        for (int i = 0; i < 64; ++i)
            a.pushInt(i).op("eEnvPushIntegerI32");
        for (int i = 0; i < 64; ++i)
            a.pushInt(i);
        run(a);
        cutTo(0);
    }

    // The types and images come before the runtime that is given the type manager, so they are
    // destroyed after it.
    KlyTypeManagerImpl types;
    klytest::CountingResourceMgr images;
    unsigned imageAliasId = 0;
    unsigned pointerAliasId = 0;
    klytest::StubCoreRuntime runtime;
    TestRegistry registry;
    klytest::FakeDebugDatabase database;
    TestModel model;
    KlyNoPlaceholderResolver resolver;
    // Owned here and deleted in the destructor.
    KlyActionInterpreterImpl* interpreter = nullptr;
};

// The failure message an assembled script ends with: the text of the last
// report of sender KlyScript, or "" for none.
inline std::string lastScriptError(ReportCapture const& reports)
{
    // The whole list is walked, so a later report of the script replaces an earlier one and
    // reports of other senders are passed over.
    std::string last;
    for (Report const& r : reports.all())
        if (r.sender == "KlyScript")
            last = r.text;
    return last;
}

} // namespace scripttest

#endif
