// The twelve list operations on constant lists (numbers, strings, resources
// with a counting manager), uninitialized properties and links.
#include "property_test_support.h"

using namespace proptest;

namespace {

// Keeps the container's own reports and drops those of other senders, so an expected list can be
// compared exactly, including the case of no report.
std::vector<std::string> containerReports(ReportCapture const& reports)
{
    std::vector<std::string> out;
    for (auto const& r : reports.all())
        if (r.sender == "PropertyContainer")
            out.push_back(r.text);
    return out;
}

// Begins with a blank so that it can be appended straight to a report's first sentence.
std::string const kHint = " Please configure debug database to get more detailed information.";

} // namespace

TEST(PropertyLists, AppendToAnUninitializedListCreatesAConstant)
{
    PropCore core;
    Model m(core, 1);
    m.read(PropertyStreamWriter().overwrite(1).none(0, T_LIST_I32).bytes());
    // Starts at 7 to show that the call really writes 0. An uninitialized list counts as empty and
    // its length is OK to ask for, whereas reading an uninitialized scalar is an error.
    uint32_t length = 7;
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.getListLength(core.ctx(), 0, length));
    EXPECT_EQ(0u, length);
    int calls = 0;
    ASSERT_TRUE(m.model.subscribe(core.ctx(), 0, 1, counter(&calls), false));
    int32_t v = 41;
    // The record already carries the list type, so the first append can create a list of one
    // element and turn the property into a constant.
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.appendListValue(core.ctx(), 0, T_I32, &v, 4));
    EXPECT_EQ(IT_CONST, m.implementation(0));
    EXPECT_EQ(T_LIST_I32, m.model.getPropertyType(core.ctx(), 0));
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.getListLength(core.ctx(), 0, length));
    EXPECT_EQ(1u, length);
    core.marker();
    // Creating the list counts as a change, and the observer hears of it at the marker.
    EXPECT_EQ(1, calls);
    m.model.removeObserver(core.ctx(), 0, 1);
}

