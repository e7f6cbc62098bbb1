#ifndef KLY_PROPERTY_TEST_SUPPORT_H
#define KLY_PROPERTY_TEST_SUPPORT_H

// A core for the property-container tests: the script core of the
// interpreter tests (real type manager and interpreter, stub core runtime)
// with a real internal event system, plus mediator models read from
// writer streams.

#include <memory>
#include <string>
#include <vector>

#include "KlyMediatorModel.h"
#include "KlyPropertyContainerFactory.h"
#include "KlyPropertyContainerTrace.h"
#include "KlyPropertyStreamWriter.h"
#include "KlyTraceRecorder.h"
#include "events/KlyInternalEventSystem.h"
#include "script_test_support.h"

namespace proptest {

using klytest::ConstantObjectTableWriter;
using klytest::PropertyStreamWriter;
using scripttest::Code;
using scripttest::ReportCapture;
using scripttest::ScriptAssembler;

enum : uint32_t
{
    T_BOOL = 0,
    T_U8 = 1,
    T_U16 = 2,
    T_U32 = 3,
    T_I32 = 7,
    T_FLOAT = 9,
    T_STRING = 11,
    T_LIST_BOOL = 14,
    T_LIST_U8 = 15,
    T_LIST_U16 = 16,
    T_LIST_I32 = 22,
    T_LIST_STRING = 26,
    T_IMAGE = 39,
    T_LIST_IMAGE = 40,
    T_INVALID = 41
};

enum : uint32_t
{
    IT_NONE = 0,
    IT_CONST = 1,
    IT_LINK = 2,
    IT_ITEM = 3,
    IT_VIRTUAL = 4,
    IT_VLIST = 5,
    IT_SCRIPT = 6,
    IT_LER_DP_C = 7,
    IT_LER_DP_DP = 8,
    IT_LER_WV_DP = 9,
    IT_LER_WV_C = 10,
    IT_LER_WV_WV = 11,
    IT_LER_DP_WV = 12,
    IT_UNRESOLVED = 14
};

struct PropCore : scripttest::ScriptCore
{
    PropCore() : events(false)
    {
        events.SetTypeManager(types);
        context().internalEventSystem = &events;
        runtime.running = true;
    }
    ~PropCore() { context().internalEventSystem = nullptr; }

    KlyCoreContext* ctx() { return &context(); }

    void publish(unsigned group, unsigned event)
    {
        KlyEventTractor* record = events.Create(events, group, event, event);
        ASSERT_NE(nullptr, record);
        KlyEvent ev(record);
        ASSERT_TRUE(events.Publish(ev, nullptr));
        events.DecrementRef(*record);
    }
    // Publishes and delivers the step marker (group 5, event 1).
    void marker()
    {
        publish(5, 1);
        events.DeliverEvents();
    }
    // A datapool change of an item (group 4) delivered at once.
    void itemChanged(uint32_t item)
    {
        publish(4, item);
        events.DeliverEvents();
    }

    KlyInternalEventSystemImpl events;
};

// A mediator model with `count` uninitialized records, destroyed with the
// fixture's context.
struct Model
{
    Model(PropCore& c, uint16_t count, uint16_t id = 1)
        : core(c), model(id, KlyPropertyContainerImpl::allocateRecords(count), count)
    {
    }
    ~Model() { model.destroyProperties(core.ctx()); }

    // Reads a stream over the table into the model.
    void read(std::vector<uint8_t> const& stream, ConstantObjectTableWriter* table = nullptr)
    {
        KlyConstantObjectTable t;
        if (table != nullptr)
        {
            table->build();
            t = KlyConstantObjectTable(table->offsets(), table->base(), table->count(), table->end());
        }
        KlyPropertyContainerFactory factory(core.ctx(), t);
        uint8_t const* cursor = stream.data();
        factory.interpretStream(model, &cursor, static_cast<uint32_t>(stream.size()));
        consumed = static_cast<size_t>(cursor - stream.data());
    }
    void read(PropertyStreamWriter const& w, ConstantObjectTableWriter* table = nullptr) { read(w.bytes(), table); }

    uint32_t implementation(uint16_t index) { return model.record(index)->implementationType(); }
    int32_t i32(uint16_t index, KlyPropertyStatus expect = KlyPropertyStatus::OK)
    {
        int32_t v = -12345;
        EXPECT_EQ(expect, model.readValue(core.ctx(), index, T_I32, &v, 4));
        return v;
    }
    KlyPropertyStatus writeI32(uint16_t index, int32_t v)
    {
        return model.writeValue(core.ctx(), index, T_I32, &v, 4);
    }
    std::string str(uint16_t index)
    {
        kly::container::String s;
        EXPECT_EQ(KlyPropertyStatus::OK, model.readObject(core.ctx(), index, T_STRING, &s));
        return s.getUTF8();
    }

    PropCore& core;
    KlyMediatorModel model;
    size_t consumed = 0;
};

// Counts the calls of an observer functor.
inline KlyFunctor0<void> counter(int* calls)
{
    return KlyFunctor0<void>::fromCallable([calls]() { ++*calls; });
}

inline klytest::TraceRecorder* factoryTraces()
{
    return new klytest::TraceRecorder({&KLY_PropertyContainer_Factory});
}

} // namespace proptest

#endif
