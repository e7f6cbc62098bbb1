/*
 * Loads view files built in memory into the view factory and checks which malformed files it
 * refuses, how it indexes a valid one and what its look-ups answer for indexes out of range. The
 * writer builds a well-formed image, which a test may then spoil through a setter, a raw record or
 * a patched word. LoadedView holds the bytes together with the factory, which points into them, so
 * the bytes must live as long as the factory. Traces give the reason for a refusal, and a memory
 * balance around a load shows that nothing stays allocated.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KlyTestMemory.h"
#include "KlyViewFileWriter.h"
#include "view_test_support.h"

using klytest::ViewFileWriter;
using klytest::ViewStreamBuilder;
using dmtest::LoadedView;
using dmtest::TraceCapture;

namespace {

unsigned const Error = kly::tracing::TraceLevelError;
unsigned const Info = kly::tracing::TraceLevelInfo;
uint16_t const None = 0xFFFF;

// The shortest stream used for a whole view: one widget is added and then closed again by the step
// back to its parent.
std::vector<uint8_t> rootStream()
{
    return ViewStreamBuilder().addWidget(0, 1).gotoParent().bytes();
}

// A small valid file: three classes, a feature, a scene and a view.
ViewFileWriter smallFile()
{
    ViewFileWriter w;
    // The second argument is the parent's class index, which must be lower than the class's own.
    // With inherited properties counted first, name is 0, visible 1, width 2 and text 3.
    w.addClass("KlyAbstractWidget", None, {"name"});
    w.addClass("KlyAbstractVisualWidget", 0, {"visible", "width"});
    w.addClass("KlyLabel", 1, {"text"});
    w.addFeature("StateTouched", {"touchable", "touched"});
    w.addScene("main", rootStream());
    w.addView(rootStream());
    return w;
}

// Lets raw records be written as plain int literals without a cast for each byte; a value above
// 255 would keep only its low eight bits.
std::vector<uint8_t> u8s(std::initializer_list<int> v)
{
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

// One row of the table of malformed files. The image is built by a function, so it comes into
// being only when its row runs, and the trace is a part of the message, not the whole of it.
struct RefusedCase
{
    char const* what;
    std::function<std::vector<uint8_t>()> file;
    char const* trace;
};

} // namespace

// Every malformed file is refused with one Error trace that names what is
// wrong, frees what it had indexed and never reads past the file's end.
TEST(ViewFactoryLoad, MalformedFilesAreRefusedWithOneTrace)
{
    // Block types used below are 0 for classes, 1 for views, 3 for features, 4 for constants, 6
    // for scenes and 64 for view names. Descendant counts describe a range of class indexes: with
    // a count of 1, class 0 would end at class 1, but class 1 itself reaches to class 2, so record
    // 1 is blamed. A property count includes the inherited ones: class 2 may not have 2 when its
    // parent has 3.
    std::vector<RefusedCase> cases = {
        {"file of exactly 44 bytes", [] { auto f = smallFile().bytes(); f.resize(44); return f; }, "Error reading header"},
        {"empty file", [] { return std::vector<uint8_t>(); }, "Error reading header"},
        {"wrong magic", [] { auto w = smallFile(); w.setMagic("KLYX"); return w.bytes(); }, "File is not a Kly view file"},
        {"byte-order mark 0xFFFE", [] { auto w = smallFile(); w.setByteOrderMark(0xFFFE); return w.bytes(); },
         "File has the wrong endian format."},
        {"two class blocks", [] { auto w = smallFile(); w.duplicateBlock(0); return w.bytes(); }, "two Widget defaults blocks found"},
        {"two view blocks", [] { auto w = smallFile(); w.duplicateBlock(1); return w.bytes(); }, "two view blocks found"},
        {"two feature blocks", [] { auto w = smallFile(); w.duplicateBlock(3); return w.bytes(); }, "two feature class blocks found"},
        {"two scene blocks", [] { auto w = smallFile(); w.duplicateBlock(6); return w.bytes(); }, "two scene blocks found"},
        {"two view name blocks", [] { auto w = smallFile(); w.addViewName("v"); w.duplicateBlock(64); return w.bytes(); },
         "two view name blocks found"},
        {"offset array past the end", [] { auto w = smallFile(); w.omitBlock(3); w.extraEntry(3, 100000, 48); return w.bytes(); },
         "block 3, field record offsets"},
        {"constant offsets past the end", [] { auto w = smallFile(); w.extraEntry(4, 5, 0xFFFFFFF0u); return w.bytes(); },
         "block 4, field record offsets"},
        {"class record past the end",
         [] {
             auto w = smallFile();
             auto f = w.bytes();
             // The patched word is the one that leads to record 0. It points far behind the end of
             // the file, so the load must stop before it reads the record's header.
             ViewFileWriter::patchU32(f, w.blockOffset(0) + 4, 0x7FFFFFF0u);
             return f;
         },
         "block 0, record 0, field header"},
        {"parent not below the class", [] { auto w = smallFile(); w.setParent(1, 2); return w.bytes(); },
         "block 0, record 1, field parent class index"},
        {"parent of the root points at itself", [] { auto w = smallFile(); w.setParent(0, 0); return w.bytes(); },
         "block 0, record 0, field parent class index"},
        {"descendants past the class count", [] { auto w = smallFile(); w.setDescendants(0, 3); return w.bytes(); },
         "block 0, record 0, field descendant count"},
        {"descendants outside the parent's range", [] { auto w = smallFile(); w.setDescendants(0, 1); return w.bytes(); },
         "block 0, record 1, field descendant count"},
        {"property count below the parent's", [] { auto w = smallFile(); w.setPropertyCount(2, 2); return w.bytes(); },
         "block 0, record 2, field property count"},
        {"class name runs to the end",
         [] {
             ViewFileWriter w;
             w.addClass("A", None, {});
             // A class record has a header of four 16-bit words, low byte first, and then its
             // name. Here the name has no terminating zero before the file ends.
             w.setRawRecord(0, 0, u8s({0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 'A', 'B'}));
             return w.bytes();
         },
         "block 0, record 0, field class name"},
        {"property name runs to the end",
         [] {
             ViewFileWriter w;
             w.addClass("A", None, {});
             // The fourth word claims two properties. The name p is terminated, but q runs into
             // the end of the file, so the check has to cover each name and not only the first.
             w.setRawRecord(0, 0, u8s({0xFF, 0xFF, 0, 0, 2, 0, 2, 0, 'A', 0, 'p', 0, 'q'}));
             return w.bytes();
         },
         "block 0, record 0, field property name"},
        {"class defaults past the end",
         [] {
             ViewFileWriter w;
             w.addClass("A", None, {});
             // The third word is the defaults offset. The bytes 0xFF 0x7F make 0x7FFF, or 32767,
             // in a record of ten bytes.
             w.setRawRecord(0, 0, u8s({0xFF, 0xFF, 0, 0, 0xFF, 0x7F, 0, 0, 'A', 0}));
             return w.bytes();
         },
         "block 0, record 0, field defaults offset"},
        {"feature name runs to the end",
         [] {
             ViewFileWriter w;
             w.addFeature("F", {});
             // A feature record has a header of only two words, so the name starts at byte 4;
             // again it lacks its terminating zero.
             w.setRawRecord(3, 0, u8s({0, 0, 0, 0, 'F', 'G'}));
             return w.bytes();
         },
         "block 3, record 0, field feature class name"},
        {"feature property names past the end",
         [] {
             ViewFileWriter w;
             w.addFeature("F", {});
             // The second word claims nine property names while only one follows, so the second
             // name would begin where the file ends.
             w.setRawRecord(3, 0, u8s({2, 0, 9, 0, 'F', 0, 'a', 0}));
             return w.bytes();
         },
         "block 3, record 0, field property name"},
        {"feature defaults past the end",
         [] {
             ViewFileWriter w;
             w.addFeature("F", {});
             // The first word is the defaults offset: 0x40 is 64, but the record has six bytes.
             w.setRawRecord(3, 0, u8s({0x40, 0, 0, 0, 'F', 0}));
             return w.bytes();
         },
         "block 3, record 0, field defaults offset"},
        {"scene name runs to the end",
         [] {
             ViewFileWriter w;
             w.addScene("s", {5});
             // A scene record starts with a single word, the stream offset, followed by the name,
             // which is not terminated here.
             w.setRawRecord(6, 0, u8s({2, 0, 's', 't'}));
             return w.bytes();
         },
         "block 6, record 0, field scene name"},
        {"scene stream past the end",
         [] {
             ViewFileWriter w;
             w.addScene("s", {5});
             // The name is complete this time, but the bytes 0x00 0x10 give a stream offset of
             // 0x1000, or 4096.
             w.setRawRecord(6, 0, u8s({0x00, 0x10, 's', 0, 5}));
             return w.bytes();
         },
         "block 6, record 0, field stream offset"},
        {"view record shorter than its header",
         [] {
             ViewFileWriter w;
             w.addView({5});
             // The header of a view record takes 12 bytes, of which only six are there.
             w.setRawRecord(1, 0, u8s({1, 0, 0, 0, 0, 0}));
             return w.bytes();
         },
         "block 1, record 0, field header"},
        {"view stream longer than the file",
         [] {
             ViewFileWriter w;
             w.addView({5});
             // The first four bytes give a stream length of 100, while a single stream byte
             // follows the header.
             w.setRawRecord(1, 0, u8s({100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}));
             return w.bytes();
         },
         "block 1, record 0, field stream length"},
        {"view entries past the end",
         [] {
             ViewFileWriter w;
             w.addView({5});
             // The stream of one byte ends at 13 and entries start at the next multiple of four,
             // 16. The record ends right there, although its header claims three entries.
             w.setRawRecord(1, 0, u8s({1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 5, 0, 0, 0}));
             return w.bytes();
         },
         "block 1, record 0, field entries"},
        {"condition past the end",
         [] {
             ViewFileWriter w;
             // A 12-byte header and one stream byte make 13, rounded up to 16, which is where the
             // only entry starts.
             w.addView({5}, {{None, None, {1, 2, 3, 4}, {5}}});
             auto f = w.bytes();
             // The condition offset of the first entry (record offset 16 + 8).
             ViewFileWriter::patchU32(f, w.recordOffset(1, 0) + 16 + 8, 0x00100000u);
             return f;
         },
         "block 1, record 0, field condition"},
    };
    {
        // The trace server allocates its parts on first use.
        TraceCapture warmUp({&KLY_ViewFactory});
        // Loaded and released before the first balance is taken; otherwise the first row would
        // count those lasting allocations as a leak.
        LoadedView v(smallFile().bytes());
    }
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Built before the balance starts, so the image's own memory does not enter the count.
        std::vector<uint8_t> file = c.file();
        klytest::MemoryBalance balance;
        {
            TraceCapture traces({&KLY_ViewFactory});
            LoadedView v(file);
            EXPECT_FALSE(v.factory->isValid());
            std::vector<std::string> errors = traces.at(Error);
            // An ASSERT leaves the whole test and not just this row, which also keeps errors[0]
            // from being read when there is no error.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find(c.trace), std::string::npos) << errors[0];
            // An invalid factory answers every look-up harmlessly.
            EXPECT_EQ(v.factory->getWidgetClassIndex("KlyLabel"), None);
            EXPECT_STREQ(v.factory->getWidgetClassName(0), "<noname>");
            EXPECT_EQ(v.factory->getView(0), nullptr);
            EXPECT_EQ(v.factory->getWidgetClassCount(), 0u);
        }
        // Read after the inner block has ended, when the factory, the capture and the copied
        // messages are gone.
        EXPECT_EQ(balance.leaked(), 0);
    }
}

TEST(ViewFactoryLoad, ValidFileIsIndexedInPlace)
{
    TraceCapture traces({&KLY_ViewFactory});
    auto w = smallFile();
    LoadedView v(w.bytes());
    ASSERT_TRUE(v.factory->isValid());
    EXPECT_TRUE(traces.contains(Info, "Successfully loaded"));
    EXPECT_TRUE(traces.contains(kly::tracing::TraceLevelDebug, "[KlyBinaryViewFactory::KlyBinaryViewFactory] Class 2 = KlyLabel"));
    EXPECT_TRUE(traces.contains(kly::tracing::TraceLevelDebug, "[KlyBinaryViewFactory::KlyBinaryViewFactory]   property:3: text"));
    EXPECT_EQ(v.factory->getModelId(), 7u);
    EXPECT_EQ(v.factory->getWidgetClassIndex("KlyLabel"), 2);
    EXPECT_EQ(v.factory->getWidgetClassIndex("Unknown"), None);
    EXPECT_EQ(v.factory->getWidgetClassIndex(nullptr), None);
    EXPECT_EQ(v.factory->getFeatureClassIndex("StateTouched"), 0);
    // The names point into the mapped bytes.
    char const* name = v.factory->getWidgetClassName(2);
    EXPECT_STREQ(name, "KlyLabel");
    // The two bounds prove that the name lies inside the loaded bytes and was not copied, so it
    // becomes invalid together with them.
    EXPECT_GE(reinterpret_cast<uint8_t const*>(name), v.data.get());
    EXPECT_LT(reinterpret_cast<uint8_t const*>(name), v.data.get() + v.size);
    EXPECT_STREQ(v.factory->getSceneName(0), "main");
    EXPECT_EQ(v.factory->getSceneStream(0)[0], ViewStreamBuilder::AddWidget);
    // A view is answered by the start of its record, header included, whereas a scene is answered
    // by its stream.
    EXPECT_EQ(v.factory->getView(0), v.data.get() + w.recordOffset(1, 0));
    // KlyLabel was added without defaults, and its defaults stream begins directly with the step
    // back to the parent.
    EXPECT_EQ(v.factory->getClassDefaults(2)[0], ViewStreamBuilder::GotoParent);
}

// The edge cases of the file format and the look-ups, one row each.
TEST(ViewFactoryLoad, FormatEdgeCases)
{
    // Naming block 4 twice keeps the second.
    {
        auto w = smallFile();
        w.addConstant({1, 2, 3, 4});
        w.addConstant({5, 6});
        // The view name block is there so that the second constants entry has another block inside
        // the file to point to.
        w.addViewName("first");
        w.duplicateBlock(4);
        auto f = w.bytes();
        // Entries: classes, features, scenes, views, constants, its copy, names.
        size_t second = 44 + 12 * 5;
        ASSERT_EQ(f[second], 4);
        ViewFileWriter::patchU32(f, second + 4, 1);
        ViewFileWriter::patchU32(f, second + 8, w.blockOffset(64));
        LoadedView v(f);
        ASSERT_TRUE(v.factory->isValid());
        EXPECT_EQ(v.factory->getConstantBlock(), v.data.get() + w.blockOffset(64));
        // The first entry still says 2 constants, so a count of 1 shows that the second entry won.
        EXPECT_EQ(v.factory->getConstantCount(), 1u);
    }
    // Unknown block types load normally, even with fields that point nowhere.
    {
        auto w = smallFile();
        w.extraEntry(2, 0, 0);
        // The same offset is refused for block type 4, whose fields are checked; for an unknown
        // type neither the count nor the offset matters.
        w.extraEntry(5, 99, 0xFFFFFFF0u);
        LoadedView v(w.bytes());
        EXPECT_TRUE(v.factory->isValid());
    }
    // A block-table entry that runs past the end of the file is skipped.
    {
        ViewFileWriter w;
        w.extraEntry(2, 0, 0);
        w.setEntryCount(3);
        auto f = w.bytes();
        // 44 bytes of header and one entry of 12 make 56, so the second of the three claimed
        // entries would start exactly at the end of the file.
        ASSERT_EQ(f.size(), 56u);
        LoadedView v(f);
        EXPECT_TRUE(v.factory->isValid());
        EXPECT_EQ(v.factory->getWidgetClassCount(), 0u);
    }
    // A duplicate class name maps to its last class.
    {
        ViewFileWriter w;
        w.addClass("A", None, {});
        w.addClass("A", None, {});
        LoadedView v(w.bytes());
        // For classes the last one wins, unlike registered descriptors, where the first is kept.
        EXPECT_EQ(v.factory->getWidgetClassIndex("A"), 1);
    }
}

// Entries start after the 12-byte header and the stream, rounded up to a multiple of four: a
// stream of 5 bytes gives 17 and so 20, one of 4 gives 16, and an empty one gives 12.
TEST(ViewFactoryLoad, TransitionEntriesStartAtTheNextMultipleOfFour)
{
    struct Row
    {
        unsigned length;
        size_t entries;
    } rows[] = {{5, 20}, {4, 16}, {0, 12}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.length);
        ViewFileWriter w;
        std::vector<uint8_t> stream(row.length, 5);
        // After the stream come the transition, popup show and popup hide entries, each made of
        // from, to, condition and stream.
        w.addView(stream, {{1, 2, {9, 9}, {5}}, {None, 3, {}, {6}}}, {{4, None, {7}, {5}}}, {});
        LoadedView v(w.bytes());
        ASSERT_TRUE(v.factory->isValid());
        KlyViewRecord record;
        ASSERT_TRUE(v.factory->getViewRecord(0, record));
        EXPECT_EQ(record.streamLength(), row.length);
        EXPECT_EQ(record.entriesOffset(), row.entries);
        EXPECT_EQ(record.count(KlyViewRecord::Transition), 2);
        EXPECT_EQ(record.count(KlyViewRecord::PopupShow), 1);
        EXPECT_EQ(record.count(KlyViewRecord::PopupHide), 0);
        KlyViewAnimationEntry e;
        ASSERT_TRUE(record.entry(KlyViewRecord::Transition, 0, e));
        EXPECT_EQ(e.entry, record.record() + row.entries);
        EXPECT_EQ(e.from, 1);
        EXPECT_EQ(e.to, 2);
        EXPECT_EQ(e.conditionLength, 2);
        EXPECT_EQ(e.condition[0], 9);
        EXPECT_EQ(e.stream[0], 5);
        ASSERT_TRUE(record.entry(KlyViewRecord::Transition, 1, e));
        EXPECT_EQ(e.from, None);
        EXPECT_EQ(e.conditionLength, 0);
        EXPECT_EQ(e.stream[0], 6);
        // The index restarts at 0 for each kind, although the popup show entry was written after
        // two transitions.
        ASSERT_TRUE(record.entry(KlyViewRecord::PopupShow, 0, e));
        EXPECT_EQ(e.from, 4);
        EXPECT_EQ(e.condition[0], 7);
        // An index equal to the count of its kind is refused, and so is index 0 of a kind without
        // entries.
        EXPECT_FALSE(record.entry(KlyViewRecord::PopupShow, 1, e));
        EXPECT_FALSE(record.entry(KlyViewRecord::PopupHide, 0, e));
        EXPECT_FALSE(v.factory->getViewRecord(1, record));
    }
}

TEST(ViewFactoryLookUp, OwnPropertiesFollowTheParentsCount)
{
    ViewFileWriter w;
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back("p" + std::to_string(i));
    // Base has properties 0 to 9, so Child's own a, b and c become 10, 11 and 12 and its total is
    // 13.
    w.addClass("Base", None, ten);
    w.addClass("Child", 0, {"a", "b", "c"});
    LoadedView v(w.bytes());
    ASSERT_TRUE(v.factory->isValid());
    EXPECT_EQ(v.factory->getPropertyCount(1), 13);
    EXPECT_STREQ(v.factory->getWidgetPropertyName(1, 10), "a");
    EXPECT_STREQ(v.factory->getWidgetPropertyName(1, 12), "c");
    // An index below the parent's count is looked up in the parent, so 3 asked of Child gives
    // Base's p3.
    EXPECT_STREQ(v.factory->getWidgetPropertyName(1, 3), "p3");
    EXPECT_STREQ(v.factory->getWidgetPropertyName(1, 13), "<noname>");
    EXPECT_STREQ(v.factory->getWidgetPropertyName(0, 10), "<noname>");
    EXPECT_STREQ(v.factory->getWidgetPropertyName(2, 0), "<noname>");
    PropertyRef refs[] = {{"Child", 0, "a", 0}, {"Child", 0, "c", 0}, {"Child", 0, "p0", 0}};
    // p0 is not among Child's own names and Child has no descriptor.
    EXPECT_FALSE(v.factory->resolveProperties(refs, 3));
    EXPECT_EQ(refs[0].propertyIndex, 10);
    EXPECT_EQ(refs[1].propertyIndex, 12);
    // The type is still found. The name look-up above reaches Base through the file, but resolving
    // an inherited name needs a descriptor, and Base has none either.
    EXPECT_EQ(refs[2].typeIndex, 1);
    EXPECT_EQ(refs[2].propertyIndex, None);
}

TEST(ViewFactoryLookUp, KindsAndNamesPastTheEnd)
{
    ViewFileWriter w;
    w.addClass("C0", None, {});
    w.addClass("C1", 0, {});
    w.addClass("C2", 0, {});
    w.addClass("C3", 0, {});
    w.addClass("C4", 3, {});
    w.addClass("C5", 3, {});
    w.addClass("C6", 0, {});
    w.addFeature("F", {"x"});
    LoadedView v(w.bytes());
    ASSERT_TRUE(v.factory->isValid());
    // Descendants directly follow their class, so class 3 with 2 of them covers 3 to 5. That makes
    // 5 a kind of 3, while 6 lies behind the range and 2 before it; a class is also a kind of
    // itself.
    ASSERT_EQ(v.factory->getDescendantCount(3), 2);
    KlyBinaryViewFactory& f = *v.factory;
    EXPECT_TRUE(f.isKindOf(5, 3));
    EXPECT_FALSE(f.isKindOf(6, 3));
    EXPECT_FALSE(f.isKindOf(2, 3));
    EXPECT_TRUE(f.isKindOf(3, 3));
    EXPECT_TRUE(f.isKindOf(6, 0));
    EXPECT_FALSE(f.isKindOf(5, None));
    EXPECT_FALSE(f.isKindOf(100, 3));
    // Neither index exists, as the classes end at 6, so the answer must not come from comparing
    // the numbers alone.
    EXPECT_FALSE(f.isKindOf(9, 7));
    EXPECT_STREQ(f.getWidgetClassName(7), "<noname>");
    EXPECT_STREQ(f.getFeatureClassName(None), "<noname>");
    EXPECT_STREQ(f.getFeatureClassName(1), "<noname>");
    EXPECT_STREQ(f.getFeatureClassName(0), "F");
    EXPECT_STREQ(f.getFeaturePropertyName(0, 0), "x");
    EXPECT_STREQ(f.getFeaturePropertyName(0, 1), "<noname>");
    EXPECT_STREQ(f.getFeaturePropertyName(None, 0), "<noname>");
    EXPECT_STREQ(f.getFeaturePropertyName(5, 0), "<noname>");
    EXPECT_EQ(f.getWidgetDescriptor(7), nullptr);
    EXPECT_EQ(f.getWidgetDescriptor(None), nullptr);
    EXPECT_EQ(f.getView(0), nullptr);
}

TEST(ViewFactoryCreate, UnknownViewsAndScenesGiveNull)
{
    TraceCapture traces({&KLY_ViewFactory});
    LoadedView v(smallFile().bytes());
    ASSERT_TRUE(v.factory->isValid());
    // Drops the traces of the load, so that the exact count below covers createView alone.
    traces.clear();
    EXPECT_EQ(v.factory->createView(1, nullptr), nullptr);
    std::vector<std::string> infos = traces.at(Info);
    // The only view has id 0. An unknown id gives null between the usual start and done messages,
    // with no further Info trace.
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0], "[KlyBinaryViewFactory::createView] viewId: 1");
    EXPECT_EQ(infos[1], "[KlyBinaryViewFactory::createView] viewId: 1 done.");
    EXPECT_EQ(v.factory->createScene("other", nullptr), nullptr);
    EXPECT_TRUE(traces.contains(Info, "[KlyBinaryViewFactory::createScene] no scene other found"));
    EXPECT_EQ(v.factory->createScene(nullptr, nullptr), nullptr);
    EXPECT_EQ(v.factory->createWidget(None, nullptr, nullptr), nullptr);
    EXPECT_EQ(v.factory->createWidgetAgain(7, nullptr, nullptr), nullptr);
    EXPECT_EQ(v.factory->instantiate(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(v.factory->interpretBuffer(nullptr, 0, nullptr, 0, 0, nullptr), nullptr);
}

// Every allocation of a load may fail: the factory is then invalid and has
// freed everything it had indexed.
TEST(ViewFactoryLoad, AllocationFailuresLeaveNothingBehind)
{
    ViewFileWriter w = smallFile();
    std::vector<std::string> many;
    for (int i = 0; i < 12; ++i)
        many.push_back("q" + std::to_string(i));
    // The parent is class 2, KlyLabel, so the new class gets index 3, which is checked once a load
    // succeeds.
    w.addClass("Wide", 2, many);
    w.addFeature("WideFeature", many);
    std::vector<uint8_t> file = w.bytes();
    bool sawValid = false;
    // Each pass lets one more allocation succeed than the last, so the failure moves through the
    // load step by step until nothing fails any more. The limit of 200 only keeps the loop finite.
    for (long allowed = 0; allowed < 200 && !sawValid; ++allowed)
    {
        SCOPED_TRACE(allowed);
        klytest::MemoryBalance balance;
        {
            LoadedView v(file);
            {
                klytest::FailAfter fail(allowed);
                // The failure is limited to this construction. The new factory is built before
                // reset() releases the one LoadedView made, so for a moment both exist over the
                // same bytes.
                v.factory.reset(new KlyBinaryViewFactory(v.data.get(), v.size, 7, KlyBinaryViewFactory::SceneCallback()));
            }
            sawValid = v.factory->isValid();
            if (sawValid)
                EXPECT_EQ(v.factory->getWidgetClassIndex("Wide"), 3);
            else
                EXPECT_EQ(v.factory->getWidgetClassCount(), 0u);
        }
        EXPECT_EQ(balance.leaked(), 0);
    }
    // Without this check, a factory that never became valid would pass after 200 refused loads.
    EXPECT_TRUE(sawValid);
}
