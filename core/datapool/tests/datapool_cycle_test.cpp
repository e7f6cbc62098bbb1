// Commit, update and fetch between contexts: copy-on-write of shared
// storage, change marks, wake-ups, deliveries, observers and reports.
#include "dp_test_support.h"

#include <sstream>

#include "KlyTestMemory.h"

using namespace dptest;

namespace {

unsigned const A = 1;  // index 0: reader of items 0 to 3
unsigned const B = 2;  // index 1: writer of items 0 to 2
unsigned const C = 3;  // index 2: writer of item 3

struct Model
{
    explicit Model(TypeEnv& env)
    {
        DatapoolDeclarationWriter w;
        w.addContext(A).itemToId = {{0, 1000}, {3, 1003}};
        w.addContext(B);
        w.addContext(C);
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 1));   // 0
        w.addItem(w.addClass(KLY_TYPE_UINT64, DpCore::KindScalar, 0, 1));  // 1
        w.addItem(w.addClass(KLY_TYPE_STRING, DpCore::KindScalar, 0, 1));  // 2
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 2));   // 3
        w.addItem(w.addClass(KLY_TYPE_UINT64, DpCore::KindScalar, 1, 0));  // 4: read by B, written by A
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindItemRef, 0, 0));  // 5
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 0));   // 6
        w.sharedCount = 5;
        file = w.bytes();
        EXPECT_TRUE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
        auto onWake = [this]() { ++wakes; };
        dp.SetNotifyCallback(A, DpCore::WakeCallback::fromCallable(onWake));
    }
    std::vector<uint8_t> file;
    DpCore dp;
    int wakes = 0;
};

uint64_t read64(DpCore& dp, unsigned word, uint32_t item)
{
    uint64_t v = 0;
    S st = readValue(dp, word | KlyDpSilent, item, KLY_TYPE_UINT64, v);
    return st == S::OK ? v : (st == S::DataMiss ? 0 : ~0ull);
}

std::string readText(DpCore& dp, unsigned word, uint32_t item)
{
    std::string s;
    readString(dp, word | KlyDpSilent, item, s);
    return s;
}

} // namespace

// Writer (W), reader (R), commit (C) and update (U) in a row; both sides'
// values afterwards, for a 64-bit item and a string item, whose storage the
// cells share after an exchange until a side changes it.
TEST(DatapoolCycle, CopyOnWriteKeepsBothSidesApart)
{
    TypeEnv env;
    struct Case
    {
        char const* steps;
        uint64_t writer;
        uint64_t reader;
    };
    Case const cases[] = {
        {"W1 C U", 1, 1},
        {"W1 C U W2", 2, 1},
        {"W1 C U R3", 1, 3},
        {"W1 C U R3 W4 C U", 4, 4},
        {"W1 C R3 U", 1, 1},
        {"W1 C W2 C U", 2, 2},
        {"W1 C U W2 C R5 U", 2, 2},
        {"W1 C U R3 R4 W2 C U", 2, 2},
        {"W1 C U C U R7", 1, 7},
        {"W1 C U R3 C U W1 C U", 1, 3},  // rewriting the same value changes nothing
        {"R3 W1 C U", 1, 1},
        {"W1 W2 C C U U", 2, 2},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.steps);
        klytest::MemoryBalance balance;
        {
            Model m(env);
            std::istringstream in(c.steps);
            std::string step;
            while (in >> step)
            {
                uint64_t v = step.size() > 1 ? std::stoull(step.substr(1)) : 0;
                std::string text = "v" + std::to_string(v);
                switch (step[0])
                {
                case 'W':
                    ASSERT_EQ(S::OK, writeValue(m.dp, B, 1, KLY_TYPE_UINT64, v));
                    ASSERT_EQ(S::OK, writeString(m.dp, B, 2, text.c_str()));
                    break;
                case 'R':
                    ASSERT_EQ(S::OK, writeValue(m.dp, A, 1, KLY_TYPE_UINT64, v));
                    ASSERT_EQ(S::OK, writeString(m.dp, A, 2, text.c_str()));
                    break;
                case 'C':
                    ASSERT_EQ(S::OK, m.dp.Commit(B));
                    break;
                case 'U':
                    ASSERT_EQ(S::OK, m.dp.Update(A));
                    break;
                }
            }
            EXPECT_EQ(c.writer, read64(m.dp, B, 1));
            EXPECT_EQ(c.reader, read64(m.dp, A, 1));
            EXPECT_EQ("v" + std::to_string(c.writer), readText(m.dp, B, 2));
            EXPECT_EQ("v" + std::to_string(c.reader), readText(m.dp, A, 2));
            m.dp.Clear();
        }
        EXPECT_EQ(0, balance.leaked());
    }
}

