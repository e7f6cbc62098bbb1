// The datapool object: declaration and value files on disk and in memory,
// the selection table, variant and language switching with the mapping of
// value files, selection observers, names and texts, and the lists of what
// is available.
#include "dp_test_support.h"

#include <filesystem>
#include <fstream>
#include <list>
#include <random>

#include "KlyDatapool.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyTestMemory.h"

using namespace dptest;

namespace {

// Expected as the variant of a group that has value sets but none with a variant. That differs
// from a group that is not there, for which getVariant() answers Unknown.
uint32_t const kNone = KlyDatapool::NoSelection;
// Groups above 255 are found under this number: sets for 300 and 256 both end up here.
uint32_t const kDefaultGroup = KlyDatapool::DefaultGroup;
unsigned const kCtxA = 1;  // context index 0
unsigned const kCtxB = 5;  // context index 1
// The access object and the list methods are given the context in this form. The selection calls
// such as setLanguage() get the bare id.
unsigned const kWordA = kCtxA | KlyDpIndexForm;

// Items of the test declaration.
enum : uint32_t
{
    // These numbers are positions in the declaration, so their order must match the addItem()
    // calls in declaration(). A new item goes in at the same place in both.
    TitleA = 0,     // read-only string, context A: keeps its value file in use
    TitleB = 1,     // read-only string, context B
    Counter = 2,    // writable int32, context A: its value lives in the cell
    TextList = 3,   // string list, context A
    IdList = 4,     // int32 list, context A
    FirstSpare = 5  // read-only strings of context A
};
// The test with 33 mapped files gives each file its own spare, FirstSpare + 0 to FirstSpare + 32,
// so at least 33 are needed.
unsigned const kSpares = 34;

// Builds a fresh writer on each call, so a test may add items or change the text before it takes
// the bytes.
DatapoolDeclarationWriter declaration()
{
    DatapoolDeclarationWriter w;
    w.addContext(kCtxA);
    w.addContext(kCtxB);
    // The trailing 1 sets the two read-only string classes apart; the int32 class below leaves it
    // out and can be written. Read-only matters here because such a text keeps its value file
    // mapped, while a writable value is copied out.
    uint16_t roA = w.addClass(KLY_TYPE_STRING, DpCore::KindScalar, 0, 0, 1);
    uint16_t roB = w.addClass(KLY_TYPE_STRING, DpCore::KindScalar, 1, 1, 1);
    uint16_t rw = w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 0);
    uint16_t texts = w.addClass(26, DpCore::KindList, 0, 0);
    uint16_t ids = w.addClass(22, DpCore::KindList, 0, 0);
    // The position of each call decides the item number, which is why roA, roB, rw, texts and ids
    // follow the order of the enum above.
    w.addItem(roA);
    w.addItem(roB);
    w.addItem(rw);
    w.addItem(texts);
    w.addItem(ids);
    for (unsigned i = 0; i < kSpares; ++i)
        w.addItem(roA);
    // getDeclarationText() reads this back. It has 25 characters, so it needs a buffer of 26 and
    // fits the 64-byte buffers used below.
    w.text = "model of the object tests";
    return w;
}

// A folder that is removed with the object.
class Folder
{
public:
    Folder()
    {
        // Two random numbers go into the folder name, so test processes that run side by side do
        // not write into each other's files.
        std::random_device random;
        m_path = std::filesystem::path(::testing::TempDir()) /
                 ("kly_dpobj_" + std::to_string(random()) + "_" + std::to_string(random()));
        std::filesystem::create_directories(m_path);
    }
    ~Folder()
    {
        std::error_code ignored;
        // The overload with an error code does not throw when the folder cannot be removed; an
        // exception leaving a destructor would end the test program.
        std::filesystem::remove_all(m_path, ignored);
    }
    // Only forms the path and creates nothing, so it also serves for a file that is meant to be
    // missing. The forward slashes matter because the expected reports contain this path as text.
    std::string file(std::string const& name) const { return (m_path / name).generic_string(); }
    std::string write(std::string const& name, std::vector<uint8_t> const& bytes) const
    {
        std::string file = this->file(name);
        // An existing file of that name is replaced, which one test uses to spoil a file after its
        // registration. The stream closes when the function returns, so the caller can load the
        // path at once.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << file;
        return file;
    }

private:
    std::filesystem::path m_path;
};

// One model: types, access object, debug database and the datapool object,
// with its files in a folder.
struct Pool
{
    // Hands over the two addresses and loads nothing, so a test can also look at a datapool
    // without declaration.
    Pool() : dp(&access, &debug) {}

    // Writes and loads the declaration.
    void declare(DatapoolDeclarationWriter const& w = declaration())
    {
        // The type manager has to be set first: without one loadDeclaration() answers Unknown and
        // does not try the file.
        ASSERT_TRUE(dp.setTypeManager(&env.tm));
        // A failed ASSERT leaves declare() but not the test that called it, so the test goes on
        // without a declaration.
        ASSERT_EQ(S::OK, dp.loadDeclaration(folder.write("model.bdf", w.bytes()).c_str()));
    }
    // Registers a value file. The items get their values later, from init() to choose the
    // selection and loadContextValues() to read the matching sets.
    std::string values(std::string const& name, DatapoolValueWriter const& w)
    {
        std::string path = folder.write(name, w.bytes());
        // OK does not prove that the file was taken, since loadValues() gives the same answer for
        // a file it ignores. EXPECT is used because ASSERT cannot stand in a function that returns
        // a value.
        EXPECT_EQ(S::OK, dp.loadValues(path.c_str())) << name;
        return path;
    }
    std::string text(uint32_t item, unsigned word = kWordA)
    {
        kly::container::String s;
        S st = access.readObject(word, item, KLY_TYPE_STRING, &s);
        // A failed read comes back as the status name in angle brackets, so a comparison with the
        // expected title fails and shows the cause.
        return st == S::OK ? std::string(s.getUTF8()) : "<" + std::string(kly_datapoolStatusName(st)) + ">";
    }
    int32_t counter()
    {
        // A failed read leaves a value that differs from the 42 and 5 the tests expect.
        int32_t v = -1;
        EXPECT_EQ(S::OK, access.readValue(kWordA, Counter, KLY_TYPE_INT32, &v, sizeof(v)));
        return v;
    }
    // The number of files mapped now, while the two below are running totals. After 7 maps and 6
    // unmaps this gives 1.
    unsigned mapped() const { return dp.fileTable().mappedCount(); }
    unsigned maps() const { return dp.fileTable().mapCount(); }
    unsigned unmaps() const { return dp.fileTable().unmapCount(); }

    // The order of the members matters. They are destroyed from the bottom up, so dp goes before
    // the access object and the database it points to, and its mapped files are released before
    // the folder is deleted.
    TypeEnv env;
    Folder folder;
    KlyDatapoolAccessImpl access;
    KlyDebugDatabase debug;
    KlyDatapool dp;
};

// A value set (group word, variant, language); -1: none. Languages get all
// three names, variants both.
struct SetSpec
{
    uint32_t group;
    // Signed and 64 bits wide, so that -1 can mean none while each 32-bit id stays usable.
    int64_t variant;
    int64_t language;
};

// Writes one value set for each entry, in the given order. With 0xFFFF as context the file is for
// every context; otherwise it serves the named one alone.
DatapoolValueWriter setsFile(uint32_t context, std::vector<SetSpec> const& sets)
{
    DatapoolValueWriter w;
    w.contextId = context;
    for (SetSpec const& s : sets)
    {
        // Opens a new set. The variant and language that follow belong to it, so this call has to
        // come first.
        w.set(s.group);
        if (s.variant >= 0)
        {
            // The names are made from the id: variant 1 becomes "v1-1" and "v1-2". The buffer test
            // counts on the four characters of "v1-1".
            std::string n = "v" + std::to_string(s.variant);
            w.variant(static_cast<uint32_t>(s.variant), (n + "-1").c_str(), (n + "-2").c_str());
        }
        if (s.language >= 0)
        {
            std::string n = "l" + std::to_string(s.language);
            w.language(static_cast<uint32_t>(s.language), (n + "-1").c_str(), (n + "-2").c_str(),
                       (n + "-3").c_str());
        }
    }
    return w;
}

