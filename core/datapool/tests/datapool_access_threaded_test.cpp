// Two contexts on two threads through the access object: the writer changes
// a string list, an int32 list, a windowed int32 list and an int32 scalar and
// commits; the reader, woken through its wake callback, updates, fetches,
// reads everything and changes its own copies of the lists. Commit and
// update share the lists' storage between the writer side, the shared copy
// and the reader side until a side copies on write, so both threads touch
// storage that the exchange shares.
#include "dp_test_support.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "KlyDatapoolAccessImpl.h"
#include "KlyTestMemory.h"

using namespace dptest;
using kly::container::String;

namespace {

unsigned const R = 1;  // context index 0: reader of every item
unsigned const W = 2;  // context index 1: writer of every item
unsigned const RI = R | KlyDpIndexForm;
unsigned const WI = W | KlyDpIndexForm;

enum Item : uint32_t
{
    iTexts,     // list of strings
    iNumbers,   // list of int32
    iWindowed,  // windowed list of int32
    iScalar,    // int32: the writer's round number
    iCount
};

unsigned const StringListType = 26;
unsigned const Int32ListType = 22;
unsigned const WindowedLength = 64;

// What one side of the four items should hold.
struct Values
{
    std::vector<std::string> texts;
    std::vector<int32_t> numbers;
    unsigned windowedLength = 0;
    std::map<uint8_t, std::pair<unsigned, unsigned>> windows;  // id -> (start, count)
    std::map<unsigned, int32_t> windowed;                      // the elements that can be read
    int32_t scalar = 0;
};

// Failures found on the threads, reported by the test body.
class Failures
{
public:
    void add(std::string const& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_texts.size() < 20)
            m_texts.push_back(text);
        ++m_count;
    }
    void expectNone() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(0, m_count);
        for (std::string const& t : m_texts)
            ADD_FAILURE() << t;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
    int m_count = 0;
};

std::string where(char const* side, int round, char const* what)
{
    std::ostringstream os;
    os << side << " round " << round << ": " << what;
    return os.str();
}

// Runs one access operation and records a status other than the expected one.
void check(Failures& f, S st, S expected, std::string const& what)
{
    if (st != expected)
        f.add(what + " answered " + kly_datapoolStatusName(st) + ", expected " + kly_datapoolStatusName(expected));
}

// Reads the four items through the context word and compares them with v.
// The reads are not silent, so they mark every item observed. The access
// object reports every failed read, and the report sink's lock would order
// the two threads' accesses and hide races from the thread checker, so the
// windowed elements outside the windows are read only when probeOutside.
void expectSide(KlyDatapoolAccess& dp, unsigned word, Values const& v, Failures& f, std::string const& at,
                bool probeOutside = false)
{
    unsigned length = 0;
    check(f, dp.getListLength(word, iTexts, length), S::OK, at + " texts length");
    if (length != v.texts.size())
        f.add(at + " texts length " + std::to_string(length) + ", expected " + std::to_string(v.texts.size()));
    for (unsigned i = 0; i < length && i < v.texts.size(); ++i)
    {
        String s;
        check(f, dp.readListElementObject(word, iTexts, i, KLY_TYPE_STRING, &s), S::OK, at + " text read");
        std::string got = s.getUTF8();  // copied at once: the String may borrow the side's text
        if (got != v.texts[i])
            f.add(at + " text " + std::to_string(i) + " is \"" + got + "\", expected \"" + v.texts[i] + "\"");
    }

    check(f, dp.getListLength(word, iNumbers, length), S::OK, at + " numbers length");
    if (length != v.numbers.size())
        f.add(at + " numbers length " + std::to_string(length) + ", expected " +
              std::to_string(v.numbers.size()));
    for (unsigned i = 0; i < length && i < v.numbers.size(); ++i)
    {
        int32_t n = 0;
        check(f, dp.readListElementValue(word, iNumbers, i, KLY_TYPE_INT32, &n, 4), S::OK, at + " number read");
        if (n != v.numbers[i])
            f.add(at + " number " + std::to_string(i) + " is " + std::to_string(n) + ", expected " +
                  std::to_string(v.numbers[i]));
    }

    check(f, dp.getListLength(word, iWindowed, length), S::OK, at + " windowed length");
    if (length != v.windowedLength)
        f.add(at + " windowed length " + std::to_string(length) + ", expected " +
              std::to_string(v.windowedLength));
    for (uint8_t id : {uint8_t(1), uint8_t(2)})
    {
        unsigned start = 99, count = 99;
        check(f, dp.getListWindow(word, iWindowed, id, start, count), S::OK, at + " window read");
        auto it = v.windows.find(id);
        std::pair<unsigned, unsigned> expected = it == v.windows.end() ? std::make_pair(0u, 0u) : it->second;
        if (start != expected.first || count != expected.second)
            f.add(at + " window " + std::to_string(id) + " is (" + std::to_string(start) + ", " +
                  std::to_string(count) + "), expected (" + std::to_string(expected.first) + ", " +
                  std::to_string(expected.second) + ")");
    }
    for (unsigned i = 0; i < v.windowedLength; ++i)
    {
        auto it = v.windowed.find(i);
        if (it == v.windowed.end() && !probeOutside)
            continue;
        int32_t n = 0;
        S st = dp.readListElementValue(word, iWindowed, i, KLY_TYPE_INT32, &n, 4);
        if (it == v.windowed.end())
            check(f, st, S::CacheMiss, at + " windowed element " + std::to_string(i) + " outside the windows");
        else if (st != S::OK || n != it->second)
            f.add(at + " windowed element " + std::to_string(i) + " is " + std::to_string(n) + " (" +
                  kly_datapoolStatusName(st) + "), expected " + std::to_string(it->second));
    }
    int32_t n = 0;
    if (probeOutside)
        check(f, dp.readListElementValue(word, iWindowed, v.windowedLength, KLY_TYPE_INT32, &n, 4),
              S::IndexOutOfRange, at + " windowed element at the length");

    n = -1;
    check(f, dp.readValue(word, iScalar, KLY_TYPE_INT32, &n, 4), S::OK, at + " scalar read");
    if (n != v.scalar)
        f.add(at + " scalar is " + std::to_string(n) + ", expected " + std::to_string(v.scalar));
}