// Steps: rN = A reads item N (observes it), bN = B writes item N, cN = C
// writes item N, aN = A writes item N, B and C commit with "cb" / "cc",
// "u" = A updates, "f" = A fetches (the delivered items of the last fetch
// are compared).
TEST(DatapoolCycle, TwoContextScenarios)
{
    TypeEnv env;
    struct Case
    {
        char const* steps;
        std::vector<uint32_t> delivered;
        int wakes;
        int32_t value;  // item 0 as A reads it at the end
    };
    std::vector<Case> const cases = {
        {"r0 b0 cb u f", {0}, 1, 1},
        {"b0 cb u f", {}, 1, 1},
        {"r0 b0 b0 cb u f", {0}, 1, 2},
        {"r0 b0 cb u f b0 cb u f", {}, 2, 2},
        {"r0 b0 cb u f r0 b0 cb u f", {0}, 2, 2},
        {"r0 r3 b0 c3 cb cc u f", {0, 3}, 1, 1},
        {"r0 b0 cb b0 cb u f", {0}, 1, 2},
        {"cb u f", {}, 0, 0},
        {"r0 b0 u f", {}, 0, 0},
        {"r0 b0 cb f", {}, 1, 0},
        {"r6 a6 f", {6}, 0, 0},
        // Observers are reached from the notified items: the reference is
        // told of its target's change when the target's change is notified.
        {"r5 r6 a6 f", {5, 6}, 0, 0},
        {"r5 a6 f", {}, 0, 0},
        {"a6 r5 f", {}, 0, 0},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.steps);
        Model m(env);
        ASSERT_EQ(S::OK, writeValue(m.dp, A, 5, KLY_TYPE_DP_ID, uint32_t(6)));
        fetch(m.dp, A);
        int counter = 0;
        std::vector<uint32_t> delivered;
        std::istringstream in(c.steps);
        std::string step;
        while (in >> step)
        {
            int32_t v;
            if (step == "cb")
                ASSERT_EQ(S::OK, m.dp.Commit(B));
            else if (step == "cc")
                ASSERT_EQ(S::OK, m.dp.Commit(C));
            else if (step == "u")
                ASSERT_EQ(S::OK, m.dp.Update(A));
            else if (step == "f")
                delivered = fetch(m.dp, A | KlyDpIndexForm);
            else
            {
                uint32_t item = static_cast<uint32_t>(std::stoul(step.substr(1)));
                unsigned word = step[0] == 'r' || step[0] == 'a' ? A : step[0] == 'b' ? B : C;
                if (step[0] == 'r')
                {
                    unsigned type = item == 5 ? KLY_TYPE_DP_ID : KLY_TYPE_INT32;
                    ASSERT_EQ(S::OK, readValue(m.dp, word, item, type, v));
                }
                else
                    ASSERT_EQ(S::OK, writeValue(m.dp, word, item, KLY_TYPE_INT32, int32_t(++counter)));
            }
        }
        EXPECT_EQ(c.delivered, delivered);
        EXPECT_EQ(c.wakes, m.wakes);
        int32_t v = -1;
        EXPECT_EQ(S::OK, readValue(m.dp, A | KlyDpSilent, 0, KLY_TYPE_INT32, v));
        EXPECT_EQ(c.value, v);
    }
}

TEST(DatapoolCycle, FetchTranslatesToExternalIdsWithoutTheIndexBit)
{
    TypeEnv env;
    Model m(env);
    int32_t v;
    for (int round = 0; round < 2; ++round)
    {
        ASSERT_EQ(S::OK, readValue(m.dp, A | KlyDpIndexForm, 0, KLY_TYPE_INT32, v));
        ASSERT_EQ(S::OK, readValue(m.dp, A | KlyDpIndexForm, 6, KLY_TYPE_INT32, v));
        ASSERT_EQ(S::OK, writeValue(m.dp, B, 0, KLY_TYPE_INT32, int32_t(round + 1)));
        ASSERT_EQ(S::OK, writeValue(m.dp, A | KlyDpIndexForm, 6, KLY_TYPE_INT32, int32_t(round + 1)));
        m.dp.Commit(B);
        m.dp.Update(A);
        if (round == 0)
            EXPECT_EQ((std::vector<uint32_t>{6, 1000}), fetch(m.dp, A));  // 6 has no external id
        else
            EXPECT_EQ((std::vector<uint32_t>{0, 6}), fetch(m.dp, A | KlyDpIndexForm));
    }
}

