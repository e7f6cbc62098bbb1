// Typed access of property containers over a mediator model: constants,
// links (with their depth limit), the real datapool, list-element
// references, status mapping and both forms of the error report.
#include "property_test_support.h"

#include "DpCore.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolFileWriter.h"

using namespace proptest;
using klytest::DatapoolDeclarationWriter;
using klytest::DatapoolValueWriter;

namespace {

// Context 1 combined with the KlyDpIndexForm bits. DpWorld passes this form to setScriptContext,
// while loadValues and the declaration take the plain 1.
unsigned const Ctx1 = 1 | KlyDpIndexForm;

// The values serve as item indexes into the datapool, so their order has to follow the addItem
// calls in DpWorld: iList is 2 because the list class is added third. Moving an entry here without
// moving its addItem call makes the tests address a different item.
enum Item : uint32_t
{
    iInt,       // int32 5
    iReadOnly,  // int32 3, read-only
    iList,      // list of int32 10, 20, 30
    iNegative,  // int32 -1
    iText,      // string "dp"
    iVirtual,   // virtual int32 without scripts
    iCount
};

// loadValues takes a usage callback; these tests have no interest in what it reports.
void noUsage(unsigned, int) {}

// A virtual item's record without observed items, events or scripts.
std::vector<uint8_t> scriptlessVirtual()
{
    std::vector<uint8_t> b(40, 0);
    // Stores v with its lowest byte first, whatever the byte order of the machine: 28 becomes 28,
    // 0, 0, 0.
    auto put = [&b](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, 24);
    put(4, 28);
    // This value and the next are distances from the field's own position to the end of the 40
    // bytes: 12 from offset 28 and 4 from offset 36. Changing the buffer size means changing both.
    put(28, 40 - 28);
    put(36, 40 - 36);
    return b;
}

// A core joined to a real datapool that holds the items of the enum above. The constructor loads
// the declaration, hooks the datapool into the core's context, sets the script context and then
// loads the values; the destructor undoes the hook first. Tests reach the items through IT_ITEM
// records whose value is the item index.
struct DpWorld
{
    DpWorld()
    {
        DatapoolDeclarationWriter w;
        w.addContext(1);
        w.addItem(w.addClass(T_I32, DpCore::KindScalar, 0, 0));
        // The trailing 1 is the one difference from the class of iInt, and this is the item whose
        // writes are expected to answer ReadOnly.
        w.addItem(w.addClass(T_I32, DpCore::KindScalar, 0, 0, 1));
        w.addItem(w.addClass(T_LIST_I32, DpCore::KindList, 0, 0));
        w.addItem(w.addClass(T_I32, DpCore::KindScalar, 0, 0));
        w.addItem(w.addClass(T_STRING, DpCore::KindScalar, 0, 0));
        // Virtual items get their value record from scriptlessVirtual, so a write finds no script
        // to run and answers NoScript.
        w.addItem(w.addClass(T_I32, DpCore::KindVirtualScalar, 0, 0));
        declaration = w.bytes();
        EXPECT_EQ(KlyDatapoolStatus::OK,
                  dp.loadDeclaration(declaration.data(), static_cast<uint32_t>(declaration.size()), &core.types,
                                     nullptr));
        DatapoolValueWriter v;
        v.contextId = 1;
        v.raw(iInt, 5);
        v.raw(iReadOnly, 3);
        v.list<int32_t>(iList, {10, 20, 30});
        // raw takes an unsigned word, so -1 is stored as 0xFFFFFFFF and turns into -1 again when
        // it is read as int32.
        v.raw(iNegative, static_cast<uint32_t>(-1));
        v.text(iText, "dp");
        v.data(iVirtual, scriptlessVirtual());
        values = v.bytes();
        core.context().datapoolAccess = &dp;
        EXPECT_EQ(KlyDatapoolStatus::OK, dp.setScriptContext(Ctx1, &core.context()));
        EXPECT_EQ(KlyDatapoolStatus::OK, dp.loadValues(1, values.data(), static_cast<uint32_t>(values.size()), 0,
                                                       DpCore::FileUsageCallback(&noUsage), 0, true));
    }
    ~DpWorld()
    {
        // The context keeps only a pointer to dp, so it is cleared before dp is unloaded and
        // destroyed; core is declared first and therefore outlives dp.
        core.context().datapoolAccess = nullptr;
        dp.unloadDeclaration();
    }