// A value set of group 0 with variant and language that gives TitleA a text.
DatapoolValueWriter titleFile(uint32_t variant, uint32_t language, std::string const& title)
{
    DatapoolValueWriter w = setsFile(0xFFFF, {{0, variant, language}});
    // The text joins the set that setsFile() opened last, and so counts for just this pair of
    // variant and language.
    w.text(TitleA, title);
    return w;
}

// Records which observers ran and in what order. The callbacks keep a pointer to this object, so
// it has to live as long as a selection change can still call them.
struct Calls
{
    std::vector<std::string> log;
    // A list keeps its elements in place when more are added, so the pointers held by earlier
    // callbacks stay valid. In a vector they would dangle once it grows.
    std::list<std::string> names;
    KlyDpSelectionCallback record(std::string const& name)
    {
        names.push_back(name);
        std::string const* text = &names.back();
        // The callback captures just two pointers; the name itself stays in the list above.
        return KlyDpSelectionCallback::fromCallable([this, text]() { log.push_back(*text); });
    }
};

} // namespace

// --- The selection table ------------------------------------------------------

TEST(DatapoolObject, InitBuildsTheSelectionOfEveryContext)
{
    struct Expect
    {
        unsigned context;
        uint32_t group;
        // When false, getVariant() has to answer Unknown and the two numbers below are not looked
        // at.
        bool present;
        uint32_t variant;
        uint32_t language;
    };
    struct Case
    {
        char const* name;
        // Each entry is one file: the context id it is written for, then its sets.
        std::vector<std::pair<uint32_t, std::vector<SetSpec>>> files;
        std::vector<Expect> expect;
    };
    // Variant and language are chosen separately. In the fourth case the sets carry variants 5 and
    // 8 and languages 4 and 1, which gives 5 and 1 although no set holds that pair. In the third
    // case 300 and 256 share the default group, so its language is the smaller of 9 and 4. Group
    // 44 is asked for because 300 cut down to eight bits would be 44.
    std::vector<Case> const cases = {
        {"smallest variant and language of the group",
         {{0xFFFF, {{0, 3, 7}}}, {0xFFFF, {{0, 1, 2}}}},
         {{kCtxA, 0, true, 1, 2}, {kCtxB, 0, true, 1, 2}}},
        {"files for every context and for one",
         {{0xFFFF, {{4, -1, -1}}}, {kCtxB, {{6, 2, -1}}}},
         {{kCtxA, 4, true, kNone, kNone},
          {kCtxA, 6, false, 0, 0},
          {kCtxB, 4, true, kNone, kNone},
          {kCtxB, 6, true, 2, kNone}}},
        {"a group above 255 is the default group",
         {{0xFFFF, {{300, -1, 9}, {256, -1, 4}}}},
         {{kCtxA, kDefaultGroup, true, kNone, 4}, {kCtxA, 300, false, 0, 0}, {kCtxA, 44, false, 0, 0}}},
        {"each minimum over the sets that carry it",
         {{0xFFFF, {{2, 5, -1}, {2, -1, 4}, {2, -1, -1}, {2, 8, 1}}}},
         {{kCtxA, 2, true, 5, 1}}},
        {"a file for another context contributes nothing",
         {{9, {{3, 1, 1}}}},
         {{kCtxA, 3, false, 0, 0}, {kCtxB, 3, false, 0, 0}}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new pool for each case keeps the files of the previous case out of the minimum.
        Pool pool;
        pool.declare();
        int n = 0;
        for (auto const& f : c.files)
            pool.values("f" + std::to_string(n++) + ".bvf", setsFile(f.first, f.second));
        // The selection is worked out here from the files registered so far, so the files have to
        // be loaded first.
        ASSERT_EQ(S::OK, pool.dp.init());
        for (Expect const& e : c.expect)
        {
            SCOPED_TRACE("context " + std::to_string(e.context) + " group " + std::to_string(e.group));
            // 77 occurs in no case, so it shows whether a getter wrote to its output.
            uint32_t variant = 77, language = 77;
            if (!e.present)
            {
                EXPECT_EQ(S::Unknown, pool.dp.getVariant(e.context, e.group, variant));
                // A group that is not there leaves the caller's variable as it was.
                EXPECT_EQ(77u, variant);
                continue;
            }
            ASSERT_EQ(S::OK, pool.dp.getVariant(e.context, e.group, variant));
            EXPECT_EQ(e.variant, variant);
            // The current language answers only when it has a name 3.
            if (e.language == kNone)
            {
                EXPECT_EQ(S::Unknown, pool.dp.getLanguage(e.context, e.group, language));
            }
            else
            {
                ASSERT_EQ(S::OK, pool.dp.getLanguage(e.context, e.group, language));
                EXPECT_EQ(e.language, language);
            }
        }
    }
}

TEST(DatapoolObject, InitWithoutAccessObjectOrDeclaration)
{
    // With both pointers null, init() answers Unknown. The pool further down has an access object
    // but no declaration: there init() answers OK and still builds no selection.
    KlyDatapool lonely(nullptr, nullptr);
    EXPECT_EQ(S::Unknown, lonely.init());
    EXPECT_FALSE(lonely.isDeclarationLoaded());
    Pool pool;
    EXPECT_EQ(S::OK, pool.dp.init());
    uint32_t v;
    EXPECT_EQ(S::Unknown, pool.dp.getVariant(kCtxA, 0, v));
}

// --- Loading and switching ----------------------------------------------------

TEST(DatapoolObject, SwitchingLoadsTheMatchingSetsAndKeepsOnlyUsedFilesMapped)
{
    Pool pool;
    pool.declare();
    // The four files cover both variants with both languages, so each single switch leads to
    // exactly one other file. init() picks the smallest ids, variant 1 and language 2, which is
    // a.bvf.
    pool.values("a.bvf", titleFile(1, 2, "v1-de"));
    pool.values("b.bvf", titleFile(1, 7, "v1-en"));
    pool.values("c.bvf", titleFile(3, 2, "v3-de"));
    pool.values("d.bvf", titleFile(3, 7, "v3-en"));
    DatapoolValueWriter plain;
    // This set has neither variant nor language, so it fits whatever selection is current.
    plain.set(0).raw(Counter, 42);
    pool.values("e.bvf", plain);
    // Registration maps each file once and unmaps it again.
    EXPECT_EQ(5u, pool.maps());
    EXPECT_EQ(5u, pool.unmaps());
    ASSERT_EQ(S::OK, pool.dp.init());

    // Loads two files on top of the five registrations: a.bvf for the title and e.bvf for the
    // counter.
    ASSERT_EQ(S::OK, pool.dp.loadContextValues(kCtxA));
    EXPECT_EQ("v1-de", pool.text(TitleA));
    EXPECT_EQ(42, pool.counter());
    // a.bvf holds the read-only title; e.bvf's value was copied and the file
    // released at once.
    EXPECT_EQ(7u, pool.maps());
    EXPECT_EQ(6u, pool.unmaps());
    EXPECT_EQ(1u, pool.mapped());

    // Overwrites the 42 from e.bvf. If a switch read that file again, the counter would fall back
    // to 42 and the check in the loop would fail.
    int32_t changed = 5;
    ASSERT_EQ(S::OK, pool.access.writeValue(kWordA, Counter, KLY_TYPE_INT32, &changed, sizeof(changed)));

    struct Step
    {
        // True switches the variant, false the language; the other half of the selection stays as
        // the step before left it.
        bool variant;
        uint32_t value;
        char const* title;
    };
    Step const steps[] = {
        {false, 7, "v1-en"},  // b.bvf in, a.bvf out
        {true, 3, "v3-en"},   // d.bvf
        {false, 2, "v3-de"},  // c.bvf
        {true, 1, "v1-de"},   // a.bvf mapped again
    };
    // The loop counts on from here, starting with 7 maps and 6 unmaps, and expects one more of
    // each for every step.
    unsigned maps = pool.maps(), unmaps = pool.unmaps();
    for (Step const& s : steps)
    {
        SCOPED_TRACE(s.title);
        S st = s.variant ? pool.dp.setVariant(kCtxA, 0, s.value) : pool.dp.setLanguage(kCtxA, 0, s.value);
        ASSERT_EQ(S::OK, st);
        // The title is what the file for the new pair says: after language 7 and then variant 3 it
        // is "v3-en".
        EXPECT_EQ(s.title, pool.text(TitleA));
        // One file in, the one it replaced out; e.bvf has neither variant nor
        // language and is not read again.
        EXPECT_EQ(++maps, pool.maps());
        EXPECT_EQ(++unmaps, pool.unmaps());
        EXPECT_EQ(1u, pool.mapped());
        EXPECT_EQ(5, pool.counter());
    }
    // The four steps lead back to the starting pair, variant 1 and language 2.
    uint32_t v = 0, l = 0;
    EXPECT_EQ(S::OK, pool.dp.getVariant(kCtxA, 0, v));
    EXPECT_EQ(S::OK, pool.dp.getLanguage(kCtxA, 0, l));
    EXPECT_EQ(1u, v);
    EXPECT_EQ(2u, l);
    // Context B sees the same files but has its own selection.
    EXPECT_EQ(S::OK, pool.dp.getLanguage(kCtxB, 0, l));
    EXPECT_EQ(2u, l);
}

TEST(DatapoolObject, ValuesOfAContextFileGoToThatContextOnly)
{
    Pool pool;
    pool.declare();
    DatapoolValueWriter forB;
    // Limits the file to context B. Registration still maps it once to read its sets, whichever
    // context it is for.
    forB.contextId = kCtxB;
    forB.set(1).text(TitleB, "for B");
    pool.values("b.bvf", forB);
    ASSERT_EQ(S::OK, pool.dp.init());
    ASSERT_EQ(S::OK, pool.dp.loadContextValues(kCtxA));
    EXPECT_EQ(1u, pool.maps());  // only the registration mapped it
    ASSERT_EQ(S::OK, pool.dp.loadContextValues(kCtxB));
    EXPECT_EQ("for B", pool.text(TitleB, kCtxB | KlyDpIndexForm));
    // 0xFFFF stands for every context inside a value file, but it is not accepted as the context
    // of a call.
    EXPECT_EQ(S::InvalidContext, pool.dp.loadContextValues(0xFFFF));
}

TEST(DatapoolObject, SwitchToTheCurrentValueLoadsNothingAndStillTellsTheObserversOnce)
{
    Pool pool;
    pool.declare();
    pool.values("a.bvf", titleFile(1, 2, "v1-de"));
    pool.values("b.bvf", titleFile(1, 7, "v1-en"));
    ASSERT_EQ(S::OK, pool.dp.init());
    ASSERT_EQ(S::OK, pool.dp.loadContextValues(kCtxA));
    Calls calls;
    // The observer is known by this address; the value of the variable plays no part.
    int cookie = 0;
    ASSERT_EQ(S::OK, pool.dp.addSelectionObserver(&cookie, kCtxA, 0, calls.record("group 0")));

    unsigned maps = pool.maps();
    // Language 2 and variant 1 are already current. Each call still answers OK and runs the
    // observer once, so the log holds two entries while the map count stays put.
    EXPECT_EQ(S::OK, pool.dp.setLanguage(kCtxA, 0, 2));
    EXPECT_EQ(S::OK, pool.dp.setVariant(kCtxA, 0, 1));
    EXPECT_EQ(maps, pool.maps());
    EXPECT_EQ((std::vector<std::string>{"group 0", "group 0"}), calls.log);
    EXPECT_EQ("v1-de", pool.text(TitleA));

    // A group the context has no triple for, and no context.
    calls.log.clear();
    // A refused switch must neither run an observer nor map a file. Context 9 is not declared and
    // gives Unknown, while 0xFFFF gives InvalidContext. The low 16 bits of 0x10001 are context 1,
    // yet the word is refused, so the upper bits are not simply dropped.
    EXPECT_EQ(S::Unknown, pool.dp.setLanguage(kCtxA, 3, 7));
    EXPECT_EQ(S::Unknown, pool.dp.setVariant(kCtxA, 3, 7));
    EXPECT_EQ(S::Unknown, pool.dp.setLanguage(9, 0, 7));
    EXPECT_EQ(S::InvalidContext, pool.dp.setLanguage(0xFFFF, 0, 7));
    EXPECT_EQ(S::InvalidContext, pool.dp.setVariant(0x10001, 0, 7));
    EXPECT_TRUE(calls.log.empty());
    EXPECT_EQ(maps, pool.maps());
}

TEST(DatapoolObject, ObserversRunOutsideTheLockInRegistrationOrder)
{
    Pool pool;
    pool.declare();
    // Groups in order of their first set: 2, then 0.
    pool.values("a.bvf", setsFile(0xFFFF, {{2, -1, 4}, {0, -1, 4}, {0, -1, 6}}));
    ASSERT_EQ(S::OK, pool.dp.init());

    Calls calls;
    // Four addresses that serve as cookies, one for each observer.
    int first = 0, second = 0, third = 0, other = 0;
    uint32_t seen = 0;
    KlyDatapool* dp = &pool.dp;
    // An observer that asks the datapool for the new language.
    auto asks = KlyDpSelectionCallback::fromCallable([dp, &seen, &calls]() {
        // Calls back into the datapool during the notification. This works only if the datapool
        // does not hold its lock at that moment, and the value read has to be the new language
        // already.
        EXPECT_EQ(S::OK, dp->getLanguage(kCtxA, 0, seen));
        calls.log.push_back("asks");
    });
    // This callback is replaced further down, so its name must not turn up in the log.
    ASSERT_EQ(S::OK, pool.dp.addSelectionObserver(&first, kCtxA, 0, calls.record("replaced")));
    ASSERT_EQ(S::OK, pool.dp.addSelectionObserver(&second, kCtxA, 2, calls.record("group 2")));
    ASSERT_EQ(S::OK, pool.dp.addSelectionObserver(&third, kCtxA, 0, calls.record("second of group 0")));
    ASSERT_EQ(S::OK, pool.dp.addSelectionObserver(&other, kCtxB, 0, calls.record("context B")));
    // The same cookie replaces the observer and keeps its place.
    ASSERT_EQ(S::OK, pool.dp.addSelectionObserver(&first, kCtxA, 0, asks));
    EXPECT_EQ(S::InvalidContext, pool.dp.addSelectionObserver(&other, 0xFFFF, 0, asks));

    // Loading a context tells the observers of each of its groups. Group 2 comes first because its
    // set stands first in the file, although its observer was registered after the first one of
    // group 0.
    ASSERT_EQ(S::OK, pool.dp.loadContextValues(kCtxA));
    EXPECT_EQ((std::vector<std::string>{"group 2", "asks", "second of group 0"}), calls.log);
    // The smaller of the languages 4 and 6 that the sets of group 0 carry.
    EXPECT_EQ(4u, seen);

    calls.log.clear();
    ASSERT_EQ(S::OK, pool.dp.setLanguage(kCtxA, 0, 6));
    // A switch reaches the observers of this group in this context alone: group 2 and context B
    // stay silent.
    EXPECT_EQ((std::vector<std::string>{"asks", "second of group 0"}), calls.log);
    EXPECT_EQ(6u, seen);

    calls.log.clear();
    EXPECT_EQ(S::OK, pool.dp.removeSelectionObserver(&first));
    // Removing a cookie that is no longer registered also answers OK.
    EXPECT_EQ(S::OK, pool.dp.removeSelectionObserver(&first));
    ASSERT_EQ(S::OK, pool.dp.setLanguage(kCtxA, 0, 4));
    EXPECT_EQ((std::vector<std::string>{"second of group 0"}), calls.log);
}

TEST(DatapoolObject, RegisteringAPathTwiceKeepsOneRecord)
{
    Pool pool;
    pool.declare();
    std::string path = pool.values("a.bvf", titleFile(1, 2, "once"));
    EXPECT_EQ(1u, pool.maps());
    // The second call with the same path answers OK without mapping the file again.
    EXPECT_EQ(S::OK, pool.dp.loadValues(path.c_str()));
    EXPECT_EQ(1u, pool.maps());
    ASSERT_EQ(S::OK, pool.dp.init());
    ASSERT_EQ(S::OK, pool.dp.loadContextValues(kCtxA));
    // One record, one mapping.
    EXPECT_EQ(2u, pool.maps());
    EXPECT_EQ(1u, pool.mapped());
    EXPECT_EQ("once", pool.text(TitleA));
}

TEST(DatapoolObject, WithThirtyTwoFilesMappedTheNextIsSkippedWithAReport)
{
    Pool pool;
    pool.declare();
    std::vector<std::string> paths;
    // One file more than can be mapped at once.
    for (unsigned i = 0; i < 33; ++i)
    {
        DatapoolValueWriter w;
        // A read-only text keeps its file mapped, so each file loaded takes up one place for good.
        // A copied value such as the counter would free it again.
        w.set(0).text(FirstSpare + i, "file " + std::to_string(i));
        paths.push_back(pool.values("f" + std::to_string(i) + ".bvf", w));
    }
    ASSERT_EQ(S::OK, pool.dp.init());
    // Started after the registrations, so that it holds only what loading reports.
    ReportCapture reports;
    // The call answers OK although one file was left out; the report is the only sign of it. Files
    // 0 to 31 take the 32 places, so the one at index 32 is skipped.
    ASSERT_EQ(S::OK, pool.dp.loadContextValues(kCtxA));
    EXPECT_EQ(std::vector<std::string>{"KlyDatapool: Could not load BVF file: " + paths[32]}, reports.texts());
    EXPECT_EQ(32u, pool.mapped());
    EXPECT_EQ("file 0", pool.text(FirstSpare));
    EXPECT_EQ("file 31", pool.text(FirstSpare + 31));
    EXPECT_NE("file 32", pool.text(FirstSpare + 32));

    // While every number is taken a new file cannot even be registered; that
    // is silent.
    pool.values("late.bvf", setsFile(0xFFFF, {{9, -1, -1}}));
    ASSERT_EQ(S::OK, pool.dp.init());
    uint32_t v;
    // The file's group 9 is not in the selection, which shows that the file was not registered
    // although loadValues() answered OK.
    EXPECT_EQ(S::Unknown, pool.dp.getVariant(kCtxA, 9, v));
    EXPECT_EQ(1u, reports.texts().size());
}

TEST(DatapoolObject, PartitionFilesAreAcceptedNotRead)
{
    Pool pool;
    // Before a declaration is loaded the answer is Unknown, even for a declared-looking context.
    EXPECT_EQ(S::Unknown, pool.dp.loadPartition(kCtxA, "/no/such/file.bpf"));
    pool.declare();
    EXPECT_EQ(S::InvalidContext, pool.dp.loadPartition(0xFFFF, "/no/such/file.bpf"));
    // The path does not exist and the answer is still OK, so the file is not opened. Only the
    // context and the declaration count.
    EXPECT_EQ(S::OK, pool.dp.loadPartition(kCtxA, "/no/such/file.bpf"));
    EXPECT_EQ(S::OK, pool.dp.checkContext(kCtxA));
    EXPECT_EQ(S::InvalidContext, pool.dp.checkContext(0xFFFF));

    // A declaration without items.
    Pool empty;
    DatapoolDeclarationWriter w;
    w.addContext(kCtxA);
    empty.declare(w);
    EXPECT_TRUE(empty.dp.isDeclarationLoaded());
    EXPECT_FALSE(empty.dp.hasDeclaredItems());
    // A declaration without items is loaded, yet a partition is refused just as it is without a
    // declaration.
    EXPECT_EQ(S::Unknown, empty.dp.loadPartition(kCtxA, "x.bpf"));
    EXPECT_TRUE(pool.dp.hasDeclaredItems());
}

TEST(DatapoolObject, RoutesCheckTheirContextAndChangeNothing)
{
    // Stays without a declaration, for which the routes answer Unknown.
    Pool bare;
    Pool pool;
    pool.declare();
    struct RouteCase
    {
        Pool* pool;
        unsigned word;
        S expected;
    };
    // The word 0x301 is context 1 with higher bits set and is accepted. The undeclared 0x77 gives
    // InvalidContext here, whereas setLanguage() answers Unknown for an undeclared context.
    for (RouteCase c : {RouteCase{&bare, kCtxA, S::Unknown}, RouteCase{&pool, kCtxA, S::OK},
                        RouteCase{&pool, kCtxA | 0x300u, S::OK}, RouteCase{&pool, 0x77, S::InvalidContext},
                        RouteCase{&pool, 0xFFFF, S::InvalidContext}})
    {
        EXPECT_EQ(c.expected, c.pool->dp.setRouteFirst(c.word, 0, 9)) << c.word;
        EXPECT_EQ(c.expected, c.pool->dp.setRouteSecond(c.word, 0, 9)) << c.word;
    }
}

// --- Refused files ----------------------------------------------------------------

TEST(DatapoolObject, DeclarationFilesThatFailTheirCheckAreRefusedWithAReport)
{
    std::vector<uint8_t> const good = declaration().bytes();
    auto word = [](size_t offset, uint32_t value) {
        // Returns a function that overwrites one 32-bit word. It captures offset and value by
        // copy, because both are gone by the time the case runs.
        return [=](std::vector<uint8_t>& b) { klytest::putU32(b, offset, value); };
    };
    struct Case
    {
        char const* name;
        std::function<void(std::vector<uint8_t>&)> corrupt;
        // Which report appears tells how far loading got: "Could not load" for a bad header,
        // "Invalid" when the access object refuses the tables behind it.
        char const* report;
    };
    std::vector<Case> const cases = {
        {"format identifier", [](std::vector<uint8_t>& b) { b[5] ^= 1; }, "Could not load BDF file: "},
        {"marker", word(32, 0xff00ff01u), "Could not load BDF file: "},
        {"version", word(36, 3), "Could not load BDF file: "},
        {"size word", word(40, static_cast<uint32_t>(good.size() + 4)), "Could not load BDF file: "},
        {"shorter than its header",
         [](std::vector<uint8_t>& b) {
             // The size word is set to the new length as well, so that the file fails for being
             // shorter than its header and not for a wrong size.
             b.resize(120);
             klytest::putU32(b, 40, 120);
         },
         "Could not load BDF file: "},
        // The header is fine; the access object refuses the body.
        {"table beyond the file", word(60, static_cast<uint32_t>(good.size() + 64)), "Invalid BDF file: "},
        {"unresolvable type",
         [](std::vector<uint8_t>& b) { klytest::putU32(b, klytest::getU32(b, 64), 9999); },
         "Invalid BDF file: "},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Pool pool;
        // Works on a copy, since the good bytes are needed again for the next case and for the
        // load at the end of this one.
        std::vector<uint8_t> bytes = good;
        c.corrupt(bytes);
        std::string path = pool.folder.write("bad.bdf", bytes);
        ASSERT_TRUE(pool.dp.setTypeManager(&pool.env.tm));
        ReportCapture reports;
        EXPECT_EQ(S::Unknown, pool.dp.loadDeclaration(path.c_str()));
        std::vector<std::string> texts = reports.texts();
        // Looks for the report anywhere in the list, so further reports beside it do not matter.
        EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), std::string("KlyDatapool: ") + c.report + path));
        EXPECT_FALSE(pool.dp.isDeclarationLoaded());
        EXPECT_FALSE(pool.dp.hasDeclaredItems());
        // Nothing stayed: the good file loads afterwards.
        EXPECT_EQ(S::OK, pool.dp.loadDeclaration(pool.folder.write("good.bdf", good).c_str()));
    }

    Pool pool;
    ReportCapture reports;
    // A null type manager is refused, which leaves the pool without one for the next step.
    EXPECT_FALSE(pool.dp.setTypeManager(nullptr));
    // Without type manager nothing is tried.
    EXPECT_EQ(S::Unknown, pool.dp.loadDeclaration(pool.folder.write("good.bdf", good).c_str()));
    EXPECT_TRUE(reports.texts().empty());
    ASSERT_TRUE(pool.dp.setTypeManager(&pool.env.tm));
    // Just a path; no file is written there.
    std::string missing = pool.folder.file("missing.bdf");
    EXPECT_EQ(S::Unknown, pool.dp.loadDeclaration(missing.c_str()));
    EXPECT_EQ(std::vector<std::string>{"KlyDatapool: Could not load BDF file: " + missing}, reports.texts());
    // The failed attempt left nothing behind, so the same pool can still load a declaration.
    pool.declare();
    // A second declaration is refused while one is held.
    EXPECT_EQ(S::Unknown, pool.dp.loadDeclaration(pool.folder.write("again.bdf", good).c_str()));
}