// Each row: an operation on the constant int32 list {10, 20, 30} at
// property 0 (property 1 is uninitialized), its status, the reports and
// whether the observer hears of it.
TEST(PropertyLists, EdgeTable)
{
    // The fields give the whole visible result of one operation. Anything refused has to leave the
    // list at start and the observer silent.
    struct Row
    {
        char const* what;
        std::function<KlyPropertyStatus(Model&, KlyCoreContext*)> op;
        KlyPropertyStatus status;
        std::vector<std::string> reports;
        // An accepted remove notifies even if it takes nothing away: removing 0 elements at 0
        // calls the observer. Writing an equal element does not.
        bool notifies;
        // Contents of property 0 afterwards. Removing two from index 1 leaves {10}. Removing five
        // from index 2 would reach 7 in a list of 3 and is refused as a whole, not shortened to
        // what is there.
        std::vector<int32_t> after;
    };
    std::vector<int32_t> const start = {10, 20, 30};
    std::vector<Row> rows = {
        {"insert into an uninitialized property",
         [](Model& m, KlyCoreContext* c) {
             // Insert does not create a list the way append does, not even at index 0.
             int32_t v = 1;
             return m.model.insertListValue(c, 1, 0, T_I32, &v, 4);
         },
         KlyPropertyStatus::Failed, {"Failed to insert list element into property." + kHint}, false, start},
        {"read at the length",
         [](Model& m, KlyCoreContext* c) {
             int32_t v = 0;
             // The last valid index of three elements is 2. The report carries the index only when
             // the index is what was wrong.
             return m.model.readListValue(c, 0, 3, T_I32, &v, 4);
         },
         KlyPropertyStatus::IndexOutOfRange, {"Failed to read list element of property. Accessing at index 3." + kHint},
         false, start},
        {"write of the element it holds",
         [](Model& m, KlyCoreContext* c) {
             // Element 1 already is 20, so the write succeeds without a change and without a
             // notification.
             int32_t v = 20;
             return m.model.writeListValue(c, 0, 1, T_I32, &v, 4);
         },
         KlyPropertyStatus::OK, {}, false, start},
        {"write of another element",
         [](Model& m, KlyCoreContext* c) {
             int32_t v = 21;
             return m.model.writeListValue(c, 0, 1, T_I32, &v, 4);
         },
         KlyPropertyStatus::OK, {}, true, {10, 21, 30}},
        {"remove nothing at 0",
         [](Model& m, KlyCoreContext* c) { return m.model.removeListElements(c, 0, 0, 0); }, KlyPropertyStatus::OK,
         {}, true, start},
        {"remove two",
         [](Model& m, KlyCoreContext* c) { return m.model.removeListElements(c, 0, 1, 2); }, KlyPropertyStatus::OK,
         {}, true, {10}},
        // Sound forms of what would otherwise answer OK for nothing done.
        {"remove outside the list",
         [](Model& m, KlyCoreContext* c) { return m.model.removeListElements(c, 0, 2, 5); },
         KlyPropertyStatus::IndexOutOfRange,
         {"Failed to remove list element of property. Accessing at index 2." + kHint}, false, start},
        {"insert beyond the end",
         [](Model& m, KlyCoreContext* c) {
             // Insert accepts 0 to the length, here 3; 4 would leave a gap.
             int32_t v = 1;
             return m.model.insertListValue(c, 0, 4, T_I32, &v, 4);
         },
         KlyPropertyStatus::IndexOutOfRange,
         {"Failed to insert list element into property. Accessing at index 4." + kHint}, false, start},
        {"append of another element type",
         [](Model& m, KlyCoreContext* c) {
             // The size is right for a uint16, so it is the element type that is refused.
             uint16_t v = 1;
             return m.model.appendListValue(c, 0, T_U16, &v, 2);
         },
         KlyPropertyStatus::Failed, {"Failed to append list element to property." + kHint}, false, start},
        {"append of the wrong width",
         [](Model& m, KlyCoreContext* c) {
             // The type is right this time, but 2 bytes are offered for a 4-byte element.
             int32_t v = 1;
             return m.model.appendListValue(c, 0, T_I32, &v, 2);
         },
         KlyPropertyStatus::Failed, {"Failed to append list element to property." + kHint}, false, start},
        {"insert at the end",
         [](Model& m, KlyCoreContext* c) {
             // An index equal to the length is valid for insert and acts as an append.
             int32_t v = 40;
             return m.model.insertListValue(c, 0, 3, T_I32, &v, 4);
         },
         KlyPropertyStatus::OK, {}, true, {10, 20, 30, 40}},
        {"insert at the front (object form)",
         [](Model& m, KlyCoreContext* c) {
             // The object form takes no size; the element type alone tells how much is read from
             // the pointer.
             int32_t v = 5;
             return m.model.insertListObject(c, 0, 0, T_I32, &v);
         },
         KlyPropertyStatus::OK, {}, true, {5, 10, 20, 30}},
        {"clear", [](Model& m, KlyCoreContext* c) { return m.model.clearList(c, 0); }, KlyPropertyStatus::OK, {}, true,
         {}},
        {"clear an uninitialized property", [](Model& m, KlyCoreContext* c) { return m.model.clearList(c, 1); },
         KlyPropertyStatus::Failed, {"Failed to clear list elements of property." + kHint}, false, start},
        {"element size asked with another type",
         [](Model& m, KlyCoreContext* c) {
             // T_U32 is as wide as T_I32 but another type, so the question is refused. Unlike the
             // other failures here, it goes without a report.
             uint32_t size = 0;
             return m.model.getListElementSize(c, 0, 0, T_U32, size);
         },
         KlyPropertyStatus::Failed, {}, false, start},
    };
    for (Row const& row : rows)
    {
        SCOPED_TRACE(row.what);
        // A new core and model for each row, so no row sees the changes, observers or reports of
        // another.
        PropCore core;
        Model m(core, 2);
        m.read(PropertyStreamWriter().overwrite(2).constList(0, T_LIST_I32, 4, {10, 20, 30}).none(1, T_LIST_I32).bytes());
        int calls = 0;
        ASSERT_TRUE(m.model.subscribe(core.ctx(), 0, 1, counter(&calls), false));
        ReportCapture reports;
        EXPECT_EQ(row.status, row.op(m, core.ctx()));
        EXPECT_EQ(row.reports, containerReports(reports));
        // Notifications wait for the marker, so the calls are counted only after it.
        core.marker();
        EXPECT_EQ(row.notifies ? 1 : 0, calls);
        uint32_t length = 0;
        ASSERT_EQ(KlyPropertyStatus::OK, m.model.getListLength(core.ctx(), 0, length));
        std::vector<int32_t> now;
        for (uint32_t i = 0; i < length; ++i)
        {
            int32_t v = 0;
            EXPECT_EQ(KlyPropertyStatus::OK, m.model.readListObject(core.ctx(), 0, i, T_I32, &v));
            now.push_back(v);
        }
        EXPECT_EQ(row.after, now);
        // The observer points at calls, which is destroyed before the model, so it is removed
        // first.
        m.model.removeObserver(core.ctx(), 0, 1);
    }
}