    // The member order matters. Members are destroyed in reverse, so dp goes before the two byte
    // buffers it was loaded from and before core, whose type manager it was given.
    PropCore core;
    std::vector<uint8_t> declaration;
    std::vector<uint8_t> values;
    KlyDatapoolAccessImpl dp;
};

// A mediator model with a debug id and, optionally, a report location.
class NamedModel : public KlyMediatorModel
{
public:
    // The same count goes to allocateRecords and to the base class, since the record array and the
    // index limit have to agree. The records start out uninitialized. Tests that set a record call
    // destroyProperties themselves before the model goes.
    NamedModel(uint16_t count, uint32_t debugId, uint64_t location)
        : KlyMediatorModel(1, KlyPropertyContainerImpl::allocateRecords(count), count), m_debugId(debugId),
          m_location(location)
    {
    }
    uint32_t getDebugId() override { return m_debugId; }
    // Zero stands for no location. Otherwise the upper 32 bits arrive in the report as its number
    // and the lower 32 bits as its location text.
    uint64_t getDebugLocation(KlyCoreContext*) override { return m_location; }

private:
    uint32_t m_debugId;
    uint64_t m_location;
};

// A link record owned by the property it is set into.
KlyPropertyRecord linkRecord(KlyPropertyContainer* target, uint16_t index, uint32_t valueType)
{
    // Taken from KlyMemoryManager because ownership passes on with the record; nothing in these
    // tests frees it directly.
    Kly_WV_LinkProperty* link =
        static_cast<Kly_WV_LinkProperty*>(KlyMemoryManager::callocMem(1, sizeof(Kly_WV_LinkProperty)));
    // A null target is allowed here and gives a link that leads nowhere, which one of the tests
    // below needs.
    link->target = target;
    link->propertyIndex = index;
    KlyPropertyRecord r;
    // The value field carries the address of the link; the IT_LINK in the header is what marks it
    // as an address and not a plain number.
    r.value = reinterpret_cast<uintptr_t>(link);
    r.header = KlyPropertyRecord::makeHeader(IT_LINK, valueType);
    return r;
}

// For implementations that keep their value in the record itself: the number for IT_CONST, the
// item index for IT_ITEM. No memory is allocated, so such a record has nothing to release.
KlyPropertyRecord plainRecord(uint32_t implementation, uint32_t valueType, uintptr_t value)
{
    KlyPropertyRecord r;
    r.value = value;
    r.header = KlyPropertyRecord::makeHeader(implementation, valueType);
    return r;
}

// For implementations whose value is the address of a small struct, here a list item paired with
// an index. The payload is assigned into raw memory in which no constructor has run, so T has to
// be a plain struct.
template <typename T>
KlyPropertyRecord pairRecord(uint32_t implementation, uint32_t valueType, T const& payload)
{
    T* p = static_cast<T*>(KlyMemoryManager::callocMem(1, sizeof(T)));
    *p = payload;
    return plainRecord(implementation, valueType, reinterpret_cast<uintptr_t>(p));
}

} // namespace

TEST(PropertyContainer, ABoolReadIntoTwoBytesFailsWithTheGenericReport)
{
    PropCore core;
    Model m(core, 1);
    m.read(PropertyStreamWriter().overwrite(1).constU8(0, T_BOOL, 1).bytes());
    ReportCapture reports;
    uint16_t wide = 0;
    // The stored bool takes one byte and the caller offers two. The type matches, so the size
    // alone makes the read fail.
    EXPECT_EQ(KlyPropertyStatus::Failed, m.model.readValue(core.ctx(), 0, T_BOOL, &wide, 2));
    // ASSERT and not EXPECT, because the lines below index the first report and an empty list
    // would make that undefined.
    ASSERT_EQ(1u, reports.all().size());
    EXPECT_EQ(1, reports.all()[0].type);
    EXPECT_EQ("PropertyContainer: Failed to read property. Please configure debug database to get more detailed "
              "information.",
              reports.texts()[0]);
}

