/*
 * Checks what the trace output libraries write, byte for byte. Most tests load a library through a
 * TraceServer configuration, trace on the channel s_out and read the result back from a captured
 * standard error, from "log.txt" or from a list of log records. The server's outputs and the
 * channel's mask are shared by the tests of a process, so a test that narrows the mask sets it
 * back to 31. The file output is loaded in child processes, which keeps it and the changed working
 * directory out of the parent.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "container/KlyString.h"
#include "path/KlyPath.h"
#include "pd/KlyDynamicModulePD.h"
#include "system/KlyManualClock.h"
#include "trace/KlyTraceServer.h"
#include "test_paths.h"

using kly::container::String;
using namespace kly::tracing;

#if defined(KLY_HAVE_ANDROID_LOG)
namespace {
// Holds copies of the strings, because the pointers given to the log function need not outlive the
// call.
struct LogCatRecord
{
    int priority;
    std::string tag;
    std::string text;
};
std::vector<LogCatRecord> s_logcat;
} // namespace

// The Android-log output's calls land here (this program exports its
// symbols, so the output library binds to this definition).
extern "C" KLY_PLUGIN_EXPORT int __android_log_write(int prio, char const* tag, char const* text)
{
    // rfind with position 0 tests for a prefix. Records of other channels are left out, as they
    // would upset the count in the test.
    if (std::string(tag).rfind("KLY_TestOut", 0) == 0)
        s_logcat.push_back({prio, tag, text});
    return 1;
}
#endif

namespace {

// Its mask comes from the "KLY_TestOut=" line of the loaded configuration: 31 is 1 + 2 + 4 + 8 +
// 16 and lets all five levels through, while 1 lets only Info through.
TraceChannel s_out("KLY_TestOut", 2100, 0);

// A file that cannot be opened reads as an empty string, so a test expecting text fails on the
// comparison.
std::string readFile(std::string const& path)
{
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    // An int, because a char could not tell EOF from the byte 0xFF.
    int c;
    while (f != nullptr && (c = fgetc(f)) != EOF)
        text += static_cast<char>(c);
    if (f != nullptr)
        fclose(f);
    return text;
}

// The assertion leaves only this helper; the calling test goes on and is marked as failed.
void writeFile(std::string const& path, std::string const& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// The program folder is passed as the place to find the libraries named by "TracerPlugin=".
void loadText(std::string const& text)
{
    TraceServer::loadConfigText(text.data(), static_cast<unsigned>(text.size()), KlyPath(programFolder().c_str()));
}

// Standard error goes to a file while in scope.
class StderrCapture
{
public:
    StderrCapture() : m_path(::testing::TempDir() + "kly_stderr_capture.txt")
    {
        // Text still buffered belongs to the old target and must go out before descriptor 2 is
        // changed.
        fflush(stderr);
        m_saved = dup(2);
        FILE* f = fopen(m_path.c_str(), "wb");
        // Works on the descriptor rather than the stream, so the stderr used inside a loaded
        // library is redirected as well. Descriptor 2 keeps the file open after f is closed.
        dup2(fileno(f), 2);
        fclose(f);
    }
    // Must be called once for each capture, as this is what gives descriptor 2 back. The flush
    // comes first, or buffered lines would go to the restored target and be missing from the
    // result.
    std::string finish()
    {
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        std::string text = readFile(m_path);
        remove(m_path.c_str());
        return text;
    }

private:
    std::string m_path;
    int m_saved;
};

// Loaded once for the whole program through a real configuration file.
class StderrOutputTest : public ::testing::Test
{
protected:
    // Runs before the first test of the suite, so each of them finds the standard error output
    // installed and the mask at 31.
    static void SetUpTestSuite()
    {
        std::string conf = ::testing::TempDir() + "KlyTracer.conf";
        writeFile(conf, "# trace outputs\nTracerPlugin=KlyStderrOutput\nKLY_TestOut=31\n");
        TraceServer::loadConfig(KlyPath(conf.c_str()), KlyPath(programFolder().c_str()));
        remove(conf.c_str());
    }
};

TEST_F(StderrOutputTest, LinesOfTheStandardErrorOutput)
{
    ASSERT_EQ(s_out.getMask(), 31u);
    // Fixes the timer that the output prints, so the expected lines can hold exact numbers:
    // 123456789 first, and 123456790 after the advance by 1.
    KlyManualClock clock(123456789ull);
    StderrCapture capture;
    TraceServer::trace(s_out, TraceLevelInfo, String("[Test::run] hello"));
    clock.advanceUs(1);
    TraceServer::trace(s_out, TraceLevelError, String("bytes \xc3\xa4 kept"));
    TraceServer::trace(s_out, TraceLevelDebug, String("d"));
    TraceServer::trace(s_out, TraceLevelWarning, String("w"));
    TraceServer::trace(s_out, TraceLevelProfiling, String("p"));
    // The combined level 3 passes the mask but has no name of its own, hence "Unknown" in the last
    // line.
    TraceServer::trace(s_out, TraceLevelInfo | TraceLevelWarning, String("u"));
    TraceData data;
    data.append(1);
    TraceServer::trace(s_out, TraceLevelProfiling, data); // no line
    EXPECT_EQ(capture.finish(), "123456789:Info:KLY_TestOut [Test::run] hello\n"
                                "123456790:Error:KLY_TestOut bytes \xc3\xa4 kept\n"
                                "123456790:Debug:KLY_TestOut d\n"
                                "123456790:Warning:KLY_TestOut w\n"
                                "123456790:Profiling:KLY_TestOut p\n"
                                "123456790:Unknown:KLY_TestOut u\n");
}

// The library was already loaded for the suite. If naming it again added a second output, the text
// would appear twice.
TEST_F(StderrOutputTest, LoadingTheSameConfigurationAgainDoesNotDoubleTheLines)
{
    loadText("TracerPlugin=KlyStderrOutput\nKLY_TestOut=1\n");
    KlyManualClock clock(7);
    StderrCapture capture;
    TraceServer::trace(s_out, TraceLevelInfo, String("once"));
    EXPECT_EQ(capture.finish(), "7:Info:KLY_TestOut once\n");
    // Gives the later tests all five levels back.
    loadText("KLY_TestOut=31\n");
}

TEST_F(StderrOutputTest, EmptyTextGivesThePrefixAndALineFeed)
{
    // The server drops empty texts; the output itself writes the prefix.
    KlyDynamicModulePD lib(libraryFile("KlyStderrOutput").c_str());
    ASSERT_TRUE(lib.isReady());
    auto get = reinterpret_cast<KlyGetTraceOutputFunction>(lib.getFunction("kly_getTraceOutput"));
    ASSERT_NE(get, nullptr);
    TraceOutput* out = get();
    // The entry point must return the same object each time, as it is shared by the whole process.
    EXPECT_EQ(out, get());
    KlyManualClock clock(5);
    StderrCapture capture;
    out->trace(s_out, TraceLevelInfo, String());
    EXPECT_EQ(capture.finish(), "5:Info:KLY_TestOut \n");
}

// KlyTestModule loads but does not export kly_getTraceOutput. The one expected line comes from the
// standard error output installed for the suite.
TEST_F(StderrOutputTest, LibraryWithoutEntryPointAddsNoOutput)
{
    KlyManualClock clock(9);
    loadText("TracerPlugin=KlyTestModule\nKLY_TestOut=1\n");
    StderrCapture capture;
    TraceServer::trace(s_out, TraceLevelInfo, String("one line"));
    EXPECT_EQ(capture.finish(), "9:Info:KLY_TestOut one line\n");
    loadText("KLY_TestOut=31\n");
}

#if !defined(_WIN32)

// Runs fn in a child process whose working directory is dir; the child
// flushes its C streams and ends, so that the file output's buffered lines
// are in "log.txt" afterwards.
template <typename F>
int inChild(std::string const& dir, F fn)
{
    // Buffered text would otherwise be copied by fork and written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
    {
        if (chdir(dir.c_str()) != 0)
            _exit(90);
        int rc = fn();
        fflush(nullptr);
        // _exit neither flushes streams nor runs exit handlers, so the child does not go through
        // the test program's own shutdown. That is why the flush before it is needed.
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 99 stands for a child that did not exit normally and 90 for a failed chdir, so both differ
    // from the codes the test functions return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// mkdir simply fails when the directory is left from an earlier run, so the files the tests create
// are removed one by one. unlink removes a symbolic link itself, not its target.
std::string freshDir(char const* name)
{
    std::string dir = ::testing::TempDir() + name;
    mkdir(dir.c_str(), 0700);
    unlink((dir + "/log.txt").c_str());
    unlink((dir + "/victim").c_str());
    return dir;
}

TEST(FileOutput, LinesGoToLogTxtInTheWorkingDirectory)
{
    std::string dir = freshDir("kly_file_output");
    writeFile(dir + "/log.txt", "old contents that must go\n");
    int rc = inChild(dir, [] {
        KlyManualClock clock(42);
        loadText("TracerPlugin=KlyFileOutput\nKLY_TestOut=31\n");
        TraceServer::trace(s_out, TraceLevelWarning, String("to the file"));
        // A second call of the entry point returns the same object and does
        // not truncate the file again.
        KlyDynamicModulePD lib(libraryFile("KlyFileOutput").c_str());
        auto get = reinterpret_cast<KlyGetTraceOutputFunction>(lib.getFunction("kly_getTraceOutput"));
        // Returns 2 when the entry point is missing or gives two different objects, which the
        // parent sees as the exit status.
        if (get == nullptr || get() != get())
            return 2;
        get()->trace(s_out, TraceLevelInfo, String("direct"));
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // Both lines must be there in this order: a truncation by the second call would have lost the
    // first one, and the old contents must be gone.
    EXPECT_EQ(readFile(dir + "/log.txt"), "42:Warning:KLY_TestOut to the file\n42:Info:KLY_TestOut direct\n");
}

// The link's relative target lies in the same directory. The open of "log.txt" fails, the output
// gets a null stream and drops the record, and the file behind the link keeps its text.
TEST(FileOutput, SymbolicLinkInPlaceOfLogTxtIsNotFollowed)
{
    std::string dir = freshDir("kly_file_output_link");
    writeFile(dir + "/victim", "keep\n");
    ASSERT_EQ(symlink("victim", (dir + "/log.txt").c_str()), 0);
    int rc = inChild(dir, [] {
        loadText("TracerPlugin=KlyFileOutput\nKLY_TestOut=31\n");
        TraceServer::trace(s_out, TraceLevelError, String("must not land anywhere"));
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(dir + "/victim"), "keep\n");
}

#endif

#if defined(KLY_HAVE_ANDROID_LOG)

// A trace level and the Android priority it must be given.
struct PriorityCase
{
    unsigned level;
    int priority;
};

TEST(LogCatOutput, PrioritiesTagsAndTexts)
{
    loadText("TracerPlugin=KlyLogCatOutput\nKLY_TestOut=31\n");
    s_logcat.clear();
    // 4, 5, 6 and 3 are Android's info, warning, error and debug priorities. Profiling (16) and
    // the combinations 3, 5, 6 and 7 have none and must give 0, unknown.
    PriorityCase const cases[] = {{1, 4}, {2, 5}, {4, 6}, {8, 3}, {16, 0}, {3, 0}, {5, 0}, {6, 0}, {7, 0}};
    for (auto const& c : cases)
        TraceServer::trace(s_out, c.level, String("text"));
    TraceData data;
    data.append(1);
    TraceServer::trace(s_out, TraceLevelProfiling, data); // no record
    // Must stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(s_logcat.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < s_logcat.size(); ++i)
    {
        EXPECT_EQ(s_logcat[i].priority, cases[i].priority) << "level " << cases[i].level;
        EXPECT_EQ(s_logcat[i].tag, "KLY_TestOut");
        EXPECT_EQ(s_logcat[i].text, "text");
    }
}

#endif

} // namespace
