// The core's descriptor tables as a model sees them: sampled records with
// their texts as published, every record resolved against the real type
// manager (and again against a second one), the placeholder create
// functions, and a model that binds the tables by name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DefaultDescriptors.h"
#include "KlyBuiltinFunctions.h"
#include "KlyCoreTraceChannels.h"
#include "KlyPopupStack.h"
#include "KlyModelContextImpl.h"
#include "KlyQwsmWriter.h"
#include "KlyResourcerImpl.h"
#include "KlyStateMachineModel.h"
#include "KlyTraceRecorder.h"
#include "KlyTypeManagerImpl.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"

namespace {

// Gathers the address of each argument, result and state property in the three tables. The
// pointers lead into the tables themselves, so a list made once shows the new resolved types after
// every later ResolveTypes call.
std::vector<PropertyDescriptor const*> everyProperty(DefaultDescriptors& d)
{
    std::vector<PropertyDescriptor const*> all;
    uint32_t count = 0;
    // Shared by the core functions and the popup stack's functions, as both are arrays of
    // FunctionDescriptor.
    auto addFunctions = [&](FunctionDescriptor const* f, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
        {
            for (uintptr_t a = 0; a < f[i].argumentCount; ++a)
                all.push_back(&f[i].arguments[a]);
            // Functions that return nothing, such as seed_rand, have a null result. It is left out
            // because the callers dereference every entry of the list.
            if (f[i].result != nullptr)
                all.push_back(f[i].result);
        }
    };
    FunctionDescriptor const* functions = d.getFunctionDescriptors(count);
    addFunctions(functions, count);
    PopupStackDescriptor const* stacks = d.getPopupStackDescriptors(count);
    // Reads the first stack only, which covers the table as long as it holds a single stack type.
    addFunctions(stacks[0].functions, stacks[0].functionCount());
    StateDescriptor const* states = d.getStateDescriptors(count);
    for (uint32_t i = 0; i < count; ++i)
        for (unsigned p = 0; p < states[i].propertyCount(); ++p)
            all.push_back(&states[i].properties[p]);
    return all;
}

// Compares the texts literally, including odd spacing, missing blanks and misspellings. Tidying a
// description in the tables makes this test fail until the row here is changed as well.
TEST(DescriptorTables, SampledRecordsAsPublished)
{
    DefaultDescriptors& d = DefaultDescriptors::instance();
    uint32_t count = 0;
    FunctionDescriptor const* f = d.getFunctionDescriptors(count);
    // Guards the fixed indexes below, the highest of which is 61.
    ASSERT_EQ(count, 62u);
    struct Row
    {
        unsigned index;
        char const* name;
        unsigned arguments;
        char const* firstArgument;
        unsigned firstArgumentType;
        // Signed, unlike the argument's type id, so that -1 can stand for a function without a
        // result.
        int resultType; // -1: no result
        char const* description;
    } const rows[] = {
        {1, "isDynamicStateMachineActive", 2, "state", 33, KLY_TYPE_BOOL,
         "Checks whether the given popup is already active and on the stack"},
        {6, "float2string", 1, "value", KLY_TYPE_FLOAT, KLY_TYPE_STRING, "Simple float to string conversion."},
        {22, "seed_rand", 1, "seed", KLY_TYPE_INT32, -1, "Sets the seed of the random number generator."},
        {32, "character2unicode", 1, "str", KLY_TYPE_STRING, KLY_TYPE_INT32,
         "Returns the Unicode value of a characterThe Unicode value of the first character found in the string is "
         "returned.In case of errors 0 is returned."},
        {40, "color2string", 1, "value", KLY_TYPE_COLOR, KLY_TYPE_STRING, "prints a color as 8 hexadecimal values"},
        {50, "deg2rad", 1, "x", KLY_TYPE_FLOAT, KLY_TYPE_FLOAT, "Converts an angle form degree to radians."},
        {52, "substring", 3, "str", KLY_TYPE_STRING, KLY_TYPE_STRING,
         "Creates a substring copy of the given string. Negative end indexes are supported. For example:             "
         "substring(\"abc\", 0, -1) takes the whole string; substring(\"abc\", 0, -2) drops the last character."},
        {53, "getTextWidth", 2, "text", KLY_TYPE_STRING, KLY_TYPE_INT32, "Obtain the width of a text regarding its font resource."},
        {56, "getLineCount", 1, "widget", KLY_TYPE_WIDGET, KLY_TYPE_INT32, "Obtain the number of lines of a text."},
        {61, "has_list_window", 2, "itemId", KLY_TYPE_DP_ID, KLY_TYPE_BOOL,
         "Returns true if the given index within a global list property is valid and located inside at least one "
         "window. Otherwise returns false."},
    };
    for (Row const& r : rows)
    {
        FunctionDescriptor const& fd = f[r.index];
        EXPECT_STREQ(fd.name, r.name);
        EXPECT_EQ(fd.argumentCount, r.arguments) << r.name;
        // Reads the first argument without a check, so a function without arguments cannot be
        // sampled by a row.
        EXPECT_STREQ(fd.arguments[0].name, r.firstArgument) << r.name;
        EXPECT_EQ(fd.arguments[0].type->getTypeId(), r.firstArgumentType) << r.name;
        if (r.resultType < 0)
            EXPECT_EQ(fd.result, nullptr) << r.name;
        else
        {
            // Fatal, because the next line dereferences the result.
            ASSERT_NE(fd.result, nullptr) << r.name;
            EXPECT_EQ(static_cast<int>(fd.result->type->getTypeId()), r.resultType) << r.name;
        }
        EXPECT_STREQ(fd.description, r.description);
    }
    EXPECT_STREQ(f[40].result->description, "The color formated as string of hexadecimal digits.");
    EXPECT_STREQ(f[52].result->name, "VariantLanguagePath");
    EXPECT_STREQ(f[52].arguments[2].description, "The index of the first character that is not part of the result");

    // Every built-in is declared, and the five the core does not implement
    // are the records 56 to 60.
    for (unsigned i = 0; i < KlyCoreBuiltinCount; ++i)
    {
        // Reset for each built-in and set once any of the 62 records has its name. The comparison
        // goes through std::string so that it looks at the characters and not at the pointers.
        bool declared = false;
        for (unsigned j = 0; j < 62; ++j)
            declared = declared || std::string(f[j].name) == klyBuiltinFunctions()[i].name;
        EXPECT_TRUE(declared) << klyBuiltinFunctions()[i].name;
    }
    // The reverse direction: these records are declared, yet a lookup by name finds no built-in
    // for them. getLineCount, record 56, is one.
    for (unsigned j = 56; j <= 60; ++j)
        EXPECT_EQ(klyFindBuiltin(f[j].name), nullptr) << f[j].name;

    PopupStackDescriptor const* stacks = d.getPopupStackDescriptors(count);
    EXPECT_STREQ(stacks[0].description,
                 "Orders the popups within its stack according to the priority used when pushing the popup.");
    EXPECT_STREQ(stacks[0].functions[2].name, "pushDynamicStateMachine");
    EXPECT_STREQ(stacks[0].functions[2].arguments[2].description, "Priority of the dynamic state machine");
    EXPECT_EQ(stacks[0].functions[2].result, nullptr);

    StateDescriptor const* states = d.getStateDescriptors(count);
    // Listed in the order of the state table, so moving a state there means moving its word here.
    uintptr_t const words[9] = {0x10103, 0x40303, 0x10102, 0x10001, 0x40303, 0x10100, 0x10203, 0x10103, 0x10103};
    for (unsigned i = 0; i < 9; ++i)
        EXPECT_EQ(states[i].word, words[i]) << states[i].name;
    EXPECT_STREQ(states[3].description, "The History Redirect Mediator fires the reaction event if the surounding "
                                        "compound state is reactivated by a history state history.");
    EXPECT_STREQ(states[4].properties[3].name, "work");
    EXPECT_STREQ(states[4].properties[3].description, "");
    EXPECT_STREQ(states[8].properties[0].description, "Time out in milliseconds");
}

// Where the sampled tests look at a few records, this one checks every property, first against one
// manager and then against another, using the same list of pointers.
TEST(DescriptorTables, EveryRecordResolvesAgainstTheRealTypeManager)
{
    DefaultDescriptors& d = DefaultDescriptors::instance();
    std::vector<PropertyDescriptor const*> all = everyProperty(d);
    {
        KlyTypeManagerImpl first;
        // Fatal, since an unresolved record would make the checks on each property pointless.
        ASSERT_TRUE(d.ResolveTypes(&first));
        for (PropertyDescriptor const* p : all)
        {
            ASSERT_NE(p->resolvedType, nullptr) << p->name;
            // The declared type only describes what is wanted. Resolving has to put the manager's
            // matching object beside it, not copy the declared pointer across.
            EXPECT_NE(p->resolvedType, p->type) << p->name << ": the manager's own type";
            // Asking the manager directly must give the identical object, so pointers are compared
            // and not just type ids.
            EXPECT_EQ(p->resolvedType, first.resolve(p->type)) << p->name;
        }
        uint32_t count = 0;
        StateDescriptor const* states = d.getStateDescriptors(count);
        // The reaction function type resolves like the others.
        EXPECT_EQ(states[1].properties[3].resolvedType->getClass(), KlyType::classFunction);
        // Created while the first manager still exists, so its types cannot reuse the addresses of
        // the first one's and a stale pointer would show up as a mismatch.
        KlyTypeManagerImpl second;
        ASSERT_TRUE(d.ResolveTypes(&second));
        for (PropertyDescriptor const* p : all)
            EXPECT_EQ(p->resolvedType, second.resolve(p->type)) << p->name;
    }
}

// Uses the create and destroy functions of the descriptor as a pair: what create returns is handed
// back to destroy of the same record and not deleted directly.
TEST(DescriptorTables, ThePopupStackTypeMakesAndDestroysStacks)
{
    DefaultDescriptors& d = DefaultDescriptors::instance();
    uint32_t count = 0;
    PopupStackDescriptor const* stacks = d.getPopupStackDescriptors(count);
    // Checked before the call through this pointer.
    ASSERT_NE(stacks[0].create, nullptr);
    // PriorityStack makes an empty stack.
    KlyPopupStack* stack = stacks[0].create(nullptr);
    ASSERT_NE(stack, nullptr);
    EXPECT_FALSE(stack->contains(0));
    stacks[0].destroy(stack);
    // Destroy also has to accept null and do nothing.
    stacks[0].destroy(nullptr);
}

// Builds a small model that refers to functions and states by name, registers the full tables, and
// checks which record each name ended up with. The number passed to a getter is the position of
// the name in the model's list, not in the descriptor table.
TEST(DescriptorTables, AModelBindsTheTablesByName)
{
    klytest::QwsmWriter w;
    // Three names come from the tables, the last of them from the popup stack's functions. "myOwn"
    // is in neither, so its slot has to stay empty.
    w.actions = {"format_int", "getLineCount", "myOwn", "pushDynamicStateMachine"};
    w.mediatorTypes = {"WaitTimerMediatorState", "ChangeMediatorState"};
    w.namedTypes = {"PriorityStack"};
    // Bytes, reader and resourcer are locals declared ahead of the context, which is given
    // pointers to the latter two, so they are all still alive when it is destroyed.
    std::vector<uint8_t> bytes = w.bytes();
    KlyStateMachineModel reader(bytes.data(), bytes.size());
    KlyResourcerImpl resourcer(nullptr, 0);
    KlyModelContextImpl::Parts parts = {3, &reader, nullptr, nullptr, nullptr, nullptr, &resourcer, nullptr};
    KlyModelContextImpl* context = KlyModelContextImpl::create(parts);
    ASSERT_NE(context, nullptr);
    DefaultDescriptors& d = DefaultDescriptors::instance();
    uint32_t count = 0;
    FunctionDescriptor const* functions = d.getFunctionDescriptors(count);
    // Registers all 62 records although the model names only a few; the order of registration does
    // not decide the slot, the name does.
    for (uint32_t i = 0; i < count; ++i)
        context->registerFunctionDescriptor(&functions[i]);
    PopupStackDescriptor const* stacks = d.getPopupStackDescriptors(count);
    context->registerPopupStackDescriptor(&stacks[0]);
    // The stack's functions are also registered one by one as ordinary functions, and action 3 is
    // expected to resolve to one of them.
    for (unsigned i = 0; i < stacks[0].functionCount(); ++i)
        context->registerFunctionDescriptor(&stacks[0].functions[i]);
    StateDescriptor const* states = d.getStateDescriptors(count);
    for (uint32_t i = 0; i < count; ++i)
        context->registerStateDescriptor(&states[i]);

    // Slot 0 is "format_int", which is record 9 of the table. Comparing addresses shows that the
    // context hands out the registered record itself and not a copy.
    EXPECT_EQ(context->getFunctionDescriptor(0), &functions[9]);
    // getLineCount binds although the core has no built-in for it: binding needs just the
    // descriptor.
    EXPECT_EQ(context->getFunctionDescriptor(1), &functions[56]);
    EXPECT_EQ(context->getFunctionDescriptor(2), nullptr);
    EXPECT_EQ(context->getFunctionDescriptor(3), &stacks[0].functions[2]);
    // The model lists its states in another order than the table: its first,
    // WaitTimerMediatorState, is record 8 and its second, ChangeMediatorState, is record 0.
    EXPECT_EQ(context->getStateDescriptor(0), &states[8]);
    EXPECT_EQ(context->getStateDescriptor(1), &states[0]);
    EXPECT_EQ(context->getPopupStackDescriptor(0), &stacks[0]);
    // The context came from create, so it is released through the matching destroy. A fatal check
    // between the two would return early and skip this.
    KlyModelContextImpl::destroy(context);
}

} // namespace