TEST(PropertyContainer, ReportsNameThePropertyAndCarryTheLocation)
{
    PropCore core;
    // Container id 7: property 0 is string 2 ("visible").
    core.database.entries[2] = "visible";
    core.database.records[std::make_pair(7u, 3u)] = {1, 0, 0, 0, 2, 0, 0, 0};
    {
        NamedModel named(1, 7, 0);
        EXPECT_STREQ("visible", named.getDebugPropertyName(core.ctx(), 0));
        // The database names just one property of this container, and index 1 also lies at the
        // container's count of 1, so there is no name to give.
        EXPECT_EQ(nullptr, named.getDebugPropertyName(core.ctx(), 1));
        ReportCapture reports;
        int32_t v = 0;
        // Record 0 was allocated but never set, which has a status and a text of its own. That
        // text leaves the name out, although the database knows it.
        EXPECT_EQ(KlyPropertyStatus::Uninitialized, named.readValue(core.ctx(), 0, T_I32, &v, 4));
        ASSERT_EQ(1u, reports.texts().size());
        EXPECT_EQ("PropertyContainer: Internal error! Failed to read uninitialized property. Please configure debug "
                  "database to get more detailed information.",
                  reports.texts()[0]);
        reports.clear();
        // A constant of another type: the generic text with the name.
        named.setProperty(core.ctx(), 0, plainRecord(IT_CONST, T_U32, 1));
        // T_U32 and T_I32 are both four bytes wide, so the size fits and only the type id differs.
        // Types are compared exactly; there is no conversion between signed and unsigned.
        EXPECT_EQ(KlyPropertyStatus::Failed, named.readValue(core.ctx(), 0, T_I32, &v, 4));
        EXPECT_EQ(std::vector<std::string>{"PropertyContainer: Failed to read property 'visible'. Please configure "
                                           "debug database to get more detailed information."},
                  reports.texts());
        // Called while core still exists, since releasing the records takes its context.
        named.destroyProperties(core.ctx());
    }
    {
        // The location packs two numbers: 9 in the upper half and 1234 in the lower half, which
        // the report hands back as number 9 and location text "1234".
        NamedModel located(1, 7, (uint64_t(9) << 32) | 1234u);
        ReportCapture reports;
        located.setProperty(core.ctx(), 0, plainRecord(IT_CONST, T_U32, 1));
        int32_t v = 0;
        EXPECT_EQ(KlyPropertyStatus::Failed, located.writeValue(core.ctx(), 0, T_I32, &v, 4));
        ASSERT_EQ(1u, reports.all().size());
        // With a location at hand the text names the property and drops the advice to configure a
        // debug database.
        EXPECT_EQ("Failed to write property 'visible'.", reports.all()[0].text);
        EXPECT_EQ("1234", reports.all()[0].location);
        EXPECT_EQ(9, reports.all()[0].number);
        located.destroyProperties(core.ctx());
    }
}

TEST(PropertyContainer, WritingTheSameInt32TwiceNotifiesOnce)
{
    PropCore core;
    Model m(core, 1);
    m.read(PropertyStreamWriter().overwrite(1).constU32(0, T_I32, 1).bytes());
    int calls = 0;
    // The id 77 identifies this observer again when it is removed at the end.
    ASSERT_TRUE(m.model.subscribe(core.ctx(), 0, 77, counter(&calls), false));
    EXPECT_EQ(KlyPropertyStatus::OK, m.writeI32(0, 2));
    // Observers are not called from within the write. They are called when the step marker is
    // reached, so the count is checked after it.
    core.marker();
    EXPECT_EQ(1, calls);
    // Remembered to show that writing an equal value does not even ask for a step, which the
    // unchanged call count alone would not prove.
    unsigned requests = core.runtime.stepRequests;
    EXPECT_EQ(KlyPropertyStatus::OK, m.writeI32(0, 2));
    core.marker();
    EXPECT_EQ(1, calls);
    EXPECT_EQ(requests, core.runtime.stepRequests);
    // The observer holds the address of calls, which goes out of scope before m and core do, so it
    // is removed while the counter still exists.
    m.model.removeObserver(core.ctx(), 0, 77);
}

TEST(PropertyContainer, AStringWrittenToAnUninitializedStringPropertyBecomesAConstant)
{
    PropCore core;
    // Two records, but the stream below describes only record 0. Record 1 stays without a value
    // type for the last part of the test.
    Model m(core, 2);
    m.read(PropertyStreamWriter().overwrite(1).none(0, T_STRING).bytes());
    int calls = 0;
    ASSERT_TRUE(m.model.subscribe(core.ctx(), 0, 1, counter(&calls), false));
    EXPECT_FALSE(m.model.isPropertyValid(0));
    // The size includes the terminator: five characters and one zero byte make 6.
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.writeValue(core.ctx(), 0, T_STRING, "hello", 6));
    // The write changed the implementation from none to constant, which is what makes the property
    // valid from here on.
    EXPECT_EQ(IT_CONST, m.implementation(0));
    EXPECT_TRUE(m.model.isPropertyValid(0));
    EXPECT_EQ("hello", m.str(0));
    core.marker();
    EXPECT_EQ(1, calls);
    // Record 1 still has the invalid value type.
    ReportCapture reports;
    // The same text and size worked for record 0; the difference is the missing value type, so the
    // write is refused and reported.
    EXPECT_EQ(KlyPropertyStatus::Failed, m.model.writeValue(core.ctx(), 1, T_STRING, "hello", 6));
    EXPECT_EQ(1u, reports.all().size());
    m.model.removeObserver(core.ctx(), 0, 1);
}

