/*
 * Pins down the type manager's contract: the built-in table, lookup by id and name, registration
 * by structure, and loading of binary types files. The first half works on fresh managers and
 * compares them with a fixed table of ids, classes and texts. The second half feeds byte sequences
 * to the loader and checks that a good file adds to what is there, while a bad one returns the
 * manager to its built-in state. Allocation balances opened before a manager and read after its
 * destruction check that nothing leaks, even when construction runs short of memory.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string>
#include <vector>

#include "KlyTestMemory.h"
#include "KlyTypeManagerImpl.h"
#include "KlyTypesFileWriter.h"
#include "KlyResourceTraceChannels.h"
#include "resource_test_support.h"

namespace {

// Renders a type through its own toString; the returned std::string is built before the local
// string it is taken from goes away.
std::string text(KlyType const* type)
{
    kly::container::String s;
    type->toString(s);
    return s.getUTF8();
}

// One expected built-in type. The text is what toString yields, and is set even for types that
// have no name to look up.
struct BuiltInRow
{
    unsigned id;
    KlyType::typeClass_t cls;
    char const* name;  // null for unnamed types
    char const* text;
};

using K = KlyType;
// The ids run from 0 to 52 without a gap and then jump to 59, which makes 54 rows. A row's index
// therefore equals its id except in the last row, so look types up by the id field and not by
// position. Adding a built-in type also changes the literal 54 used in later tests.
BuiltInRow const kBuiltIns[] = {
    {0, K::classBase, "bool", "bool"},
    {1, K::classBase, "uint8_t", "uint8_t"},
    {2, K::classBase, "uint16_t", "uint16_t"},
    {3, K::classBase, "uint32_t", "uint32_t"},
    {4, K::classBase, "uint64_t", "uint64_t"},
    {5, K::classBase, "int8_t", "int8_t"},
    {6, K::classBase, "int16_t", "int16_t"},
    {7, K::classBase, "int32_t", "int32_t"},
    {8, K::classBase, "int64_t", "int64_t"},
    {9, K::classBase, "float", "float"},
    {10, K::classBase, "double", "double"},
    {11, K::classBase, "string", "string"},
    {12, K::classBase, "data", "data"},
    {13, K::classBase, "uintptr_t", "uintptr_t"},
    {14, K::classList, nullptr, "list_bool"},
    {15, K::classList, nullptr, "list_uint8_t"},
    {16, K::classList, nullptr, "list_uint16_t"},
    {17, K::classList, nullptr, "list_uint32_t"},
    {18, K::classList, nullptr, "list_uint64_t"},
    {19, K::classList, nullptr, "list_uintptr_t"},
    {20, K::classList, nullptr, "list_int8_t"},
    {21, K::classList, nullptr, "list_int16_t"},
    {22, K::classList, nullptr, "list_int32_t"},
    {23, K::classList, nullptr, "list_int64_t"},
    {24, K::classList, nullptr, "list_float"},
    {25, K::classList, nullptr, "list_double"},
    {26, K::classList, nullptr, "list_string"},
    {27, K::classList, nullptr, "list_data"},
    {28, K::classTypedef, "color", "color"},
    {29, K::classList, nullptr, "list_color"},
    {30, K::classTypedef, "dp_id", "dp_id"},
    {31, K::classTypedef, "view_id", "view_id"},
    {32, K::classTypedef, "statemachine_id", "statemachine_id"},
    {33, K::classTypedef, "popupstack_id", "popupstack_id"},
    {34, K::classTypedef, "template_id", "template_id"},
    {35, K::classTypedef, "event_id", "event_id"},
    {36, K::classTypedef, "state_id", "state_id"},
    {37, K::classResource, "font", "font"},
    {38, K::classList, nullptr, "list_font"},
    {39, K::classResource, "image", "image"},
    {40, K::classList, nullptr, "list_image"},
    {41, K::classBase, "invalid", "invalid"},
    {42, K::classBase, "void", "void"},
    {43, K::classList, nullptr, "list_void"},
    {44, K::classBase, "dp_list_element_const", "dp_list_element_const"},
    {45, K::classBase, "dp_list_element_item", "dp_list_element_item"},
    {46, K::classRecord, nullptr, "KlyTypeRecord"},
    {47, K::classResource, "model", "model"},
    {48, K::classList, nullptr, "list_model"},
    {49, K::classBase, "bytearray", "bytearray"},
    {50, K::classTypedef, "propertyContainer", "propertyContainer"},
    {51, K::classTypedef, "widget", "widget"},
    {52, K::classResource, "event", "event"},
    {59, K::classTypedef, "language_id", "language_id"},
};

// The count is compared first, so an extra type in the manager fails even though the loop only
// visits the ids listed in the table.
TEST(TypeManager, BuiltInTypes)
{
    KlyTypeManagerImpl tm;
    ASSERT_EQ(sizeof(kBuiltIns) / sizeof(kBuiltIns[0]), tm.getTypeCount());
    for (BuiltInRow const& row : kBuiltIns)
    {
        SCOPED_TRACE(row.id);
        KlyType const* type = tm.getType(row.id);
        ASSERT_NE(nullptr, type);
        EXPECT_EQ(row.id, type->getTypeId());
        EXPECT_EQ(row.cls, type->getClass());
        EXPECT_EQ(row.text, text(type));
        if (row.name != nullptr)
        {
            EXPECT_EQ(type, tm.findType(row.name));
        }
        // Every registered type is found by its structure.
        EXPECT_EQ(type, tm.addType(type));
    }
    // The next free id is not the highest built-in id plus one, which would be 60. Ids 60 to 123
    // stay unassigned, and new types start at 124.
    EXPECT_EQ(124u, tm.getNextFreeId());
}

// Compares addresses rather than texts, because types that refer to each other must point at the
// registered objects and not at equal copies.
TEST(TypeManager, BuiltInStructure)
{
    KlyTypeManagerImpl tm;
    // Typedef bases are the registered types; event_id's is the exported data.
    EXPECT_EQ(tm.getType(7), static_cast<KlyTypeTypedef const*>(tm.getType(28))->getBaseType());
    EXPECT_EQ(tm.getType(13), static_cast<KlyTypeTypedef const*>(tm.getType(51))->getBaseType());
    EXPECT_EQ(&KlyType::data, static_cast<KlyTypeTypedef const*>(tm.getType(35))->getBaseType());
    // These static types are themselves the table entries, so code holding their address and code
    // asking the manager by id see the same object.
    EXPECT_EQ(&KlyType::uint32, tm.getType(3));
    EXPECT_EQ(&KlyType::data, tm.getType(12));
    EXPECT_EQ(&KlyType::eventId, tm.getType(35));
    EXPECT_EQ(35u, KlyType::eventId.getTypeId());
    EXPECT_EQ(tm.getType(28), static_cast<KlyTypeList const*>(tm.getType(29))->getElementType());
    KlyTypeRecord const* record = static_cast<KlyTypeRecord const*>(tm.getType(46));
    EXPECT_EQ(1u, record->getFieldCount());
    EXPECT_EQ(tm.getType(11), record->getField("name"));
    // Resource types start with the built-in manager.
    KlyTypeResourceMgr* mgr = static_cast<KlyTypeResource const*>(tm.getType(39))->getResourceMgr();
    ASSERT_NE(nullptr, mgr);
    // The built-in manager resolves a handle to 0, the same value as its null resource, and addRef
    // gives its argument back unchanged. A real manager has to be bound before handles yield
    // anything.
    EXPECT_EQ(0u, mgr->getResource(5));
    EXPECT_EQ(77u, mgr->addRef(77));
    EXPECT_EQ(0u, mgr->nullResource());
    EXPECT_TRUE(mgr->isSameResource(3, 3));
    EXPECT_FALSE(mgr->isSameResource(3, 4));
}

// Covers the misses too: 53 and 54 lie in the gap before 59, 124 is free but not yet handed out,
// and a list cannot be found by its text because it is unnamed.
TEST(TypeManager, LookupsOfAFreshManager)
{
    KlyTypeManagerImpl tm;
    EXPECT_EQ("int32_t", text(tm.getType(7)));
    EXPECT_EQ(28u, tm.findType("color")->getTypeId());
    EXPECT_EQ(nullptr, tm.getType(53));
    EXPECT_EQ(nullptr, tm.getType(54));
    EXPECT_EQ(nullptr, tm.getType(124));
    EXPECT_EQ(nullptr, tm.findType("list_int32_t"));
    EXPECT_EQ(nullptr, tm.findType(nullptr));
    // Compatibility has a direction: 51 (widget) goes with 50 (propertyContainer) but not the
    // reverse. Equal ids are compatible, while two different base types such as 7 and 3 are not.
    EXPECT_TRUE(tm.isCompatible(51, 50));
    EXPECT_FALSE(tm.isCompatible(50, 51));
    EXPECT_TRUE(tm.isCompatible(7, 7));
    EXPECT_FALSE(tm.isCompatible(7, 3));
}

TEST(TypeManager, AddTypeFindsOrRegisters)
{
    KlyTypeManagerImpl tm;
    // A separate object with the same structure as a registered type yields the registered one, so
    // callers can describe a type on the stack and get its id.
    KlyTypeBase int32("int32_t");
    EXPECT_EQ(tm.getType(7), tm.addType(&int32));

    KlyTypeBase unknown("sound_t");
    KlyTypeList list(unknown);
    KlyType const* added = tm.addType(&list);
    ASSERT_NE(nullptr, added);
    EXPECT_EQ(124u, added->getTypeId());
    // The registered list still points at the caller's element object, and the element itself is
    // not registered. That object must therefore live as long as anyone follows the list's element
    // pointer.
    EXPECT_EQ(&unknown, static_cast<KlyTypeList const*>(added)->getElementType());
    EXPECT_EQ(nullptr, tm.findType("sound_t"));
    EXPECT_EQ(125u, tm.getNextFreeId());
    // Adding the same list again finds the first registration instead of using up id 125.
    EXPECT_EQ(added, tm.addType(&list));

    KlyTypeList inner(*tm.getType(7));
    // The element is passed by pointer because passing inner by reference would select the copy
    // constructor and give a plain list of int32_t. Its element matches built-in type 22, yet a
    // list whose element is a list is still refused.
    KlyTypeList listOfLists(&inner);
    EXPECT_EQ(nullptr, tm.addType(&listOfLists));
    EXPECT_EQ(nullptr, tm.addType(nullptr));
    EXPECT_EQ(nullptr, tm.resolve(nullptr));
}

// Resolving a function replaces its result and argument types with registered ones. An argument
// type that is not known yet, here "sound", is registered along the way and can afterwards be
// found by name.
TEST(TypeManager, FunctionsResolveTheirTypes)
{
    KlyTypeManagerImpl tm;
    KlyTypeBase result("int32_t");
    KlyTypeResource sound("sound");
    KlyType const* args[] = {&KlyType::uint32, &sound};
    KlyTypeFunction fn(args, 2, &result, KlyType::InvalidId);
    KlyType const* registered = tm.resolve(&fn);
    ASSERT_NE(nullptr, registered);
    KlyTypeFunction const* f = static_cast<KlyTypeFunction const*>(registered);
    EXPECT_EQ(tm.getType(7), f->getTo());
    EXPECT_EQ(tm.getType(3), f->getFrom(0));
    ASSERT_NE(nullptr, f->getFrom(1));
    EXPECT_EQ(tm.findType("sound"), f->getFrom(1));
    EXPECT_EQ("int32_t(uint32_t, sound)", text(registered));

    // A typedef over a typedef stands on the base's base.
    KlyTypeTypedef alias("rgb", *tm.getType(28));
    KlyType const* a = tm.addType(&alias);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(tm.getType(7), static_cast<KlyTypeTypedef const*>(a)->getBaseType());
    // A second typedef of a name that exists is refused.
    KlyTypeTypedef clash("rgb", *tm.getType(8));
    EXPECT_EQ(nullptr, tm.addType(&clash));
}

// A manager can be bound only to a name that exists and belongs to a resource type; a base type
// and an unknown name both return false. The binding shows up on the registered type at once.
TEST(TypeManager, ResourceManagerBinding)
{
    KlyTypeManagerImpl tm;
    restest::FakeLoader unused;
    struct Mgr : KlyTypeResourceMgr
    {
        KlyResourceValue getResource(unsigned) override { return 9; }
        void setResolver(Resolver const&) override {}
        KlyResourceValue addRef(KlyResourceValue v) override { return v; }
        void removeRef(KlyResourceValue) override {}
        bool isSameResource(KlyResourceValue a, KlyResourceValue b) override { return a == b; }
        KlyResourceValue nullResource() override { return 0; }
    } mgr;
    EXPECT_TRUE(tm.setResourceManager("image", &mgr));
    EXPECT_EQ(&mgr, static_cast<KlyTypeResource const*>(tm.getType(39))->getResourceMgr());
    EXPECT_FALSE(tm.setResourceManager("int32_t", &mgr));
    EXPECT_FALSE(tm.setResourceManager("nothing", &mgr));
}

TEST(TypeManager, ForEachTypeVisitsEveryType)
{
    KlyTypeManagerImpl tm;
    std::vector<KlyType const*> seen;
    auto collect = [&seen](KlyType const* t) { seen.push_back(t); };
    tm.forEachType(KlyFunctor1<void, KlyType const*>::fromCallable(collect));
    EXPECT_EQ(54u, seen.size());
}

// The local "sound" is declared after the manager and so destroyed before it, which means teardown
// runs when the caller's type is already gone.
TEST(TypeManager, DestructionFreesEverything)
{
    klytest::MemoryBalance balance;
    {
        KlyTypeManagerImpl tm;
        KlyTypeResource sound("sound");
        ASSERT_NE(nullptr, tm.addType(&sound));
    }
    EXPECT_EQ(0, balance.leaked());
}

// Moves the point of failure through construction in steps of 7, from 0 to 399. A manager that
// could not register everything may hold fewer than 54 types, but must still be destroyed without
// a leak. The failure guard is declared before the manager, so it is still active during that
// destruction.
TEST(TypeManager, ConstructionUnderAllocationFailureStaysSound)
{
    for (long allowed = 0; allowed < 400; allowed += 7)
    {
        klytest::MemoryBalance balance;
        {
            klytest::FailAfter fail(allowed);
            KlyTypeManagerImpl tm;
            EXPECT_LE(tm.getTypeCount(), 54u);
        }
        EXPECT_EQ(0, balance.leaked()) << allowed;
    }
}

// ---------------------------------------------------------------- types files

using Bytes = std::vector<uint8_t>;

// Takes the first argument by value, so the shared magic bytes can be extended for several cases
// without being changed.
Bytes plus(Bytes a, Bytes const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One file image and its expected effect on a manager. The expectations describe the file alone;
// the test adds in what the earlier file contributed.
struct FileCase
{
    char const* name;
    Bytes bytes;
    bool result;
    // Ids the file must newly register. Records that are skipped, or whose id is already taken, do
    // not appear here even when the load succeeds.
    std::vector<unsigned> added;
    // Counts skipped records too: an unknown base with id 500 registers nothing but still moves
    // the next id to 501. For a refused file the test expects 124 without reading this field.
    unsigned nextFree;
};

// Builds the table of good and bad files. A record that is cut off, has kind 0 or takes a used
// resource name refuses the whole file, as does a function with an unknown result or argument. A
// list with an unknown element, a typedef, a record or an unknown base is passed over, and loading
// goes on.
std::vector<FileCase> fileCases()
{
    using W = klytest::TypesFileWriter;
    // Fewer than four bytes after the magic cannot hold a record id, so they are ignored as a
    // tail. Once a full id has been read, the rest of its record must follow.
    Bytes magic = {'K', 'L', 'Y', 'T'};
    // A resource record is a 32-bit id, a kind byte of 2, a 32-bit name length and the name. The
    // length has to be checked against the bytes left: the first name starts at offset 13, and 13
    // + 0xFFFFFFFF wraps to 12 in 32 bits, which would look like a valid end. The last two rows
    // apply the same care to ids, since 0xFFFFFFFF plus one would wrap the next free id to 0.
    return {
        {"magic only", magic, true, {}, 124},
        {"magic and one byte", plus(magic, {1}), true, {}, 124},
        {"magic and three bytes", plus(magic, {1, 2, 3}), true, {}, 124},
        {"empty", {}, false, {}, 124},
        {"three bytes", {'K', 'L', 'Y'}, false, {}, 124},
        {"wrong magic", {'K', 'L', 'Y', 'X', 200, 0, 0, 0, 2, 1, 0, 0, 0, 's'}, false, {}, 124},
        {"resource", W().resource(200, "sound").bytes(), true, {200}, 201},
        {"kind 9 is skipped", W().bare(300, 9).resource(301, "sound").bytes(), true, {301}, 302},
        {"kind 0 fails", W().resource(200, "sound").bare(201, 0).bytes(), false, {}, 124},
        {"record without kind", W().resource(200, "sound").u32(201).bytes(), false, {}, 124},
        {"unknown base is skipped", W().base(500, "foo").resource(200, "sound").bytes(), true, {200}, 501},
        {"known base", W().base(7, "int32_t").bytes(), true, {}, 124},
        {"resource of a known id is kept", W().resource(39, "whatever").bytes(), true, {}, 124},
        {"resource name taken by a resource", W().resource(200, "image").bytes(), false, {}, 124},
        {"resource name taken by a base", W().resource(200, "int32_t").bytes(), false, {}, 124},
        {"resource without name length", W().u32(200).u8(2).u8(1).bytes(), false, {}, 124},
        {"resource name past the end", W().u32(200).u8(2).u32(1000).u8('a').bytes(), false, {}, 124},
        {"resource name length near 2^32", W().u32(200).u8(2).u32(0xFFFFFFFFu).u8('a').bytes(), false, {}, 124},
        {"name with a zero inside", W().u32(200).u8(2).u32(6).raw({'s', 'o', 'u', 'n', 'd', 0}).bytes(), true, {200}, 201},
        {"list of a file type", W().resource(200, "sound").list(201, 200).bytes(), true, {200, 201}, 202},
        {"list of an unknown element", W().list(201, 999).bytes(), true, {}, 202},
        {"list of a list is ignored", W().list(210, 22).bytes(), true, {}, 211},
        {"list of a taken id is ignored", W().list(7, 11).bytes(), true, {}, 124},
        {"truncated list", W().u32(201).u8(3).u8(0).bytes(), false, {}, 124},
        {"typedef is skipped", W().typedefOf(220, 7).bytes(), true, {}, 221},
        {"record is skipped", W().record(230, {{"a", 7}, {"b", 11}}).bytes(), true, {}, 231},
        {"truncated record", W().u32(230).u8(5).u32(2).u32(1).u8('a').u32(7).bytes(), false, {}, 124},
        {"function", W().resource(200, "sound").function(240, 7, {11, 200}).bytes(), true, {200, 240}, 241},
        {"function of an unknown result", W().resource(200, "sound").function(240, 999, {}).bytes(), false, {}, 124},
        {"function of an unknown argument", W().function(240, 7, {11, 998}).bytes(), false, {}, 124},
        {"function of a taken id", W().function(7, 7, {}).bytes(), true, {}, 124},
        {"truncated function", W().u32(240).u8(6).u32(7).u32(3).u32(11).bytes(), false, {}, 124},
        {"id that would wrap", W().resource(0xFFFFFFFFu, "sound").bytes(), false, {}, 124},
        {"largest id", W().resource(0xFFFFFFFEu, "sound").bytes(), true, {0xFFFFFFFEu}, 0xFFFFFFFFu},
    };
}

// Each case gets its own manager and balance, so no case depends on the one before it, and a leak
// is reported under the name of the file that caused it.
TEST(TypesFile, Table)
{
    for (FileCase const& c : fileCases())
    {
        SCOPED_TRACE(c.name);
        klytest::MemoryBalance balance;
        {
            restest::ReportCapture reports;
            KlyTypeManagerImpl tm;
            // A type from an earlier file is dropped by a file that fails.
            klytest::TypesFileWriter earlier;
            earlier.resource(150, "earlier");
            Bytes before = earlier.bytes();
            ASSERT_TRUE(tm.loadTypesData(before.data(), static_cast<unsigned>(before.size())));

            // An empty case passes a null pointer with size 0, so the loader must refuse it
            // without reading the data.
            bool ok = tm.loadTypesData(c.bytes.empty() ? nullptr : c.bytes.data(), static_cast<unsigned>(c.bytes.size()));
            EXPECT_EQ(c.result, ok);
            // The extra one is the type from the earlier file. "resource" gives 54 + 1 + 1 = 56,
            // while a refused file gives 54 because it adds nothing and the earlier type is
            // dropped as well.
            unsigned expectedCount = 54 + static_cast<unsigned>(c.added.size()) + (c.result ? 1 : 0);
            EXPECT_EQ(expectedCount, tm.getTypeCount());
            for (unsigned id : c.added)
            {
                ASSERT_NE(nullptr, tm.getType(id)) << id;
                EXPECT_EQ(id, tm.getType(id)->getTypeId());
            }
            // The earlier id 150 already moved the next id to 151, so a file that adds nothing
            // leaves 151 and "resource" raises it to 201. A failure sets it back to 124.
            unsigned expectedNext = c.result ? std::max(c.nextFree, 151u) : 124u;
            EXPECT_EQ(expectedNext, tm.getNextFreeId());
            EXPECT_EQ(c.result, tm.getType(150) != nullptr);
            // A refused file is reported.
            EXPECT_EQ(c.result ? 0u : 1u, reports.reports().size());
        }
        EXPECT_EQ(0, balance.leaked());
    }
}

// A resource type from a file shares the manager object that the built-in image type starts with,
// so it can be used before a real manager is bound.
TEST(TypesFile, ResourceTypesOfTheFileUseTheBuiltInManager)
{
    KlyTypeManagerImpl tm;
    Bytes b = klytest::TypesFileWriter().resource(200, "sound").bytes();
    ASSERT_TRUE(tm.loadTypesData(b.data(), static_cast<unsigned>(b.size())));
    KlyTypeResource const* sound = static_cast<KlyTypeResource const*>(tm.findType("sound"));
    ASSERT_NE(nullptr, sound);
    EXPECT_EQ(200u, sound->getTypeId());
    EXPECT_EQ(static_cast<KlyTypeResource const*>(tm.getType(39))->getResourceMgr(), sound->getResourceMgr());
}

TEST(TypesFile, FromDisk)
{
    std::string path = ::testing::TempDir() + "kly_types_test.bin";
    ASSERT_TRUE(klytest::TypesFileWriter().resource(200, "sound").writeFile(path));
    KlyTypeManagerImpl tm;
    restest::TraceCapture traces({&KLY_TypeManager});
    EXPECT_TRUE(tm.loadTypesFile(path.c_str()));
    EXPECT_NE(nullptr, tm.findType("sound"));
    EXPECT_TRUE(traces.contains("1:Load resource type: 'sound' with type id 200"));
    remove(path.c_str());
    // Loading the deleted file fails and also drops "sound" from the earlier successful load. A
    // failed open therefore resets the manager just as malformed data does.
    EXPECT_FALSE(tm.loadTypesFile(path.c_str()));
    EXPECT_EQ(nullptr, tm.findType("sound"));
    EXPECT_FALSE(tm.loadTypesFile(nullptr));
}

// An unknown base type does not fail the load, so the trace message is where its name and id can
// be seen.
TEST(TypesFile, UnknownBaseIsTraced)
{
    KlyTypeManagerImpl tm;
    restest::TraceCapture traces({&KLY_TypeManager});
    Bytes b = klytest::TypesFileWriter().base(500, "foo").bytes();
    EXPECT_TRUE(tm.loadTypesData(b.data(), static_cast<unsigned>(b.size())));
    EXPECT_TRUE(traces.contains("4:Found a BaseType in the types file that is not already installed: 'foo' with type id 500"));
}

} // namespace
