/*
 * Checks KlyChunkStringArray, an array of texts in which entries own private copies and
 * GetStringEx lends them out without copying. Tests fill an array, change it, and compare
 * contents() with a list of std::string, while entryText() exposes buffer addresses to tell a copy
 * from a shared text. The fixture's balance is read after the body's arrays are gone, so each test
 * is a leak test as well. A false result does not always mean an unchanged array: a refused index
 * or range changes nothing, but a refused text or failed allocation leaves empty entries behind.
 */
#include "container/KlyChunkStringArray.h"
#include "memory/KlyChunkPool.h"
#include "KlyTestMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using kly::container::String;

namespace {

std::vector<std::string> contents(KlyChunkStringArray const& array)
{
    std::vector<std::string> out;
    // One String serves the whole loop. It merely borrows the current entry's text, so the text is
    // copied into a std::string before the next call replaces it.
    String s;
    for (unsigned i = 0; i < array.GetLength(); ++i)
    {
        EXPECT_TRUE(array.GetStringEx(i, s));
        out.push_back(s.getUTF8());
    }
    return out;
}

void fill(KlyChunkStringArray& array, std::vector<std::string> const& texts)
{
    // A failing ASSERT in this helper returns from fill alone, and the calling test carries on
    // with a shorter array.
    for (std::string const& t : texts)
        ASSERT_TRUE(array.AppendStringEx(String(t.c_str())));
}

// The text pointer the entry holds (GetStringEx borrows it).
char const* entryText(KlyChunkStringArray const& array, unsigned index)
{
    // The result stays usable after s is gone because s only borrows the entry's buffer. It
    // becomes invalid once the entry is changed or freed. Empty entries answer null, so callers
    // can skip them when comparing addresses.
    String s;
    array.GetStringEx(index, s);
    return s.isEmpty() ? nullptr : s.getUTF8();
}

typedef std::vector<std::string> Texts;

// Googletest builds a new fixture object for each test, so the balance starts before the body
// runs. TearDown runs after the body has returned and its local arrays are destroyed, so a nonzero
// balance there is a real leak.
class ChunkStringArrayTest : public ::testing::Test
{
protected:
    void TearDown() override { EXPECT_EQ(0, m_balance.leaked()); }
    klytest::MemoryBalance m_balance;
};

} // namespace

TEST_F(ChunkStringArrayTest, EntriesAreCopiesAndGetStringExBorrowsThem)
{
    KlyChunkStringArray array;
    EXPECT_EQ(0u, array.GetLength());
    String source("first");
    ASSERT_TRUE(array.AppendStringEx(source));
    ASSERT_TRUE(array.AppendStringEx(String()));
    char const* texts[] = {"third", "fourth"};
    ASSERT_TRUE(array.AppendUTF8(2, texts));
    EXPECT_EQ((Texts{"first", "", "third", "fourth"}), contents(array));
    EXPECT_NE(source.getUTF8(), entryText(array, 0));

    // Borrowing needs no memory and gives the entry's own buffer.
    String out("to be replaced");
    {
        // Refusing every allocation proves the borrowing: GetStringEx could not succeed here if it
        // copied the text.
        klytest::FailAfter fail(0);
        EXPECT_TRUE(array.GetStringEx(0, out));
        EXPECT_EQ(entryText(array, 0), out.getUTF8());
        EXPECT_TRUE(array.GetStringEx(1, out));
        EXPECT_TRUE(out.isEmpty());
        ASSERT_TRUE(array.GetStringEx(2, out));
        EXPECT_STREQ("third", out.getUTF8());
    }
    // An index past the end also empties the output, so the text borrowed from entry 2 does not
    // linger in it.
    EXPECT_FALSE(array.GetStringEx(4, out));
    EXPECT_TRUE(out.isEmpty());

    char a[8], b[8], c[3];
    char* buffers[] = {a, b, c};
    // The last argument is the size of each buffer including the terminator. With 3, "third" is
    // cut to "th" and "fourth" to "fo", and the call still succeeds.
    EXPECT_TRUE(array.ToUTF8(1, 3, buffers, 3));
    EXPECT_STREQ("", a);
    EXPECT_STREQ("th", b);
    EXPECT_STREQ("fo", c);
    // A start equal to the length is accepted with count 0, whereas 2 + 3 exceeds the length of 4
    // and is refused as a whole.
    EXPECT_TRUE(array.ToUTF8(4, 0, buffers, 8));
    EXPECT_FALSE(array.ToUTF8(2, 3, buffers, 8));
}

