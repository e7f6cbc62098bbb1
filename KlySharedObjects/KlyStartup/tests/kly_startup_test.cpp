// The start program's command line, as a table of arguments to options, the
// version switch, and the exit status of runs that fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../../../KlyCommon/loader/tests/KlyPluginTestSupport.h"
#include "KlyExecutable.h"
#include "KlySampleModel.h"
#include "report/KlyReport.h"
#include "system/KlyDebugMode.h"

namespace {

// One command line and the options it must give. The table fills the five flags by position, so
// their order here must stay in step with the rows.
struct Row
{
    std::vector<char const*> args;  // after the program name
    std::string config;
    std::vector<std::string> images;
    bool report, monitor, debug, remoteFb, version;
};

// Parses each row into new options and compares every field, so a switch that sets a flag it
// should not is noticed as well.
TEST(KlyStartupCommandLine, Table)
{
    // For "--romfs a.img --romfs b.img cfg" the parser takes argv[2] and argv[4] as images, skips
    // past each of them, and argv[5] is left to name the configuration.
    std::vector<Row> const rows = {
        {{}, "klyStartup.cfg", {}, false, false, false, false, false},
        {{"--version"}, "klyStartup.cfg", {}, false, false, false, false, true},
        // A lone argument names the configuration, even a switch.
        {{"--debug"}, "--debug", {}, false, false, false, false, false},
        {{"--romfs"}, "--romfs", {}, false, false, false, false, false},
        {{"my.cfg"}, "my.cfg", {}, false, false, false, false, false},
        {{"--debug", "x.cfg"}, "x.cfg", {}, false, false, true, false, false},
        {{"--romfs", "a.img", "--romfs", "b.img", "cfg"}, "cfg", {"a.img", "b.img"}, false, false, false, false,
         false},
        {{"a.cfg", "--romfs"}, "a.cfg", {}, false, false, false, false, false},
        {{"a.cfg", "--startup-cfg"}, "a.cfg", {}, false, false, false, false, false},
        {{"a.cfg", "b.cfg"}, "b.cfg", {}, false, false, false, false, false},
        {{"--startup-cfg", "c.cfg", "d.cfg"}, "d.cfg", {}, false, false, false, false, false},
        {{"d.cfg", "--startup-cfg", "c.cfg"}, "c.cfg", {}, false, false, false, false, false},
        {{"--report", "--version"}, "klyStartup.cfg", {}, true, false, false, false, true},
        {{"--report", "--monitor", "--debug", "--remotefb"}, "klyStartup.cfg", {}, true, true, true, true, false},
        // Switches are compared exactly.
        {{"--Debug", "--debug=1"}, "--debug=1", {}, false, false, false, false, false},
        // The argument after --romfs is taken whatever it looks like.
        {{"--romfs", "--debug", "x"}, "x", {"--debug"}, false, false, false, false, false},
        {{"--startup-cfg", "--romfs", "y"}, "y", {}, false, false, false, false, false},
    };
    for (Row const& row : rows)
    {
        // The parser starts at index 1, so the program name must be there or the first argument of
        // the row would be lost.
        std::vector<char const*> argv = {"KlyStartup"};
        std::string shown;
        for (char const* a : row.args)
        {
            argv.push_back(a);
            shown += std::string(" ") + a;
        }
        // Adds the row's arguments to each failure message; without it a failed comparison would
        // not tell which row it belongs to.
        SCOPED_TRACE(shown);
        // Made anew for each row, so flags and images of one row cannot leak into the next.
        KlyStartupOptions options;
        KlyExecutable::parseCommandLine(static_cast<int>(argv.size()), argv.data(), options);
        EXPECT_EQ(row.config, options.configPath.getUTF8());
        std::vector<std::string> images;
        // Copies the images out by index, so the comparison below checks their order as well as
        // their names.
        for (unsigned i = 0; i < options.romfsImages.GetLength(); ++i)
        {
            kly::container::String s;
            options.romfsImages.GetStringEx(i, s);
            images.push_back(s.getUTF8());
        }
        EXPECT_EQ(row.images, images);
        EXPECT_EQ(row.report, options.report);
        EXPECT_EQ(row.monitor, options.monitor);
        EXPECT_EQ(row.debug, options.debug);
        EXPECT_EQ(row.remoteFb, options.remoteFb);
        EXPECT_EQ(row.version, options.version);
    }
}

// Global because the reporter callback is a plain function with no object of its own. The tests in
// this program share it.
std::vector<std::string> g_reports;

// Flattens a report to "sender: text (type)", with the type as its number, so a test can compare
// one string. An information report ends in "(3)".
void collect(KlyReportMsgData const& r)
{
    g_reports.push_back(std::string(r.sender.getUTF8()) + ": " + r.text.getUTF8() + " (" +
                        std::to_string(static_cast<int>(r.type)) + ")");
}

// Two arguments after the program name avoid the lone-argument case, so "--report" is parsed as a
// switch. The version run must still leave the report mode off.
TEST(KlyStartupCommandLine, VersionReportsAndStartsNothing)
{
    KlyReport::setReporterCallback(KlyReporterFunctor(&collect));
    char const* argv[] = {"KlyStartup", "--report", "--version"};
    EXPECT_EQ(0, KlyExecutable::main(3, argv));
    // The callback is taken out before the checks, so reports of later tests do not reach
    // g_reports by accident.
    KlyReport::setReporterCallback(KlyReporterFunctor());
    EXPECT_EQ(std::vector<std::string>{"KlyVersion: 6.3.1.115240 (3)"}, g_reports);
    EXPECT_FALSE(KlyDebugMode::hasReport());
}

// The lone argument is taken as the configuration path. Nothing exists there, so kly_main returns
// false and run turns that into 1.
TEST(KlyStartupCommandLine, MissingConfigurationGivesStatusOne)
{
    char const* argv[] = {"KlyStartup", "/nonexistent/kly/startup.cfg"};
    EXPECT_EQ(1, KlyExecutable::main(2, argv));
}

// The whole program on a model whose state machines cannot start (the
// popup's mediator has a type no library binds): the core reports it for
// user 1 and ends the run, and the program's status is 1.
TEST(KlyStartupCommandLine, ACoreWhoseStartFailsGivesStatusOne)
{
    // Emptied and created again, so that files left by an earlier run cannot influence this one.
    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "kly_startup_failed_core";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    klytest::SampleModel sample;
    sample.corePlugin = klytest::programDirectory() + klytest::separator() + "KlyCore";
    sample.endAtTopLevel = false;
    sample.popupMediatorType = "NoSuchMediatorState";
    // An assertion, because the run below would fail for the wrong reason if the model had not
    // been written.
    ASSERT_TRUE(sample.write(dir.string()));
    // User 1's core on a work loop of its own.
    klytest::StartupConfigWriter c = sample.configuration();
    c.startup(1, 303, {klytest::StartupConfigWriter::u32(sample.modelId), klytest::StartupConfigWriter::u8(1)});
    std::string config = (dir / "klyStartup.cfg").string();
    ASSERT_TRUE(c.writeFile(config));
    // Drops what earlier tests collected, so the report found below must come from this run.
    g_reports.clear();
    KlyReport::setReporterCallback(KlyReporterFunctor(&collect));
    // The pointer from config.c_str() stays valid because config is not changed and lives until
    // the end of the test.
    char const* argv[] = {"KlyStartup", config.c_str()};
    EXPECT_EQ(1, KlyExecutable::main(2, argv));
    KlyReport::setReporterCallback(KlyReporterFunctor());
    // Status 1 alone would also fit a configuration that could not be read. The report shows that
    // the run got as far as starting the state machines. It is searched for, since other reports
    // may surround it.
    EXPECT_NE(std::find(g_reports.begin(), g_reports.end(), "KlyCoreRuntime: Error starting state machines of user 1 (1)"),
              g_reports.end());
}

} // namespace