TEST(PropertyLists, StringListsWorkByValueAndByObject)
{
    PropCore core;
    Model m(core, 1);
    m.read(PropertyStreamWriter().overwrite(1).constStringList(0, {"one", "two"}).bytes());
    // Sizes of strings include the terminator: "mid" takes 4. The list is now one, mid, two.
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.insertListValue(core.ctx(), 0, 1, T_STRING, "mid", 4));
    // The object form for strings expects a String object and not a character pointer.
    kly::container::String s("last");
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.appendListObject(core.ctx(), 0, T_STRING, &s));
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.writeListValue(core.ctx(), 0, 0, T_STRING, "first", 6));
    uint32_t size = 0;
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.getListElementSize(core.ctx(), 0, 0, T_STRING, size));
    // Five characters of "first" and the terminator.
    EXPECT_EQ(6u, size);
    std::vector<std::string> texts;
    uint32_t length = 0;
    ASSERT_EQ(KlyPropertyStatus::OK, m.model.getListLength(core.ctx(), 0, length));
    for (uint32_t i = 0; i < length; ++i)
    {
        char buffer[16] = {0};
        EXPECT_EQ(KlyPropertyStatus::OK, m.model.readListValue(core.ctx(), 0, i, T_STRING, buffer, sizeof buffer));
        texts.push_back(buffer);
    }
    EXPECT_EQ((std::vector<std::string>{"first", "mid", "two", "last"}), texts);
    // Takes out "mid" and "two", leaving "first" and "last".
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.removeListElements(core.ctx(), 0, 1, 2));
    ASSERT_EQ(KlyPropertyStatus::OK, m.model.getListLength(core.ctx(), 0, length));
    EXPECT_EQ(2u, length);
}

