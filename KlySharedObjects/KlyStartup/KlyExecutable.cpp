/*
 * Turns the start program's arguments into a KlyStartupOptions and acts on them. main keeps the
 * options on its stack, parseCommandLine fills them and run reads them, so they outlive kly_main,
 * which gets a pointer to the image list. The debug modes are set before kly_main is called.
 */
#include "KlyExecutable.h"

#include <string.h>

#include "main/KlyMain.h"
#include "path/KlyPath.h"
#include "report/KlyReport.h"
#include "system/KlyDebugMode.h"
#include "system/KlyVersion.h"

namespace {

// The whole string must match, so "--debug=1" is not "--debug". The null test comes first because
// strcmp must not get a null pointer.
bool is(char const* argument, char const* option)
{
    return argument != nullptr && strcmp(argument, option) == 0;
}

} // namespace

void KlyExecutable::parseCommandLine(int argc, char const* const* argv, KlyStartupOptions& options)
{
    options.configPath.fromUTF8("klyStartup.cfg");
    // A lone "--debug" therefore becomes the configuration path and leaves options.debug false.
    if (argc == 2)
    {
        if (is(argv[1], "--version"))
            options.version = true;
        else if (argv[1] != nullptr)
            options.configPath.fromUTF8(argv[1]);
        return;
    }
    for (int i = 1; i < argc; ++i)
    {
        char const* a = argv[i];
        if (a == nullptr)
            continue;
        if (is(a, "--romfs"))
        {
            // When the option is the last argument, i + 1 equals argc and nothing is appended.
            if (i + 1 < argc && argv[i + 1] != nullptr)
                options.romfsImages.AppendUTF8(1, &argv[i + 1]);
            ++i;
        }
        else if (is(a, "--startup-cfg"))
        {
            if (i + 1 < argc && argv[i + 1] != nullptr)
                options.configPath.fromUTF8(argv[i + 1]);
            ++i;
        }
        else if (is(a, "--report"))
            options.report = true;
        else if (is(a, "--monitor"))
            options.monitor = true;
        else if (is(a, "--debug"))
            options.debug = true;
        else if (is(a, "--remotefb"))
            options.remoteFb = true;
        else if (is(a, "--version"))
            options.version = true;
        else
            options.configPath.fromUTF8(a);
    }
}

int KlyExecutable::run(KlyStartupOptions const& options)
{
    // Returns before the debug modes are touched, so "--report --version" parses the report flag
    // but never sets it.
    if (options.version)
    {
        KlyReportMsg r(KlyReportMsgData::MsgTypeInformation);
        r.sender.appendUTF8("KlyVersion");
        r.text.appendUTF8(kly_get_version_string());
        return 0;
    }
    if (options.monitor)
        KlyDebugMode::setMonitor();
    if (options.report)
        KlyDebugMode::setReport();
    if (options.remoteFb)
        KlyDebugMode::setRemoteFb();
    if (options.debug)
        KlyDebugMode::setDebugMode();

    KlyMainRomFSParams romfs = {0, nullptr, nullptr, &options.romfsImages};
    KlyMainPluginParams plugin = {nullptr, nullptr};
    return kly_main(romfs, plugin, options.configPath, KlyPath(), 0, nullptr) ? 0 : 1;
}

int KlyExecutable::main(int argc, char const* const* argv)
{
    KlyStartupOptions options;
    parseCommandLine(argc, argv, options);
    return run(options);
}