TEST(PropertyContainer, StringsAreCutAtACharacterBoundary)
{
    PropCore core;
    Model m(core, 1);
    // The text is four bytes long: one for a, two (C3 A4) for the second character, one for z.
    m.read(PropertyStreamWriter().overwrite(1).constString(0, "a\xC3\xA4z").bytes());
    // Filled with x so that a missing terminator would show up in the comparison.
    char buffer[3] = {'x', 'x', 'x'};
    // Three bytes leave room for two and the terminator. The second byte would be C3, the first
    // half of a two-byte character, so the cut moves back and only "a" is delivered. A shortened
    // text still counts as OK.
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.readValue(core.ctx(), 0, T_STRING, buffer, 3));
    EXPECT_STREQ("a", buffer);
    ReportCapture reports;
    // A buffer of size 0 cannot even take the terminator, so this fails where a short buffer
    // merely truncates.
    EXPECT_EQ(KlyPropertyStatus::Failed, m.model.readValue(core.ctx(), 0, T_STRING, buffer, 0));
    uint32_t size = 0;
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.getValueSize(core.ctx(), 0, T_STRING, size));
    // Four bytes of text plus the terminator. This is the buffer size a caller needs to read the
    // string uncut.
    EXPECT_EQ(5u, size);
}

TEST(PropertyContainer, IndexAtTheCountIsInvalidWithoutReport)
{
    PropCore core;
    Model m(core, 2);
    // Opened before the first call so that the empty check at the end covers all five of them.
    ReportCapture reports;
    // With a count of 2 the valid indexes are 0 and 1, so 2 is the first one outside.
    EXPECT_EQ(T_INVALID, m.model.getPropertyType(core.ctx(), 2));
    int32_t v = 0;
    EXPECT_EQ(KlyPropertyStatus::Failed, m.model.readValue(core.ctx(), 2, T_I32, &v, 4));
    EXPECT_EQ(KlyPropertyStatus::Failed, m.model.writeValue(core.ctx(), 2, T_I32, &v, 4));
    EXPECT_FALSE(m.model.isPropertyValid(2));
    EXPECT_FALSE(m.model.reservedQuery(1, 2));
    EXPECT_TRUE(reports.all().empty());
}

TEST(PropertyContainer, ALinkWithoutTargetFailsToReadButExecutes)
{
    PropCore core;
    Model m(core, 1);
    m.model.setProperty(core.ctx(), 0, linkRecord(nullptr, 0, T_I32));
    ReportCapture reports;
    m.i32(0, KlyPropertyStatus::Failed);
    EXPECT_EQ(1u, reports.all().size());
    // Executing a link that leads nowhere has nothing to run and counts as success, in contrast to
    // reading it, where a value is owed.
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.execute(core.ctx(), 0));
}

TEST(PropertyContainer, PlaceholderZeroIsTheModelAsAWidget)
{
    PropCore core;
    Model m(core, 1);
    KlyParameterStackImpl& stack = core.stack();
    ASSERT_TRUE(m.model.resolvePlaceholder(0, stack));
    unsigned type = 0;
    ASSERT_EQ(1u, stack.GetLength());
    ASSERT_TRUE(stack.GetTypeId(0, type));
    // The type id the model's pointer is pushed under; the pop below has to name the same one.
    EXPECT_EQ(51u, type);
    uintptr_t pointer = 0;
    ASSERT_TRUE(stack.Scalar_PopValue(51, &pointer, sizeof pointer));
    // The cast to KlyPropertyContainer comes before the conversion to a number, because a base
    // class may lie at another address than the object itself. The stack holds the address of the
    // container part.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(static_cast<KlyPropertyContainer*>(&m.model)), pointer);
    // The value is a widget model too: an empty root, so a tree step or a
    // feature look-up from it finds nothing.
    KlyWidgetModel* widget = reinterpret_cast<KlyWidgetModel*>(pointer);
    EXPECT_EQ(nullptr, widget->getParent());
    EXPECT_EQ(nullptr, widget->getChild(core.ctx(), 0));
    EXPECT_EQ(0u, widget->getFeatureCount(core.ctx()));
    EXPECT_EQ(nullptr, widget->getFeature(core.ctx(), 0));
    EXPECT_EQ(nullptr, widget->getImplementation());
    EXPECT_FALSE(widget->addChild(core.ctx(), widget));
    // Starts recording only now, so the trace found below stems from the unknown placeholder.
    klytest::TraceRecorder traces({&KLY_WidgetSDK});
    EXPECT_FALSE(m.model.resolvePlaceholder(7, stack));
    EXPECT_TRUE(traces.contains("[KlyMediatorModel::resolvePlaceholder] couldn't resolve 7"));
    // The first placeholder was popped above and the failed one must push nothing, so the stack is
    // empty.
    EXPECT_EQ(0u, stack.GetLength());
}

