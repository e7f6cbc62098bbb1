// The start-up configuration: tokens, grammar and its error reports, the
// number rules, line numbering, what is published at run levels and on
// requests, paths and overrides, and files read from disk and from a RomFS
// image.

#include <gtest/gtest.h>

#include <stdio.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../messenger/tests/KlyFakeMessenger.h"
#include "KlyRomFSWriter.h"
#include "KlyTestMemory.h"
#include "loader/KlyPluginLoader.h"
#include "report/KlyReport.h"
#include "path/KlyFSOverlay.h"
#include "romfs/KlyRomFS.h"
#include "startup/KlyStartupConfig.h"
#include "startup/KlyStartupConfigReceiver.h"

namespace {

// The reporter callback is a plain function without a context argument, so it reaches the running
// test's list through this pointer. While it is null, collectReport() drops the report.
std::vector<std::string>* g_reports = nullptr;

void collectReport(KlyReportMsgData const& r)
{
    if (g_reports != nullptr)
        g_reports->push_back(r.sender.getUTF8() + std::string(": ") + r.text.getUTF8());
}

class StartupConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The list is set before the callback, and TearDown() goes the other way round, so an
        // installed callback always finds the list of the running test.
        g_reports = &reports;
        KlyReport::setReporterCallback(KlyReporterFunctor(&collectReport));
    }
    void TearDown() override
    {
        KlyReport::setReporterCallback(KlyReporterFunctor());
        g_reports = nullptr;
    }

    // The configuration file every in-memory text pretends to be.
    static KlyPath cfgPath() { return KlyPath(KlyPath(), "cfgdir/klyStartup.cfg"); }
    static std::string cfgText() { return cfgPath().getString().getUTF8(); }

    bool parse(KlyStartupConfig& cfg, std::string const& text)
    {
        // The size is passed explicitly, so a text may contain NUL bytes. cfgPath() supplies the
        // file name for the reports and the directory for MODEL_PATH.
        return cfg.parseText(text.data(), static_cast<unsigned>(text.size()), cfgPath());
    }

    // Publishes a request for the ids and runs the deliveries.
    void request(KlyStartupConfig& cfg, klytest::FakeMessenger& m, std::vector<uint32_t> const& ids)
    {
        // The handle goes straight to handleRequest() and is not published, so m.published gains
        // nothing but the answers. The test created the handle and therefore destroys it.
        KlyMsgHandle h = m.CreateMsg(KLY_MID_STARTUP_CONFIG_REQUEST, 0);
        for (uint32_t id : ids)
            m.AppendMsgParamUInt32(h, id);
        cfg.handleRequest(h);
        m.DestroyMsg(h);
    }

    // gtest builds a new fixture object for each test, so this starts empty. Loops that compare
    // reports clear it before each parse.
    std::vector<std::string> reports;
};

// Bad lines: the exact reports, which also show how the line was split.
struct ErrorRow
{
    char const* text;
    unsigned line;
    char const* marked;  // the second report after "Error in line N:"
};