TEST(DatapoolObject, ValueFilesThatFailTheirCheckAreIgnoredSilently)
{
    // One set with variant 1 and language 2 and a title, so that each table the cases below spoil
    // has an entry.
    DatapoolValueWriter named = setsFile(0xFFFF, {{0, 1, 2}});
    named.text(TitleA, "title");
    std::vector<uint8_t> const good = named.bytes();
    uint32_t const size = static_cast<uint32_t>(good.size());
    auto word = [](size_t offset, uint32_t value) {
        return [=](std::vector<uint8_t>& b) { klytest::putU32(b, offset, value); };
    };
    struct Case
    {
        char const* name;
        std::function<void(std::vector<uint8_t>&)> corrupt;
    };
    std::vector<Case> const cases = {
        {"format identifier", [](std::vector<uint8_t>& b) { b[15] ^= 0x80; }},
        {"declaration identity", [](std::vector<uint8_t>& b) { b[20] ^= 1; }},
        {"marker", word(32, 0)},
        {"version", word(36, 4)},
        {"size word", word(40, size - 4)},
        {"shorter than its header",
         [](std::vector<uint8_t>& b) {
             // As with the declaration, the size word follows the new length, leaving the short
             // header as the only fault.
             b.resize(100);
             klytest::putU32(b, 40, 100);
         }},
        {"group table past the end", word(56, size - 2)},
        {"language name 3 table past the end", word(84, size)},
        {"more sets than the tables hold", word(48, 0x40000000u)},
        {"text area past the end", word(52, size + 8)},
        {"name beyond the file", [](std::vector<uint8_t>& b) { klytest::putU32(b, klytest::getU32(b, 64), 0x7FFFFFF0u); }},
        {"name without terminator",
         [](std::vector<uint8_t>& b) {
             // The last name runs to the end of the file.
             b.back() = 'x';
             // Points language name 3 at the last byte, now 'x', so no terminator follows before
             // the file ends. Name offsets count from the text area, whose start is the word at
             // 52: with 300 bytes and a text area at 200 the offset would be 300 - 1 - 200 = 99.
             klytest::putU32(b, klytest::getU32(b, 84), static_cast<uint32_t>(b.size() - 1 - klytest::getU32(b, 52)));
         }},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Pool pool;
        pool.declare();
        std::vector<uint8_t> bytes = good;
        c.corrupt(bytes);
        ReportCapture reports;
        std::string bad = pool.folder.write("bad2.bvf", bytes);
        // A refused value file still answers OK. Whether it was taken shows only afterwards, in
        // the selection and the names.
        EXPECT_EQ(S::OK, pool.dp.loadValues(bad.c_str()));
        ASSERT_EQ(S::OK, pool.dp.init());
        uint32_t v;
        EXPECT_EQ(S::Unknown, pool.dp.getVariant(kCtxA, 0, v));
        char name[16];
        EXPECT_EQ(S::Unknown, pool.dp.getVariantName1(1, name, sizeof(name)));
        EXPECT_TRUE(reports.texts().empty());
        // The file was mapped for the check and must be released when it is refused.
        EXPECT_EQ(0u, pool.mapped());
    }
    // The uncorrupted file is taken.
    Pool pool;
    // Shows that the base file itself is good, so the cases above fail because of their change
    // alone.
    pool.declare();
    pool.values("good.bvf", named);
    ASSERT_EQ(S::OK, pool.dp.init());
    uint32_t v;
    EXPECT_EQ(S::OK, pool.dp.getVariant(kCtxA, 0, v));
}