TEST(PropertyContainer, DatapoolStatusesMapToPropertyStatuses)
{
    DpWorld w;
    PropCore& core = w.core;
    Model m(core, 9);
    m.model.setProperty(core.ctx(), 0, plainRecord(IT_ITEM, T_I32, iInt));
    // A list type laid over a scalar item on purpose. The container accepts the record, and the
    // datapool then refuses to clear the item.
    m.model.setProperty(core.ctx(), 8, plainRecord(IT_ITEM, T_LIST_I32, iReadOnly));
    m.model.setProperty(core.ctx(), 1, plainRecord(IT_ITEM, T_I32, iReadOnly));
    m.model.setProperty(core.ctx(), 2, plainRecord(IT_ITEM, T_I32, iVirtual));
    // Element 1 of the list {10, 20, 30}, with the index fixed in the record; it reads as 20.
    m.model.setProperty(core.ctx(), 3, pairRecord(IT_LER_DP_C, T_I32, KlyLER_DP_C_Property{iList, 1}));
    m.model.setProperty(core.ctx(), 4, pairRecord(IT_LER_DP_C, T_I32, KlyLER_DP_C_Property{iList, 5}));
    // Here the index is itself read from a datapool item. That item holds -1, which names no
    // element at all and answers Failed, not IndexOutOfRange.
    m.model.setProperty(core.ctx(), 5, pairRecord(IT_LER_DP_DP, T_I32, KlyLER_DP_DP_Property{iList, iNegative}));
    m.model.setProperty(core.ctx(), 6, plainRecord(IT_ITEM, T_STRING, iText));
    // Uses iInt as its index, the same item that property 0 reads and writes. A write through
    // property 0 therefore also moves this reference.
    m.model.setProperty(core.ctx(), 7, pairRecord(IT_LER_DP_DP, T_I32, KlyLER_DP_DP_Property{iList, iInt}));
    ReportCapture reports;
    EXPECT_EQ(5, m.i32(0));
    // Goes through to the datapool item, so from now on property 7 points at element 8.
    EXPECT_EQ(KlyPropertyStatus::OK, m.writeI32(0, 8));
    EXPECT_EQ(8, m.i32(0));
    EXPECT_EQ(20, m.i32(3));
    EXPECT_TRUE(reports.all().empty());

    // One refused access: the operation, the status it must return and the beginning of the
    // container's own report. The advice about the debug database is the same for each row and is
    // appended in the loop.
    struct Row
    {
        char const* what;
        std::function<KlyPropertyStatus()> op;
        KlyPropertyStatus status;
        char const* text;
    };
    // The operations capture m and core by reference and run only in the loop below, once each.
    std::vector<Row> rows = {
        {"read-only item", [&] { return m.writeI32(1, 4); }, KlyPropertyStatus::ReadOnly,
         "Failed to write property. Property is read-only."},
        {"virtual item without write script", [&] { return m.writeI32(2, 4); }, KlyPropertyStatus::NoScript,
         "Failed to write property. Script is missing."},
        {"element past the list", [&] {
             int32_t v = 0;
             return m.model.readValue(core.ctx(), 4, T_I32, &v, 4);
         },
         KlyPropertyStatus::IndexOutOfRange, "Failed to read property."},
        {"index item holding -1", [&] {
             int32_t v = 0;
             return m.model.readValue(core.ctx(), 5, T_I32, &v, 4);
         },
         KlyPropertyStatus::Failed, "Failed to read property."},
        {"item read with the wrong type", [&] {
             // Property 6 declares T_STRING, so asking for an int32 is a type mismatch.
             int32_t v = 0;
             return m.model.readValue(core.ctx(), 6, T_I32, &v, 4);
         },
         KlyPropertyStatus::Failed, "Failed to read property."},
        {"clear refused by the datapool", [&] { return m.model.clearList(core.ctx(), 8); },
         KlyPropertyStatus::Failed, "Failed to clear list elements of property."},
    };
    for (Row const& row : rows)
    {
        SCOPED_TRACE(row.what);
        reports.clear();
        EXPECT_EQ(row.status, row.op());
        // The datapool sends its own report of a refused access.
        std::vector<std::string> ours;
        // Only the container's own reports are compared, so the test does not depend on how the
        // datapool words its reports.
        for (auto const& r : reports.all())
            if (r.sender == "PropertyContainer")
                ours.push_back(r.text);
        EXPECT_EQ(std::vector<std::string>{row.text +
                                           std::string(" Please configure debug database to get more detailed "
                                                       "information.")},
                  ours);
    }
    EXPECT_EQ("dp", m.str(6));
    // The index item holds 8 now: past the list.
    reports.clear();
    // Index 8 against three elements. The scalar item is readable and the index is not negative,
    // so the status is IndexOutOfRange and not the Failed of the -1 case.
    m.i32(7, KlyPropertyStatus::IndexOutOfRange);
}