TEST(DatapoolCycle, WakeAndNotifyCallbacks)
{
    TypeEnv env;
    Model m(env);
    std::vector<unsigned> notified;
    auto onNotify = [&notified](unsigned id) { notified.push_back(id); };
    m.dp.SetGlobalCallbacks(DpCore::NotifyCallback::fromCallable(onNotify), DpCore::ReportCallback());
    // B reads item 4 and has no wake callback: A's commit names it.
    ASSERT_EQ(S::OK, writeValue(m.dp, A, 4, KLY_TYPE_UINT64, uint64_t(3)));
    ASSERT_EQ(S::OK, m.dp.Commit(A));
    EXPECT_EQ(std::vector<unsigned>{B}, notified);
    ASSERT_EQ(S::OK, writeValue(m.dp, A, 4, KLY_TYPE_UINT64, uint64_t(4)));
    ASSERT_EQ(S::OK, m.dp.Commit(A));
    EXPECT_EQ(1u, notified.size());  // woken once until it updates

    // A callback set while B is pending runs at once; a replacement does not.
    int calls = 0;
    auto onWake = [&calls]() { ++calls; };
    ASSERT_EQ(S::OK, m.dp.SetNotifyCallback(B, DpCore::WakeCallback::fromCallable(onWake)));
    EXPECT_EQ(1, calls);
    ASSERT_EQ(S::OK, m.dp.SetNotifyCallback(B, DpCore::WakeCallback::fromCallable(onWake)));
    EXPECT_EQ(1, calls);
    ASSERT_EQ(S::OK, m.dp.Update(B));
    EXPECT_EQ(4u, read64(m.dp, B, 4));

    // Trigger wakes a context with something to deliver.
    EXPECT_EQ(S::OK, m.dp.Trigger(A));
    EXPECT_EQ(0, m.wakes);
    int32_t v;
    ASSERT_EQ(S::OK, readValue(m.dp, A, 6, KLY_TYPE_INT32, v));
    ASSERT_EQ(S::OK, writeValue(m.dp, A, 6, KLY_TYPE_INT32, int32_t(2)));
    EXPECT_EQ(S::OK, m.dp.Trigger(A));
    EXPECT_EQ(S::OK, m.dp.Trigger(A));
    EXPECT_EQ(1, m.wakes);
    EXPECT_EQ(S::InvalidContext, m.dp.Trigger(0xFFFF));
    m.dp.Clear();
}

TEST(DatapoolCycle, ReportsOfChangedItems)
{
    TypeEnv env;
    Model m(env);
    std::vector<std::pair<unsigned, uint32_t>> reports;
    auto onReport = [&reports](unsigned word, uint32_t const* items, unsigned n) {
        for (unsigned k = 0; k < n; ++k)
            reports.emplace_back(word, items[k]);
    };
    m.dp.SetGlobalCallbacks(DpCore::NotifyCallback(), DpCore::ReportCallback::fromCallable(onReport));
    ASSERT_EQ(S::OK, writeValue(m.dp, A, 5, KLY_TYPE_DP_ID, uint32_t(6)));
    reports.clear();
    fetch(m.dp, A);
    reports.clear();
    ASSERT_EQ(S::OK, writeValue(m.dp, B, 0, KLY_TYPE_INT32, int32_t(1)));
    m.dp.Commit(B);
    m.dp.Update(A);
    ASSERT_EQ(S::OK, writeValue(m.dp, A, 6, KLY_TYPE_INT32, int32_t(1)));
    fetch(m.dp, A | KlyDpIndexForm);
    std::sort(reports.begin(), reports.end());
    // Item 5 observes item 6, so it is reported with it.
    EXPECT_EQ((std::vector<std::pair<unsigned, uint32_t>>{{A | KlyDpIndexForm, 0}, {A | KlyDpIndexForm, 5},
                                                          {A | KlyDpIndexForm, 6}}),
              reports);
    reports.clear();
    fetch(m.dp, A);
    EXPECT_TRUE(reports.empty());
    m.dp.SetGlobalCallbacks(DpCore::NotifyCallback(), DpCore::ReportCallback());
    m.dp.Clear();
}

TEST(DatapoolCycle, ItemListsKeepEveryNumberOnce)
{
    klytest::MemoryBalance balance;
    {
        KlyDpItemList a, b;
        for (uint32_t i = 0; i < 100; ++i)
            ASSERT_TRUE(a.append(i));
        EXPECT_FALSE(a.append(KlyDpItemList::End));
        for (uint32_t i = 100; i < 110; ++i)
            ASSERT_TRUE(b.append(i));
        a.link(b);
        EXPECT_TRUE(b.isEmpty());
        ASSERT_TRUE(a.append(110));  // goes into a fresh chunk
        std::vector<uint32_t> all;
        a.forEach([&all](uint32_t n) { all.push_back(n); });
        std::sort(all.begin(), all.end());
        ASSERT_EQ(111u, all.size());
        for (uint32_t i = 0; i < 111; ++i)
            EXPECT_EQ(i, all[i]);
        unsigned runs = 0;
        a.forEachRun([&runs](uint32_t*, unsigned n) {
            ++runs;
            EXPECT_LE(n, KlyDpItemList::NumbersPerChunk);
        });
        EXPECT_GE(runs, 111u / KlyDpItemList::NumbersPerChunk);
        EXPECT_EQ(sizeof(void*) == 4 ? 15u : 14u, KlyDpItemList::NumbersPerChunk);
    }
    EXPECT_EQ(0, balance.leaked());
}