TEST(PropertyLists, ResourceListsHoldOneReferencePerHandle)
{
    PropCore core;
    // All counts below are relative to this one, so references held elsewhere do not matter.
    long before = core.images.outstanding();
    {
        Model m(core, 1);
        // Loading the list takes one reference for each of its four handles.
        m.read(PropertyStreamWriter().overwrite(1).constList(0, T_LIST_IMAGE, 4, {1, 2, 3, 4}).bytes());
        EXPECT_EQ(before + 4, core.images.outstanding());
        // Reading hands out a reference of the caller's own.
        KlyResourceHandle h;
        EXPECT_EQ(KlyPropertyStatus::OK, m.model.readListObject(core.ctx(), 0, 1, T_IMAGE, &h));
        EXPECT_EQ(before + 5, core.images.outstanding());
        // Gives back the reference the read handed out and leaves h empty; the list keeps its own.
        h.reset(0, nullptr);
        EXPECT_EQ(before + 4, core.images.outstanding());
        // Writing the same handle changes nothing; another one swaps the
        // references.
        KlyResourceValue same = core.images.getResource(1);
        // The list already holds this handle, so it takes no further reference. At this point
        // there are five: four in the list and the one from getResource.
        EXPECT_EQ(KlyPropertyStatus::OK, m.model.writeListValue(core.ctx(), 0, 0, T_IMAGE, &same, sizeof same));
        KlyResourceValue other = core.images.getResource(9);
        // The list takes a reference on the new handle and releases the old one, so its share
        // stays at four. The two that getResource gave to the test are returned below.
        EXPECT_EQ(KlyPropertyStatus::OK, m.model.writeListValue(core.ctx(), 0, 0, T_IMAGE, &other, sizeof other));
        core.images.removeRef(same);
        core.images.removeRef(other);
        EXPECT_EQ(before + 4, core.images.outstanding());
        // Remove three, releasing each.
        EXPECT_EQ(KlyPropertyStatus::OK, m.model.removeListElements(core.ctx(), 0, 0, 3));
        uint32_t length = 0;
        EXPECT_EQ(KlyPropertyStatus::OK, m.model.getListLength(core.ctx(), 0, length));
        EXPECT_EQ(1u, length);
        EXPECT_EQ(before + 1, core.images.outstanding());
        ReportCapture reports;
        // One element is left, so index 1 is outside. Nothing may be released for a refused
        // remove.
        EXPECT_EQ(KlyPropertyStatus::IndexOutOfRange, m.model.removeListElements(core.ctx(), 0, 1, 1));
        // Copies the empty h, so no reference is taken until the reset on the next line.
        KlyResourceHandle more(h);
        more.reset(core.images.getResource(5), &core.images);
        EXPECT_EQ(KlyPropertyStatus::OK, m.model.appendListObject(core.ctx(), 0, T_IMAGE, &more));
        // Two elements in the list plus the one that more still holds. Appending an object takes a
        // reference of the list's own and does not use up the caller's.
        EXPECT_EQ(before + 3, core.images.outstanding());
    }
    // Leaving the block destroyed more and the model, so each remaining reference must be back.
    EXPECT_EQ(before, core.images.outstanding());
    // Checked separately because a balanced total could hide one release too many that is offset
    // by a leak.
    EXPECT_FALSE(core.images.overReleased());
}

TEST(PropertyLists, LinksForwardListOperations)
{
    PropCore core;
    ConstantObjectTableWriter table;
    uint32_t toZero = table.addSelfPath(0);
    Model m(core, 2);
    // Property 1 is a link to the list in property 0. The calls below switch between the two to
    // show that both reach the same list.
    m.read(PropertyStreamWriter().overwrite(2).constList(0, T_LIST_U16, 2, {7, 8}).link(1, T_LIST_U16, toZero).bytes(),
           &table);
    uint16_t v = 9;
    // Appended through the link; the length is then asked of property 0 directly and has grown
    // from 2 to 3.
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.appendListValue(core.ctx(), 1, T_U16, &v, 2));
    uint32_t length = 0;
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.getListLength(core.ctx(), 0, length));
    EXPECT_EQ(3u, length);
    uint16_t got = 0;
    // The other direction: reading through the link finds the new element at index 2.
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.readListValue(core.ctx(), 1, 2, T_U16, &got, 2));
    EXPECT_EQ(9, got);
    uint32_t size = 0;
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.getListElementSize(core.ctx(), 1, 0, T_U16, size));
    // The width of one uint16, not of the whole list.
    EXPECT_EQ(2u, size);
    // Clearing through the link empties the list of property 0.
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.clearList(core.ctx(), 1));
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.getListLength(core.ctx(), 0, length));
    EXPECT_EQ(0u, length);
}
