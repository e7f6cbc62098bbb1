// The model context: its name tables bound to descriptors by name, the
// function look-up with and without resolver, the model path.

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "KlyCoreDescriptors.h"
#include "KlyModelContextImpl.h"
#include "KlyQwsmWriter.h"
#include "KlyResourcerImpl.h"
#include "KlyStateMachineModel.h"
#include "KlyTestMemory.h"

namespace {

// Builds a model context from a small model file made in memory and checks its look-ups. The
// file's name tables give each function, state and popup stack an index; registering a descriptor
// fills the slot whose name matches, and the getters return that descriptor by index. Descriptors
// come back by address, so the caller's objects must stay alive while they are looked up.
// Functions can also be found by name, first in the table and then through an optional resolver.
struct Model
{
    std::vector<uint8_t> bytes;
    KlyStateMachineModel reader;
    KlyResourcerImpl resourcer;
    KlyModelContextImpl* context;

    static std::vector<uint8_t> file()
    {
        klytest::QwsmWriter w;
        // "rand" appears twice, at index 0 and 2, to show which slot a registration fills;
        // "language" at index 1 never gets a descriptor.
        w.actions = {"rand", "language", "rand"};
        w.mediatorTypes = {"ChangeMediatorState", "Unknown"};
        w.namedTypes = {"PriorityStack"};
        return w.bytes();
    }
    Model() : bytes(file()), reader(bytes.data(), bytes.size()), resourcer(nullptr, 0)
    {
        resourcer.setBasePath(KlyPath("models/first"));
        // Filled by position: model id 3 first, the reader second, the resourcer seventh.
        KlyModelContextImpl::Parts parts = {3, &reader, nullptr, nullptr, nullptr, nullptr, &resourcer, nullptr};
        context = KlyModelContextImpl::create(parts);
    }
    // Runs before the members are destroyed, so the reader and resourcer that the context was
    // given still exist.
    ~Model() { KlyModelContextImpl::destroy(context); }
};

FunctionDescriptor function(char const* name)
{
    return FunctionDescriptor{0, nullptr, nullptr, name, ""};
}

// Returns 0xFFFFFFFF for other names, the same value that getFunctionIndex gives for an unknown
// name.
uint32_t resolveTo42(char const* name)
{
    return strcmp(name, "extra") == 0 ? 42u : 0xFFFFFFFFu;
}

} // namespace

TEST(ModelContext, FirstLibraryThatBringsANameWins)
{
    Model m;
    ASSERT_NE(m.context, nullptr);
    EXPECT_EQ(m.context->getModelId(), 3u);
    EXPECT_EQ(m.context->getFunctionCount(), 3u);
    FunctionDescriptor first = function("rand"), second = function("rand"), other = function("notInModel");
    m.context->registerFunctionDescriptor(&other);
    // "notInModel" matched no slot and changed nothing. This call fills slot 0, and the second
    // "rand" does not replace it.
    m.context->registerFunctionDescriptor(&first);
    m.context->registerFunctionDescriptor(&second);
    EXPECT_EQ(m.context->getFunctionDescriptor(0), &first);
    // The search ends at the first equal name: the second "rand" stays free.
    EXPECT_EQ(m.context->getFunctionDescriptor(2), nullptr);
    EXPECT_EQ(m.context->getFunctionDescriptor(1), nullptr);
    // The table has three entries, so index 3 is the first one outside it and yields null instead
    // of a read past the end.
    EXPECT_EQ(m.context->getFunctionDescriptor(3), nullptr);

    StateDescriptor state = {0x10103, nullptr, "ChangeMediatorState", "", nullptr, nullptr};
    m.context->registerStateDescriptor(&state);
    EXPECT_EQ(m.context->getStateDescriptor(0), &state);
    EXPECT_EQ(m.context->getStateDescriptor(1), nullptr);
    PopupStackDescriptor stack = {0x001, nullptr, "PriorityStack", "", nullptr, nullptr};
    m.context->registerPopupStackDescriptor(&stack);
    EXPECT_EQ(m.context->getPopupStackDescriptor(0), &stack);
    EXPECT_EQ(m.context->getPopupStackDescriptor(1), nullptr);
    // A null descriptor must be tolerated; returning from this call is the whole check.
    m.context->registerFunctionDescriptor(nullptr);
}

TEST(ModelContext, FunctionIndexAndResolver)
{
    Model m;
    EXPECT_EQ(m.context->getFunctionIndex("language"), 1u);
    // Of the two equal names the lower index is returned.
    EXPECT_EQ(m.context->getFunctionIndex("rand"), 0u);
    EXPECT_EQ(m.context->getFunctionIndex("extra"), 0xFFFFFFFFu);
    EXPECT_EQ(m.context->getFunctionIndex(nullptr), 0xFFFFFFFFu);
    m.context->setFunctionResolver(KlyFunctionResolver(&resolveTo42));
    EXPECT_EQ(m.context->getFunctionIndex("extra"), 42u);
    EXPECT_EQ(m.context->getFunctionIndex("language"), 1u);  // the table first
}

TEST(ModelContext, ModelPathIsCutAndAlwaysTerminated)
{
    Model m;
    char buffer[4096];  // room for any temporary folder
    ASSERT_TRUE(m.context->getModelPath(buffer, sizeof buffer));
    std::string full = buffer;
    for (char& ch : full)
        ch = ch == '\\' ? '/' : ch;  // Windows paths use backslashes
    // Searched for and not compared as a whole, since other folders may stand in front of the base
    // path.
    EXPECT_NE(full.find("models/first"), std::string::npos);
    char small[8];
    // The fill makes a stray write visible: with size 5 the path is cut to 4 characters plus the
    // terminator at index 4, and index 5 must still hold x.
    memset(small, 'x', sizeof small);
    ASSERT_TRUE(m.context->getModelPath(small, 5));
    EXPECT_EQ(strlen(small), 4u);
    EXPECT_EQ(small[5], 'x');  // nothing written past the size
    EXPECT_FALSE(m.context->getModelPath(small, 0));

    // A context without reader and resourcer can still be created; its look-ups then report
    // failure through false, 0xFFFFFFFF or null.
    KlyModelContextImpl::Parts parts = {1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    KlyModelContextImpl* bare = KlyModelContextImpl::create(parts);
    ASSERT_NE(bare, nullptr);
    EXPECT_FALSE(bare->getModelPath(buffer, sizeof buffer));
    EXPECT_EQ(bare->getFunctionIndex("rand"), 0xFFFFFFFFu);
    EXPECT_EQ(bare->createCoreRuntime(1, nullptr, nullptr, nullptr), nullptr);
    KlyModelContextImpl::destroy(bare);
}

TEST(ModelContext, ConstructionFailureFreesEverything)
{
    std::vector<uint8_t> bytes = Model::file();
    KlyStateMachineModel reader(bytes.data(), bytes.size());
    KlyModelContextImpl::Parts parts = {1, &reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // Started after bytes and reader are built, so their memory does not enter the balance.
    klytest::MemoryBalance balance;
    for (long allowed = 0; allowed < 4; ++allowed)
    {
        KlyModelContextImpl* context = nullptr;
        {
            klytest::FailAfter fail(allowed);
            context = KlyModelContextImpl::create(parts);
        }
        // Called whether or not creation succeeded, so destroy has to accept null. It runs outside
        // the failing block, with allocation back to normal.
        KlyModelContextImpl::destroy(context);
    }
    EXPECT_EQ(balance.leaked(), 0);
}