TEST(DatapoolObject, AFileThatTurnsBadBeforeItsValuesAreNeededIsReported)
{
    Pool pool;
    pool.declare();
    std::string path = pool.values("a.bvf", titleFile(1, 2, "title"));
    ASSERT_EQ(S::OK, pool.dp.init());
    std::vector<uint8_t> broken = titleFile(1, 2, "title").bytes();
    // Changes the version word. Registration has already passed and unmapped the file, so the next
    // look at it is when its values are needed.
    klytest::putU32(broken, 36, 2);
    pool.folder.write("a.bvf", broken);
    ReportCapture reports;
    // The file is checked again as it is mapped for loading. Unlike at registration a failure is
    // now reported, though the call still answers OK.
    ASSERT_EQ(S::OK, pool.dp.loadContextValues(kCtxA));
    EXPECT_EQ(std::vector<std::string>{"KlyDatapool: Could not load BVF file: " + path}, reports.texts());
    EXPECT_EQ(0u, pool.mapped());
}

// --- Names and texts ----------------------------------------------------------------

TEST(DatapoolObject, NamesComeFromTheLastFileThatNamesAnId)
{
    Pool pool;
    pool.declare();
    DatapoolValueWriter first;
    // Id 2 is used for a language only. The cases below ask for variant 2 too, to show that
    // variants and languages are named separately.
    first.set(0).variant(1, "one", "variant one").language(2, "de", "Deutsch", "DE");
    first.set(0).language(3, "fr", "Francais", nullptr);  // no name 3
    first.set(0).variant(4, nullptr, "only name 2");
    pool.values("first.bvf", first);
    DatapoolValueWriter later;
    // Names language 2 again from a later file. All three of its names are expected to change,
    // although this set belongs to another group.
    later.set(1).language(2, "de-AT", "Oesterreich", "AT");
    // Names of a set that carries no language (no name 2) are not taken.
    later.set(1).language(8, "xx", nullptr, "XX");
    pool.values("later.bvf", later);
    ASSERT_EQ(S::OK, pool.dp.init());

    struct Case
    {
        // A pointer to the getter lets one table run the two variant and three language getters,
        // which share this signature.
        KlyDatapoolStatus (KlyDatapool::*get)(uint32_t, char*, unsigned);
        uint32_t id;
        char const* text;  // null: unknown
    };
    Case const cases[] = {
        {&KlyDatapool::getVariantName1, 1, "one"},
        {&KlyDatapool::getVariantName2, 1, "variant one"},
        {&KlyDatapool::getVariantName1, 4, nullptr},
        {&KlyDatapool::getVariantName2, 4, "only name 2"},
        {&KlyDatapool::getVariantName1, 2, nullptr},
        {&KlyDatapool::getLanguageName1, 2, "de-AT"},
        {&KlyDatapool::getLanguageName2, 2, "Oesterreich"},
        {&KlyDatapool::getLanguageName3, 2, "AT"},
        {&KlyDatapool::getLanguageName2, 3, "Francais"},
        {&KlyDatapool::getLanguageName3, 3, nullptr},
        {&KlyDatapool::getLanguageName1, 8, nullptr},
        {&KlyDatapool::getLanguageName3, 8, nullptr},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.id) + " " + (c.text ? c.text : "(none)"));
        char buffer[32];
        // Filled so that a terminator in the first byte can only come from the getter.
        memset(buffer, '#', sizeof(buffer));
        S st = (pool.dp.*c.get)(c.id, buffer, sizeof(buffer));
        if (c.text == nullptr)
        {
            EXPECT_EQ(S::Unknown, st);
            // An unknown name leaves an empty string in the buffer, so a caller that skips the
            // status still reads a terminated text.
            EXPECT_EQ('\0', buffer[0]);
        }
        else
        {
            EXPECT_EQ(S::OK, st);
            EXPECT_STREQ(c.text, buffer);
        }
    }
    // Language 3 has no name 3, so it is not answered as the current one.
    ASSERT_EQ(S::OK, pool.dp.setLanguage(kCtxA, 0, 3));
    uint32_t language = 0;
    EXPECT_EQ(S::Unknown, pool.dp.getLanguage(kCtxA, 0, language));
}

