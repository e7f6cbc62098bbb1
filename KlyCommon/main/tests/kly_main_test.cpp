// kly_main end to end with the test plug-ins: what is loaded, initialised,
// run, shut down, destroyed and closed, in which order, and what is
// reported.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../loader/tests/KlyPluginTestSupport.h"
#include "KlyRomFSWriter.h"
#include "KlyTestMemory.h"
#include "container/KlyChunkStringArray.h"
#include "loader/KlyPluginLoader.h"
#include "main/KlyMain.h"
#include "messenger/KlyMessenger.h"
#include "trace/KlyTraceServer.h"

namespace fs = std::filesystem;
using klytest::journal;
using klytest::pluginFile;

namespace {

std::string tempDir(char const* name)
{
    fs::path dir = fs::path(::testing::TempDir()) / name;
    // Leftovers of an earlier, aborted run are removed first, so each test starts from an empty
    // directory.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

std::string writeConfig(std::string const& dir, std::string const& text)
{
    std::string file = (fs::path(dir) / "klyStartup.cfg").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before kly_main reads it. Binary mode keeps the line ends as written.
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

// The short way into kly_main: no images and an empty base path, with the static plug-in left out
// unless a test passes one.
bool runMain(std::string const& config, int overrideCount = 0, kly::main::PathOverride const* overrides = nullptr,
             KlyMainPluginParams plugin = {nullptr, nullptr})
{
    KlyMainRomFSParams romfs = {0, nullptr, nullptr, nullptr};
    return kly_main(romfs, plugin, kly::container::String(config.c_str()), KlyPath(), overrideCount, overrides);
}

std::string loadLine(std::string const& name)
{
    // The name without prefix and suffix: the loader finds the library.
    return "INIT LOAD FW_PATH \"" + klytest::programDirectory() + klytest::separator() + "KlyTestPlugin_" + name +
           "\"\n";
}

// The library's file name as the loader's reports show it. For "good" this is
// "libKlyTestPlugin_good.so" or "KlyTestPlugin_good.dll", while loadLine writes the bare
// "KlyTestPlugin_good".
std::string lib(std::string const& name)
{
#if defined(_WIN32)
    return "KlyTestPlugin_" + name + ".dll";
#else
    return "libKlyTestPlugin_" + name + ".so";
#endif
}

// The part of a good plug-in's journal up to initialize. The three interfaces must arrive before
// that call and in this order, since the lines are compared one by one.
std::vector<std::string> const& goodLifecycle()
{
    static std::vector<std::string> const lines = {"good:create", "good:setInterface 500", "good:setInterface 2",
                                                   "good:setInterface 501", "good:initialize"};
    return lines;
}

// One configuration and what kly_main must make of it: the plug-ins in the order of their LOAD
// lines, the return value, the complete journal and the complete reports.
struct Row
{
    char const* name;
    std::vector<std::string> plugins;
    bool result;
    std::vector<std::string> journal;
    std::vector<std::string> reports;  // of sender KlyPluginLoader
};

std::vector<Row> rows()
{
    std::string const good = lib("good");
    // "<dir>" and "0x?" stand in the expected texts where a real report has a directory and an
    // address, which differ between machines and runs.
    auto loaded = [](std::string const& l) {
        return "Plugin '" + l + "' was successfully loaded and initialized ('<dir>" + klytest::separator() + l +
               "').";
    };
    auto failed = [](std::string const& l) {
        return "Plugin '" + l + " : 0x?' indicates initialization errors ('<dir>" + klytest::separator() + l + "').";
    };
    // A string rather than a char: in the last "nothing loaded" report it is added directly to a
    // literal, where a char would only move the literal's pointer.
    std::string const sep(1, klytest::separator());
    // Each level is passed on the way up and again on the way down, followed by a final 0/0. There
    // is no 65535/0 step here, unlike in the static plug-in test below.
    std::vector<std::string> goodRun = goodLifecycle();
    for (char const* step : {"good:level 0/1", "good:level 65535/1", "good:level 65535/-1", "good:level 0/-1",
                             "good:level 0/0"})
        goodRun.push_back(step);
    // The first list is taken by value, so goodRun and the other building blocks stay unchanged
    // for the rows that use them again.
    auto then = [](std::vector<std::string> a, std::vector<std::string> const& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<std::string> const goodEnd = {"good:shutdown", "good:destroy", "good:unload"};

    // In the first row each run level reaches "good" before "second", while shutdown and destroy
    // go the other way round; the libraries close after both plug-ins are destroyed. A refused
    // plug-in is different: its library closes at once, before "good" is created. "hold" and
    // "quitinit" show no levels because only the good kind writes them. The "quitinit" row still
    // reports a successful load, yet its result is false and "good" never appears.
    return {
        {"two good plug-ins: initialised in load order, taken down in reverse, libraries closed last",
         {"good", "second"},
         true,
         then(then(goodLifecycle(),
                   {"second:create", "second:setInterface 500", "second:setInterface 2", "second:setInterface 501",
                    "second:initialize", "good:level 0/1", "second:level 0/1", "good:level 65535/1",
                    "second:level 65535/1", "good:level 65535/-1", "second:level 65535/-1", "good:level 0/-1",
                    "second:level 0/-1", "good:level 0/0", "second:level 0/0", "second:shutdown", "second:destroy", "good:shutdown",
                    "good:destroy"}),
              {"second:unload", "good:unload"}),
         {loaded(good), loaded(lib("second"))}},
        {"a library without kly_destroyPlugin is closed without creating anything",
         {"nodestroy", "good"},
         true,
         then(then({"nodestroy:unload"}, goodRun), goodEnd),
         {"Missing symbols in shared object file '" + lib("nodestroy") + "' ('<dir>" + sep + lib("nodestroy") +
              "').",
          loaded(good)}},
        {"interface version 502 is refused",
         {"version502", "good"},
         true,
         then(then({"version502:create", "version502:destroy", "version502:unload"}, goodRun), goodEnd),
         {"Plugin " + lib("version502") + " : 0x? has an invalid interface version ('<dir>" + sep +
              lib("version502") + "').",
          failed(lib("version502")), loaded(good)}},
        {"a wrong token is refused",
         {"badtoken", "good"},
         true,
         then(then({"badtoken:create", "badtoken:destroy", "badtoken:unload"}, goodRun), goodEnd),
         {"Plugin " + lib("badtoken") + " : 0x? has an invalid interface version ('<dir>" + sep + lib("badtoken") +
              "').",
          failed(lib("badtoken")), loaded(good)}},
        {"initialize answering false: destroyed without shutdown, the next line still loads",
         {"initfalse", "good"},
         true,
         then(then({"initfalse:create", "initfalse:setInterface 500", "initfalse:setInterface 2",
                    "initfalse:setInterface 501", "initfalse:initialize", "initfalse:destroy", "initfalse:unload"},
                   goodRun),
              goodEnd),
         {failed(lib("initfalse")), loaded(good)}},
        {"quit during initialisation: nothing more is loaded and nothing runs",
         {"quitinit", "good"},
         false,
         {"quitinit:create", "quitinit:setInterface 500", "quitinit:setInterface 2", "quitinit:setInterface 501",
          "quitinit:initialize", "quitinit:shutdown", "quitinit:destroy", "quitinit:unload"},
         {loaded(lib("quitinit"))}},
        {"a hold keeps the next plug-in back until it is released",
         {"hold", "good"},
         true,
         then(then({"hold:create", "hold:setInterface 500", "hold:setInterface 2", "hold:setInterface 501",
                    "hold:initialize", "hold:release"},
                   goodRun),
              {"good:shutdown", "good:destroy", "hold:shutdown", "hold:destroy", "good:unload", "hold:unload"}),
         {loaded(lib("hold")), loaded(good)}},
        {"nothing loaded: no run",
         {"nodestroy", "missing"},
         false,
         {"nodestroy:unload"},
         {"Missing symbols in shared object file '" + lib("nodestroy") + "' ('<dir>" + sep + lib("nodestroy") +
              "').",
          "Could not load shared object file 'KlyTestPlugin_missing' ('<dir>" + sep + "KlyTestPlugin_missing')."}},
        {"the same library twice loads once, without a report",
         {"good", "good"},
         true,
         then(goodRun, goodEnd),
         {loaded(good)}},
    };
}

TEST(KlyMain, PluginTable)
{
    std::string dir = tempDir("kly_main_plugins");
    for (Row const& row : rows())
    {
        SCOPED_TRACE(row.name);
        // A fresh scope for each row, because journal and reports are compared whole and nothing
        // from the row before may remain in them.
        klytest::PluginTestScope scope;
        std::string cfg = "8d8138d9-9038-49db-8873-35ddcbd2a888\n";
        for (std::string const& p : row.plugins)
            cfg += loadLine(p);
        // The good plug-in never asks for the end of the run, so this line has to bring it about;
        // otherwise runMain would not return.
        cfg += "STARTUP 65535 MESSAGE 101\n";
        std::string file = writeConfig(dir, cfg);
        // Created after the configuration has been written, so the balance covers the run and the
        // checks but not the preparation.
        klytest::MemoryBalance balance;
        EXPECT_EQ(row.result, runMain(file));
        EXPECT_EQ(row.journal, journal());
        EXPECT_EQ(row.reports, scope.reportsOf("KlyPluginLoader"));
        EXPECT_EQ(0, balance.leaked());
    }
    fs::remove_all(dir);
}

TEST(KlyMain, OverrideReplacesAResolvedLoadPath)
{
    std::string dir = tempDir("kly_main_override");
    klytest::PluginTestScope scope;
    std::string cfg = loadLine("missing") + "STARTUP 65535 MESSAGE 101\n";
    std::string file = writeConfig(dir, cfg);
    // The override key must equal the path as the configuration resolves it, so it is built the
    // same way, against the empty base path that runMain passes. The text is copied into a
    // std::string because the KlyPath is a temporary that ends with this statement.
    std::string resolved = KlyPath(KlyPath(), (klytest::programDirectory() + klytest::separator() +
                                               "KlyTestPlugin_missing").c_str())
                               .getString()
                               .getUTF8();
    std::string replacement = pluginFile("KlyTestPlugin_good");
    // The array holds bare pointers into resolved and replacement, which therefore have to live
    // until runMain returns.
    kly::main::PathOverride overrides[] = {{resolved.c_str(), replacement.c_str()}};
    EXPECT_TRUE(runMain(file, 1, overrides));
    // An empty journal has no front element, so the test must stop here rather than read it.
    ASSERT_FALSE(journal().empty());
    // The configuration names a library that does not exist. A "good" entry can only come from the
    // replacement.
    EXPECT_EQ("good:create", journal().front());
    fs::remove_all(dir);
}

TEST(KlyMain, MissingConfigurationRunsNothing)
{
    klytest::PluginTestScope scope;
    std::string dir = tempDir("kly_main_missing");
    // With no configuration and no static plug-in, runPlugins skips the run altogether, and the
    // result keeps its initial false.
    EXPECT_FALSE(runMain((fs::path(dir) / "nothing.cfg").string()));
    ASSERT_EQ(1u, scope.reportsOf("KlyStartupConfig").size());
    EXPECT_TRUE(journal().empty());
    fs::remove_all(dir);
}

// A plug-in linked into the host, as kly_main's plug-in parameters.
class StaticPlugin : public KlyPlugin, public KlyMsgReceiver
{
public:
    // The plug-in object is created and destroyed inside kly_main. Static members let the test set
    // the switches beforehand and read the log afterwards.
    static std::vector<std::string> log;
    static bool failTheRun;
    static bool loadDuringRun;
    static std::string loadResult;

    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    void setInterface(uint32_t id, uint32_t token, void* object) override
    {
        if (id == KLY_IID_MESSENGER)
            m_messenger = static_cast<KlyMessenger*>(object);
        if (id == KLY_IID_PLUGIN_LOADER)
            m_loader = static_cast<KlyPluginLoader*>(object);
    }
    bool initialize() override
    {
        log.push_back("initialize");
        // The subscription is what brings the HandleRunlevel calls; its result becomes the answer
        // to the loader.
        return m_messenger->SubscribeSysMsg(this);
    }
    void shutdown() override
    {
        log.push_back("shutdown");
        m_messenger->UnsubscribeSysMsg(this);
    }
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override
    {
        log.push_back(std::to_string(level) + "/" + std::to_string(direction));
        // Direction 0 at level 65535 comes after the way up is complete, so whatever is done here
        // happens inside the running main loop.
        if (level == 65535 && direction == 0)
        {
            // The failure is published before the shutdown request, while the run still goes on.
            // It changes kly_main's result but not the sequence of levels.
            if (failTheRun)
                publish(KLY_MID_LOADER_RUN_FAILED);
            if (loadDuringRun)
                loadResult = m_loader->loadPlugin(KlyPath(pluginFile("KlyTestPlugin_good").c_str()), 0, nullptr)
                                 ? "loaded"
                                 : "refused";
            // There is no configuration in this test to end the run, so the plug-in has to ask for
            // it.
            publish(KLY_MID_RUN_SHUTDOWN);
        }
        return level;
    }

private:
    void publish(uint32_t id)
    {
        KlyMsgHandle h = m_messenger->CreateMsg(id, 0);
        m_messenger->PublishMsg(h);
        m_messenger->DestroyMsg(h);
    }
    KlyMessenger* m_messenger = nullptr;
    KlyPluginLoader* m_loader = nullptr;
};

std::vector<std::string> StaticPlugin::log;
bool StaticPlugin::failTheRun = false;
bool StaticPlugin::loadDuringRun = false;
std::string StaticPlugin::loadResult;

KlyPlugin* createStatic(unsigned, char const* const*)
{
    return new StaticPlugin();
}

void destroyStatic(KlyPlugin* p)
{
    // Logged before the delete, to show that the host's own destroy function was called and that
    // it came after shutdown.
    StaticPlugin::log.push_back("destroy");
    delete static_cast<StaticPlugin*>(p);
}

TEST(KlyMain, StaticPluginRunsWithoutConfiguration)
{
    klytest::PluginTestScope scope;
    std::string dir = tempDir("kly_main_static");
    struct Case
    {
        bool failTheRun;
        bool loadDuringRun;
        bool result;
    };
    // The plain run gives true, the run reported as failed gives false, and a refused load during
    // the run leaves the result true.
    for (Case c : {Case{false, false, true}, Case{true, false, false}, Case{false, true, true}})
    {
        // The statics outlive each run, so they are set anew for every case.
        StaticPlugin::log.clear();
        StaticPlugin::failTheRun = c.failTheRun;
        StaticPlugin::loadDuringRun = c.loadDuringRun;
        StaticPlugin::loadResult.clear();
        // One scope serves the three cases; without this, reports[0] and the count of 2 below
        // would include earlier cases.
        scope.reports.clear();
        // "none.cfg" is never written, so the parse fails and the static plug-in alone keeps the
        // run going.
        EXPECT_EQ(c.result, runMain((fs::path(dir) / "none.cfg").string(), 0, nullptr, {&createStatic, &destroyStatic}));
        // The same sequence is expected in the three cases, so neither a failed run nor a refused
        // load may skip a level or the cleanup.
        EXPECT_EQ((std::vector<std::string>{"initialize", "0/1", "65535/1", "65535/0", "65535/-1", "0/-1", "0/0",
                                            "shutdown", "destroy"}),
                  StaticPlugin::log);
        std::vector<std::string> reports = scope.reportsOf("KlyPluginLoader");
        ASSERT_FALSE(reports.empty());
        // A static plug-in has no library file: its address takes the place of the name, and the
        // path is empty.
        EXPECT_EQ("Plugin '0x?' was successfully loaded and initialized ('').", reports[0]);
        if (c.loadDuringRun)
        {
            // Loading from inside the run would nest the main loop: refused.
            EXPECT_EQ("refused", StaticPlugin::loadResult);
            // The load report and the refusal make 2. This is asserted first because reports[1] is
            // read next.
            ASSERT_EQ(2u, reports.size());
            EXPECT_EQ("Plugin '<dir>" + std::string(1, klytest::separator()) + lib("good") +
                          "' cannot be loaded while the main loop is running.",
                      reports[1]);
            // The refusal must come before the library's create function is called, so not even
            // "good:create" may be there.
            EXPECT_TRUE(journal().empty());
        }
    }
    fs::remove_all(dir);
}

// The configuration and a test plug-in's LOAD line read from a RomFS image in
// memory; a configuration path naming a directory.
TEST(KlyMain, ConfigurationFromAnImageInMemory)
{
    klytest::PluginTestScope scope;
    // Nothing creates this directory on disk, so the configuration can be found only through the
    // mounted image.
    KlyPath cfgDir(KlyPath(), "kly_main_image_only");
    std::string rel = cfgDir.getString().getUTF8();
    // Cuts the root off, since names in the image are relative to it. "/home/x" is cut at 0 and
    // gives "home/x". For "C:\work\x" the search starts behind the colon, finds index 2 and gives
    // "work\x".
    size_t cut = rel.find_first_of("/\\", rel.size() > 1 && rel[1] == ':' ? 2 : 0);
    std::string inImage = rel.substr(cut + 1);
    // Names in the image are written with '/', so "work\x" becomes "work/x".
    for (char& c : inImage)
        if (c == '\\')
            c = '/';
    klytest::RomFSWriter writer;
    writer.addFile(inImage + "/klyStartup.cfg", loadLine("good") + "STARTUP 65535 MESSAGE 101\n");
    std::vector<uint8_t> image = writer.build();
    // The same address is passed twice on purpose: the second mount is refused as a repeat, and
    // the run must go on regardless.
    unsigned char const* data[] = {image.data(), image.data()};
    uint32_t sizes[] = {static_cast<uint32_t>(image.size()), static_cast<uint32_t>(image.size())};
    // Uses the plain-array form of kly_main. The configuration path is the directory, not the file
    // inside it.
    EXPECT_TRUE(kly_main(2, data, sizes, 0, nullptr, KlyMainPluginParams{nullptr, nullptr}, rel.c_str()));
    ASSERT_FALSE(journal().empty());
    EXPECT_EQ("good:create", journal().front());
    // The library has to be closed by the time kly_main returns, so "unload" is the last line.
    EXPECT_EQ("good:unload", journal().back());
    // The image is unmounted again.
    EXPECT_FALSE(cfgDir.isDirectory());
}

} // namespace

namespace {

// The channel starts with mask 0, and its name must match the line that writeTracerConfig writes,
// as this is how the configuration reaches it.
kly::tracing::TraceChannel s_probe("KLY_TestProbe", 2999, 0);

// Notes the probe channel's mask while the run is up, then ends the run.
class ProbePlugin : public KlyPlugin, public KlyMsgReceiver
{
public:
    // Static because the plug-in is already destroyed when the test looks at the value.
    static unsigned maskSeen;
    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    void setInterface(uint32_t id, uint32_t, void* object) override
    {
        if (id == KLY_IID_MESSENGER)
            m_messenger = static_cast<KlyMessenger*>(object);
    }
    bool initialize() override { return m_messenger->SubscribeSysMsg(this); }
    void shutdown() override { m_messenger->UnsubscribeSysMsg(this); }
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override
    {
        if (level == 65535 && direction == 0)
        {
            // The mask is read during the run, because kly_main shuts tracing down before it
            // returns.
            maskSeen = s_probe.getMask();
            KlyMsgHandle h = m_messenger->CreateMsg(KLY_MID_RUN_SHUTDOWN, 0);
            m_messenger->PublishMsg(h);
            m_messenger->DestroyMsg(h);
        }
        return level;
    }

private:
    KlyMessenger* m_messenger = nullptr;
};

unsigned ProbePlugin::maskSeen = 0;

KlyPlugin* createProbe(unsigned, char const* const*)
{
    return new ProbePlugin();
}

void destroyProbe(KlyPlugin* p)
{
    delete static_cast<ProbePlugin*>(p);
}

// Writes one line, for example "KLY_TestProbe = 4". The test gives each place its own mask, 1, 2
// or 4, so the mask seen in the run tells which of the files was loaded.
void writeTracerConfig(std::string const& dir, unsigned mask)
{
    std::ofstream((fs::path(dir) / "KlyTracer.conf").string(), std::ios::binary)
        << "KLY_TestProbe = " << mask << "\n";
}

// "KlyTracer.conf" as a relative path first (the working directory on the
// device build), then in the base path, then beside the configuration.
TEST(KlyMain, TracerConfigurationLookupOrder)
{
    std::string root = tempDir("kly_main_tracer");
    std::string work = (fs::path(root) / "work").string();
    std::string base = (fs::path(root) / "base").string();
    std::string cfgDir = (fs::path(root) / "cfg").string();
    for (std::string const& d : {work, base, cfgDir})
        fs::create_directories(d);
    std::string cfgFile = (fs::path(cfgDir) / "klyStartup.cfg").string();
    // The file has to exist so that the lookup recognises it as a file and goes to its parent
    // directory. The run itself does not depend on its content, since the static probe plug-in
    // keeps it going.
    std::ofstream(cfgFile) << "MESSAGE ignored\n";
    // The working directory belongs to the whole process, so it is saved for the tests that
    // follow.
    fs::path savedCwd = fs::current_path();
    fs::current_path(work);

    struct Case
    {
        char const* name;
        bool inWork, inBase, inCfg;
        bool cfgAsDirectory;
        unsigned expected;
    };
    // Two rows have the file only beside the configuration and differ in how the path is given, as
    // file or as directory; both must give 4. The base path row also has a file beside the
    // configuration, so 2 proves the order and not mere presence.
    std::vector<Case> cases = {
        {"none: nothing is traced", false, false, false, false, 0},
        {"beside the configuration", false, false, true, false, 4},
        {"beside the configuration, given as a directory", false, false, true, true, 4},
        {"the base path wins over the configuration's directory", false, true, true, false, 2},
    };
#if !defined(_WIN32)
    // All three files exist here, and 1 shows that the relative path is tried first. The row is
    // left out on Windows, where the working directory is not the place searched.
    cases.push_back({"the working directory wins", true, true, true, false, 1});
#endif
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Files from the case before are removed, or an earlier place in the search order could
        // win by mistake.
        for (std::string const& d : {work, base, cfgDir})
            fs::remove(fs::path(d) / "KlyTracer.conf");
        if (c.inWork)
            writeTracerConfig(work, 1);
        if (c.inBase)
            writeTracerConfig(base, 2);
        if (c.inCfg)
            writeTracerConfig(cfgDir, 4);
        // A value that no case expects. If the probe never ran, even the case expecting 0 would
        // fail instead of passing by chance.
        ProbePlugin::maskSeen = 12345;
        KlyMainRomFSParams romfs = {0, nullptr, nullptr, nullptr};
        KlyMainPluginParams plugin = {&createProbe, &destroyProbe};
        // The return value is not checked, because the mask seen during the run is what this test
        // is about.
        kly_main(romfs, plugin, kly::container::String((c.cfgAsDirectory ? cfgDir : cfgFile).c_str()),
                 KlyPath(base.c_str()), 0, nullptr);
        EXPECT_EQ(c.expected, ProbePlugin::maskSeen);
    }
    // The process leaves the "work" directory before the tree is deleted, since a current
    // directory cannot be removed on every platform.
    fs::current_path(savedCwd);
    fs::remove_all(root);
}

} // namespace
