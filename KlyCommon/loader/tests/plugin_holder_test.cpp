// The holder of a plug-in made of several sub-plug-ins: slots in creation
// order without gaps, the contract forwarded to every filled slot, an
// initialisation that stops at the first empty, started or failing slot and
// shuts the started ones down again, and the destruction order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../testsupport/KlyTestMemory.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginHolder.h"

namespace {

// The creators are plain function pointers taking argc and argv, so a case can't hand them
// settings or a place to write to. These globals do both jobs. They outlive a test, so each test
// resets the journal and the indices before it creates a holder; -1 matches no sub-plug-in.
std::vector<std::string> g_journal;
int g_failAt = -1;      // the sub-plug-in whose initialize answers false
int g_missingAt = -1;   // the creator that yields nothing
int g_nullCreator = -1; // the entry without a creator
// The argument count the last creator received, stored even when that creator then yields nothing.
unsigned g_argc = 0;

void note(int id, char const* what)
{
    g_journal.push_back(std::to_string(id) + ":" + what);
}

class RecordingPlugin : public KlyPlugin
{
public:
    explicit RecordingPlugin(int id) : m_id(id) {}
    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    // The id and the token's validity go into the journal, while the pointer is ignored. Id 500
    // with the right token gives "0:set 500"; id 2 with a wrong one gives "0:set 2 bad".
    void setInterface(uint32_t id, uint32_t token, void*) override
    {
        note(m_id, ("set " + std::to_string(id) + (token == KLY_INTERFACE_TOKEN ? "" : " bad")).c_str());
    }
    // The line is written before the answer, so a failing sub-plug-in still shows its "init" and
    // differs from one that was never reached.
    bool initialize() override
    {
        note(m_id, "init");
        return m_id != g_failAt;
    }
    void shutdown() override { note(m_id, "shutdown"); }
    ~RecordingPlugin() override { note(m_id, "destroyed"); }

private:
    int m_id;
};

// The id is a template argument because the creator signature has no room for it: each
// instantiation is a separate function with its own number. The object comes from
// kly_newPluginObject, so an entry must pair this creator with kly_deletePluginObject of the same
// type.
template <int I>
KlyPlugin* createSub(unsigned argc, char const* const*)
{
    g_argc = argc;
    if (I == g_missingAt)
        return nullptr;
    note(I, "created");
    return kly_newPluginObject<RecordingPlugin>(I);
}

// Left undefined on purpose of the template: createSub needs constant ids, so they are spelled out
// per size. Calling run with a size that has no specialisation does not compile.
template <unsigned N>
struct Entries;

template <>
struct Entries<3>
{
    static void fill(KlySubPluginEntry (&e)[3])
    {
        KlySubPluginEntry const all[3] = {{&createSub<0>, &kly_deletePluginObject<RecordingPlugin>},
                                          {&createSub<1>, &kly_deletePluginObject<RecordingPlugin>},
                                          {&createSub<2>, &kly_deletePluginObject<RecordingPlugin>}};
        // Arrays can't be assigned as a whole, hence the element-wise copy into the caller's
        // array.
        for (unsigned i = 0; i < 3; ++i)
            e[i] = all[i];
    }
};

template <>
struct Entries<5>
{
    static void fill(KlySubPluginEntry (&e)[5])
    {
        KlySubPluginEntry const all[5] = {{&createSub<0>, &kly_deletePluginObject<RecordingPlugin>},
                                          {&createSub<1>, &kly_deletePluginObject<RecordingPlugin>},
                                          {&createSub<2>, &kly_deletePluginObject<RecordingPlugin>},
                                          {&createSub<3>, &kly_deletePluginObject<RecordingPlugin>},
                                          {&createSub<4>, &kly_deletePluginObject<RecordingPlugin>}};
        for (unsigned i = 0; i < 5; ++i)
            e[i] = all[i];
    }
};

// One row of the table. The three indices name a sub-plug-in by its creator's number, not by the
// slot it ends up in, and -1 switches that disturbance off.
struct Case
{
    char const* name;
    unsigned slots;
    int failAt;
    int missingAt;
    int nullCreator;
    bool initializeTwice;
    std::vector<bool> results;         // of each initialize
    std::vector<std::string> journal;  // after creation: setInterface, initialize(s), destroy
};

// Runs one case: create, hand interface 500, initialize (once or twice),
// destroy; the journal from the first setInterface on.
template <unsigned N>
void run(Case const& c)
{
    SCOPED_TRACE(c.name);
    g_journal.clear();
    g_failAt = c.failAt;
    g_missingAt = c.missingAt;
    g_nullCreator = c.nullCreator;
    // Taken before the inner block and read after it, so the holder and the block's locals are
    // gone when the leak count is checked.
    klytest::MemoryBalance balance;
    {
        KlySubPluginEntry entries[N];
        Entries<N>::fill(entries);
        if (c.nullCreator >= 0)
            entries[c.nullCreator].create = nullptr;
        char const* argv[] = {"3"};
        KlyPluginHolder<N>* holder = KlyPluginHolder<N>::create(entries, 1, argv);
        // A fatal assertion leaves this function but not the calling test, so the remaining cases
        // still run.
        ASSERT_NE(nullptr, holder);
        EXPECT_EQ(1u, g_argc);
        // An absent sub-plug-in takes up no slot: 3 entries with creator 1 yielding nothing count
        // 2, and 5 entries with a null creator count 4. The sum holds as long as a case doesn't
        // name the same entry in both fields.
        unsigned expected = N - (c.missingAt >= 0 ? 1 : 0) - (c.nullCreator >= 0 ? 1 : 0);
        EXPECT_EQ(expected, holder->getCount());
        EXPECT_EQ(503u, holder->getInterfaceVersion());
        EXPECT_EQ(KLY_INTERFACE_TOKEN, holder->getInterfaceToken());
        // Drops the "created" lines, so the expected journals begin with setInterface.
        g_journal.clear();
        holder->setInterface(500, KLY_INTERFACE_TOKEN, holder);
        std::vector<bool> results;
        results.push_back(holder->initialize());
        if (c.initializeTwice)
            results.push_back(holder->initialize());
        EXPECT_EQ(c.results, results);
        // This marker separates shutdowns done by a failing initialize, which stand before it,
        // from those done by destroy, which stand after it.
        g_journal.push_back("destroy");
        KlyPluginHolder<N>::destroy(holder);
    }
    EXPECT_EQ(c.journal, g_journal);
    EXPECT_EQ(0, balance.leaked());
}

// Takes the first list by value, since it is extended and returned; nested calls thus build a
// journal from left to right.
std::vector<std::string> seq(std::vector<std::string> a, std::vector<std::string> const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "k:what" for every k of the list.
std::vector<std::string> each(std::vector<int> ids, char const* what)
{
    std::vector<std::string> r;
    for (int id : ids)
        r.push_back(std::to_string(id) + ":" + what);
    return r;
}

TEST(PluginHolder, InitializationShutdownAndDestructionOrder)
{
    // When all start, the shutdowns follow "destroy"; after a failure they precede it and destroy
    // adds none. With creator 1 of three yielding nothing, sub-plug-ins 0 and 2 fill slots 0 and 1
    // and both start, then the empty slot 2 fails the run and both are shut down. The journal
    // still says 0 and 2, because ids belong to creators. A repeated initialize adds no "init"
    // line, as it stops at slot 0.
    std::vector<Case> const cases = {
        {"three start", 3, -1, -1, -1, false, {true},
         seq(seq(seq(seq(each({0, 1, 2}, "set 500"), each({0, 1, 2}, "init")), {"destroy"}),
                 each({0, 1, 2}, "shutdown")),
             each({0, 1, 2}, "destroyed"))},
        {"five start", 5, -1, -1, -1, false, {true},
         seq(seq(seq(seq(each({0, 1, 2, 3, 4}, "set 500"), each({0, 1, 2, 3, 4}, "init")), {"destroy"}),
                 each({0, 1, 2, 3, 4}, "shutdown")),
             each({0, 1, 2, 3, 4}, "destroyed"))},
        {"first of three fails: nothing to shut down", 3, 0, -1, -1, false, {false},
         seq(seq(seq(each({0, 1, 2}, "set 500"), {"0:init"}), {"destroy"}), each({0, 1, 2}, "destroyed"))},
        {"second of three fails: the first is shut down, the third never starts", 3, 1, -1, -1, false, {false},
         seq(seq(seq(seq(each({0, 1, 2}, "set 500"), each({0, 1}, "init")), {"0:shutdown", "destroy"}), {}),
             each({0, 1, 2}, "destroyed"))},
        {"last of five fails: the others are shut down in slot order", 5, 4, -1, -1, false, {false},
         seq(seq(seq(each({0, 1, 2, 3, 4}, "set 500"), each({0, 1, 2, 3, 4}, "init")),
                 seq(each({0, 1, 2, 3}, "shutdown"), {"destroy"})),
             each({0, 1, 2, 3, 4}, "destroyed"))},
        {"third of five fails", 5, 2, -1, -1, false, {false},
         seq(seq(seq(each({0, 1, 2, 3, 4}, "set 500"), each({0, 1, 2}, "init")),
                 seq(each({0, 1}, "shutdown"), {"destroy"})),
             each({0, 1, 2, 3, 4}, "destroyed"))},
        {"a creator that yields nothing leaves the last slot empty: the plug-in fails", 3, -1, 1, -1, false,
         {false},
         seq(seq(seq(each({0, 2}, "set 500"), each({0, 2}, "init")), seq(each({0, 2}, "shutdown"), {"destroy"})),
             each({0, 2}, "destroyed"))},
        {"a null creator is skipped the same way", 5, -1, -1, 0, false, {false},
         seq(seq(seq(each({1, 2, 3, 4}, "set 500"), each({1, 2, 3, 4}, "init")),
                 seq(each({1, 2, 3, 4}, "shutdown"), {"destroy"})),
             each({1, 2, 3, 4}, "destroyed"))},
        {"a second initialize fails at the started first slot and shuts every slot down", 3, -1, -1, -1, true,
         {true, false},
         seq(seq(seq(each({0, 1, 2}, "set 500"), each({0, 1, 2}, "init")),
                 seq(each({0, 1, 2}, "shutdown"), {"destroy"})),
             each({0, 1, 2}, "destroyed"))},
    };
    for (Case const& c : cases)
    {
        // The slot count is a template argument, so the row's number has to be turned into a fixed
        // instantiation; a row must use 3 or 5.
        if (c.slots == 3)
            run<3>(c);
        else
            run<5>(c);
    }
}

TEST(PluginHolder, OneSlotAndAShutdownBeforeDestruction)
{
    g_failAt = g_missingAt = g_nullCreator = -1;
    g_journal.clear();
    klytest::MemoryBalance balance;
    KlySubPluginEntry const entries[1] = {{&createSub<0>, &kly_deletePluginObject<RecordingPlugin>}};
    KlyPluginHolder<1>* holder = KlyPluginHolder<1>::create(entries, 0, nullptr);
    ASSERT_NE(nullptr, holder);
    EXPECT_EQ(0u, g_argc);
    // The token is wrong on purpose. The expected "0:set 2 bad" shows that the holder forwards the
    // call and leaves the check to the sub-plug-in.
    holder->setInterface(2, KLY_INTERFACE_TOKEN + 1, nullptr);
    EXPECT_TRUE(holder->initialize());
    EXPECT_TRUE(holder->isStarted(0));
    holder->shutdown();
    holder->shutdown();  // nothing started any more
    EXPECT_FALSE(holder->isStarted(0));
    // The slot is no longer started, so destruction adds "0:destroyed" without another shutdown
    // line. The null call after it must have no effect.
    KlyPluginHolder<1>::destroy(holder);
    KlyPluginHolder<1>::destroy(nullptr);
    // The journal isn't cleared after creation here, so it starts with "0:created".
    EXPECT_EQ((std::vector<std::string>{"0:created", "0:set 2 bad", "0:init", "0:shutdown", "0:destroyed"}),
              g_journal);
    EXPECT_EQ(0, balance.leaked());
}

TEST(PluginHolder, NoHolderWithoutMemoryAndNothingCreated)
{
    g_failAt = g_missingAt = g_nullCreator = -1;
    g_journal.clear();
    KlySubPluginEntry const entries[1] = {{&createSub<0>, &kly_deletePluginObject<RecordingPlugin>}};
    klytest::MemoryBalance balance;
    {
        // The failure is confined to this block, so the checks below run after it has ended.
        klytest::FailAfter fail(0);
        EXPECT_EQ(nullptr, KlyPluginHolder<1>::create(entries, 0, nullptr));
    }
    // createSub writes its line before it allocates the object, so an empty journal shows that no
    // creator was called at all.
    EXPECT_TRUE(g_journal.empty());
    EXPECT_EQ(0, balance.leaked());
}

} // namespace
