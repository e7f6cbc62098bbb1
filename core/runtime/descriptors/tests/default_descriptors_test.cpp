// The core's widget library: its tables, the resolution of their types and
// the resource data factories.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "DefaultDescriptors.h"
#include "KlyCoreTraceChannels.h"
#include "KlyFakeTypeManager.h"
#include "KlyResourceAlloc.h"
#include "KlyResourceConfigWriter.h"
#include "KlyResourceFile.h"
#include "KlyResourceRecord.h"
#include "KlyResourcerImpl.h"
#include "KlyTraceRecorder.h"
#include "KlyTypeManagerImpl.h"

// Walks the getters of the single library object and pins down table sizes, order and sample
// records. The other tests pick records by fixed index, so inserting or reordering a table entry
// means changing the indexes here and there together.
TEST(DefaultDescriptors, Tables)
{
    DefaultDescriptors& d = DefaultDescriptors::instance();
    EXPECT_EQ(&d, &DefaultDescriptors::instance());
    // Starts at a value that no getter is expected to return, so the check for 62 also proves that
    // the getter wrote the count. The same variable is then reused for each table.
    uint32_t count = 99;
    FunctionDescriptor const* functions = d.getFunctionDescriptors(count);
    // Fatal on purpose: the indexes below go up to 61 and would run off a shorter table.
    ASSERT_EQ(count, 62u);
    EXPECT_STREQ(functions[0].name, "language");
    EXPECT_EQ(functions[0].argumentCount, 1u);
    EXPECT_EQ(functions[0].result, nullptr);
    EXPECT_STREQ(functions[21].name, "rand");
    EXPECT_STREQ(functions[21].result->name, "return value");
    EXPECT_STREQ(functions[7].result->name, "VariantLanguagePath");
    EXPECT_EQ(functions[8].argumentCount, 7u);
    EXPECT_STREQ(functions[8].arguments[5].name, "base");
    EXPECT_STREQ(functions[61].name, "has_list_window");
    // A set drops duplicates, so 62 names left from 62 records means that no name occurs twice.
    // Models bind functions by name, which needs them to be unique.
    std::set<std::string> names;
    for (uint32_t i = 0; i < count; ++i)
        names.insert(functions[i].name);
    EXPECT_EQ(names.size(), 62u);

    PopupStackDescriptor const* stacks = d.getPopupStackDescriptors(count);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(stacks[0].name, "PriorityStack");
    EXPECT_EQ(stacks[0].word, 0x401u);
    ASSERT_EQ(stacks[0].functionCount(), 4u);
    EXPECT_STREQ(stacks[0].functions[3].name, "changeDynamicStateMachinePriority");

    StateDescriptor const* states = d.getStateDescriptors(count);
    ASSERT_EQ(count, 9u);
    EXPECT_STREQ(states[1].name, "DataUpdateMediatorState");
    EXPECT_EQ(states[1].word, 0x40303u);
    ASSERT_EQ(states[1].propertyCount(), 4u);
    EXPECT_STREQ(states[1].properties[3].name, "available");
    EXPECT_EQ(states[1].properties[3].type->getClass(), KlyType::classFunction);

    // The count still holds 9 from the state table, so the 0 expected next must have been written
    // by this call.
    EXPECT_EQ(d.getWidgetTypeDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(d.getFeatureDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);

    KlyResourceDescriptor const* resources = d.getResourceDescriptors(count);
    ASSERT_EQ(count, 4u);
    EXPECT_STREQ(resources[1].name, "vectorimage");
    EXPECT_STREQ(resources[1].type->getName(), "image");  // vector images are declared as images
    EXPECT_EQ(resources[2].attributeCount, 2);
    EXPECT_EQ(resources[2].restoreLoader, static_cast<KlyResourceLoader*>(&DefaultDescriptors::fontFactory()));
    EXPECT_EQ(resources[3].attributeCount, 1);
}

// The tables belong to the one library object, so each ResolveTypes call overwrites the resolved
// types of the call before. The pointers fetched at the start stay usable throughout and show the
// result of the latest call.
TEST(DefaultDescriptors, ResolveTypesAgainstEachTypeManager)
{
    DefaultDescriptors& d = DefaultDescriptors::instance();
    uint32_t count = 0;
    FunctionDescriptor const* functions = d.getFunctionDescriptors(count);
    KlyResourceDescriptor const* resources = d.getResourceDescriptors(count);
    {
        KlyTypeManagerImpl first;
        EXPECT_TRUE(d.ResolveTypes(&first));
        EXPECT_EQ(functions[21].result->resolvedType, first.getType(7));
        EXPECT_EQ(resources[0].type2, first.getType(39));
        // The first manager is still alive here, so matching the second one's type means that the
        // record was really resolved again.
        KlyTypeManagerImpl second;
        EXPECT_TRUE(d.ResolveTypes(&second));
        EXPECT_EQ(functions[21].result->resolvedType, second.getType(7));
        EXPECT_EQ(resources[2].type2, second.getType(37));
    }
    // A manager without most types: false, the resource types it lacks are
    // traced, and what it has is still resolved.
    klytest::FakeTypeManager partial;
    // Has to exist before the call whose traces it is to record.
    klytest::TraceRecorder traces({&KLY_StandardFeatures});
    EXPECT_FALSE(d.ResolveTypes(&partial));
    EXPECT_EQ(functions[21].result->resolvedType, partial.getType(7));
    // This record was resolved by the second manager above, so null shows that a failed lookup
    // clears the old type instead of leaving it in place.
    EXPECT_EQ(functions[2].arguments[0].resolvedType, nullptr);  // no "string"
    EXPECT_TRUE(traces.contains("[DefaultDescriptors::ResolveTypes] failed for resource descriptor font"));
    EXPECT_TRUE(traces.contains("[DefaultDescriptors::ResolveTypes] failed for resource descriptor model"));
    // The text ends in "descriptor image", which a trace about "descriptor vectorimage" does not
    // contain, so the two types cannot be confused.
    EXPECT_FALSE(traces.contains("[DefaultDescriptors::ResolveTypes] failed for resource descriptor image"));
    KlyTypeManagerImpl again;
    // An earlier failure leaves nothing behind: a complete manager brings the result back to true.
    EXPECT_TRUE(d.ResolveTypes(&again));
}

// Runs load and create on hand-made configuration records, with and without a path, and looks at
// the type and path of the file data that comes out.
TEST(DefaultDescriptors, FactoriesMakeFileDataOfTheirFormat)
{
    klytest::ResourceConfigWriter w;
    w.addType("image");
    w.addType("model");
    // Declared ahead of the resourcer that reads it, and therefore destroyed after it.
    std::vector<uint8_t> bytes = w.bytes();
    KlyResourcerImpl resourcer(bytes.data(), static_cast<unsigned>(bytes.size()));
    uint32_t count = 0;
    KlyResourceDescriptor const* resources = DefaultDescriptors::instance().getResourceDescriptors(count);
    for (uint32_t i = 0; i < count; ++i)
        resourcer.registerResourceType(&resources[i]);
    // The factories put this in front of the record's path: "pic.png" becomes "models/m1/pic.png".
    resourcer.setBasePath(KlyPath("models/m1"));
    std::vector<uint8_t> withPath = klytest::AttributeBlockWriter(1).text(0, "pic.png").bytes();
    // The same one-attribute block with the text never set, which is how a record without a path
    // looks.
    std::vector<uint8_t> withoutPath = klytest::AttributeBlockWriter(1).bytes();

    struct Case
    {
        char const* what;
        std::vector<uint8_t> const* block;
        ResourceDataFactory* factory;
        bool create;
        bool made;
        char const* path;  // the end of the made record's path
    };
    Case const cases[] = {
        {"load with a path", &withPath, &DefaultDescriptors::imageFactory(), false, true, "models/m1/pic.png"},
        {"create with a path", &withPath, &DefaultDescriptors::modelFactory(), true, true, "models/m1/pic.png"},
        {"load without a path", &withoutPath, &DefaultDescriptors::modelFactory(), false, false, ""},
        {"create without a path", &withoutPath, &DefaultDescriptors::modelFactory(), true, true, ""},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The record carries the descriptor resources[0] whichever factory runs, so the type id
        // checked below has to come from the factory's format name.
        KlyResourceDataRef record(klyres::createData<KlyResourceRecord>(
            resourcer.findType("resource_config"), static_cast<KlyResourceLoader*>(&resourcer),
            static_cast<KlyResourcer*>(&resourcer), &resources[0], c.block->data(),
            static_cast<unsigned>(c.block->size())));
        ASSERT_FALSE(record.isNull());
        KlyResourceDataRef out;
        // Preset to a non-zero value, so the 0 expected after a successful call must have been set
        // by the factory.
        unsigned status = 99;
        if (c.create)
            c.factory->create(out, record, status);
        else
            c.factory->load(out, record, status);
        ASSERT_EQ(!out.isNull(), c.made);
        // With no data made there is no file to inspect, and out.get() must not be dereferenced.
        if (!c.made)
            continue;
        EXPECT_EQ(status, 0u);
        KlyResourceFile const* file = static_cast<KlyResourceFile const*>(out.get());
        EXPECT_EQ(file->getTypeId(), resourcer.findType(c.factory->getFormatName()));
        // The path text can be null, and a std::string must not be built from a null pointer.
        std::string path = file->path().getUTF8() != nullptr ? file->path().getUTF8() : "";
        for (char& ch : path)
            ch = ch == '\\' ? '/' : ch;  // Windows paths use backslashes
        std::string end = c.path;
        // Only the end is compared, as more may stand before the base path. The size test comes
        // first because the subtraction is unsigned: a 5-character path less the 17 of
        // "models/m1/pic.png" would wrap around. An empty expected end matches whatever the path
        // is.
        EXPECT_TRUE(path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0) << path;
    }
    // A null source is no error for load: the output simply stays null.
    KlyResourceDataRef none;
    unsigned status = 0;
    DefaultDescriptors::imageFactory().load(none, KlyResourceDataRef(), status);
    EXPECT_TRUE(none.isNull());
    EXPECT_EQ(DefaultDescriptors::imageFactory().getCost(), 1u);
}
