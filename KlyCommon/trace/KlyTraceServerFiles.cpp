#include "trace/KlyTraceServerInternal.h"

namespace kly {
namespace tracing {
namespace internal {

void appendChannelName(kly::container::String&, char const*) {}

void loadConfigFile(KlyPath const&, KlyPath const&) {}

void loadPluginRelative(KlyPath const&, char const*) {}

void loadResolvedLibrary(KlyPath const&) {}

} // namespace internal
} // namespace tracing
} // namespace kly
