// The mediator manager over model files with mediator records: a model
// without records, unbound types and types without create function (later
// records are still built, startup answers false), records padded to four
// bytes whose property streams reach the containers, and destruction that
// stops and destroys every object once.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "KlyCoreDescriptors.h"
#include "KlyCoreTraceChannels.h"
#include "KlyInterfaceDoubles.h"
#include "KlyMediatorManager.h"
#include "KlyMediatorState.h"
#include "KlyPropertyContainer.h"
#include "KlyPropertyStreamWriter.h"
#include "KlyQwsmWriter.h"
#include "KlyStateMachineModel.h"
#include "KlyTypeManagerImpl.h"
#include "types/KlyTypeIds.h"

namespace {

using klytest::QwsmWriter;

// The descriptor's create and destroy are plain functions without a context argument, so they
// count in a global. Each Fixture resets it.
struct Counts
{
    int created = 0;
    int stopped = 0;
    int destroyed = 0;
    int coreSet = 0;
    std::vector<int32_t> values;  // property 0 of each object as created
};
Counts g_counts;

// Records only what the manager does to an object: how often it is stopped and whether it was
// handed a core that is not null.
class CountingMediator : public KlyMediatorState
{
public:
    void activate() override {}
    void reactivate() override {}
    void exit() override {}
    void start() override {}
    void stop() override { ++g_counts.stopped; }
    void setCoreRuntime(KlyCoreRuntime* core) override { g_counts.coreSet += core != nullptr ? 1 : 0; }
};

KlyCoreRuntime* g_core = nullptr;

KlyMediatorState* create(KlyPropertyContainer* properties, KlyCoreRuntime* core)
{
    ++g_counts.created;
    // Stays -1 when there is no container, no property or no readable value, so a stream that went
    // astray shows up in the list of values.
    int32_t value = -1;
    if (properties != nullptr && properties->getPropertyCount() > 0)
        properties->readValue(core->getCoreContext(), 0, KLY_TYPE_INT32, &value, sizeof(value));
    g_counts.values.push_back(value);
    return new CountingMediator();
}

void destroy(KlyMediatorState* state)
{
    ++g_counts.destroyed;
    delete state;
}

StateDescriptor descriptor(unsigned properties, bool withCreate)
{
    StateDescriptor d = {};
    // The property count sits from bit 16 upwards: 2 properties give 0x20000.
    d.word = static_cast<uintptr_t>(properties) << 16;
    d.name = "Counting";
    // Without create the type is bound but can't be built, which is a different case from a type
    // that has no descriptor at all.
    d.create = withCreate ? &create : nullptr;
    d.destroy = &destroy;
    return d;
}

class Model : public klytest::NullModelContext
{
public:
    StateDescriptor const* getStateDescriptor(uint32_t index) override
    {
        // An index that the test did not enter answers null, which makes the type unbound.
        auto it = descriptors.find(index);
        return it != descriptors.end() ? &it->second : nullptr;
    }
    std::map<uint32_t, StateDescriptor> descriptors;
};

// The members are built in declaration order: the model reads the bytes and the runtime takes the
// type manager, so each stands after what it uses. Tests add their descriptors afterwards, before
// startup() needs them.
struct Fixture
{
    explicit Fixture(QwsmWriter& w) : bytes(w.bytes()), model(bytes.data(), bytes.size()), runtime(1, &types)
    {
        runtime.context.modelContext = &context;
        g_core = &runtime;
        g_counts = Counts();
    }
    std::vector<uint8_t> bytes;
    KlyStateMachineModel model;
    KlyTypeManagerImpl types;
    klytest::StubCoreRuntime runtime;
    Model context;
};

// A stream with one entry that sets property 0 to the value; the create function above reads it
// back.
std::vector<uint8_t> int32Stream(int32_t value)
{
    klytest::PropertyStreamWriter s;
    s.overwrite(1).constU32(0, KLY_TYPE_INT32, static_cast<uint32_t>(value));
    return s.bytes();
}

TEST(MediatorManager, NoRecordsStartsWithNothing)
{
    QwsmWriter w;
    Fixture f(w);
    KlyMediatorManager manager(&f.runtime, &f.model);
    EXPECT_TRUE(manager.startup());
    EXPECT_EQ(nullptr, manager.getMediator(0));
    EXPECT_EQ(nullptr, manager.getMediator(0xFFFFFFFFu));
    EXPECT_EQ(0u, manager.getMediatorCount());
}

TEST(MediatorManager, PaddedRecordsReachTheirContainers)
{
    QwsmWriter w;
    // Streams of 7 bytes (+1 pad), then a stream with a trailing byte (+0)
    // and one with two trailing bytes (+3): each next record starts behind
    // its predecessor's padding.
    w.mediators.push_back({0, int32Stream(11), "a"});
    std::vector<uint8_t> b = int32Stream(22);
    // The extra byte counts towards the record's length but not towards the property: 7 + 1 = 8
    // needs no padding, while 7 + 2 = 9 is padded to 12.
    b.push_back(0xEE);
    w.mediators.push_back({0, b, "b"});
    std::vector<uint8_t> c = int32Stream(33);
    c.push_back(0xEE);
    c.push_back(0xEE);
    w.mediators.push_back({1, c, "c"});
    Fixture f(w);
    f.context.descriptors[0] = descriptor(1, true);
    f.context.descriptors[1] = descriptor(2, true);
    {
        KlyMediatorManager manager(&f.runtime, &f.model);
        EXPECT_TRUE(manager.startup());
        EXPECT_EQ(3u, manager.getMediatorCount());
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_NE(nullptr, manager.getMediator(i)) << i;
        EXPECT_EQ(nullptr, manager.getMediator(3));
        // The values in record order show that each object got its own stream; a wrong padding
        // step would misplace the next record.
        EXPECT_EQ((std::vector<int32_t>{11, 22, 33}), g_counts.values);
        EXPECT_EQ(3, g_counts.coreSet);
    }
    // Checked after the block because the manager's destructor does the stopping and destroying.
    // The objects are stopped although none was ever activated.
    EXPECT_EQ(3, g_counts.created);
    EXPECT_EQ(3, g_counts.stopped);
    EXPECT_EQ(3, g_counts.destroyed);
}

TEST(MediatorManager, UnboundTypesFailStartupButLaterRecordsAreBuilt)
{
    QwsmWriter w;
    w.mediators.push_back({0, int32Stream(1), "bound"});
    // Type 5 has no descriptor and type 1 has one without create. Either leaves its slot empty,
    // and the slots are not closed up: record 3 is still found under index 3.
    w.mediators.push_back({5, int32Stream(2), "unbound"});
    w.mediators.push_back({1, int32Stream(3), "no create"});
    w.mediators.push_back({0, int32Stream(4), "bound again"});
    Fixture f(w);
    f.context.descriptors[0] = descriptor(1, true);
    f.context.descriptors[1] = descriptor(1, false);
    {
        KlyMediatorManager manager(&f.runtime, &f.model);
        EXPECT_FALSE(manager.startup());
        EXPECT_NE(nullptr, manager.getMediator(0));
        EXPECT_EQ(nullptr, manager.getMediator(1));
        EXPECT_EQ(nullptr, manager.getMediator(2));
        EXPECT_NE(nullptr, manager.getMediator(3));
        EXPECT_EQ((std::vector<int32_t>{1, 4}), g_counts.values);
        // A second startup builds nothing again.
        EXPECT_TRUE(manager.startup());
        // Still the two objects of the first call. The second startup answers true although
        // records 1 and 2 have no object.
        EXPECT_EQ(2, g_counts.created);
    }
    EXPECT_EQ(2, g_counts.stopped);
    EXPECT_EQ(2, g_counts.destroyed);
}

TEST(MediatorManager, DestructionWithoutStartupAndWithoutCore)
{
    QwsmWriter w;
    w.mediators.push_back({0, int32Stream(1), "a"});
    Fixture f(w);
    f.context.descriptors[0] = descriptor(1, true);
    {
        // Destroyed without a startup: no object exists, so nothing may be stopped or destroyed.
        KlyMediatorManager manager(&f.runtime, &f.model);
    }
    {
        KlyMediatorManager manager(nullptr, &f.model);
        EXPECT_FALSE(manager.startup());  // no model context: no descriptors
        EXPECT_EQ(nullptr, manager.getMediator(0));
    }
    // Both managers are covered by one check: type 0 could have been built, but the first was
    // never started and the second had no core to find the descriptor through.
    EXPECT_EQ(0, g_counts.created);
    EXPECT_EQ(0, g_counts.destroyed);
}

} // namespace
