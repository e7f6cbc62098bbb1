/*
 * Exercises KlyParameterStackImpl through its public calls: values go in by push or write and are
 * compared after a read or pop, with type ids, sizes and lengths checked in between. A fake type
 * manager supplies aliases and a resource type, while a counting resource manager and a counting
 * closure show who holds what. Tests about ownership keep the stack in an inner block, so its
 * destructor has run before the memory, reference or closure counts are compared with zero. Steps
 * within a test depend on their order, since pops take the newest entry and indexes count from the
 * oldest of the current frame.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "container/KlyChunkData.h"
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "params/KlyClosure.h"
#include "params/KlyParameterStack.h"
#include "types/KlyType.h"
#include "KlyFakeTypeManager.h"
#include "KlyTestMemory.h"

namespace {

using kly::container::String;
using klytest::CountingResourceMgr;
using klytest::FakeTypeManager;

// The width of the pointer kinds and of resource values, so the same cases hold on 32-bit and
// 64-bit targets. Kept as unsigned to match the size parameters of the stack.
unsigned const PtrSize = sizeof(uintptr_t);

// Google Test builds a new fixture object for each test, so resource counts never carry over from
// one test to the next. The stack is a local of the test bodies instead of a member, which lets a
// test end its life before checking the counts.
class ParameterStack : public ::testing::Test
{
protected:
    ParameterStack() { types.setResourceManager("image", &resources); }

    // The stack keeps a reference to this manager and looks types up through it, so it must
    // outlive the stack; the stacks are locals of the test bodies and end before the fixture does.
    FakeTypeManager types;
    CountingResourceMgr resources;
};

// A closure that counts its live copies; release ends a copy.
class CountingClosure : public KlyClosure
{
public:
    // Goes up in both constructors and down in release, not in a destructor, so a block freed
    // without release still counts as live. Being static it outlasts a test: one that leaves it
    // above zero breaks the closure checks of the tests after it.
    static int live;
    explicit CountingClosure(int v) : value(v) { ++live; }
    // Written out so that a clone is counted too; an implicit copy would skip the increment, and
    // releasing the clone would then bring the count too low.
    CountingClosure(CountingClosure const& other) : KlyClosure(), value(other.value) { ++live; }
    KlyClosure* clone(void* block) const override
    {
        // Builds the copy in the caller's block, which must have room for a CountingClosure. The
        // block stays the caller's to free; a null block gives null and counts nothing.
        return block == nullptr ? nullptr : new (block) CountingClosure(*this);
    }
    void execute() override {}
    // Ends the closure's count but leaves its memory alone, so whoever holds the block still has
    // to free it.
    void release() override { --live; }
    int value;

    static KlyClosure* make(int v)
    {
        // The block comes from KlyMemoryManager because the stack and the tests give closures back
        // with freeMem; memory from a plain new would not match that.
        return new (KlyMemoryManager::allocMem(sizeof(CountingClosure))) CountingClosure(v);
    }
};
int CountingClosure::live = 0;

// Ends a closure that the test owns, such as one popped or read from the stack. A closure the
// stack has already released needs freeMem alone, or its count would drop twice.
void disposeClosure(KlyClosure* c)
{
    if (c != nullptr)
    {
        // Must come before freeMem, as the virtual call still uses the object.
        c->release();
        KlyMemoryManager::freeMem(c);
    }
}

// One number type per row: pushed by value and by object, read back both
// ways with the exact bytes, sized, and popped.
struct NumberCase
{
    unsigned type;
    unsigned width;
    // The test copies the first width bytes of this field in memory order, which are its low bytes
    // on a little-endian target.
    uint64_t bits;
};

// Each row makes two entries, index 0 pushed by value and index 1 by object, and reads each
// through the opposite kind of call or its own. Both are popped before the next row, so the
// indexes start again from 0.
TEST_F(ParameterStack, NumbersRoundTripByValueAndObject)
{
    NumberCase const cases[] = {
        {0, 1, 7},  // a bool byte is kept unchanged
        {1, 1, 0xAB},
        {5, 1, 0x80},
        {2, 2, 0x1234},
        {6, 2, 0x8001},
        {3, 4, 0xDEADBEEF},
        {7, 4, 0x80000000},
        {9, 4, 0x3F800000},
        {28, 4, 0x11223344},
        {30, 4, 42},
        {FakeTypeManager::AliasId, 4, 0x01020304},
        {4, 8, 0x0102030405060708ull},
        {8, 8, 0x8000000000000001ull},
        {10, 8, 0x3FF0000000000000ull},
        {13, PtrSize, sizeof(uintptr_t) == 8 ? 0x0123456789ABCDEFull : 0x01234567u},
        {50, PtrSize, 0x1000},
        {51, PtrSize, 0x2000},
    };
    KlyParameterStackImpl stack(types);
    for (NumberCase const& c : cases)
    {
        // Adds the type id to failure messages, since the rows share the same lines and a line
        // number would not tell them apart.
        SCOPED_TRACE(c.type);
        unsigned char in[8] = {};
        memcpy(in, &c.bits, c.width);
        ASSERT_TRUE(stack.Scalar_PushValue(c.type, in, c.width));
        ASSERT_TRUE(stack.Scalar_PushObject(c.type, in));
        ASSERT_EQ(2u, stack.GetLength());
        unsigned type = 0, size = 0;
        // The id reported is the one that was pushed: the alias row expects AliasId back, although
        // such an entry is held like its base type.
        EXPECT_TRUE(stack.GetTypeId(0, type));
        EXPECT_EQ(c.type, type);
        EXPECT_TRUE(stack.Scalar_GetValueSize(1, c.type, size));
        EXPECT_EQ(c.width, size);

        unsigned char out[8] = {};
        EXPECT_TRUE(stack.Scalar_ReadValue(0, c.type, out, c.width));
        EXPECT_EQ(0, memcmp(in, out, c.width));
        // The size has to match the width exactly. In the 8-byte rows the claimed 9 bytes exceed
        // the buffer, so the refusal has to come before any copying.
        EXPECT_FALSE(stack.Scalar_ReadValue(0, c.type, out, c.width + 1));
        // Cleared before each further read or pop, otherwise bytes left by the previous call could
        // satisfy the comparison.
        memset(out, 0, sizeof out);
        EXPECT_TRUE(stack.Scalar_ReadObject(1, c.type, out));
        EXPECT_EQ(0, memcmp(in, out, c.width));

        memset(out, 0, sizeof out);
        // Takes the entry pushed by object, the newest; the pop by value below then takes the one
        // pushed by value.
        EXPECT_TRUE(stack.Scalar_PopObject(c.type, out));
        EXPECT_EQ(0, memcmp(in, out, c.width));
        memset(out, 0, sizeof out);
        EXPECT_TRUE(stack.Scalar_PopValue(c.type, out, c.width));
        EXPECT_EQ(0, memcmp(in, out, c.width));
        EXPECT_EQ(0u, stack.GetLength());
    }
}

TEST_F(ParameterStack, WrongSizeOrTypeOrUnknownTypeFails)
{
    KlyParameterStackImpl stack(types);
    int32_t v = 5;
    // Type 7 is 4 bytes wide, so a size of 2 is refused, as is a null value with the right size.
    EXPECT_FALSE(stack.Scalar_PushValue(7, &v, 2));
    EXPECT_FALSE(stack.Scalar_PushValue(7, nullptr, 4));
    EXPECT_EQ(0u, stack.GetLength());
    // Lists, the invalid type and ids nobody registered are refused.
    for (unsigned type : {14u, 41u, 42u, 200u})
    {
        EXPECT_FALSE(stack.Scalar_PushValue(type, &v, 4)) << type;
        EXPECT_FALSE(stack.Scalar_PushObject(type, &v)) << type;
    }
    EXPECT_EQ(0u, stack.GetLength());

    ASSERT_TRUE(stack.Scalar_PushValue(7, &v, 4));
    int32_t out = 0;
    // Types 3 and 7 are both 4 bytes wide, so only the comparison of ids can refuse this pop and
    // the write below.
    EXPECT_FALSE(stack.Scalar_PopValue(3, &out, 4));
    // Index 1 is one past the single entry.
    EXPECT_FALSE(stack.Scalar_ReadValue(1, 7, &out, 4));
    EXPECT_FALSE(stack.Scalar_WriteValue(0, 3, &out, 4));
    unsigned size = 0;
    EXPECT_FALSE(stack.Scalar_GetValueSize(0, 3, size));
    // The refused pop, read, write and size query left the entry in place, and the write that
    // follows shows it is still usable.
    EXPECT_EQ(1u, stack.GetLength());
    int32_t nine = 9;
    EXPECT_TRUE(stack.Scalar_WriteValue(0, 7, &nine, 4));
    EXPECT_TRUE(stack.Scalar_PopValue(7, &out, 4));
    EXPECT_EQ(9, out);
    EXPECT_FALSE(stack.Scalar_PopValue(7, &out, 4));
}

TEST_F(ParameterStack, WidgetPopsAsPropertyContainerButNotTheReverse)
{
    KlyParameterStackImpl stack(types);
    uintptr_t widget = 0x1234, container = 0x5678, out = 0;
    ASSERT_TRUE(stack.Scalar_PushValue(50, &container, PtrSize));
    ASSERT_TRUE(stack.Scalar_PushValue(51, &widget, PtrSize));
    EXPECT_TRUE(stack.Scalar_ReadValue(1, 50, &out, PtrSize));
    EXPECT_EQ(widget, out);
    // The exception for type 50 covers reading and popping. A write needs the exact id, otherwise
    // an entry of 51 could be filled with a value that is not a widget.
    EXPECT_FALSE(stack.Scalar_WriteValue(1, 50, &out, PtrSize));
    EXPECT_TRUE(stack.Scalar_PopObject(50, &out));
    EXPECT_EQ(widget, out);
    // The newest entry is now the one pushed as 50, and a request for 51 does not accept it. It
    // stays, as the length of 1 shows.
    EXPECT_FALSE(stack.Scalar_PopValue(51, &out, PtrSize));
    EXPECT_EQ(1u, stack.GetLength());
}

TEST_F(ParameterStack, PointerKindsAlsoTakeFourBytes)
{
    // With 4-byte pointers there is no narrower form to test, and the value 1 << 40 used below
    // would be cut to 0.
    if (PtrSize == 4)
        GTEST_SKIP() << "pointer-sized slots are 4 bytes here";
    KlyParameterStackImpl stack(types);
    // The top bit is set on purpose: sign extension would give 0xFFFFFFFF89ABCDEF, so the read at
    // full width proves that the upper half is filled with zeros.
    uint32_t narrow = 0x89ABCDEF;
    ASSERT_TRUE(stack.Scalar_PushValue(51, &narrow, 4));
    uintptr_t wide = 0;
    ASSERT_TRUE(stack.Scalar_ReadValue(0, 51, &wide, PtrSize));
    EXPECT_EQ(0x89ABCDEFu, wide);
    uint32_t back = 0;
    EXPECT_TRUE(stack.Scalar_ReadValue(0, 51, &back, 4));
    EXPECT_EQ(narrow, back);
    // Four bytes is the one narrow size accepted; two bytes fail and add no entry.
    EXPECT_FALSE(stack.Scalar_PushValue(51, &narrow, 2));

    // A value that does not fit four bytes is not cut: the pop fails and
    // the entry stays.
    uintptr_t high = static_cast<uintptr_t>(static_cast<uint64_t>(1) << 40);
    ASSERT_TRUE(stack.Scalar_PushValue(13, &high, PtrSize));
    // The low 32 bits of 1 << 40 are all zero, so a pop that cut the value would quietly hand back
    // 0. The length of 2 counts this entry and the narrow one below it.
    EXPECT_FALSE(stack.Scalar_PopValue(13, &back, 4));
    EXPECT_EQ(2u, stack.GetLength());
    EXPECT_TRUE(stack.Scalar_PopValue(13, &wide, PtrSize));
    EXPECT_EQ(high, wide);
}

TEST_F(ParameterStack, TextsByValueAndObject)
{
    // Created before the stack and read after the inner block, so it covers what the stack
    // allocates, including what its destructor has to free.
    klytest::MemoryBalance balance;
    {
        KlyParameterStackImpl stack(types);
        // A size of 1 is refused for a push, while the write near the end accepts it and stores
        // the empty text. Size 0 is how a push makes an entry without text.
        EXPECT_FALSE(stack.Scalar_PushValue(11, "", 1));
        ASSERT_TRUE(stack.Scalar_PushValue(11, nullptr, 0));
        // Seven bytes: h, two for the accented letter, l, l, o and the terminator. The size query
        // for index 1 returns the same 7.
        ASSERT_TRUE(stack.Scalar_PushValue(11, "h\xC3\xA9llo", 7));
        String s("object text");
        ASSERT_TRUE(stack.Scalar_PushObject(11, &s));
        // Without a NUL inside size the text ends after size bytes.
        ASSERT_TRUE(stack.Scalar_PushValue(11, "abcdef", 3));

        unsigned size = 0;
        EXPECT_TRUE(stack.Scalar_GetValueSize(0, 11, size));
        // An entry without text still reports 1, the terminator alone. The text cut to "abc"
        // reports 3 + 1 = 4.
        EXPECT_EQ(1u, size);
        EXPECT_TRUE(stack.Scalar_GetValueSize(1, 11, size));
        EXPECT_EQ(7u, size);
        EXPECT_TRUE(stack.Scalar_GetValueSize(3, 11, size));
        EXPECT_EQ(4u, size);

        char buffer[32];
        EXPECT_TRUE(stack.Scalar_ReadValue(2, 11, buffer, sizeof buffer));
        EXPECT_STREQ("object text", buffer);
        String read;
        EXPECT_TRUE(stack.Scalar_ReadObject(1, 11, &read));
        EXPECT_STREQ("h\xC3\xA9llo", read.getUTF8());

        String popped;
        EXPECT_TRUE(stack.Scalar_PopObject(11, &popped));
        EXPECT_STREQ("abc", popped.getUTF8());
        EXPECT_TRUE(stack.Scalar_PopObject(11, &popped));
        EXPECT_STREQ("object text", popped.getUTF8());

        // Too small a buffer cuts at a character boundary; the entry goes.
        EXPECT_TRUE(stack.Scalar_PopValue(11, buffer, 3));
        EXPECT_STREQ("h", buffer);
        EXPECT_EQ(1u, stack.GetLength());

        // Writing replaces what the entry owns: first no text by "new", then "new" by the empty
        // text. The old copy has to be freed each time for the balance to reach zero.
        EXPECT_TRUE(stack.Scalar_WriteValue(0, 11, "new", 4));
        EXPECT_TRUE(stack.Scalar_ReadValue(0, 11, buffer, sizeof buffer));
        EXPECT_STREQ("new", buffer);
        EXPECT_TRUE(stack.Scalar_WriteValue(0, 11, "", 1));
        EXPECT_TRUE(stack.Scalar_GetValueSize(0, 11, size));
        EXPECT_EQ(1u, size);
        // Not popped, so that the destructor has a text to free; 18 is 17 characters and the
        // terminator.
        ASSERT_TRUE(stack.Scalar_PushValue(11, "left on the stack", 18));
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST_F(ParameterStack, ATakenStringGivesItsBufferToTheEntry)
{
    klytest::MemoryBalance balance;
    {
        KlyParameterStackImpl stack(types);
        // An owned buffer moves: the popped string holds the very same one.
        String owned("moved text");
        // Noted before the call, which empties the string. Comparing it with the buffer popped at
        // the end proves that the text moved through the entry without being copied.
        char const* buffer = owned.getUTF8();
        ASSERT_TRUE(stack.Scalar_PushStringTaken(11, owned));
        EXPECT_TRUE(owned.isEmpty());
        // A borrowed text is copied; an alias is held like a text; an empty
        // string gives the empty text.
        static char const borrowedText[] = "borrowed";
        String borrowed(const_cast<char*>(borrowedText), true);
        ASSERT_TRUE(stack.Scalar_PushStringTaken(FakeTypeManager::TextAliasId, borrowed));
        EXPECT_TRUE(borrowed.isEmpty());
        String empty;
        ASSERT_TRUE(stack.Scalar_PushStringTaken(11, empty));
        // A type that is not held as text takes the object path; an unknown
        // type is refused. Either way the string is left empty.
        String other("x");
        EXPECT_FALSE(stack.Scalar_PushStringTaken(9999, other));
        EXPECT_TRUE(other.isEmpty());
        // The refused push added nothing, leaving the moved, borrowed and empty texts.
        ASSERT_EQ(3u, stack.GetLength());

        unsigned size = 0;
        EXPECT_TRUE(stack.Scalar_GetValueSize(2, 11, size));
        EXPECT_EQ(1u, size);
        // Starts with content so that the pop of the empty text has to clear it, not just leave
        // the variable as it was.
        String popped("stale");
        ASSERT_TRUE(stack.Scalar_PopObject(11, &popped));
        EXPECT_TRUE(popped.isEmpty());
        ASSERT_TRUE(stack.Scalar_PopObject(FakeTypeManager::TextAliasId, &popped));
        EXPECT_STREQ("borrowed", popped.getUTF8());
        // The address must differ from the static array's: the entry has to own a heap copy,
        // because it cannot free a borrowed buffer.
        EXPECT_NE(static_cast<void const*>(borrowedText), static_cast<void const*>(popped.getUTF8()));
        ASSERT_TRUE(stack.Scalar_PopObject(11, &popped));
        EXPECT_STREQ("moved text", popped.getUTF8());
        EXPECT_EQ(static_cast<void const*>(buffer), static_cast<void const*>(popped.getUTF8()));

        EXPECT_EQ(0u, stack.GetLength());

        // When a new stack cannot grow for the entry the buffer is freed, not
        // lost, and the stack stays empty.
        KlyParameterStackImpl fresh(types);
        String refused("no room");
        {
            // No allocation succeeds while this object lives. The string is built before it, since
            // that needs memory, and the braces end the failure before the checks.
            klytest::FailAfter fail(0);
            EXPECT_FALSE(fresh.Scalar_PushStringTaken(11, refused));
        }
        EXPECT_TRUE(refused.isEmpty());
        EXPECT_EQ(0u, fresh.GetLength());
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST_F(ParameterStack, DataAndByteArrays)
{
    klytest::MemoryBalance balance;
    {
        KlyParameterStackImpl stack(types);
        std::vector<unsigned char> bytes(150);
        // The factor 7 is odd, so the 150 bytes all differ modulo 256 (index 37 gives 259, stored
        // as 3), and a lost, repeated or misplaced piece would show in the comparison.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(i * 7);
        ASSERT_TRUE(stack.Scalar_PushValue(12, bytes.data(), 150));
        KlyChunkData data;
        data.FromBuffer("xyz", 3);
        ASSERT_TRUE(stack.Scalar_PushObject(35, &data));
        KlyChunkArray<unsigned char> array;
        ASSERT_TRUE(array.Append(reinterpret_cast<unsigned char const*>("pq"), 2));
        ASSERT_TRUE(stack.Scalar_PushObject(49, &array));
        // A null pointer is accepted only together with size 0, which pushes an entry of empty
        // data.
        EXPECT_FALSE(stack.Scalar_PushValue(12, nullptr, 3));
        ASSERT_TRUE(stack.Scalar_PushValue(12, nullptr, 0));

        unsigned size = 0;
        EXPECT_TRUE(stack.Scalar_GetValueSize(0, 12, size));
        EXPECT_EQ(150u, size);
        EXPECT_TRUE(stack.Scalar_GetValueSize(3, 12, size));
        EXPECT_EQ(0u, size);

        std::vector<unsigned char> out(150);
        EXPECT_TRUE(stack.Scalar_ReadValue(0, 12, out.data(), 150));
        EXPECT_EQ(bytes, out);
        KlyChunkArray<unsigned char> arrayOut;
        EXPECT_TRUE(stack.Scalar_ReadObject(2, 49, &arrayOut));
        EXPECT_EQ(2u, arrayOut.GetCount());
        KlyChunkData dataOut;
        EXPECT_TRUE(stack.Scalar_ReadObject(1, 35, &dataOut));
        EXPECT_TRUE(dataOut == data);

        // The newest entry is the empty one, so a buffer size of 0 is enough. The pops after it
        // follow the pushes backwards: 49, then 35, then the 150 bytes.
        EXPECT_TRUE(stack.Scalar_PopValue(12, out.data(), 0));
        EXPECT_TRUE(stack.Scalar_PopObject(49, &arrayOut));
        EXPECT_EQ(2u, arrayOut.GetCount());
        EXPECT_TRUE(stack.Scalar_PopObject(35, &dataOut));
        EXPECT_EQ(3u, dataOut.GetSize());

        // Too small a buffer for data: nothing is copied and the entry stays.
        EXPECT_FALSE(stack.Scalar_PopValue(12, out.data(), 149));
        ASSERT_EQ(1u, stack.GetLength());
        EXPECT_TRUE(stack.Scalar_PopValue(12, out.data(), 150));
        EXPECT_EQ(bytes, out);
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST_F(ParameterStack, ResourceReferences)
{
    {
        KlyParameterStackImpl stack(types);
        // Starts at one reference. The push adds one for the entry and leaves the caller's alone,
        // so the count becomes 2.
        KlyResourceValue image = resources.getResource(1);  // the caller's own reference
        ASSERT_TRUE(stack.Scalar_PushValue(FakeTypeManager::ResourceId, &image, PtrSize));
        EXPECT_EQ(2, resources.refs(image));

        // Each read by value is one more reference for the caller.
        KlyResourceValue a = 0, b = 0;
        EXPECT_TRUE(stack.Scalar_ReadValue(0, FakeTypeManager::ResourceId, &a, PtrSize));
        EXPECT_TRUE(stack.Scalar_ReadValue(0, FakeTypeManager::ResourceId, &b, PtrSize));
        EXPECT_EQ(image, a);
        EXPECT_EQ(4, resources.refs(image));
        resources.removeRef(a);
        resources.removeRef(b);

        KlyResourceHandle handle;
        EXPECT_TRUE(stack.Scalar_ReadObject(0, FakeTypeManager::ResourceId, &handle));
        EXPECT_EQ(image, handle.getValue());
        EXPECT_EQ(3, resources.refs(image));
        // The four references are now the caller's, one for each of the two entries, and the
        // handle's.
        ASSERT_TRUE(stack.Scalar_PushObject(FakeTypeManager::ResourceId, &handle));
        EXPECT_EQ(4, resources.refs(image));

        KlyResourceValue other = resources.getResource(2);
        // Replacing entry 1 drops its reference to image, from 4 to 3, and takes one to other,
        // from 1 to 2. The caller's own reference to other is then given up, leaving just the
        // entry's.
        EXPECT_TRUE(stack.Scalar_WriteValue(1, FakeTypeManager::ResourceId, &other, PtrSize));
        EXPECT_EQ(3, resources.refs(image));
        EXPECT_EQ(2, resources.refs(other));
        resources.removeRef(other);

        KlyResourceValue popped = 0;
        EXPECT_TRUE(stack.Scalar_PopValue(FakeTypeManager::ResourceId, &popped, PtrSize));
        EXPECT_EQ(other, popped);
        // Still 1: a pop by value hands the entry's reference over instead of taking a new one, so
        // the caller has to remove it.
        EXPECT_EQ(1, resources.refs(other));
        resources.removeRef(popped);

        KlyResourceHandle poppedHandle;
        EXPECT_TRUE(stack.Scalar_PopObject(FakeTypeManager::ResourceId, &poppedHandle));
        EXPECT_EQ(image, poppedHandle.getValue());
        // The entry's reference has moved into poppedHandle, so the total stays at 3: the caller's
        // and the two handles'. The caller removes its own below, and the handles drop theirs when
        // the block ends.
        EXPECT_EQ(3, resources.refs(image));
        resources.removeRef(image);
        EXPECT_EQ(0u, stack.GetLength());
    }
    EXPECT_EQ(0, resources.outstanding());
    EXPECT_FALSE(resources.overReleased());
}

TEST_F(ParameterStack, ResourceTypeWithoutManagerHoldsZero)
{
    // Replaces the manager that the fixture registered, leaving a known resource type with nobody
    // to count its references.
    types.setResourceManager("image", nullptr);
    KlyParameterStackImpl stack(types);
    KlyResourceValue image = 77, out = 1;
    ASSERT_TRUE(stack.Scalar_PushValue(FakeTypeManager::ResourceId, &image, PtrSize));
    EXPECT_TRUE(stack.Scalar_ReadValue(0, FakeTypeManager::ResourceId, &out, PtrSize));
    // The push succeeds but the value 77 is not kept, since no reference to it could be held.
    // Setting out to 1 beforehand shows that the read really stored the 0.
    EXPECT_EQ(0u, out);
}

TEST_F(ParameterStack, Closures)
{
    klytest::MemoryBalance balance;
    {
        KlyParameterStackImpl stack(types);
        KlyClosure* first = CountingClosure::make(1);
        ASSERT_TRUE(stack.Scalar_PushObject(53, &first));
        // Closures move by object only; by value, both pushing and asking for a size fail.
        EXPECT_FALSE(stack.Scalar_PushValue(53, &first, PtrSize));
        unsigned size = 0;
        EXPECT_FALSE(stack.Scalar_GetValueSize(0, 53, size));

        // A read clones into the caller's block.
        KlyClosure* copy = static_cast<KlyClosure*>(KlyMemoryManager::allocMem(sizeof(CountingClosure)));
        ASSERT_TRUE(stack.Scalar_ReadObject(0, 53, &copy));
        EXPECT_EQ(1, static_cast<CountingClosure*>(copy)->value);
        // One is the closure in the slot, the other the clone in the caller's block.
        EXPECT_EQ(2, CountingClosure::live);
        // With no block to clone into, the read fails.
        KlyClosure* none = nullptr;
        EXPECT_FALSE(stack.Scalar_ReadObject(0, 53, &none));

        // A write takes the new closure and hands back the old block,
        // released.
        KlyClosure* second = CountingClosure::make(2);
        // A separate variable is passed because the call overwrites it with the old closure;
        // second keeps the address that the later pop is compared with.
        KlyClosure* exchanged = second;
        ASSERT_TRUE(stack.Scalar_WriteObject(0, 53, &exchanged));
        EXPECT_EQ(first, exchanged);
        // The write released first, so the two live ones are second and the clone. Its block
        // therefore gets freeMem alone, not disposeClosure.
        EXPECT_EQ(2, CountingClosure::live);
        KlyMemoryManager::freeMem(exchanged);

        KlyClosure* popped = nullptr;
        ASSERT_TRUE(stack.Scalar_PopObject(53, &popped));
        // A pop hands out the stored block itself, without cloning, and the caller becomes its
        // owner.
        EXPECT_EQ(second, popped);
        disposeClosure(popped);
        disposeClosure(copy);
        EXPECT_EQ(0, CountingClosure::live);

        KlyClosure* left = CountingClosure::make(3);
        ASSERT_TRUE(stack.Scalar_PushObject(53, &left));
    }
    EXPECT_EQ(0, CountingClosure::live);
    EXPECT_EQ(0, balance.leaked());
}

TEST_F(ParameterStack, StashFramesReleaseWhatTheyOwn)
{
    klytest::MemoryBalance balance;
    {
        KlyParameterStackImpl stack(types);
        // Fails when no frame has been stashed.
        EXPECT_FALSE(stack.StashPop());
        int32_t v = 1;
        ASSERT_TRUE(stack.Scalar_PushValue(7, &v, 4));
        ASSERT_TRUE(stack.StashPush());
        EXPECT_EQ(0u, stack.GetLength());
        EXPECT_EQ(1u, stack.StashCount());
        int32_t out = 0;
        // The number lies below the new frame, so the frame counts as empty for both pop and read.
        EXPECT_FALSE(stack.Scalar_PopValue(7, &out, 4));
        EXPECT_FALSE(stack.Scalar_ReadValue(0, 7, &out, 4));

        KlyResourceValue image = resources.getResource(3);
        ASSERT_TRUE(stack.Scalar_PushValue(FakeTypeManager::ResourceId, &image, PtrSize));
        // Leaves the entry as the sole holder, so the count falls to 0 exactly when the frame is
        // dropped.
        resources.removeRef(image);
        ASSERT_TRUE(stack.Scalar_PushValue(11, "frame text", 11));
        ASSERT_TRUE(stack.Scalar_PushValue(12, "raw", 3));
        KlyClosure* closure = CountingClosure::make(5);
        ASSERT_TRUE(stack.Scalar_PushObject(53, &closure));
        ASSERT_TRUE(stack.StashPush());
        ASSERT_TRUE(stack.Scalar_PushValue(11, "inner", 6));
        EXPECT_EQ(2u, stack.StashCount());
        // Stashing hides the entries but releases nothing: the image still has its one reference.
        EXPECT_EQ(1, resources.refs(image));

        // Drops "inner" and shows the frame with the resource, text, data and closure again. The
        // next StashPop releases those four and brings back the number.
        EXPECT_TRUE(stack.StashPop());
        EXPECT_EQ(4u, stack.GetLength());
        EXPECT_TRUE(stack.StashPop());
        EXPECT_EQ(1u, stack.GetLength());
        EXPECT_EQ(0u, stack.StashCount());
        EXPECT_EQ(0, resources.refs(image));
        EXPECT_EQ(0, CountingClosure::live);
        EXPECT_TRUE(stack.Scalar_PopValue(7, &out, 4));
        EXPECT_EQ(1, out);
    }
    EXPECT_EQ(0, balance.leaked());
    EXPECT_EQ(0, resources.outstanding());
    EXPECT_FALSE(resources.overReleased());
}

// Trimming drops the newest entries of the current frame only, and releases
// what each owns, also when its type is an alias of a text or of data (the
// callers that run scripts trim back after every run).
TEST_F(ParameterStack, TrimDropsTheNewestEntriesAndReleasesThem)
{
    klytest::MemoryBalance balance;
    {
        KlyParameterStackImpl stack(types);
        int32_t v = 5;
        ASSERT_TRUE(stack.Scalar_PushValue(7, &v, 4));
        // Puts one number below the frame, to show at the end that even Trim(0) stops at the
        // frame's base.
        ASSERT_TRUE(stack.StashPush());
        ASSERT_TRUE(stack.Scalar_PushValue(7, &v, 4));
        std::string longText(200, 'x');
        ASSERT_TRUE(stack.Scalar_PushValue(FakeTypeManager::TextAliasId, longText.c_str(),
                                           static_cast<unsigned>(longText.size() + 1)));
        std::vector<uint8_t> bytes(300, 7);
        ASSERT_TRUE(stack.Scalar_PushValue(FakeTypeManager::DataAliasId, bytes.data(), 300));
        ASSERT_TRUE(stack.Scalar_PushValue(11, "text", 5));
        KlyResourceValue image = resources.getResource(4);
        ASSERT_TRUE(stack.Scalar_PushValue(FakeTypeManager::ResourceId, &image, PtrSize));
        resources.removeRef(image);
        KlyClosure* closure = CountingClosure::make(8);
        ASSERT_TRUE(stack.Scalar_PushObject(53, &closure));
        ASSERT_EQ(6u, stack.GetLength());

        stack.Trim(9);  // above the length: nothing changes
        EXPECT_EQ(6u, stack.GetLength());
        // Keeps the oldest entry, the number, and drops the five above it: both aliases, the text,
        // the resource and the closure.
        stack.Trim(1);
        EXPECT_EQ(1u, stack.GetLength());
        EXPECT_EQ(0, CountingClosure::live);
        EXPECT_EQ(0, resources.refs(image));
        int32_t out = 0;
        EXPECT_TRUE(stack.Scalar_ReadValue(0, 7, &out, 4));
        stack.Trim(0);
        EXPECT_EQ(0u, stack.GetLength());
        // The frame below is untouched.
        ASSERT_TRUE(stack.StashPop());
        EXPECT_EQ(1u, stack.GetLength());
        EXPECT_TRUE(stack.Scalar_PopValue(7, &out, 4));
        EXPECT_EQ(5, out);
    }
    EXPECT_EQ(0, balance.leaked());
    EXPECT_FALSE(resources.overReleased());
}

TEST_F(ParameterStack, DestructorClearsStashedFrames)
{
    klytest::MemoryBalance balance;
    {
        KlyParameterStackImpl stack(types);
        // No frame is popped, so the destructor has to go through all 40 and release a text and a
        // resource reference from each, not just from the current one.
        for (int frame = 0; frame < 40; ++frame)
        {
            ASSERT_TRUE(stack.StashPush());
            ASSERT_TRUE(stack.Scalar_PushValue(11, "kept", 5));
            KlyResourceValue image = resources.getResource(frame);
            ASSERT_TRUE(stack.Scalar_PushValue(FakeTypeManager::ResourceId, &image, PtrSize));
            resources.removeRef(image);
        }
        EXPECT_EQ(40u, stack.StashCount());
    }
    EXPECT_EQ(0, balance.leaked());
    EXPECT_EQ(0, resources.outstanding());
}

TEST_F(ParameterStack, GrowsAndShrinksKeepingValues)
{
    klytest::MemoryBalance balance;
    {
        KlyParameterStackImpl stack(types);
        for (int32_t i = 0; i < 1000; ++i)
            ASSERT_TRUE(stack.Scalar_PushValue(7, &i, 4));
        EXPECT_EQ(1000u, stack.GetLength());
        int32_t out = 0;
        // Each value equals its index, so any slip while the arrays were moved to grow would show
        // here or in the pops below.
        EXPECT_TRUE(stack.Scalar_ReadValue(517, 7, &out, 4));
        EXPECT_EQ(517, out);
        for (int32_t i = 999; i >= 0; --i)
        {
            ASSERT_TRUE(stack.Scalar_PopValue(7, &out, 4));
            ASSERT_EQ(i, out);
        }
        // Popping gave the room back: only a small part remains allocated.
        EXPECT_LT(balance.leaked(), 4000);
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST_F(ParameterStack, AllocationFailureLeavesTheStackUnchanged)
{
    klytest::MemoryBalance balance;
    {
        KlyParameterStackImpl stack(types);
        // Fetched before allocations start to fail, so that only the stack's own calls are
        // affected.
        KlyResourceValue image = resources.getResource(9);
        {
            klytest::FailAfter fail(0);
            EXPECT_FALSE(stack.Scalar_PushValue(11, "text", 5));
            EXPECT_FALSE(stack.Scalar_PushValue(12, "data", 4));
            EXPECT_FALSE(stack.Scalar_PushValue(FakeTypeManager::ResourceId, &image, PtrSize));
            EXPECT_FALSE(stack.StashPush());
        }
        EXPECT_EQ(0u, stack.GetLength());
        EXPECT_EQ(0u, stack.StashCount());
        // The refused push kept no reference; only the caller's remains.
        EXPECT_EQ(1, resources.refs(image));
        resources.removeRef(image);

        // Each allocation step of a text push failing in turn.
        for (long allowed = 0; allowed < 4; ++allowed)
        {
            bool pushed;
            {
                klytest::FailAfter fail(allowed);
                pushed = stack.Scalar_PushValue(11, "abc", 4);
            }
            if (pushed)
            {
                char out[4];
                ASSERT_TRUE(stack.Scalar_PopValue(11, out, 4));
                EXPECT_STREQ("abc", out);
            }
            // Holds for both outcomes: a failed push adds nothing, and a successful one has just
            // been popped.
            EXPECT_EQ(0u, stack.GetLength());
        }
    }
    EXPECT_EQ(0, balance.leaked());
}

} // namespace