// One round of the writer: every item changes, so every commit carries all
// four. The lists go through append, write, remove and clear; the windowed
// list's first window moves every round and changes its count now and then,
// a second window comes and goes, and every element in a window is written.
void writerRound(KlyDatapoolAccess& dp, Values& v, int k, Failures& f)
{
    std::string const at = where("writer", k, "");

    // Texts.
    if (k % 23 == 0)
    {
        check(f, dp.clearList(WI, iTexts), S::OK, at + "clear texts");
        v.texts.clear();
    }
    else if (v.texts.size() > 12)
    {
        check(f, dp.removeListElement(WI, iTexts, 2, 4), S::OK, at + "remove texts");
        v.texts.erase(v.texts.begin() + 2, v.texts.begin() + 6);
    }
    std::string text = "w" + std::to_string(k);
    String s(text.c_str());
    check(f, dp.appendListElementObject(WI, iTexts, KLY_TYPE_STRING, &s), S::OK, at + "append text");
    v.texts.push_back(text);
    if (v.texts.size() > 1)
    {
        unsigned index = static_cast<unsigned>(k) % static_cast<unsigned>(v.texts.size() - 1);
        std::string other = "x" + std::to_string(k) + std::string(static_cast<size_t>(k % 40), '.');
        String o(other.c_str());
        check(f, dp.writeListElementObject(WI, iTexts, index, KLY_TYPE_STRING, &o), S::OK, at + "write text");
        v.texts[index] = other;
    }

    // Numbers.
    if (k % 19 == 0)
    {
        check(f, dp.clearList(WI, iNumbers), S::OK, at + "clear numbers");
        v.numbers.clear();
    }
    else if (v.numbers.size() > 16)
    {
        check(f, dp.removeListElement(WI, iNumbers, 1, 5), S::OK, at + "remove numbers");
        v.numbers.erase(v.numbers.begin() + 1, v.numbers.begin() + 6);
    }
    int32_t n = k;
    check(f, dp.appendListElementValue(WI, iNumbers, KLY_TYPE_INT32, &n, 4), S::OK, at + "append number");
    v.numbers.push_back(n);
    n = k * 10;
    check(f, dp.writeListElementValue(WI, iNumbers, 0, KLY_TYPE_INT32, &n, 4), S::OK, at + "write number");
    v.numbers[0] = n;

    // Windowed list.
    check(f, dp.setListLength(WI, iWindowed, WindowedLength), S::OK, at + "set length");
    v.windowedLength = WindowedLength;
    unsigned start = static_cast<unsigned>(k * 5) % 57u;
    unsigned count = k % 9 == 0 ? 5u : 7u;
    check(f, dp.setListWindow(WI, iWindowed, 1, start, count), S::OK, at + "set window 1");
    v.windows[1] = std::make_pair(start, count);
    if (k % 6 == 0)
    {
        unsigned start2 = 30u + static_cast<unsigned>(k) % 20u;
        check(f, dp.setListWindow(WI, iWindowed, 2, start2, 6), S::OK, at + "set window 2");
        v.windows[2] = std::make_pair(start2, 6u);
    }
    else if (k % 6 == 3)
    {
        check(f, dp.setListWindow(WI, iWindowed, 2, 0, 0), S::OK, at + "delete window 2");
        v.windows.erase(2);
    }
    v.windowed.clear();
    for (auto const& w : v.windows)
        for (unsigned i = w.second.first; i < w.second.first + w.second.second; ++i)
        {
            if (v.windowed.count(i) != 0)
                continue;
            int32_t e = k * 1000 + static_cast<int32_t>(i);
            check(f, dp.writeListElementValue(WI, iWindowed, i, KLY_TYPE_INT32, &e, 4), S::OK,
                  at + "write windowed element");
            v.windowed[i] = e;
        }

    // The scalar last: it names the round the reader compares with.
    n = k;
    check(f, dp.writeValue(WI, iScalar, KLY_TYPE_INT32, &n, 4), S::OK, at + "write scalar");
    v.scalar = k;
}

