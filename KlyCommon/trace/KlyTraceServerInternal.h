#ifndef KLY_TRACE_SERVER_INTERNAL_H
#define KLY_TRACE_SERVER_INTERNAL_H

// The parts of the trace server that work on paths, files and texts. Internal
// to the base library.
namespace kly {
namespace container {
class String;
}
}
class KlyPath;

namespace kly {
namespace tracing {
namespace internal {

void appendChannelName(kly::container::String& name, char const* channelName);
// Maps the file (overlays first) and hands its text to loadConfigText; a
// file that cannot be mapped changes nothing.
void loadConfigFile(KlyPath const& file, KlyPath const& pluginBase);
// pluginBase with path appended as a child, resolved as a trace component.
void loadPluginRelative(KlyPath const& pluginBase, char const* path);
// Resolves the library path (prefix and suffix of the platform when the path
// does not exist) and adds its output.
void loadResolvedLibrary(KlyPath const& library);
// Opens one library file and adds the output it gives; runs without the
// server lock.
void addLibrary(char const* utf8Path);

} // namespace internal
} // namespace tracing
} // namespace kly

#endif
