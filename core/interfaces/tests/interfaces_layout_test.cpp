// The shared interfaces: every header compiles on its own and together (the
// record layouts are pinned by the static_asserts in the headers, on 32-bit
// targets to their original sizes), and the records read as documented.

#include <gtest/gtest.h>

#include <stddef.h>

#include "KlyActionInterpreter.h"
#include "KlyAnimator.h"
#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyCoreTimer.h"
#include "KlyDebugDatabase.h"
#include "KlyFocusManager.h"
#include "KlyInterfaceIds.h"
#include "KlyModelContext.h"
#include "KlyPlaceholderResolver.h"
#include "KlyPropertyContainer.h"
#include "KlyRemoteFramebuffer.h"
#include "KlyRendererDisplay.h"
#include "KlySceneListener.h"
#include "KlySceneRoot.h"
#include "KlyTouchConfigMapper.h"
#include "KlyStreamTemplate.h"
#include "KlyViewFactory.h"
#include "KlyViewManager.h"
#include "KlyWidgetImplementation.h"
#include "KlyWidgetLibrary.h"
#include "KlyWidgetModel.h"
#include "KlyInterfaceDoubles.h"
#include "KlyFakeTypeManager.h"
#include "params/KlyParameterStack.h"
#include "path/KlyPath.h"