TEST(DatapoolObject, TextGettersNeverWritePastTheBuffer)
{
    Pool pool;
    std::string const text = declaration().text;
    char buffer[64];
    EXPECT_EQ(S::Unknown, pool.dp.getDeclarationText(buffer, sizeof(buffer)));
    pool.declare();
    pool.values("a.bvf", titleFile(1, 2, "t"));  // variant 1 is named "v1-1"

    struct Case
    {
        unsigned size;
        bool fits;
    };
    // The text has 25 characters. A size of 26 holds it with its terminator, 25 is one too small,
    // and 1 has room for the terminator alone.
    for (Case c : {Case{unsigned(text.size() + 1), true}, Case{unsigned(text.size()), false}, Case{1, false}})
    {
        SCOPED_TRACE(c.size);
        memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(c.fits ? S::OK : S::Unknown, pool.dp.getDeclarationText(buffer, c.size));
        // A text that does not fit is not cut short: the buffer gets an empty string.
        EXPECT_EQ(c.fits ? text : std::string(), std::string(buffer));
        // The first byte past the given size has to keep its fill.
        EXPECT_EQ('#', buffer[c.size]);
    }
    memset(buffer, '#', sizeof(buffer));
    // "v1-1" needs five bytes with its terminator, so 4 fails and 5 succeeds. init() was not
    // called here: names are available as soon as the file is registered.
    EXPECT_EQ(S::Unknown, pool.dp.getVariantName1(1, buffer, 4));
    EXPECT_EQ('\0', buffer[0]);
    EXPECT_EQ('#', buffer[4]);
    EXPECT_EQ(S::OK, pool.dp.getVariantName1(1, buffer, 5));
    EXPECT_STREQ("v1-1", buffer);
    // With size 0 or no buffer there is no place even for a terminator, and the getter answers
    // Unknown.
    EXPECT_EQ(S::Unknown, pool.dp.getVariantName1(1, buffer, 0));
    EXPECT_EQ(S::Unknown, pool.dp.getVariantName1(1, nullptr, 10));
    EXPECT_EQ(S::Unknown, pool.dp.getDeclarationText(nullptr, 10));

    // A declaration without text, and one whose text offset leads outside.
    for (int variant = 0; variant < 2; ++variant)
    {
        Pool other;
        DatapoolDeclarationWriter w = declaration();
        w.text = variant == 0 ? "" : "x";
        std::vector<uint8_t> bytes = w.bytes();
        // The word at 124 is the offset of the text. Set to the file size, it points at the first
        // byte past the end. The declaration still loads, and only the getter refuses.
        if (variant == 1)
            klytest::putU32(bytes, 124, static_cast<uint32_t>(bytes.size()));
        ASSERT_TRUE(other.dp.setTypeManager(&other.env.tm));
        ASSERT_EQ(S::OK, other.dp.loadDeclaration(other.folder.write("m.bdf", bytes).c_str()));
        EXPECT_EQ(S::Unknown, other.dp.getDeclarationText(buffer, sizeof(buffer)));
        EXPECT_EQ('\0', buffer[0]);
    }
}

