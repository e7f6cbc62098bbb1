/*
 * Turns configuration files and library paths into calls on the trace server. A configuration file
 * is mapped and its text goes to loadConfigText; a plug-in path is joined to its base, resolved to
 * an existing file and handed to addLibrary. A path that leads to no file ends the call without
 * any report to the caller.
 */
#include "trace/KlyTraceServerInternal.h"

#include "container/KlyString.h"
#include "io/KlyRomMappedFile.h"
#include "path/KlyPath.h"
#include "pd/KlyDynamicModulePD.h"
#include "trace/KlyTraceServer.h"

using kly::container::String;

namespace kly {
namespace tracing {
namespace internal {

void appendChannelName(String& name, char const* channelName)
{
    if (channelName != nullptr)
        name.appendASCII(channelName);
}

void loadConfigFile(KlyPath const& file, KlyPath const& pluginBase)
{
    KlyRomMappedFile mapped;
    if (!mapped.mapFile(file))
        return;
    TraceServer::loadConfigText(reinterpret_cast<char const*>(mapped.data()), mapped.size(), pluginBase);
}

void loadPluginRelative(KlyPath const& pluginBase, char const* path)
{
    KlyPath library(pluginBase);
    library += path;
    loadResolvedLibrary(library);
}

void loadResolvedLibrary(KlyPath const& library)
{
    // Only a path that does not exist gets the prefix and suffix. One that exists but is not a
    // file, such as a directory, adds nothing.
    if (!library.isExisting())
    {
        // The same directory with the platform's prefix, the base name and
        // the platform's suffix: "StderrOutput" -> "libStderrOutput.so".
        KlyPath parent;
        String name;
        String extension;
        library.splitChildNameExt(parent, name, extension);
        String file;
        file.appendUTF8(KlyDynamicModulePD::getLibPrefix());
        file.append(name);
        file.appendUTF8(KlyDynamicModulePD::getLibSuffix());
        KlyPath resolved(parent, file);
        if (resolved.isFile())
            addLibrary(resolved.getString().getUTF8());
        return;
    }
    if (library.isFile())
        addLibrary(library.getString().getUTF8());
}

} // namespace internal
} // namespace tracing
} // namespace kly
