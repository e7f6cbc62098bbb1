#ifndef KLY_EXECUTABLE_H
#define KLY_EXECUTABLE_H

#include "container/KlyChunkStringArray.h"
#include "container/KlyString.h"

// What the command line of the start program asks for.
struct KlyStartupOptions
{
    KlyStartupOptions() : configPath(), romfsImages(), report(false), monitor(false), debug(false),
                          remoteFb(false), version(false)
    {
    }

    // Start-up configuration file, or a directory holding "klyStartup.cfg".
    kly::container::String configPath;
    // RomFS image files in command-line order.
    KlyChunkStringArray romfsImages;
    bool report;
    bool monitor;
    bool debug;
    bool remoteFb;
    bool version;
};

// The start program: command line, debug-mode flags, kly_main, exit status.
class KlyExecutable
{
public:
    // Parses, runs and returns the exit status. argv[0] is the program.
    static int main(int argc, char const* const* argv);
    // Arguments are compared exactly. With exactly one argument only
    // "--version" is a switch; otherwise "--romfs <file>" (repeatable),
    // "--startup-cfg <file>", "--report", "--monitor", "--debug",
    // "--remotefb", "--version", and any other argument names the
    // configuration (the last one wins). Default "klyStartup.cfg".
    static void parseCommandLine(int argc, char const* const* argv, KlyStartupOptions& options);
    // "--version": an information report with the version, status 0.
    // Otherwise the flags are set and kly_main runs: 0 when it returned
    // true, 1 otherwise.
    static int run(KlyStartupOptions const& options);
};

#endif
