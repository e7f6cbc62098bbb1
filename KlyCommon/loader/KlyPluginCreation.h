#ifndef KLY_PLUGIN_CREATION_H
#define KLY_PLUGIN_CREATION_H

#if defined(_WIN32)
#  include <stdint.h>
#  include <stdlib.h>
#  include "pd/KlyExceptionHandler.h"
#endif

// The first step of every kly_createPlugin and of kly_createPluginLoader.
// The Windows build refreshes the crash handler's table of loaded modules
// (crash reports list them) and, when there is a first argument, takes the
// crash handler's configuration flags from it as a decimal number. The
// device build does neither.
inline void kly_preparePluginCreation(unsigned argc, char const* const* argv)
{
#if defined(_WIN32)
    ExceptionHandler::CollectModuleInfos();
    if (argc != 0 && argv != nullptr && argv[0] != nullptr)
        ExceptionHandler::s_configFlags = static_cast<uint32_t>(strtoul(argv[0], nullptr, 10));
#else
    (void)argc;
    (void)argv;
#endif
}

#endif
