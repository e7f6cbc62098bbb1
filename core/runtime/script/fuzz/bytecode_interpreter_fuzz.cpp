// Runs any byte code through both forms of execute: from memory and from
// chunk data. Each input gets a fresh core of its own: a small datapool
// (scalars, a list, a string, a function-typed and a virtual item) in
// communication context 1, a debug database file with position tables and
// location records for ids 1 to 3, one native function under id 1, and a
// small fake widget tree whose middle widget resolves placeholder 0. The
// code lies in a buffer of exactly its length, so any read outside it stops
// the run. After each run the operand stack is cut back to where it was;
// after the input everything is torn down and the memory manager must hold
// what it held before.
//
// Input layout:
//   byte 0     bit 0: also run the code as chunk data, bits 1-2: start
//              offset of the chunk form (0 to 3)
//   the rest   the byte code
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "DpCore.h"
#include "KlyActionInterpreterImpl.h"
#include "KlyCoreContext.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyFakeWidgetTree.h"
#include "KlyFileDebugDatabase.h"
#include "KlyInterfaceDoubles.h"
#include "KlyKdbgWriter.h"
#include "KlyTypeManagerImpl.h"
#include "KlyUserActionRegistry.h"
#include "container/KlyChunkData.h"
#include "memory/KlyMemoryManager.h"
#include "params/KlyParameterStack.h"
#include "report/KlyReport.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"