namespace {

// The first four pointers of a creation record sit at multiples of the pointer size, while the
// remote frame's leading fields have fixed widths, so their offsets are the same on 32-bit and
// 64-bit targets.
TEST(InterfaceRecords, FieldOffsetsFollowThePointerWidth)
{
    size_t const p = sizeof(void*);
    EXPECT_EQ(0u, offsetof(KlyCreationRecord, widgetContext));
    EXPECT_EQ(p, offsetof(KlyCreationRecord, rendererLink));
    EXPECT_EQ(2 * p, offsetof(KlyCreationRecord, sceneRoot));
    EXPECT_EQ(3 * p, offsetof(KlyCreationRecord, touchResolver));
    EXPECT_EQ(p, offsetof(KlyPropertyRecord, observers));
    EXPECT_EQ(2 * p, offsetof(KlyPropertyRecord, header));
    EXPECT_EQ(p, offsetof(KlyActionRecord, implementation));
    EXPECT_EQ(4u, offsetof(KlyRemoteFrameInfo, x));
    EXPECT_EQ(10u, offsetof(KlyRemoteFrameInfo, height));
    EXPECT_EQ(12u, offsetof(KlyRemoteFrameInfo, stride));
    EXPECT_EQ(16u, offsetof(KlyRemoteFrameInfo, rowOrder));
    // With 4-byte pointers the field follows directly at 20; with 8-byte pointers the alignment
    // rounds 20 up to 24.
    EXPECT_EQ(p == 4 ? 20u : 24u, offsetof(KlyRemoteFrameInfo, pixels));
}

TEST(CoreContext, AccessorsReadTheFieldsOfACopy)
{
    klytest::StubCoreRuntime core(0x12);
    KlyCoreContext& original = *core.getCoreContext();
    int interpreterMark = 0;
    // The address of a local int serves as a distinctive non-null pointer. It is only compared,
    // never called through, so the cast is enough here.
    original.actionInterpreter = reinterpret_cast<KlyActionInterpreter*>(&interpreterMark);
    // The copy is taken after the interpreter is set, so it must carry that pointer too.
    KlyCoreContext copy = original;
    // The copy answers through the table what the fields hold.
    KlyCoreContext const& c = copy;
    EXPECT_EQ(0x12u, c.getUserId());
    EXPECT_EQ(0x112u, c.getContextWord());
    EXPECT_EQ(static_cast<KlyCoreRuntime*>(&core), c.getCoreRuntime());
    EXPECT_EQ(nullptr, c.getViewFactory());
    EXPECT_EQ(nullptr, c.getEventSystem());
    EXPECT_EQ(original.actionInterpreter, c.getActionInterpreter());
    // A write to the copy must leave the original's user id at 0x12, which shows that the two
    // share no storage for it.
    copy.userId = 3;
    EXPECT_EQ(0x12u, original.getUserId());
}

TEST(PropertyRecord, HeaderWordFields)
{
    KlyPropertyRecord r;
    EXPECT_EQ(0u, r.implementationType());
    // The word is 0x00290019: bit 0 is the no-observer flag, bits 1 to 15 hold implementation type
    // 12 (0x18 once shifted) and bits 16 to 31 hold value type 41 (0x29).
    r.header = (41u << 16) | (12u << 1) | 1u;
    EXPECT_TRUE(r.noObserver());
    EXPECT_EQ(12u, r.implementationType());
    EXPECT_EQ(41u, r.valueType());
    // Every bit except bit 0 is set, so each field reads its maximum, 0x7FFF for 15 bits and
    // 0xFFFF for 16, and neither leaks into the cleared flag.
    r.header = 0xFFFFFFFEu;
    EXPECT_FALSE(r.noObserver());
    EXPECT_EQ(0x7FFFu, r.implementationType());
    EXPECT_EQ(0xFFFFu, r.valueType());
}

TEST(DebugDatabase, TheEmptyDatabaseFindsNothing)
{
    KlyDebugDatabase empty;
    // Starts at a value no lookup here would give, so the 0 expected below proves that a failed
    // lookup writes the size.
    uint32_t size = 99;
    EXPECT_EQ(0u, empty.open(KlyPath("model.kdbg")));
    EXPECT_EQ(nullptr, empty.lookup(1, 1, 8, &size));
    EXPECT_EQ(0u, size);
    // The size pointer is optional: null is accepted.
    EXPECT_EQ(nullptr, empty.lookup(1, 0, 1, nullptr));
    EXPECT_EQ(nullptr, empty.getEntry(0));
    // A failed text query must leave the caller's string as it was, hence the preset content.
    kly::container::String out("kept");
    EXPECT_FALSE(empty.getText(0, out));
    EXPECT_FALSE(empty.getRecordText(1, out));
    EXPECT_EQ(nullptr, empty.getRecord(1, 1, 8));
    EXPECT_STREQ("kept", out.getUTF8());
}

TEST(DebugDatabase, TextsAndRecordsNeverRunPastTheirData)
{
    // Records are keyed by id and a second number: 0 selects the text, 1 the location. Id 5 is
    // complete, 6 has an unterminated text and a short location, 7 has an empty text, and 0 and 8
    // have nothing.
    klytest::FakeDebugDatabase db;
    db.entries = {{2, "HMI"}};
    db.setText(5, "speed");
    db.records[{6, 0}] = {'s', 'p', 'e', 'e', 'd'};  // no terminator inside the record
    db.records[{7, 0}] = {};                         // no bytes at all
    db.setLocation(5, 1, 2);
    db.records[{6, 1}] = {1, 2, 3, 4};  // half a location
    struct Case
    {
        uint32_t id;
        bool hasText;
        char const* text;
        bool hasLocation;
    };
    Case const cases[] = {
        {5, true, "speed", true},
        {6, false, "old", false},
        {7, false, "old", false},
        {0, false, "old", false},  // id 0 is no id
        {8, false, "old", false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.id);
        // Made afresh for each case, so "old" surviving means the failed call did not touch it.
        kly::container::String text("old");
        EXPECT_EQ(c.hasText, db.getRecordText(c.id, text));
        EXPECT_STREQ(c.text, text.getUTF8());
        // The last argument is the least number of bytes the caller needs: the 4 bytes stored for
        // id 6 fail a request for 8 but satisfy the later request for 4.
        EXPECT_EQ(c.hasLocation, db.getRecord(c.id, 1, 8, 8) != nullptr);
    }
    // Half a location is still a record for a caller that needs less.
    EXPECT_NE(nullptr, db.getRecord(6, 1, 8, 4));
    // String entries and records are separate tables.
    kly::container::String entry;
    EXPECT_TRUE(db.getText(2, entry));
    EXPECT_STREQ("HMI", entry.getUTF8());
    // Id 5 has a record text but no string entry, so this lookup must not fall through to the
    // records.
    EXPECT_FALSE(db.getText(5, entry));
}

TEST(PlaceholderResolver, TheSilentResolverAnswersFalse)
{
    // Declared before the stack that is constructed with it, so it is destroyed after the stack.
    klytest::FakeTypeManager types;
    KlyParameterStackImpl stack(types);
    KlyNoPlaceholderResolver none;
    for (uint32_t id : {0u, 1u, 0xFFFFFFFFu})
        EXPECT_FALSE(none.resolvePlaceholder(id, stack));
    // Answering false also means pushing nothing: the stack is still empty after all three ids.
    EXPECT_EQ(0u, stack.GetLength());
}

} // namespace