TEST(PropertyContainer, ASelfLinkAndA21ContainerChainEndWithFailed)
{
    PropCore core;
    ReportCapture reports;
    {
        Model m(core, 1);
        // The link leads back to its own property, so following it never arrives at a value. The
        // depth limit turns that into Failed instead of endless recursion.
        m.model.setProperty(core.ctx(), 0, linkRecord(&m.model, 0, T_I32));
        m.i32(0, KlyPropertyStatus::Failed);
        uint32_t size = 0;
        EXPECT_EQ(KlyPropertyStatus::Failed, m.model.getValueSize(core.ctx(), 0, T_STRING, size));
        EXPECT_EQ(KlyPropertyStatus::Failed, m.model.execute(core.ctx(), 0));
        uint32_t length = 0;
        EXPECT_EQ(KlyPropertyStatus::Failed, m.model.getListLength(core.ctx(), 0, length));
        EXPECT_FALSE(m.model.observe(core.ctx(), 0, 0));
        // The depth count lives in the core context and is shared by later accesses. Each failed
        // call has to take back what it added, or following reads would begin with part of the
        // limit used up.
        EXPECT_EQ(0u, core.ctx()->propertyLinkDepth);
    }
    // Containers 0..n: each property 0 links to the next, the last holds 9.
    auto chain = [&core](unsigned links) {
        std::vector<std::unique_ptr<Model>> models;
        // Builds links + 1 containers. All of them exist before the first link is made, because
        // each link stores the address of the next model.
        for (unsigned i = 0; i <= links; ++i)
            models.emplace_back(new Model(core, 1));
        for (unsigned i = 0; i < links; ++i)
            models[i]->model.setProperty(core.ctx(), 0, linkRecord(&models[i + 1]->model, 0, T_I32));
        models[links]->model.setProperty(core.ctx(), 0, plainRecord(IT_CONST, T_I32, 9));
        int32_t v = 0;
        KlyPropertyStatus s = models[0]->model.readValue(core.ctx(), 0, T_I32, &v, 4);
        return std::make_pair(s, v);
    };
    // Twenty links through 21 containers still reach the constant 9; one link more passes the
    // limit. The pair compares status and value together.
    EXPECT_EQ(std::make_pair(KlyPropertyStatus::OK, 9), chain(20));
    EXPECT_EQ(KlyPropertyStatus::Failed, chain(21).first);
    EXPECT_EQ(0u, core.ctx()->propertyLinkDepth);
}

TEST(PropertyContainer, ObserveReachesTheItemOverTwentyLinksNotTwentyOne)
{
    DpWorld w;
    PropCore& core = w.core;
    // The same chain as in the test before, but ending in a datapool item, and it is observed
    // instead of read. Observing has to follow links by the same limit as reading does.
    auto observeChain = [&core](unsigned links) {
        std::vector<std::unique_ptr<Model>> models;
        for (unsigned i = 0; i <= links; ++i)
            models.emplace_back(new Model(core, 1));
        for (unsigned i = 0; i < links; ++i)
            models[i]->model.setProperty(core.ctx(), 0, linkRecord(&models[i + 1]->model, 0, T_I32));
        models[links]->model.setProperty(core.ctx(), 0, plainRecord(IT_ITEM, T_I32, iInt));
        return models[0]->model.observe(core.ctx(), 0, 0);
    };
    EXPECT_TRUE(observeChain(20));
    EXPECT_FALSE(observeChain(21));
}