// --- Memory images, unloading, memory ---------------------------------------------------

TEST(DatapoolObject, LoadsAWholeDatapoolFromMemory)
{
    // The two images stand outside the block below, so they outlive the pool that is loaded from
    // them.
    std::vector<uint8_t> const bdf = declaration().bytes();
    std::vector<uint8_t> const bvf = titleFile(3, 2, "from memory").bytes();
    uint32_t const bdfSize = static_cast<uint32_t>(bdf.size()), bvfSize = static_cast<uint32_t>(bvf.size());
    {
        Pool pool;
        FakeCoreContext script(pool.env.tm, kCtxA);
        ASSERT_TRUE(pool.dp.setTypeManager(&pool.env.tm));
        Calls calls;
        int cookie;
        // The observer is registered before there is a declaration and is still called once the
        // load comes through.
        ASSERT_EQ(S::OK, pool.dp.addSelectionObserver(&cookie, kCtxA, 0, calls.record("loaded")));
        // One call does the whole sequence: neither init() nor loadContextValues() follows, yet
        // the title can be read and the observer has run.
        ASSERT_EQ(S::OK, pool.dp.loadFromMemory(&script, bdf.data(), bdfSize, bvf.data(), bvfSize));
        EXPECT_TRUE(pool.dp.isDeclarationLoaded());
        EXPECT_EQ("from memory", pool.text(TitleA));
        EXPECT_EQ(std::vector<std::string>{"loaded"}, calls.log);
        uint32_t v = 0;
        EXPECT_EQ(S::OK, pool.dp.getVariant(kCtxA, 0, v));
        EXPECT_EQ(3u, v);
        // The image is file 33: nothing was mapped.
        EXPECT_EQ(0u, pool.maps());
        char text[64];
        EXPECT_EQ(S::OK, pool.dp.getDeclarationText(text, sizeof(text)));
        // Refused, because a declaration is already loaded.
        EXPECT_EQ(S::Unknown, pool.dp.loadFromMemory(&script, bdf.data(), bdfSize, bvf.data(), bvfSize));
    }

    struct Case
    {
        char const* name;
        bool typeManager;
        bool debug;
        bool context;
        std::vector<uint8_t> bdf;
        std::vector<uint8_t> bvf;
    };
    // Cut to 100 bytes with a matching size word, so that only the missing rest of the header is
    // wrong.
    std::vector<uint8_t> shortBvf(bvf.begin(), bvf.begin() + 100);
    klytest::putU32(shortBvf, 40, 100);
    // This one passes the header check and is refused by the access object, so the load fails
    // later than with the bad header below.
    std::vector<uint8_t> badBdf = bdf;
    klytest::putU32(badBdf, klytest::getU32(badBdf, 64), 9999);
    std::vector<uint8_t> badBdfHeader = bdf;
    klytest::putU32(badBdfHeader, 36, 5);
    std::vector<Case> const cases = {
        {"no type manager", false, true, true, bdf, bvf},
        {"no debug database", true, false, true, bdf, bvf},
        {"no script context", true, true, false, bdf, bvf},
        {"declaration header", true, true, true, badBdfHeader, bvf},
        {"value image shorter than its header", true, true, true, bdf, shortBvf},
        {"declaration refused by the access object", true, true, true, badBdf, bvf},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Built by hand instead of with Pool, because one case needs a datapool without debug
        // database.
        TypeEnv env;
        KlyDatapoolAccessImpl access;
        KlyDebugDatabase debug;
        KlyDatapool dp(&access, c.debug ? &debug : nullptr);
        FakeCoreContext script(env.tm, kCtxA);
        if (c.typeManager)
        {
            ASSERT_TRUE(dp.setTypeManager(&env.tm));
        }
        EXPECT_EQ(S::Unknown, dp.loadFromMemory(c.context ? &script : nullptr, c.bdf.data(),
                                                static_cast<uint32_t>(c.bdf.size()), c.bvf.data(),
                                                static_cast<uint32_t>(c.bvf.size())));
        EXPECT_FALSE(dp.isDeclarationLoaded());
        // These two cases lack something the datapool itself needs, so a second try could not
        // succeed either.
        if (!c.debug || !c.typeManager)
            continue;
        // Nothing of the failed load stayed behind.
        ASSERT_EQ(S::OK, dp.loadFromMemory(&script, bdf.data(), bdfSize, bvf.data(), bvfSize));
        kly::container::String s;
        EXPECT_EQ(S::OK, access.readObject(kWordA, TitleA, KLY_TYPE_STRING, &s));
        EXPECT_STREQ("from memory", s.getUTF8());
    }
}