TEST_F(StartupConfigTest, LineErrorsAreReportedWithTheStoppingPoint)
{
    // The arrows enclose the rest of the line from the first token the parser could not use. "INIT
    // LOAD FW_PATH a b" stops at b because LOAD takes one path, while a keyword without its value
    // is itself the stopping point, as in "INIT MESSAGE 5 UINT8". Empty arrows mean that the line
    // ended too early. Tokens are printed without their quotes and with one space between them, so
    // the empty token in the fifth row shows as two spaces after FOO.
    std::vector<ErrorRow> const rows = {
        {"INIT LOAD FW_PATH", 1, " INIT LOAD >>> FW_PATH <<<"},
        {"# comment\n   // also a comment\nFOO", 3, " >>> FOO <<<"},
        {"LOAD_ALL#x", 1, " >>> LOAD_ALL#x <<<"},
        {"FOO \"a b\" c#d e//f // comment", 1, " >>> FOO a b c#d e//f <<<"},
        {"\tFOO\t\"\"  x", 1, " >>> FOO  x <<<"},
        {"INIT MESSAGE 5 UINT8", 1, " INIT MESSAGE 5 >>> UINT8 <<<"},
        {"INIT MESSAGE 5 FLOAT 1", 1, " INIT MESSAGE 5 >>> FLOAT 1 <<<"},
        {"INIT MESSAGE", 1, " INIT MESSAGE >>> <<<"},
        {"INIT", 1, " INIT >>> <<<"},
        {"INIT START 1", 1, " INIT >>> START 1 <<<"},
        {"INIT LOAD OTHER_PATH x", 1, " INIT LOAD >>> OTHER_PATH x <<<"},
        {"INIT LOAD FW_PATH a b", 1, " INIT LOAD FW_PATH a >>> b <<<"},
        {"STARTUP", 1, " STARTUP >>> <<<"},
        {"STARTUP 100 LOAD x", 1, " STARTUP 100 >>> LOAD x <<<"},
        {"SHUTDOWN 100 MESSAGE", 1, " SHUTDOWN 100 MESSAGE >>> <<<"},
        {"MESSAGE", 1, " MESSAGE >>> <<<"},
        // A quote after a backslash still ends a quoted token.
        {"INIT MESSAGE 3 STRBUF \"a\\\"b", 1, " INIT MESSAGE 3 STRBUF a\\ >>> b <<<"},
        // The marker is only allowed alone, on the first line holding a token.
        {"INIT MESSAGE 1 UINT8 1\n8d8138d9-9038-49db-8873-35ddcbd2a888", 2,
         " >>> 8d8138d9-9038-49db-8873-35ddcbd2a888 <<<"},
        {"8d8138d9-9038-49db-8873-35ddcbd2a888 x", 1, " 8d8138d9-9038-49db-8873-35ddcbd2a888 >>> x <<<"},
        // Every CR and every LF ends a line: CR LF counts two.
        {"INIT MESSAGE 1\r\nINIT MESSAGE 2\r\nFOO", 5, " >>> FOO <<<"},
        {"INIT MESSAGE 1\rFOO", 2, " >>> FOO <<<"},
    };
    for (size_t i = 0; i < rows.size(); ++i)
    {
        ErrorRow const& row = rows[i];
        SCOPED_TRACE(row.text);
        reports.clear();
        KlyStartupConfig cfg{KlyPath(), nullptr};
        EXPECT_FALSE(parse(cfg, row.text));
        // One bad line gives three reports in this order: line and file, the split line with its
        // stopping point, and the file that failed. Comparing the whole vector also shows that
        // nothing else was reported.
        std::vector<std::string> expected = {
            "KlyStartupConfig: Error while processing line " + std::to_string(row.line) + " of file '" +
                cfgText() + "'.",
            "KlyStartupConfig: Error in line " + std::to_string(row.line) + ":" + row.marked,
            "KlyStartupConfig: Failed to parse file '" + cfgText() + "'."};
        EXPECT_EQ(expected, reports);
    }

    // A NUL byte ends a line too.
    reports.clear();
    KlyStartupConfig cfg{KlyPath(), nullptr};
    // The 14 characters of the first line, the NUL and FOO make 18 bytes. The length must be
    // given, since a std::string built from the bare literal would end at the NUL and FOO would
    // not be parsed.
    EXPECT_FALSE(parse(cfg, std::string("INIT MESSAGE 1\0FOO", 18)));
    ASSERT_EQ(3u, reports.size());
    EXPECT_EQ("KlyStartupConfig: Error in line 2: >>> FOO <<<", reports[1]);
}

TEST_F(StartupConfigTest, AcceptedLines)
{
    // Lines close to an error that are still valid. A MESSAGE line without INIT, STARTUP or
    // SHUTDOWN passes once a token follows, whatever it is, though a bare MESSAGE is an error. The
    // marker may come after comment lines, an unclosed quote runs to the end of the text, an empty
    // quoted token counts as a value for STRBUF, and a message may have no parameters.
    std::vector<std::string> const texts = {
        "",
        "MESSAGE 1 2 3",
        "MESSAGE x",
        "8d8138d9-9038-49db-8873-35ddcbd2a888\nINIT MESSAGE 1",
        "# first line without a token\n8d8138d9-9038-49db-8873-35ddcbd2a888",
        "\n\n   \t  \n// only comments\n#INIT LOAD x",
        "INIT MESSAGE 3 STRBUF \"runs to the end",
        "INIT MESSAGE 3 STRBUF \"\"",
        "INIT MESSAGE 7",
        "STARTUP 1 MESSAGE 2 UINT8 3 INT8 -4 UINT16 5 INT16 6 UINT32 7 INT32 8 STRBUF x FW_PATH y MODEL_PATH z",
    };
    for (std::string const& text : texts)
    {
        SCOPED_TRACE(text);
        reports.clear();
        KlyStartupConfig cfg{KlyPath(), nullptr};
        EXPECT_TRUE(parse(cfg, text));
        EXPECT_TRUE(reports.empty());
    }
}