TEST(PropertyContainer, ExecuteRunsScriptsAndForwardsLinks)
{
    PropCore core;
    int calls = 0;
    struct Probe
    {
        // Receives the target registered with it, here the address of calls, and leaves the script
        // stack alone.
        static void call(void* target, KlyParameterStackImpl&) { ++*static_cast<int*>(target); }
    };
    // Slot 3 has to match the u32(3) operand in the script below, which looks the function up by
    // that number.
    core.registry.set(3, KlyActionRecord{&calls, &Probe::call});
    ConstantObjectTableWriter table;
    uint32_t script =
        table.addScript(ScriptAssembler().op("eMkClosureForeignFunction").u32(3).op("eExecuteClosure").code());
    uint32_t self = table.addSelfPath(0);
    Model m(core, 3);
    // Three kinds of property to execute: a script, a link to that script and a constant.
    m.read(PropertyStreamWriter().overwrite(3).script(0, T_I32, script).link(1, T_I32, self).constU32(2, T_I32, 1).bytes(),
           &table);
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.execute(core.ctx(), 0));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.execute(core.ctx(), 1));
    // The link ran the script of property 0 once more, so the count grows by exactly one.
    EXPECT_EQ(2, calls);
    // A constant has nothing to run. Execute answers OK and the count stays at 2.
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.execute(core.ctx(), 2));
    EXPECT_EQ(2, calls);
}

#include "KlyWidgetSetProps.h"

// A function-typed script property called with arguments: the script reads
// its argument and answers whether it is 7, directly and over a link; what
// it leaves besides its answer is dropped with the call's frame, and a plain
// execute still drops what the same script leaves.
TEST(PropertyContainer, FunctionCallsPassArgumentsAndReturnTheResult)
{
    PropCore core;
    KlyType const* argument = core.types.getType(KLY_TYPE_INT32);
    // A function from one int32 to bool. It has to be registered with the type manager to get an
    // id, because property records name their value type by id.
    KlyTypeFunction signature(&argument, 1, core.types.getType(KLY_TYPE_BOOL), 0);
    uint32_t function = core.types.addType(KlyTypeManagerImpl::NextFreeId, &signature)->getTypeId();
    ConstantObjectTableWriter table;
    // The argument already lies on the stack when the script starts, so pushing 7 and comparing is
    // all it needs. The bool left on top is the answer.
    uint32_t isSeven = table.addScript(ScriptAssembler().pushInt(7).op("eEqualIntegerI32").code());
    // Answers true and leaves its argument, a string and an int under it.
    uint32_t leaves = table.addScript(ScriptAssembler().pushString("left").pushInt(2).pushBool(true).code());
    uint32_t self = table.addSelfPath(0);
    // Pops its argument and leaves nothing, so there is no bool to fetch and the call has to fail.
    uint32_t none = table.addScript(ScriptAssembler().op("ePopIntegerI32").code());
    Model m(core, 4);
    m.read(PropertyStreamWriter()
               .overwrite(4)
               .script(0, function, isSeven)
               .link(1, function, self)
               .script(2, function, leaves)
               .script(3, function, none)
               .bytes(),
           &table);
    KlyParameterStackImpl& stack = core.stack();
    // A value put below the calls as a guard. Any call that pops too much would take it or change
    // the depth; it is popped and compared at the very end.
    ASSERT_TRUE(stack.Scalar_PushValue(KLY_TYPE_INT32, &function, 4));
    unsigned depth = stack.GetLength();
    klyws::ScriptValue const kinds[] = {klyws::ScriptInt};
    struct Case
    {
        char const* what;
        uint16_t property;
        int32_t argument;
        bool ok;
        bool answer;
    } cases[] = {
        {"script, its value", 0, 7, true, true},
        {"script, another value", 0, 3, true, false},
        {"over a link", 1, 7, true, true},
        {"leaves values under its answer", 2, 7, true, true},
        {"answers nothing", 3, 7, false, false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Preset to the opposite of the expected answer, so a call that returns true without
        // setting it is noticed.
        bool answer = !c.answer;
        EXPECT_EQ(c.ok, klyws::callScript(core.ctx(), &m.model, c.property, kinds, &c.argument, 1, klyws::ScriptBool,
                                          &answer));
        if (c.ok)
        {
            EXPECT_EQ(c.answer, answer);
        }
        // Holds for the failing case as well: a call without an answer must still leave the
        // caller's stack as it was.
        EXPECT_EQ(depth, stack.GetLength());
        EXPECT_EQ(0u, stack.StashCount());
    }
    // Each call leaves an argument, a string and an int under its answer. If they were not
    // dropped, 10000 calls would pile up 30000 values.
    for (int32_t i = 0; i < 10000; ++i)
    {
        bool answer = false;
        int32_t seven = 7;
        ASSERT_TRUE(klyws::callScript(core.ctx(), &m.model, 2, kinds, &seven, 1, klyws::ScriptBool, &answer));
        ASSERT_TRUE(answer);
    }
    EXPECT_EQ(depth, stack.GetLength());
    // A plain execute keeps no argument frame and drops what the script left.
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.execute(core.ctx(), 2));
    // A plain execute passes no argument and fetches no answer, so the string, the int and the
    // bool must all be gone.
    EXPECT_EQ(depth, stack.GetLength());
    int32_t below = 0;
    ASSERT_TRUE(stack.Scalar_PopValue(KLY_TYPE_INT32, &below, 4));
    EXPECT_EQ(static_cast<int32_t>(function), below);
}

