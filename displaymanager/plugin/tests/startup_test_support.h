// Helpers of the tests that run kly_main with KlyCore and KlyDisplayManager:
// the trace lines of chosen channels, the plug-ins' paths and a line search.
#ifndef KLY_DM_STARTUP_TEST_SUPPORT_H
#define KLY_DM_STARTUP_TEST_SUPPORT_H

#include <mutex>
#include <string>
#include <vector>

#include "../../../KlyCommon/loader/tests/KlyPluginTestSupport.h"
#include "container/KlyString.h"
#include "trace/KlyTraceServer.h"

namespace klytest {

// The plug-ins have channel objects of their own: lines are taken by
// channel name (a name ending in '*' takes every channel it starts). The
// trace server keeps its outputs for the whole run.
struct NamedLines : kly::tracing::TraceOutput
{
    std::mutex mutex;
    std::vector<std::string> channels;
    std::vector<std::string> lines;
    void trace(kly::tracing::TraceChannel const& channel, unsigned, kly::container::String const& text) override
    {
        std::string name = channel.getName();
        std::lock_guard<std::mutex> lock(mutex);
        if (!taken(name))
            return;
        lines.push_back(text.getUTF8() != nullptr ? text.getUTF8() : "");
    }
    void trace(kly::tracing::TraceChannel const&, unsigned, kly::tracing::TraceData&) override {}
    bool taken(std::string const& name) const
    {
        for (std::string const& c : channels)
            if (c.empty() ? false
                          : c.back() == '*' ? name.compare(0, c.size() - 1, c, 0, c.size() - 1) == 0 : name == c)
                return true;
        return false;
    }
    std::vector<std::string> copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    // The lines from now on are those of these channels.
    static NamedLines& instance(std::vector<std::string> const& channels)
    {
        static NamedLines* out = [] {
            NamedLines* o = new NamedLines();
            kly::tracing::TraceServer::addOutput(*o);
            return o;
        }();
        std::lock_guard<std::mutex> lock(out->mutex);
        out->channels = channels;
        out->lines.clear();
        return *out;
    }
};

inline std::string plugin(char const* name)
{
    return programDirectory() + separator() + name;
}

// The position of the first line at or after from that contains text; npos
// when none.
inline size_t find(std::vector<std::string> const& lines, std::string const& text, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos)
            return i;
    return std::string::npos;
}

} // namespace klytest

#endif