// The reader's changes to its own side: a text appended, the first number
// and the first element of window 1 overwritten.
void readerChanges(KlyDatapoolAccess& dp, Values& own, int step, Failures& f)
{
    std::string const at = where("reader", step, "");
    std::string text = "r" + std::to_string(step);
    String s(text.c_str());
    check(f, dp.appendListElementObject(RI, iTexts, KLY_TYPE_STRING, &s), S::OK, at + "append text");
    own.texts.push_back(text);
    int32_t n = -step;
    if (!own.numbers.empty())
    {
        check(f, dp.writeListElementValue(RI, iNumbers, 0, KLY_TYPE_INT32, &n, 4), S::OK, at + "write number");
        own.numbers[0] = n;
    }
    auto w = own.windows.find(1);
    if (w != own.windows.end())
    {
        check(f, dp.writeListElementValue(RI, iWindowed, w->second.first, KLY_TYPE_INT32, &n, 4), S::OK,
              at + "write windowed element");
        own.windowed[w->second.first] = n;
    }
}

// The final reads outside the windows are reported as errors by the access
// object; a reporter that drops them keeps them from being queued.
struct QuietReports
{
    QuietReports() { KlyReport::setReporterCallback(KlyReporterFunctor(&drop)); }
    ~QuietReports() { KlyReport::setReporterCallback(KlyReporterFunctor()); }
    static void drop(KlyReportMsgData const&) {}
};

struct Access
{
    explicit Access(TypeEnv& env)
    {
        DatapoolDeclarationWriter w;
        w.addContext(R);
        w.addContext(W);
        w.addItem(w.addClass(StringListType, DpCore::KindList, 0, 1));
        w.addItem(w.addClass(Int32ListType, DpCore::KindList, 0, 1));
        w.addItem(w.addClass(Int32ListType, DpCore::KindWindowedList, 0, 1));
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 1));
        w.sharedCount = iCount;
        declaration = w.bytes();
        dp = new KlyDatapoolAccessImpl;
        EXPECT_EQ(S::OK, dp->loadDeclaration(declaration.data(), static_cast<uint32_t>(declaration.size()),
                                             &env.tm, nullptr));
    }
    ~Access()
    {
        dp->unloadDeclaration();
        delete static_cast<KlyDatapoolAccess*>(dp);
    }
    std::vector<uint8_t> declaration;
    KlyDatapoolAccessImpl* dp;
};

} // namespace