TEST_F(StartupConfigTest, MalformedUTF8StopsWithoutLineReports)
{
    // Broken bytes give only the final report, without the two line reports of a grammar error.
    // The first text shows that a good line before them does not change this, the third that a
    // sequence cut off by LF is not continued on the next line.
    std::vector<std::string> const texts = {
        "INIT MESSAGE 1\n\xff x",
        "INIT MESSAGE 3 STRBUF \xe2\x82",            // cut off by the end of the text
        "INIT MESSAGE 3 STRBUF \xe2\x82\nINIT X",    // cut off by the end of the line
        "INIT MESSAGE 3 STRBUF \xc0\xaf",            // overlong
        "INIT MESSAGE 3 STRBUF \xed\xa0\x80",        // surrogate
    };
    for (std::string const& text : texts)
    {
        reports.clear();
        KlyStartupConfig cfg{KlyPath(), nullptr};
        EXPECT_FALSE(parse(cfg, text));
        EXPECT_EQ(std::vector<std::string>{"KlyStartupConfig: Failed to parse file '" + cfgText() + "'."},
                  reports);
    }
    KlyStartupConfig cfg{KlyPath(), nullptr};
    // The counterpart: well-formed sequences of two, three and four bytes are accepted inside a
    // quoted token.
    EXPECT_TRUE(parse(cfg, "INIT MESSAGE 3 STRBUF \"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""));
}

struct NumberRow
{
    char const* keyword;
    char const* token;
    // In the rows below 1, 2 and 3 are the unsigned types of 8, 16 and 32 bits, and 5, 6 and 7 the
    // signed ones.
    int type;          // parameter type of the published value
    long long value;   // as read back (signed types sign-extended)
};

TEST_F(StartupConfigTest, NumberRules)
{
    // The rules resemble strtoul and strtol with base 0: 0x starts a hexadecimal number, a leading
    // 0 an octal one, reading stops at the first character that does not fit, and values out of
    // range saturate. So "08" gives 0, as 8 is no octal digit, and -1 as UINT32 wraps to
    // 4294967295. The 8 and 16 bit types are read with 32 bits and then cut: 70000 - 65536 = 4464,
    // 40000 - 65536 = -25536, and -129 keeps the low byte 0x7F, which is 127.
    std::vector<NumberRow> const rows = {
        {"UINT32", "0x1F4", 3, 500},
        {"UINT32", "0X1f4", 3, 500},
        {"UINT32", "070", 3, 56},
        {"UINT32", "08", 3, 0},
        {"UINT32", "0x", 3, 0},
        {"UINT32", "-1", 3, 4294967295LL},
        {"UINT32", "-0x10", 3, 4294967280LL},
        {"UINT32", "4294967295", 3, 4294967295LL},
        {"UINT32", "4294967296", 3, 4294967295LL},
        {"UINT32", "-4294967296", 3, 4294967295LL},
        {"UINT32", "99999999999999999999999", 3, 4294967295LL},
        {"UINT32", "+7", 3, 7},
        {"UINT32", "12abc", 3, 12},
        {"UINT32", "abc", 3, 0},
        {"UINT32", "\" \t 42\"", 3, 42},
        {"INT32", "3000000000", 7, 2147483647LL},
        {"INT32", "-3000000000", 7, -2147483648LL},
        {"INT32", "-2147483648", 7, -2147483648LL},
        {"INT32", "2147483647", 7, 2147483647LL},
        {"INT32", "-0x7fffffff", 7, -2147483647LL},
        {"UINT16", "70000", 2, 4464},
        {"UINT16", "-1", 2, 65535},
        {"UINT8", "0x1FF", 1, 255},
        {"UINT8", "256", 1, 0},
        {"INT8", "200", 5, -56},
        {"INT8", "-129", 5, 127},
        {"INT8", "3000000000", 5, -1},  // saturated to 0x7FFFFFFF, then cut
        {"INT16", "-1", 6, -1},
        {"INT16", "40000", 6, -25536},
    };
    for (NumberRow const& row : rows)
    {
        // The message id may be hexadecimal as well: 0x10 has to be found by the request for 16
        // below.
        std::string line = std::string("INIT MESSAGE 0x10 ") + row.keyword + " " + row.token;
        SCOPED_TRACE(line);
        klytest::FakeMessenger m;
        KlyStartupConfig cfg{KlyPath(), nullptr};
        cfg.setMessenger(&m);
        ASSERT_TRUE(parse(cfg, line));
        request(cfg, m, {16});
        // The INIT message itself and the done message that closes each answer.
        ASSERT_EQ(2u, m.published.size());
        klytest::FakeMessage const& msg = m.published[0];
        EXPECT_EQ(16u, msg.id);
        ASSERT_TRUE(msg.has(0, row.type));
        // Signed and unsigned parameters have separate readers. The cast makes both sides of the
        // second comparison signed; 4294967295 still fits into a long long.
        if (row.type == 5 || row.type == 6 || row.type == 7)
            EXPECT_EQ(row.value, msg.s(0));
        else
            EXPECT_EQ(row.value, static_cast<long long>(msg.u(0)));
        EXPECT_EQ(KLY_MID_STARTUP_CONFIG_DONE, m.published[1].id);
    }
}

TEST_F(StartupConfigTest, RunLevelsPublishTheirEntriesAndAnswerTheNextLevel)
{
    klytest::FakeMessenger m;
    KlyStartupConfig cfg{KlyPath(), nullptr};
    cfg.setMessenger(&m);
    // 0x1F4 is 500 and 65636 - 65536 = 100, so there are start-up levels 0, 100 and 500 and
    // shutdown levels 200 and 0. The file does not list them in ascending order, yet the answers
    // below do follow the order of the levels.
    ASSERT_TRUE(parse(cfg,
                      "STARTUP 0x1F4 MESSAGE 300 UINT32 1\n"
                      "STARTUP 0 MESSAGE 301\n"
                      "STARTUP 0 MESSAGE 302\n"
                      "STARTUP 100 MESSAGE 305 UINT16 70000\n"
                      "STARTUP 65636 MESSAGE 306\n"  // level cut to 100
                      "SHUTDOWN 200 MESSAGE 400 STRBUF bye\n"
                      "SHUTDOWN 0 MESSAGE 401 STRBUF \"last words\"\n"));

    struct Step
    {
        uint16_t level;
        int8_t direction;
        uint16_t answer;
        std::vector<uint32_t> published;
    };
    // The answer is the nearest further level in the given direction that has an entry, or the
    // level itself if there is none: up from 0 comes 100, then 500, then 500 again; down from
    // 65535 comes 200, then 0. A step publishes the entries of exactly its level and direction in
    // file order, so level 0 gives 301 and 302 on the way up but 401 on the way down.
    std::vector<Step> const steps = {
        {0, 1, 100, {301, 302}},
        {100, 1, 500, {305, 306}},
        {500, 1, 500, {300}},
        {65535, 1, 65535, {}},
        {65535, 0, 65535, {}},
        {65535, -1, 200, {}},
        {200, -1, 0, {400}},
        {0, -1, 0, {401}},
    };
    for (Step const& s : steps)
    {
        SCOPED_TRACE(std::to_string(s.level) + "/" + std::to_string(s.direction));
        // Cleared before each step, so the ids compared below belong to this step alone. After the
        // loop the list still holds message 401, whose text is read next.
        m.published.clear();
        EXPECT_EQ(s.answer, cfg.handleRunlevel(s.level, s.direction));
        std::vector<uint32_t> ids;
        for (auto const& p : m.published)
            ids.push_back(p.id);
        EXPECT_EQ(s.published, ids);
        // published[0] is message 305, whose UINT16 value is cut to 70000 - 65536 = 4464.
        if (s.level == 100 && s.direction == 1)
        {
            ASSERT_TRUE(m.published[0].has(0, 2));
            EXPECT_EQ(4464u, m.published[0].u(0));
        }
    }
    // The texts of the last step stay readable until the final step at 0.
    void* text = m.published.back().p(0);
    EXPECT_STREQ("last words", static_cast<char const*>(text));
    {
        // The balance starts when the entries already exist, so freeing them takes it below zero.
        klytest::MemoryBalance balance;
        m.published.clear();
        EXPECT_EQ(0, cfg.handleRunlevel(0, 0));
        EXPECT_TRUE(m.published.empty());
        EXPECT_LT(balance.leaked(), 0);  // the entries and texts were freed
    }
    // Nothing is published any more, in either direction.
    EXPECT_EQ(0, cfg.handleRunlevel(0, 1));
    // Without entries the answer is the level passed in. The same call answered 0 in the steps
    // above, when the shutdown entries still existed.
    EXPECT_EQ(200, cfg.handleRunlevel(200, -1));
    EXPECT_TRUE(m.published.empty());
}

TEST_F(StartupConfigTest, RequestsPublishInitMessagesInRequestOrder)
{
    klytest::FakeMessenger m;
    KlyStartupConfig cfg{KlyPath(), nullptr};
    cfg.setMessenger(&m);
    // Ids 3 and 5 have two INIT entries each, interleaved, and a STARTUP entry uses id 3 too.
    ASSERT_TRUE(parse(cfg,
                      "INIT MESSAGE 3 STRBUF \"my instance\"\n"
                      "INIT MESSAGE 5 UINT8 1\n"
                      "INIT MESSAGE 3 UINT8 2\n"
                      "INIT MESSAGE 5 UINT8 3\n"
                      "STARTUP 10 MESSAGE 3 UINT8 9\n"));
    // Run levels never publish INIT messages.
    EXPECT_EQ(10, cfg.handleRunlevel(0, 1));
    EXPECT_TRUE(m.published.empty());

    // Ids are answered in the order of the request and the entries of one id in file order: both
    // 5s, then both 3s, although the file begins with a 3. The STARTUP entry with value 9 stays
    // out. The done message 81 has no parameters, so its value reads as 0.
    request(cfg, m, {5, 3});
    // Each message becomes "id:value"; a first parameter of type 13 is read as text, and otherwise
    // as an unsigned number.
    std::vector<std::string> got;
    for (auto const& p : m.published)
        got.push_back(std::to_string(p.id) + ":" + (p.has(0, 13) ? p.text(0) : std::to_string(p.u(0))));
    EXPECT_EQ((std::vector<std::string>{"5:1", "5:3", "3:my instance", "3:2", "81:0"}), got);

    // The same entries again for the next request; unknown ids give only 81.
    m.published.clear();
    request(cfg, m, {99});
    ASSERT_EQ(1u, m.published.size());
    EXPECT_EQ(81u, m.published[0].id);
    EXPECT_EQ(0u, m.published[0].params.size());

    // A value that cannot be appended keeps the whole message back.
    m.published.clear();
    KlyMsgHandle h = m.CreateMsg(KLY_MID_STARTUP_CONFIG_REQUEST, 0);
    m.AppendMsgParamUInt32(h, 5);
    // Set after the request has received its own id parameter, so the failure hits the answer. The
    // entry with value 1 is held back, the one with value 3 still goes out, and the done message
    // follows.
    m.failAppendAt = 1;
    cfg.handleRequest(h);
    m.DestroyMsg(h);
    ASSERT_EQ(2u, m.published.size());
    EXPECT_EQ(5u, m.published[0].id);
    EXPECT_EQ(3u, m.published[0].u(0));
    EXPECT_EQ(81u, m.published[1].id);
}

TEST_F(StartupConfigTest, RequestWithoutInitActionsAnswersDone)
{
    klytest::FakeMessenger m;
    KlyStartupConfig cfg{KlyPath(), nullptr};
    cfg.setMessenger(&m);
    // The only entry with id 3 belongs to a run level, and requests do not look at those. The done
    // message comes all the same, so a requester can rely on it as the end of the answer.
    ASSERT_TRUE(parse(cfg, "STARTUP 1 MESSAGE 3"));
    request(cfg, m, {3});
    ASSERT_EQ(1u, m.published.size());
    EXPECT_EQ(81u, m.published[0].id);
}

// Records what the configuration asks the loader to load.
class RecordingLoader : public KlyPluginLoader
{
public:
    std::vector<std::string> calls;
    bool loadPlugin(KlyPath const& path, unsigned, char const* const*) override
    {
        calls.push_back(std::string("LOAD ") + path.getString().getUTF8());
        // False tells the caller that the load failed. PathsAndOverrides expects four calls in a
        // row, so executeInitActions() has to go on after a failure.
        return false;
    }
    bool loadPlugin(KlyCreatePluginFunction, KlyDestroyPluginFunction, unsigned, char const* const*) override
    {
        return false;
    }
    bool loadPlugins(KlyPath const& path, unsigned, char const* const*) override
    {
        calls.push_back(std::string("LOAD_ALL ") + path.getString().getUTF8());
        return false;
    }
    void* getInterface(uint32_t id, uint32_t token) override
    {
        // Both id and token must match what bind() passes; otherwise the caller gets null.
        return id == KLY_IID_MESSENGER && token == KLY_INTERFACE_TOKEN ? messenger : nullptr;
    }
    void unloadPlugins() override {}
    bool run(bool&, bool) override { return false; }
    void exit() override {}
    // Held as KlyMessenger*, because bind() casts the void* back to exactly that type. While it is
    // null, bind() fails.
    KlyMessenger* messenger = nullptr;
};

TEST_F(StartupConfigTest, PathsAndOverrides)
{
    KlyPath base(KlyPath(), "fwbase");
    // The directory of cfgPath(), which MODEL_PATH stands for. FW_PATH stands for the base path
    // given to the constructor.
    KlyPath model(KlyPath(), "cfgdir");
    // An override is looked up by the full path, base included. Building the key with KlyPath
    // gives it the same form as the path the configuration builds, and std::string copies it while
    // the temporary path still exists.
    std::string replaced = KlyPath(base, "KlyCore").getString().getUTF8();
    std::string replacement = KlyPath(KlyPath(), "elsewhere/libKlyCore.so").getString().getUTF8();
    KlyPathOverrideMap overrides;
    overrides.insert(replaced.c_str(), replacement.c_str());
    std::string nullReplaced = KlyPath(base, "KlyNull").getString().getUTF8();
    // A key with a null replacement: the path is expected to reach the loader unchanged.
    overrides.insert(nullReplaced.c_str(), nullptr);

    KlyStartupConfig cfg{base, &overrides};
    klytest::FakeMessenger m;
    cfg.setMessenger(&m);
    ASSERT_TRUE(parse(cfg,
                      "INIT LOAD FW_PATH KlyCore\n"
                      "INIT LOAD FW_PATH KlyNull\n"
                      "INIT LOAD MODEL_PATH plugins/x\n"
                      "INIT MESSAGE 3 FW_PATH data/../d MODEL_PATH m.bin FW_PATH /abs/p\n"
                      "INIT LOAD_ALL MODEL_PATH plugins\n"));
    RecordingLoader loader;
    // The loader is called in file order. The INIT MESSAGE line between the loads causes no call;
    // it waits for a request.
    cfg.executeInitActions(&loader);
    EXPECT_EQ((std::vector<std::string>{
                  "LOAD " + replacement,
                  "LOAD " + nullReplaced,
                  "LOAD " + std::string(KlyPath(model, "plugins/x").getString().getUTF8()),
                  "LOAD_ALL " + std::string(KlyPath(model, "plugins").getString().getUTF8())}),
              loader.calls);

    request(cfg, m, {3});
    ASSERT_EQ(2u, m.published.size());
    // The ".." takes back "data", so "data/../d" under the base path becomes just "d" there.
    EXPECT_EQ(KlyPath(base, "d").getString().getUTF8(), m.published[0].text(0));
    EXPECT_EQ(KlyPath(model, "m.bin").getString().getUTF8(), m.published[0].text(1));
    EXPECT_EQ(KlyPath(base, "/abs/p").getString().getUTF8(), m.published[0].text(2));
}

TEST_F(StartupConfigTest, BadLineKeepsEarlierEntriesButBuildsNoLevelList)
{
    klytest::FakeMessenger m;
    KlyStartupConfig cfg{KlyPath(), nullptr};
    cfg.setMessenger(&m);
    // Parsing stops at the third line: the first two entries are stored, and the line for level
    // 600 is not read.
    EXPECT_FALSE(parse(cfg,
                       "INIT MESSAGE 3 UINT8 1\n"
                       "STARTUP 500 MESSAGE 300\n"
                       "BROKEN\n"
                       "STARTUP 600 MESSAGE 301\n"));
    EXPECT_EQ(3u, reports.size());
    // The configuration asks for no level, but what it holds is still
    // published at the levels that are reached and on request.
    EXPECT_EQ(0, cfg.handleRunlevel(0, 1));
    EXPECT_EQ(500, cfg.handleRunlevel(500, 1));
    EXPECT_EQ(600, cfg.handleRunlevel(600, 1));
    request(cfg, m, {3});
    std::vector<uint32_t> ids;
    for (auto const& p : m.published)
        ids.push_back(p.id);
    // 300 comes from level 500, then 3 and 81 from the request. Level 600 added nothing.
    EXPECT_EQ((std::vector<uint32_t>{300, 3, 81}), ids);
}

TEST_F(StartupConfigTest, FreesEverythingOnDestruction)
{
    // Started before the configuration exists and read after the inner block has destroyed it, so
    // everything allocated in between must be freed again.
    klytest::MemoryBalance balance;
    {
        KlyStartupConfig cfg{KlyPath(), nullptr};
        EXPECT_TRUE(parse(cfg,
                          "INIT MESSAGE 3 STRBUF a STRBUF b FW_PATH c\n"
                          "INIT LOAD FW_PATH x\nSTARTUP 5 MESSAGE 1 STRBUF y\nSHUTDOWN 5 MESSAGE 2 STRBUF z\n"));
        // A second parse into the same configuration. It fails at the last STRBUF, when the
        // message already has one text, so the unfinished entry has to be freed as well.
        EXPECT_FALSE(parse(cfg, "INIT MESSAGE 3 STRBUF a STRBUF"));
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST_F(StartupConfigTest, SurvivesAllocationFailures)
{
    std::string const text =
        "INIT MESSAGE 3 STRBUF a STRBUF b FW_PATH c\n"
        "INIT LOAD FW_PATH x\nSTARTUP 5 MESSAGE 1 STRBUF y\nSHUTDOWN 5 MESSAGE 2 STRBUF z\n";
    // Each round allows one more allocation than the last, which moves the point of failure step
    // by step through the parse.
    for (long allowed = 0; allowed < 200; ++allowed)
    {
        klytest::MemoryBalance balance;
        {
            KlyStartupConfig cfg{KlyPath(), nullptr};
            // Declared after cfg and so destroyed before it: the configuration is cleaned up
            // without forced failures.
            klytest::FailAfter fail(allowed);
            // The result is ignored, since the parse may fail or succeed depending on the limit.
            // What counts is that nothing leaks either way.
            parse(cfg, text);
        }
        EXPECT_EQ(0, balance.leaked()) << allowed;
    }
}

// Files: a directory stands for its klyStartup.cfg; a file in a mounted
// RomFS image is read like one on disk; a missing file fails with a report.
TEST_F(StartupConfigTest, ReadsFilesFromDiskDirectoriesAndRomFS)
{
    namespace fs = std::filesystem;
    fs::path dir = fs::path(::testing::TempDir()) / "kly_startup_cfg_test";
    // Clears what an interrupted earlier run may have left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        // Binary mode keeps LF from becoming CR LF on Windows, which would count as two line ends.
        // The inner block closes the file before it is read.
        std::ofstream f(dir / "klyStartup.cfg", std::ios::binary);
        f << "INIT MESSAGE 3 MODEL_PATH model.bin\n";
    }
    {
        klytest::FakeMessenger m;
        KlyStartupConfig cfg{KlyPath(), nullptr};
        cfg.setMessenger(&m);
        KlyPath dirPath(dir.string().c_str());
        ASSERT_TRUE(cfg.parse(dirPath.getString()));
        // parse() was given the directory, and getFilePath() names the file inside it that was
        // read. MODEL_PATH is then resolved against that directory.
        EXPECT_EQ(std::string(KlyPath(dirPath, "klyStartup.cfg").getString().getUTF8()),
                  cfg.getFilePath().getUTF8());
        request(cfg, m, {3});
        ASSERT_EQ(2u, m.published.size());
        EXPECT_EQ(KlyPath(dirPath, "model.bin").getString().getUTF8(), m.published[0].text(0));
    }

    // The same configuration inside a RomFS image that serves a directory
    // which does not exist on disk.
    KlyPath romDir(KlyPath(dir.string().c_str()), "in_rom");
    std::string rel = romDir.getString().getUTF8();
    // The image's root stands for the drive / the root of the path.
    size_t cut = rel.find_first_of("/\\", rel.size() > 1 && rel[1] == ':' ? 2 : 0);
    // "/tmp/a/in_rom" is cut at index 0 and leaves "tmp/a/in_rom". With a drive, as in
    // "C:\tmp\in_rom", the search starts behind the colon, finds index 2 and leaves "tmp\in_rom",
    // whose backslashes the loop turns into slashes.
    std::string inImage = rel.substr(cut + 1);
    for (char& c : inImage)
        if (c == '\\')
            c = '/';
    klytest::RomFSWriter writer;
    writer.addFile(inImage + "/klyStartup.cfg", "STARTUP 7 MESSAGE 70 STRBUF from_rom\n");
    std::vector<uint8_t> image = writer.build();
    KlyRomFS rom(image.data(), static_cast<unsigned>(image.size()));
    ASSERT_TRUE(rom.isReady());
    kly_osal_fs_add_overlay(&rom);
    {
        klytest::FakeMessenger m;
        KlyStartupConfig cfg{KlyPath(), nullptr};
        cfg.setMessenger(&m);
        EXPECT_TRUE(cfg.parse(romDir.getString()));
        // The step at level 0 only answers that 7 comes next; message 70 is published by the
        // following call, when level 7 is reached.
        EXPECT_EQ(7, cfg.handleRunlevel(0, 1));
        cfg.handleRunlevel(7, 1);
        ASSERT_EQ(1u, m.published.size());
        EXPECT_EQ("from_rom", m.published[0].text(0));
    }
    // rom is a local object that was registered by its address, so it is taken out before it goes
    // out of scope.
    kly_osal_fs_del_overlay(&rom);

    reports.clear();
    {
        KlyStartupConfig cfg{KlyPath(), nullptr};
        KlyPath missing(KlyPath(dir.string().c_str()), "missing.cfg");
        // A file that cannot be read gives only the final report, as there is no line to name.
        EXPECT_FALSE(cfg.parse(missing.getString()));
        EXPECT_EQ(std::vector<std::string>{"KlyStartupConfig: Failed to parse file '" +
                                           std::string(missing.getString().getUTF8()) + "'."},
                  reports);
    }
    fs::remove_all(dir);
}

// The receiver binds to the loader's messenger and serves requests and run
// levels through it.
TEST_F(StartupConfigTest, ReceiverBindsThroughTheLoader)
{
    klytest::FakeMessenger m;
    RecordingLoader loader;
    // Declared after the messenger and the loader and so destroyed before them; its destructor
    // calls unbind(), which still uses the messenger.
    KlyStartupConfigReceiver receiver(KlyPath(), nullptr);
    // The failed attempt stores nothing, so the receiver counts as unbound and the next bind() can
    // succeed.
    EXPECT_FALSE(receiver.bind(&loader));  // no messenger
    loader.messenger = &m;
    ASSERT_TRUE(receiver.bind(&loader));
    // The system messages and the request id together come to three subscriptions, and unbind()
    // has to bring the count back to 0.
    EXPECT_EQ(3u, m.subscriptionCount(&receiver));
    std::string text = "INIT MESSAGE 3 UINT8 1\nINIT LOAD FW_PATH p\nSTARTUP 0 MESSAGE 9\n";
    ASSERT_TRUE(receiver.config().parseText(text.data(), static_cast<unsigned>(text.size()), cfgPath()));
    // Uses the loader stored by bind(). The one call is the LOAD line.
    receiver.executeInitActions();
    EXPECT_EQ(1u, loader.calls.size());

    m.publish(KLY_MID_STARTUP_CONFIG_REQUEST, {3}, KLY_MID_STARTUP_CONFIG_RECEIPT);
    m.deliverAll();
    std::vector<uint32_t> ids;
    for (auto const& p : m.published)
        ids.push_back(p.id);
    // 80 is the published request and 82 its receipt, which comes before the answers; then follow
    // INIT message 3 and the done message 81. Message 9 is missing because no run level was
    // stepped.
    EXPECT_EQ((std::vector<uint32_t>{80, 82, 3, 81}), ids);
    EXPECT_EQ(1u, m.published[1].u(0));  // one receiver reached

    receiver.unbind();
    EXPECT_EQ(0u, m.subscriptionCount(&receiver));
}

} // namespace