TEST_F(ChunkStringArrayTest, InsertingTextsStopsAtTheFirstRefusedOne)
{
    KlyChunkStringArray array;
    char const* good[] = {"a", "b"};
    ASSERT_TRUE(array.AppendUTF8(2, good));
    char const* mixed[] = {"x", "\xFF", "z"};
    // Room for all three entries is made although the second text is refused. The array grows from
    // 2 to 5, with empty entries for the refused text and for "z", which is not reached.
    EXPECT_FALSE(array.InsertUTF8(1, 3, mixed));
    EXPECT_EQ((Texts{"a", "x", "", "", "b"}), contents(array));
    // An incomplete sequence at the end of a text is cut off and does not count as a refusal,
    // unlike the invalid byte above. A null pointer gives an empty entry.
    char const* cut[] = {"ok\xC0", nullptr};
    EXPECT_TRUE(array.InsertUTF8(0, 2, cut));
    EXPECT_EQ((Texts{"ok", "", "a", "x", "", "", "b"}), contents(array));
    // The length is 7 here, so index 7 is the append position and 8 is out of range.
    EXPECT_FALSE(array.InsertUTF8(8, 1, good));
    EXPECT_FALSE(array.InsertStringEx(8, String("late")));
    EXPECT_TRUE(array.InsertStringEx(7, String("end")));
    EXPECT_TRUE(array.InsertUTF8(3, 0, good));
    EXPECT_EQ(8u, array.GetLength());
}

TEST_F(ChunkStringArrayTest, FromReplacesExistingEntries)
{
    KlyChunkStringArray array;
    fill(array, {"a", "b", "c", "d"});
    char const* texts[] = {"B", "C"};
    EXPECT_TRUE(array.FromUTF8(1, 2, texts));
    EXPECT_TRUE(array.FromStringEx(3, String("D")));
    EXPECT_TRUE(array.FromStringEx(0, String()));
    EXPECT_EQ((Texts{"", "B", "C", "D"}), contents(array));
    // Replacing needs an existing entry, so the index equal to the length is refused here while
    // insertion accepts it.
    EXPECT_FALSE(array.FromStringEx(4, String("x")));
    EXPECT_FALSE(array.FromUTF8(3, 2, texts));

    // A refused text empties its entry and the ones not reached.
    char const* bad[] = {"\x80", "never"};
    EXPECT_FALSE(array.FromUTF8(2, 2, bad));
    EXPECT_EQ((Texts{"", "B", "", ""}), contents(array));

    // Storing the entry's own (borrowed) text keeps it.
    String own;
    ASSERT_TRUE(array.GetStringEx(1, own));
    // The source points into the very entry being overwritten, so freeing the old text before
    // copying would read released memory. The next store uses the same borrowed pointer again and
    // so relies on the buffer still being there.
    EXPECT_TRUE(array.FromStringEx(1, own));
    EXPECT_EQ((Texts{"", "B", "", ""}), contents(array));
    EXPECT_TRUE(array.FromStringEx(2, own)); // one entry's text into another
    EXPECT_EQ((Texts{"", "B", "B", ""}), contents(array));
    EXPECT_NE(entryText(array, 1), entryText(array, 2));
}