namespace {

typedef KlyDatapoolStatus S;

void noUsage(unsigned, int) {}
void dropReport(KlyReportMsgData const&) {}

// Pushes its call count; pops an integer when there is one.
void native(void* target, KlyParameterStackImpl& stack)
{
    int32_t* calls = static_cast<int32_t*>(target);
    int32_t v = 0;
    stack.Scalar_PopValue(KLY_TYPE_INT32, &v, 4);
    ++*calls;
    stack.Scalar_PushValue(KLY_TYPE_INT32, calls, 4);
}

class Registry : public KlyUserActionRegistry
{
public:
    explicit Registry(int32_t* calls) : m_calls(calls) {}
    KlyActionRecord find(uint32_t id) override
    {
        KlyActionRecord r;
        if (id == 1)
        {
            r.target = m_calls;
            r.implementation = &native;
        }
        return r;
    }
    FunctionDescriptor const* getDescriptor(uint32_t) override { return nullptr; }
    void set(uint32_t, KlyActionRecord const&) override {}
    void clear() override {}

private:
    int32_t* m_calls;
};

class Model : public klytest::NullModelContext
{
public:
    KlyDebugDatabase* getDebugDatabase() override { return database; }
    KlyDebugDatabase* database = nullptr;
};

std::vector<uint8_t> const& debugFile()
{
    static std::vector<uint8_t> const file = [] {
        klytest::KdbgWriter w;
        w.addId({klytest::KdbgWriter::positions({{0, 1, 1}, {5, 2, 7}, {10, 3, 1}})});
        w.addId({klytest::KdbgWriter::location(4, 9)});
        w.addId({klytest::KdbgWriter::words(2, {1000, 1, 2})});  // a count beyond its record
        return w.bytes();
    }();
    return file;
}

// Virtual record: no observed items or events; read answers 42.
std::vector<uint8_t> virtualRecord()
{
    std::vector<uint8_t> read = {2, 42, 0, 0, 0};  // ePushInteger 42
    std::vector<uint8_t> b(40, 0);
    auto put = [&b](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    size_t at[4];
    for (int s = 0; s < 4; ++s)
    {
        at[s] = b.size();
        uint32_t n = s == 1 ? static_cast<uint32_t>(read.size()) : 0;
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(n >> (8 * i)));
        if (s == 1)
            b.insert(b.end(), read.begin(), read.end());
    }
    put(0, 24);
    put(4, 28);
    put(28, 12);
    put(36, 4);
    for (int s = 0; s < 4; ++s)
        put(8 + 4 * s, static_cast<uint32_t>(at[s] - (8 + 4 * s)));
    return b;
}

void runInput(uint8_t flags, uint8_t const* code, size_t size)
{
    KlyTypeManagerImpl types;
    KlyTypeFunction fn(*types.getType(KLY_TYPE_VOID));
    unsigned functionId = types.addType(KlyTypeManagerImpl::NextFreeId, &fn)->getTypeId();

    klytest::DatapoolDeclarationWriter w;
    w.addContext(1);
    for (unsigned type : {unsigned(KLY_TYPE_INT32), unsigned(KLY_TYPE_BOOL), unsigned(KLY_TYPE_FLOAT),
                          unsigned(KLY_TYPE_STRING), 22u, functionId})
        w.addItem(w.addClass(type, type == 22u ? DpCore::KindList : DpCore::KindScalar, 0, 0));
    w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindVirtualScalar, 0, 0));
    std::vector<uint8_t> declaration = w.bytes();
    klytest::DatapoolValueWriter v;
    v.contextId = 1;
    v.list<int32_t>(4, {1, 2, 3});
    v.text(3, "text");
    v.script(5, {2, 7, 0, 0, 0});  // ePushInteger 7
    v.data(6, virtualRecord());
    std::vector<uint8_t> values = v.bytes();

    KlyFileDebugDatabase database;
    database.openBytes(debugFile().data(), debugFile().size());
    Model model;
    model.database = &database;
    int32_t calls = 0;
    Registry registry(&calls);
    klytest::StubCoreRuntime runtime(1, &types);
    KlyCoreContext& context = runtime.context;
    context.modelContext = &model;
    context.userActionRegistry = &registry;
    {
        KlyDatapoolAccessImpl dp;
        context.datapoolAccess = &dp;
        KlyActionInterpreterImpl interpreter(context);
        interpreter.setInstructionBudget(20000);
        context.actionInterpreter = &interpreter;
        if (dp.loadDeclaration(declaration.data(), static_cast<uint32_t>(declaration.size()), &types, nullptr) ==
            S::OK)
        {
            dp.setScriptContext(1 | KlyDpIndexForm, &context);
            dp.loadValues(1, values.data(), static_cast<uint32_t>(values.size()), 0,
                          DpCore::FileUsageCallback(&noUsage), 0, true);
        }
        // Scripts run as properties of a widget in a small tree: a root with
        // two children, the second with a child and a feature of class 9.
        klytest::FakeWidget root(1);
        root.props.numbers[2] = 41;
        root.props.strings[1] = "root";
        root.props.lists[4] = {1, 2, 3};
        root.child(2);
        klytest::FakeWidget& widget = root.child(3);
        widget.child(4);
        klytest::FakeFeature& feature = widget.feature(9);
        feature.props.numbers[0] = 7;
        widget.props.numbers[2] = 5;
        klytest::FakeWidget& resolver = widget;
        KlyParameterStackImpl& stack = interpreter.operandStack();

        std::unique_ptr<uint8_t[]> exact(new uint8_t[size > 0 ? size : 1]);
        if (size > 0)
            memcpy(exact.get(), code, size);
        unsigned before = stack.GetLength();
        if (stack.StashPush())
        {
            interpreter.execute(exact.get(), static_cast<uint32_t>(size), &resolver, &context);
            stack.StashPop();
        }
        if (stack.GetLength() != before || interpreter.environmentStack().StashCount() != 0)
            abort();

        if ((flags & 1) != 0)
        {
            KlyChunkData chunk;
            chunk.FromBuffer(code, static_cast<unsigned>(size));
            if (stack.StashPush())
            {
                interpreter.execute(chunk, (flags >> 1) & 3, &resolver, &context);
                stack.StashPop();
            }
            if (stack.GetLength() != before || interpreter.environmentStack().StashCount() != 0)
                abort();
        }
        dp.unloadDeclaration();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // Reports are dropped; one run up front makes the allocations that are
    // done once per process, so that every input's balance starts level.
    static bool const ready = [] {
        KlyReport::setReporterCallback(KlyReporterFunctor(&dropReport));
        uint8_t const warmUp[] = {130, 0, 0, 0, 0, 136, 5, 0, 0, 0, 5, 0, 0, 0, 119, 96};
        runInput(1, warmUp, sizeof warmUp);
        return true;
    }();
    (void)ready;
    if (size == 0 || size > 4096)
        return 0;
    unsigned long long start = KlyMemoryManager::getSysMemSize();
    runInput(data[0], data + 1, size - 1);
    if (KlyMemoryManager::getSysMemSize() != start)
        abort();
    return 0;
}