#include "KlyFileDebugDatabase.h"
#include "KlyKdbgWriter.h"

// The names come from a debug database file: the record of id 1 announces
// three names and holds two, so property 2 has none.
TEST(PropertyContainer, NamesComeFromTheDebugDatabaseFile)
{
    PropCore core;
    klytest::KdbgWriter writer;
    uint32_t unnamed = writer.addString("unused");
    uint32_t name = writer.addString("speed");
    // Announces 3 names but supplies two, in property order: "unused" for 0 and "speed" for 1.
    // Looking up property 2 has to notice the end of the record and return null.
    uint32_t id = writer.addId({klytest::KdbgWriter::words(3, {3, unnamed, name})});
    std::vector<uint8_t> file = writer.bytes();
    KlyFileDebugDatabase database;
    ASSERT_EQ(1u, database.openBytes(file.data(), file.size()));
    // Replaces the core's usual database for this test.
    core.model.database = &database;
    NamedModel named(3, id, 0);
    EXPECT_STREQ("speed", named.getDebugPropertyName(core.ctx(), 1));
    EXPECT_EQ(nullptr, named.getDebugPropertyName(core.ctx(), 2));
    named.setProperty(core.ctx(), 1, plainRecord(IT_CONST, T_U32, 1));
    ReportCapture reports;
    uint8_t small = 0;
    // The type matches and the size does not: one byte is offered for a four-byte value.
    EXPECT_EQ(KlyPropertyStatus::Failed, named.readValue(core.ctx(), 1, T_U32, &small, 1));
    EXPECT_EQ(std::vector<std::string>{"PropertyContainer: Failed to read property 'speed'. Please configure debug "
                                       "database to get more detailed information."},
              reports.texts());
    named.destroyProperties(core.ctx());
    // The file database is a local that is destroyed before core, so the core's own database is
    // put back first.
    core.model.database = &core.database;
}

// Scripts reach a mediator model through its placeholder 0 and read and
// write it with the container operations; a failed read on a valid index
// gives the container's report and the script's.
TEST(PropertyContainer, ScriptsReadAndWriteAMediatorModel)
{
    PropCore core;
    Model m(core, 2);
    m.read(PropertyStreamWriter().overwrite(2).constU32(0, T_I32, 41).constString(1, "abc").bytes());
    ReportCapture reports;
    // Runs a script with m.model as the container it works on. The result tells whether the script
    // ran through, not whether each access in it succeeded.
    auto run = [&](klytest::ScriptAssembler const& a) {
        std::vector<uint8_t> code = a.code();
        return core.interpreter->execute(code.data(), static_cast<uint32_t>(code.size()), &m.model, core.ctx());
    };
    auto self = [](klytest::ScriptAssembler& a) -> klytest::ScriptAssembler& {
        // Starts each script by fetching the mediator model, so the container operation that
        // follows has something to act on.
        return a.op("eGotoWidget").u32(0xFFFFFFFFu).u16(0);
    };
    klytest::ScriptAssembler read;
    self(read).op("ePropertyContainerReadIntegerI32").u16(0);
    EXPECT_TRUE(run(read));
    int32_t v = 0;
    ASSERT_TRUE(core.popI32(v));
    EXPECT_EQ(41, v);

    klytest::ScriptAssembler write;
    // The 7 is pushed before the model is fetched, so the value lies beneath the container when
    // the write runs.
    self(write.pushInt(7)).op("ePropertyContainerWriteIntegerI32").u16(0);
    EXPECT_TRUE(run(write));
    EXPECT_EQ(7, m.i32(0));
    EXPECT_TRUE(reports.all().empty());

    klytest::ScriptAssembler wrong;
    self(wrong).op("ePropertyContainerReadIntegerI32").u16(1);
    // Property 1 is a string read as int32. The failed read does not abort the script, so the run
    // still returns true.
    EXPECT_TRUE(run(wrong));
    std::vector<std::string> texts = reports.texts();
    ASSERT_EQ(2u, texts.size());
    // Only the beginning is compared, because the advice about the debug database follows. The
    // container reports first, then the script.
    EXPECT_EQ(0u, texts[0].find("PropertyContainer: Failed to read property."));
    EXPECT_EQ("KlyScript: Failed to read property.", texts[1]);
    // The failed read leaves neither a value nor the container behind on the stack.
    EXPECT_EQ(0u, core.depth());
}