TEST_F(ChunkStringArrayTest, ComparisonsAnswerWhetherTextsDiffer)
{
    KlyChunkStringArray array;
    fill(array, {"alpha", "beta", ""});
    struct Case
    {
        unsigned index;
        std::vector<char const*> texts;
        bool differ;
    };
    // True means that the texts differ, the reverse of Equals. Null matches an empty entry. A
    // range reaching past the end differs, and so does a start beyond the end without any texts,
    // while a start exactly at the end with none does not.
    Case const cases[] = {
        {0, {"alpha", "beta"}, false},
        {0, {"alpha", "Beta"}, true},
        {1, {"beta", ""}, false},
        {2, {nullptr}, false},
        {2, {"x"}, true},
        {2, {"", "x"}, true}, // reaches beyond the end
        {3, {}, false},
        {4, {}, true},
    };
    for (Case const& c : cases)
    {
        // Packs both numbers into one trace value: index 2 with two texts prints 22.
        SCOPED_TRACE(c.index * 10 + c.texts.size());
        EXPECT_EQ(c.differ, array.CompareUTF8(c.index, static_cast<unsigned>(c.texts.size()),
                                              c.texts.data()));
    }
    EXPECT_FALSE(array.CompareStringEx(1, String("beta")));
    EXPECT_TRUE(array.CompareStringEx(1, String("bet")));
    EXPECT_FALSE(array.CompareStringEx(2, String()));
    // Index 3 has no entry, so even an empty String differs from it.
    EXPECT_TRUE(array.CompareStringEx(3, String()));
    EXPECT_EQ(-1, array.Compare(0, 1));
    EXPECT_EQ(1, array.Compare(0, 2));
    EXPECT_EQ(0, array.Compare(1, 1));
    // An index outside the array gives 0, the same answer as equal texts, so a caller has to check
    // the range itself.
    EXPECT_EQ(0, array.Compare(0, 3));

    KlyChunkStringArray same;
    fill(same, {"alpha", "beta", ""});
    KlyChunkStringArray other;
    fill(other, {"alpha", "beta", "x"});
    KlyChunkStringArray shorter;
    fill(shorter, {"alpha", "beta"});
    EXPECT_TRUE(array.Equals(same));
    EXPECT_TRUE(array.Equals(array));
    EXPECT_FALSE(array.Equals(other));
    EXPECT_FALSE(array.Equals(shorter));
    EXPECT_TRUE(KlyChunkStringArray().Equals(KlyChunkStringArray()));
}