TEST(DatapoolAccessThreaded, ReaderChangesItsCopiesWhileTheWriterCommits)
{
    TypeEnv env;
    QuietReports quiet;
    Failures failures;
    int const rounds = 3000;
    klytest::MemoryBalance balance;
    {
        Access a(env);
        KlyDatapoolAccess& dp = *a.dp;

        // The values the writer committed in each round, for the reader to
        // compare with; the reader drops the rounds it has passed.
        std::mutex snapshotMutex;
        std::map<int, Values> snapshots;
        snapshots[0] = Values();

        // The wake callback runs on the writer's thread with its context
        // mutex held: it only flags the reader's condition.
        std::mutex wakeMutex;
        std::condition_variable wakeCv;
        bool woken = false;
        bool writerDone = false;
        int wakes = 0;
        auto onWake = [&]() {
            std::lock_guard<std::mutex> lock(wakeMutex);
            woken = true;
            ++wakes;
            wakeCv.notify_one();
        };
        ASSERT_EQ(S::OK, dp.setNotifyCallback(R, KlyDpWakeCallback::fromCallable(onWake)));
        for (uint32_t item = 0; item < iCount; ++item)
            ASSERT_EQ(S::OK, dp.observe(RI, item));

        Values writerValues;
        int lastSeen = 0;
        int readerSteps = 0;
        int comparedRounds = 0;

        std::thread reader([&] {
            Values own;  // what the reader's side holds: the last round seen plus its own changes
            for (int step = 1;; ++step)
            {
                {
                    std::unique_lock<std::mutex> lock(wakeMutex);
                    wakeCv.wait(lock, [&] { return woken || writerDone; });
                    if (!woken)
                        break;
                    woken = false;
                }
                readerSteps = step;
                check(failures, dp.update(R), S::OK, where("reader", step, "update"));
                std::vector<uint32_t> delivered;
                auto onFetch = [&delivered](uint32_t const* items, unsigned count) {
                    delivered.insert(delivered.end(), items, items + count);
                };
                check(failures, dp.fetch(RI, KlyDpFetchCallback::fromCallable(onFetch)), S::OK,
                      where("reader", step, "fetch"));

                int32_t k = -1;
                check(failures, dp.readValue(RI, iScalar, KLY_TYPE_INT32, &k, 4), S::OK,
                      where("reader", step, "scalar read"));
                if (k < lastSeen)
                    failures.add(where("reader", step, "the round went back from ") + std::to_string(lastSeen) +
                                 " to " + std::to_string(k));
                if (k != lastSeen)
                {
                    // A new commit replaced all four items on this side,
                    // the reader's own changes included.
                    {
                        std::lock_guard<std::mutex> lock(snapshotMutex);
                        auto it = snapshots.find(k);
                        if (it == snapshots.end())
                        {
                            failures.add(where("reader", step, "no snapshot of round ") + std::to_string(k));
                            break;
                        }
                        own = it->second;
                        snapshots.erase(snapshots.begin(), it);
                    }
                    std::sort(delivered.begin(), delivered.end());
                    for (uint32_t item = 0; item < iCount; ++item)
                        if (!std::binary_search(delivered.begin(), delivered.end(), item))
                            failures.add(where("reader", step, "fetch did not deliver item ") +
                                         std::to_string(item) + " of round " + std::to_string(k));
                    lastSeen = k;
                    ++comparedRounds;
                }
                // Either the round just taken or the last one with the
                // reader's changes since.
                expectSide(dp, RI, own, failures, where("reader", step, "side"));
                readerChanges(dp, own, step, failures);
                // The reader's changes show on its own side at once.
                if (step % 3 == 0)
                    expectSide(dp, RI, own, failures, where("reader", step, "side after its changes"));
                for (uint32_t item = 0; item < iCount; ++item)
                    check(failures, dp.observe(RI, item), S::OK, where("reader", step, "observe"));
            }
        });

        std::thread writer([&] {
            for (int k = 1; k <= rounds; ++k)
            {
                // The reader's changes never reach the writer's side.
                expectSide(dp, WI, writerValues, failures, where("writer", k, "side"));
                writerRound(dp, writerValues, k, failures);
                {
                    std::lock_guard<std::mutex> lock(snapshotMutex);
                    snapshots[k] = writerValues;
                }
                check(failures, dp.commit(W), S::OK, where("writer", k, "commit"));
                if (k % 16 == 0)
                    std::this_thread::yield();
            }
            std::lock_guard<std::mutex> lock(wakeMutex);
            writerDone = true;
            wakeCv.notify_one();
        });

        writer.join();
        reader.join();
        failures.expectNone();
        // No wake-up was lost: the reader took the last round.
        EXPECT_EQ(rounds, lastSeen);
        EXPECT_GT(comparedRounds, 0);
        EXPECT_GE(wakes, readerSteps);
        EXPECT_LE(wakes, rounds);

        // A final round, commit and update: the reader's side is the
        // writer's exactly, its own changes gone.
        writerRound(dp, writerValues, rounds + 1, failures);
        ASSERT_EQ(S::OK, dp.commit(W));
        ASSERT_EQ(S::OK, dp.update(R));
        std::vector<uint32_t> delivered;
        auto onFetch = [&delivered](uint32_t const* items, unsigned count) {
            delivered.insert(delivered.end(), items, items + count);
        };
        ASSERT_EQ(S::OK, dp.fetch(RI, KlyDpFetchCallback::fromCallable(onFetch)));
        std::sort(delivered.begin(), delivered.end());
        EXPECT_EQ((std::vector<uint32_t>{iTexts, iNumbers, iWindowed, iScalar}), delivered);
        expectSide(dp, RI, writerValues, failures, "reader after the last update", true);
        expectSide(dp, WI, writerValues, failures, "writer after the last update", true);
        failures.expectNone();
        ASSERT_EQ(S::OK, dp.setNotifyCallback(R, KlyDpWakeCallback()));
    }
    EXPECT_EQ(0, balance.leaked());
}