TEST(DatapoolObject, UnloadReleasesValuesFilesAndNamesAndDestructionEverything)
{
    // Stands outside the blocks, so both pools are destroyed before the balance is read.
    klytest::MemoryBalance balance;
    {
        Pool pool;
        pool.declare();
        pool.values("a.bvf", titleFile(1, 2, "v1-de"));
        pool.values("b.bvf", titleFile(1, 7, "v1-en"));
        ASSERT_EQ(S::OK, pool.dp.init());
        ASSERT_EQ(S::OK, pool.dp.loadContextValues(kCtxA));
        int cookie;
        Calls calls;
        ASSERT_EQ(S::OK, pool.dp.addSelectionObserver(&cookie, kCtxA, 0, calls.record("x")));
        // Switches once before unloading, so that a file that came in through a switch has to be
        // released as well.
        ASSERT_EQ(S::OK, pool.dp.setLanguage(kCtxA, 0, 7));
        ASSERT_EQ(1u, pool.mapped());

        EXPECT_TRUE(pool.dp.unload());
        EXPECT_EQ(0u, pool.mapped());
        char name[64];
        // The name table is emptied with the values, although the declaration text can still be
        // read below.
        EXPECT_EQ(S::Unknown, pool.dp.getLanguageName1(7, name, sizeof(name)));
        EXPECT_EQ(0u, pool.access.core().itemCount());
        // The declaration file stays until destruction.
        EXPECT_TRUE(pool.dp.isDeclarationLoaded());
        EXPECT_EQ(S::OK, pool.dp.getDeclarationText(name, sizeof(name)));
        // Unloading again with nothing left to release also succeeds.
        EXPECT_TRUE(pool.dp.unload());
    }
    {
        // Destruction alone, with files in use.
        Pool pool;
        pool.declare();
        pool.values("a.bvf", titleFile(1, 2, "v1-de"));
        ASSERT_EQ(S::OK, pool.dp.init());
        ASSERT_EQ(S::OK, pool.dp.loadContextValues(kCtxA));
        int cookie;
        Calls calls;
        ASSERT_EQ(S::OK, pool.dp.addSelectionObserver(&cookie, kCtxA, 0, calls.record("x")));
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST(DatapoolObject, UnloadWaitsForARunningScript)
{
    Pool pool;
    DatapoolDeclarationWriter w = declaration();
    // addItem() returns the number of the new item: it follows the 5 named items and 34 spares and
    // is therefore 39.
    uint32_t const fn = w.addItem(w.addClass(pool.env.functionId, DpCore::KindScalar, 0, 0));
    pool.declare(w);
    DatapoolValueWriter v = titleFile(1, 2, "kept");
    // The byte code goes into the same set as the title, so one file carries both.
    v.script(fn, {1, 2, 3});
    pool.values("a.bvf", v);
    FakeCoreContext script(pool.env.tm, kCtxA);
    // execute() runs the item's code through this context, which therefore has to be set before
    // the call.
    ASSERT_EQ(S::OK, pool.access.setScriptContext(kCtxA, &script));
    ASSERT_EQ(S::OK, pool.dp.init());
    ASSERT_EQ(S::OK, pool.dp.loadContextValues(kCtxA));
    ASSERT_EQ(1u, pool.mapped());
    // The script's byte code lies in the mapped file: while it runs, the
    // values stay and the file stays mapped.
    bool refused = false;
    script.script = [&](std::vector<uint8_t> const& code, KlyParameterStackImpl&) {
        // Tries to unload from inside the running script. The return value then checks that the
        // code is intact and the file still mapped after that attempt.
        refused = !pool.dp.unload();
        return code == std::vector<uint8_t>{1, 2, 3} && pool.mapped() == 1;
    };
    EXPECT_EQ(S::OK, pool.access.execute(kWordA, fn, pool.env.functionId));
    EXPECT_TRUE(refused);
    EXPECT_EQ("kept", pool.text(TitleA));
    // Once the script has returned the same call goes through, and the file is released.
    EXPECT_TRUE(pool.dp.unload());
    EXPECT_EQ(0u, pool.mapped());
}

// A function item's script returns nothing: what it leaves on the operand
// stack (here an alias of a text and data, as well as a number) is dropped,
// so calling it again and again does not grow the stack.
TEST(DatapoolObject, AFunctionItemThatLeavesValuesDoesNotGrowTheOperandStack)
{
    Pool pool;
    DatapoolDeclarationWriter w = declaration();
    uint32_t const fn = w.addItem(w.addClass(pool.env.functionId, DpCore::KindScalar, 0, 0));
    pool.declare(w);
    DatapoolValueWriter v = titleFile(1, 2, "kept");
    v.script(fn, {1});
    pool.values("a.bvf", v);
    FakeCoreContext script(pool.env.tm, kCtxA);
    ASSERT_EQ(S::OK, pool.access.setScriptContext(kCtxA, &script));
    ASSERT_EQ(S::OK, pool.dp.init());
    ASSERT_EQ(S::OK, pool.dp.loadContextValues(kCtxA));
    std::string text(100, 't');
    script.script = [&](std::vector<uint8_t> const&, KlyParameterStackImpl& stack) {
        int32_t n = 4;
        // The string is pushed with its terminator, 101 bytes, and the data with 50 bytes of the
        // same text. Each call thus leaves three values of different kinds behind.
        return stack.Scalar_PushValue(KLY_TYPE_INT32, &n, 4) &&
               stack.Scalar_PushValue(KLY_TYPE_STRING, text.c_str(), static_cast<unsigned>(text.size() + 1)) &&
               stack.Scalar_PushValue(KLY_TYPE_DATA, text.data(), 50);
    };
    // Lies on the stack before the first call and has to survive: only what the script left may be
    // dropped, not what was there before.
    int32_t below = 9;
    ASSERT_TRUE(script.operandStack().Scalar_PushValue(KLY_TYPE_INT32, &below, 4));
    // If the values stayed, 10000 calls would leave 30000 of them. The length must still be 1, for
    // the number pushed above.
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(S::OK, pool.access.execute(kWordA, fn, pool.env.functionId)) << i;
    EXPECT_EQ(1u, script.operandStack().GetLength());
    EXPECT_EQ(10000u, script.calls.size());
}

TEST(DatapoolObject, RegistrationWithoutMemoryLeavesNoRecordAndLeaksNothing)
{
    // Three sets in two groups, so that registration has several things to store and can run out
    // of memory at different points.
    DatapoolValueWriter w = setsFile(0xFFFF, {{0, 1, 2}, {0, 3, 4}, {5, -1, 6}});
    klytest::MemoryBalance balance;
    {
        Pool pool;
        pool.declare();
        std::string path = pool.folder.write("a.bvf", w.bytes());
        bool refused = false;
        // Each round lets one more allocation succeed, so the failure moves through the
        // registration step by step until it gets through.
        for (long allowed = 0; allowed < 64; ++allowed)
        {
            S st;
            {
                // The limit ends with this inner block, so init() and the checks after it have
                // memory again.
                klytest::FailAfter fail(allowed);
                st = pool.dp.loadValues(path.c_str());
            }
            ASSERT_TRUE(st == S::OK || st == S::OutOfMemory) << allowed;
            refused = refused || st == S::OutOfMemory;
            uint32_t v;
            ASSERT_EQ(S::OK, pool.dp.init());
            // The selection decides whether the file was taken, not the status, since loadValues()
            // can answer OK for a file it did not register.
            if (pool.dp.getVariant(kCtxA, 0, v) == S::OK)
                break;  // registered
        }
        // Makes sure that at least one round really ran out of memory.
        EXPECT_TRUE(refused);
        uint32_t v;
        // Group 5 comes from the last set, so finding it shows that the record is complete. The
        // group has no variant and still answers OK, because it does have a set.
        EXPECT_EQ(S::OK, pool.dp.getVariant(kCtxA, 5, v));
        EXPECT_EQ(0u, pool.mapped());
    }
    EXPECT_EQ(0, balance.leaked());
}

// --- Lists of what is available -------------------------------------------------------

namespace {

// Reads the list back through the access object, as it stands in context A, where the list methods
// wrote it.
std::vector<int32_t> ids(Pool& pool, uint32_t list = IdList)
{
    unsigned n = 0;
    EXPECT_EQ(S::OK, pool.access.getListLength(kWordA, list, n));
    std::vector<int32_t> out(n);
    for (unsigned i = 0; i < n; ++i)
        EXPECT_EQ(S::OK, pool.access.readListElementValue(kWordA, list, i, KLY_TYPE_INT32, &out[i], 4));
    return out;
}

// Fetches each element as a string object; a name that is missing shows up as an empty string.
std::vector<std::string> texts(Pool& pool)
{
    unsigned n = 0;
    EXPECT_EQ(S::OK, pool.access.getListLength(kWordA, TextList, n));
    std::vector<std::string> out;
    for (unsigned i = 0; i < n; ++i)
    {
        kly::container::String s;
        EXPECT_EQ(S::OK, pool.access.readListElementObject(kWordA, TextList, i, KLY_TYPE_STRING, &s));
        out.push_back(s.getUTF8());
    }
    return out;
}

// Group 0: variants 1, 3, 5 and languages 2, 7, 9, 12 in two files; group 1
// has sets without variant or language.
void listModel(Pool& pool)
{
    pool.declare();
    DatapoolValueWriter f1;
    f1.set(0).variant(1, "v1", "V1").language(2, "de", "Deutsch", "DE");
    f1.set(0).variant(1, "v1", "V1").language(7, "en", "English", "EN");
    f1.set(0).variant(3, "v3", "V3").language(2, "de", "Deutsch", "DE");
    // A group with a set but without variant or language: it exists in the selection, and its
    // lists are empty.
    f1.set(1);
    pool.values("f1.bvf", f1);
    DatapoolValueWriter f2;
    // Language 2 again: the first entry's names are listed, the name table
    // takes the later text.
    f2.set(0).variant(1, "v1", "V1").language(2, "de-2", "Deutsch-2", "DE-2");
    // Without a variant this language counts for each variant. In the same way variant 5 in the
    // next line counts for each language.
    f2.set(0).language(9, "fr", "Francais", "FR");
    f2.set(0).variant(5, "v5", "V5");
    f2.set(0).variant(1, "v1", "V1").language(12, "it", "Italiano", nullptr);
    f2.set(1);
    pool.values("f2.bvf", f2);
    // Selects variant 1 and language 2, the smallest ids. No values are loaded, since the lists
    // work from the registered sets alone.
    ASSERT_EQ(S::OK, pool.dp.init());
}

} // namespace

TEST(DatapoolObject, ListsNameTheLanguagesOfTheCurrentVariantAndTheVariantsOfTheCurrentLanguage)
{
    Pool pool;
    listModel(pool);
    uint32_t v = 0, l = 0;
    ASSERT_EQ(S::OK, pool.dp.getVariant(kCtxA, 0, v));
    ASSERT_EQ(S::OK, pool.dp.getLanguage(kCtxA, 0, l));
    ASSERT_EQ(1u, v);
    ASSERT_EQ(2u, l);

    // Languages of variant 1 and of sets without variant, each once, in file
    // order.
    EXPECT_EQ(S::OK, pool.dp.listLanguageIds(kWordA, 0, IdList));
    // For variant 1 the first file gives 2 and 7. The second gives 2 again, which is dropped, then
    // 9 from the set without variant, and 12.
    EXPECT_EQ((std::vector<int32_t>{2, 7, 9, 12}), ids(pool));
    EXPECT_EQ(S::OK, pool.dp.listLanguageNames2(kWordA, 0, TextList));
    EXPECT_EQ((std::vector<std::string>{"Deutsch", "English", "Francais", "Italiano"}), texts(pool));
    // A missing name gives an empty element.
    EXPECT_EQ(S::OK, pool.dp.listLanguageNames3(kWordA, 0, TextList));
    EXPECT_EQ((std::vector<std::string>{"DE", "EN", "FR", ""}), texts(pool));
    // The texts list takes language name 1.
    EXPECT_EQ(S::OK, pool.dp.listLanguageTexts(kWordA, 0, TextList));
    EXPECT_EQ((std::vector<std::string>{"de", "en", "fr", "it"}), texts(pool));
    char name[16];
    ASSERT_EQ(S::OK, pool.dp.getLanguageName1(2, name, sizeof(name)));
    // The lists show "de" from the first entry, while the name getter answers with the text of the
    // later file.
    EXPECT_STREQ("de-2", name);

    // Variants of language 2 and of sets without language.
    EXPECT_EQ(S::OK, pool.dp.listVariantIds(kWordA, 0, IdList));
    // For language 2 the sets give 1 and 3, then 1 again, which is dropped, and 5 from the set
    // without language.
    EXPECT_EQ((std::vector<int32_t>{1, 3, 5}), ids(pool));
    ASSERT_EQ(S::OK, pool.dp.setLanguage(kCtxA, 0, 7));
    EXPECT_EQ(S::OK, pool.dp.listVariantIds(kWordA, 0, IdList));
    // Language 7 occurs only with variant 1; variant 5 stays because its set names no language.
    EXPECT_EQ((std::vector<int32_t>{1, 5}), ids(pool));
    // No set combines variant 3 with the current language 7, and the switch is accepted all the
    // same.
    ASSERT_EQ(S::OK, pool.dp.setVariant(kCtxA, 0, 3));
    EXPECT_EQ(S::OK, pool.dp.listLanguageIds(kWordA, 0, IdList));
    // Variant 3 comes with language 2, and 9 fits any variant. The current language 7 is not in
    // the list.
    EXPECT_EQ((std::vector<int32_t>{2, 9}), ids(pool));
}

TEST(DatapoolObject, ListsOfAGroupWithoutLanguagesAndFailuresLeaveAnEmptyList)
{
    Pool pool;
    listModel(pool);
    // An old entry that has to be gone after a successful call, even when there is nothing to
    // list.
    int32_t stale = 99;
    ASSERT_EQ(S::OK, pool.access.appendListElementValue(kWordA, IdList, KLY_TYPE_INT32, &stale, 4));
    // Group 1 has sets, none with a language: an empty list.
    EXPECT_EQ(S::OK, pool.dp.listLanguageIds(kWordA, 1, IdList));
    EXPECT_TRUE(ids(pool).empty());
    EXPECT_EQ(S::OK, pool.dp.listVariantIds(kWordA, 1, IdList));
    EXPECT_TRUE(ids(pool).empty());

    // No triple for the group, no context: the list is left alone.
    ASSERT_EQ(S::OK, pool.access.appendListElementValue(kWordA, IdList, KLY_TYPE_INT32, &stale, 4));
    EXPECT_EQ(S::Unknown, pool.dp.listLanguageIds(kWordA, 44, IdList));
    EXPECT_EQ(S::InvalidContext, pool.dp.listLanguageIds(0xFFFF, 0, IdList));
    EXPECT_EQ(S::Unknown, pool.dp.listLanguageIds(9 | KlyDpIndexForm, 0, IdList));
    EXPECT_EQ(std::vector<int32_t>{99}, ids(pool));

    // Texts into a list of numbers: the first append fails, the list is
    // cleared again and the append's status returned.
    EXPECT_EQ(S::WrongType, pool.dp.listLanguageNames2(kWordA, 0, IdList));
    EXPECT_TRUE(ids(pool).empty());
    // The list item's own status when it cannot be cleared.
    EXPECT_EQ(S::NoSuchItem, pool.dp.listLanguageIds(kWordA, 0, 5000));
}