TEST_F(ChunkStringArrayTest, RemoveExchangeAndReverse)
{
    struct Case
    {
        char const* name;
        std::function<bool(KlyChunkStringArray&)> operation;
        bool result;
        Texts expected;
    };
    // The ranges are start and count. Remove(3, 3) would end at 6 of 5 entries and must leave
    // everything in place instead of removing the two it could reach. Reversal is tried with five
    // entries, where the middle one stays, and with four, where all move.
    Case const cases[] = {
        {"remove middle", [](KlyChunkStringArray& a) { return a.Remove(1, 2); }, true,
         {"a", "d", "e"}},
        {"remove tail", [](KlyChunkStringArray& a) { return a.Remove(3, 2); }, true,
         {"a", "b", "c"}},
        {"remove all", [](KlyChunkStringArray& a) { return a.Remove(0, 5); }, true, {}},
        {"remove beyond", [](KlyChunkStringArray& a) { return a.Remove(3, 3); }, false,
         {"a", "b", "c", "d", "e"}},
        {"remove nothing at end", [](KlyChunkStringArray& a) { return a.Remove(5, 0); }, true,
         {"a", "b", "c", "d", "e"}},
        {"exchange", [](KlyChunkStringArray& a) { return a.Exchange(0, 4); }, true,
         {"e", "b", "c", "d", "a"}},
        {"exchange itself", [](KlyChunkStringArray& a) { return a.Exchange(2, 2); }, true,
         {"a", "b", "c", "d", "e"}},
        {"exchange outside", [](KlyChunkStringArray& a) { return a.Exchange(0, 5); }, false,
         {"a", "b", "c", "d", "e"}},
        {"reverse", [](KlyChunkStringArray& a) { return a.Reverse(); }, true,
         {"e", "d", "c", "b", "a"}},
        {"reverse even", [](KlyChunkStringArray& a) { return a.Remove(4, 1) && a.Reverse(); }, true,
         {"d", "c", "b", "a"}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        KlyChunkStringArray array;
        fill(array, {"a", "b", "c", "d", "e"});
        EXPECT_EQ(c.result, c.operation(array));
        EXPECT_EQ(c.expected, contents(array));
    }
}

TEST_F(ChunkStringArrayTest, LargeArraysKeepTheirOrderAcrossTheTree)
{
    KlyChunkStringArray array;
    Texts expected;
    // Inserting at the front moves all earlier entries each time, which gives "text 299" down to
    // "text 0".
    for (int i = 0; i < 300; ++i)
    {
        std::string t = "text " + std::to_string(i);
        ASSERT_TRUE(array.InsertStringEx(0, String(t.c_str())));
        expected.insert(expected.begin(), t);
    }
    EXPECT_EQ(expected, contents(array));
    ASSERT_TRUE(array.Remove(10, 250));
    // Remove takes a count and erase takes an end, so 10 and 250 become the range from 10 up to
    // 260. Fifty texts remain for the reversal.
    expected.erase(expected.begin() + 10, expected.begin() + 260);
    ASSERT_TRUE(array.Reverse());
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(expected, contents(array));
    array.Clear();
    EXPECT_EQ(0u, array.GetLength());
}

TEST_F(ChunkStringArrayTest, CopiesOwnTheirTexts)
{
    KlyChunkStringArray array;
    fill(array, {"one", "", "three"});
    KlyChunkStringArray copy(array);
    EXPECT_TRUE(copy.Equals(array));
    EXPECT_NE(entryText(array, 0), entryText(copy, 0));
    EXPECT_TRUE(copy.FromStringEx(0, String("changed")));
    EXPECT_EQ((Texts{"one", "", "three"}), contents(array));

    KlyChunkStringArray assigned;
    fill(assigned, {"old", "texts", "to", "free"});
    assigned = array;
    EXPECT_EQ((Texts{"one", "", "three"}), contents(assigned));
    EXPECT_NE(entryText(array, 2), entryText(assigned, 2));
    // Self-assignment must not free the texts it is about to copy.
    assigned = assigned;
    EXPECT_EQ((Texts{"one", "", "three"}), contents(assigned));
    assigned = KlyChunkStringArray();
    EXPECT_EQ(0u, assigned.GetLength());
}

TEST_F(ChunkStringArrayTest, CopyUnderAllocationFailureNeverSharesTexts)
{
    KlyChunkStringArray array;
    fill(array, {"a", "bb", "", "dddd", "e"});
    // Allocation 0 is the entry chunk; then one per non-empty text.
    for (long allowed = 0; allowed <= 6; ++allowed)
    {
        SCOPED_TRACE(allowed);
        // Texts before the one whose copy fails are copied (an empty entry
        // costs nothing); from there on the entries are empty.
        Texts all = {"a", "bb", "", "dddd", "e"};
        Texts expected;
        if (allowed > 0)
        {
            // With allowed = 3, the chunk takes one and "a" and "bb" take two. "dddd" then fails,
            // and "e" stays empty although it comes later, giving "a", "bb" and three empty
            // entries. With allowed = 0 the expected list has no entries at all.
            long copies = allowed - 1;
            bool failed = false;
            for (std::string const& t : all)
            {
                if (!t.empty() && !failed)
                {
                    if (copies == 0)
                        failed = true;
                    else
                        --copies;
                }
                expected.push_back(failed ? "" : t);
            }
        }
        {
            klytest::FailAfter fail(allowed);
            KlyChunkStringArray copy(array);
            KlyChunkStringArray assigned;
            // The copy constructor has already used up the allowance, so it is set anew for the
            // assignment. Passing -1 afterwards ends the refusals before the results are read.
            kly_mem_test_failAfter(allowed);
            assigned = array;
            kly_mem_test_failAfter(-1);
            EXPECT_EQ(expected, contents(copy));
            EXPECT_EQ(expected, contents(assigned));
            for (unsigned i = 0; i < copy.GetLength(); ++i)
            {
                // Entries whose copy failed must be empty instead of keeping the source's pointer,
                // since both arrays would otherwise free the same text.
                if (entryText(array, i) != nullptr)
                {
                    EXPECT_NE(entryText(array, i), entryText(copy, i));
                    EXPECT_NE(entryText(array, i), entryText(assigned, i));
                }
            }
        }
        EXPECT_EQ((Texts{"a", "bb", "", "dddd", "e"}), contents(array));
    }
}

TEST_F(ChunkStringArrayTest, BorrowedArraysRefuseEveryChange)
{
    KlyChunkStringArray owner;
    fill(owner, {"x", "y", "z"});
    char const* before[] = {entryText(owner, 0), entryText(owner, 1), entryText(owner, 2)};
    void* root = owner.YieldData();
    // The owner takes its tree back, so root is now held by the owner and merely lent to the array
    // below. The saved addresses remain valid because no text is copied on the way.
    owner.OccupyData(root, false);
    {
        KlyChunkStringArray borrowed(nullptr, root, true);
        EXPECT_EQ((Texts{"x", "y", "z"}), contents(borrowed));
        char const* texts[] = {"n"};
        struct Case
        {
            char const* name;
            std::function<bool(KlyChunkStringArray&)> operation;
        };
        // Each operation answers whether it got through. Assignment and Clear return nothing, so
        // their lambdas report whether the length has moved away from 3. All cases share one
        // borrowed array, so its contents are compared after each.
        Case const cases[] = {
            {"AppendStringEx", [](KlyChunkStringArray& a) { return a.AppendStringEx(String("n")); }},
            {"InsertStringEx", [](KlyChunkStringArray& a) { return a.InsertStringEx(0, String("n")); }},
            {"AppendUTF8", [&](KlyChunkStringArray& a) { return a.AppendUTF8(1, texts); }},
            {"InsertUTF8", [&](KlyChunkStringArray& a) { return a.InsertUTF8(0, 1, texts); }},
            {"FromStringEx", [](KlyChunkStringArray& a) { return a.FromStringEx(0, String("n")); }},
            {"FromUTF8", [&](KlyChunkStringArray& a) { return a.FromUTF8(0, 1, texts); }},
            {"Remove", [](KlyChunkStringArray& a) { return a.Remove(0, 1); }},
            {"Exchange", [](KlyChunkStringArray& a) { return a.Exchange(0, 2); }},
            {"Reverse", [](KlyChunkStringArray& a) { return a.Reverse(); }},
            {"YieldData", [](KlyChunkStringArray& a) { return a.YieldData() != nullptr; }},
            {"assignment", [](KlyChunkStringArray& a) {
                 KlyChunkStringArray other;
                 other.AppendStringEx(String("n"));
                 a = other;
                 return a.GetLength() != 3;
             }},
            {"Clear", [](KlyChunkStringArray& a) { a.Clear(); return a.GetLength() != 3; }},
        };
        for (Case const& c : cases)
        {
            SCOPED_TRACE(c.name);
            EXPECT_FALSE(c.operation(borrowed));
            EXPECT_EQ((Texts{"x", "y", "z"}), contents(borrowed));
        }
        // A copy of a borrowed array owns its texts.
        KlyChunkStringArray copy(borrowed);
        EXPECT_NE(before[0], entryText(copy, 0));
        void* chain = nullptr;
        // Unlike Clear, which leaves a borrowed array as it is, ScrapData lets go of the tree: the
        // length becomes 0. Nothing goes into the chain, because the chunks belong to the owner.
        borrowed.ScrapData(nullptr, chain);
        EXPECT_EQ(nullptr, chain);
        EXPECT_EQ(0u, borrowed.GetLength());
    }
    // Unchanged addresses show that the owner's texts were neither freed nor replaced while the
    // tree was lent out.
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(before[i], entryText(owner, i));
    EXPECT_EQ((Texts{"x", "y", "z"}), contents(owner));
}

TEST_F(ChunkStringArrayTest, TreesPassBetweenArrays)
{
    KlyChunkStringArray a;
    fill(a, {"p", "q"});
    char const* p = entryText(a, 0);
    void* root = a.YieldData();
    EXPECT_EQ(0u, a.GetLength());
    KlyChunkStringArray b;
    fill(b, {"old"});
    // The receiving array frees its own "old" first, or the fixture would report a leak. The
    // address check that follows shows that the texts move with the tree and are not copied.
    b.OccupyData(root, false);
    EXPECT_EQ((Texts{"p", "q"}), contents(b));
    EXPECT_EQ(p, entryText(b, 0));

    // ScrapData frees the texts now and hands the chunks over for one
    // FreeLinked.
    KlyChunkStringArray c;
    fill(c, {"r", "s", "t"});
    // A null chain is a valid start: the first ScrapData creates it and the second adds to it.
    void* chain = nullptr;
    b.ScrapData(nullptr, chain);
    c.ScrapData(nullptr, chain);
    EXPECT_NE(nullptr, chain);
    EXPECT_EQ(0u, b.GetLength());
    EXPECT_EQ(0u, c.GetLength());
    KlyChunkPool::FreeLinked(chain);
}

TEST_F(ChunkStringArrayTest, FailedInsertionsLeakNothing)
{
    KlyChunkStringArray array;
    fill(array, {"a"});
    String text("abc");
    {
        // The entry fits the existing chunk; the text copy fails.
        klytest::FailAfter fail(0);
        EXPECT_FALSE(array.AppendStringEx(text));
        char const* texts[] = {"b", "c"};
        EXPECT_FALSE(array.AppendUTF8(2, texts));
    }
    // The failed single append leaves one empty entry and the failed pair leaves two, so the
    // length is 4 although both calls answered false.
    EXPECT_EQ((Texts{"a", "", "", ""}), contents(array));
}
