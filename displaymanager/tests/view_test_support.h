#ifndef KLY_VIEW_TEST_SUPPORT_H
#define KLY_VIEW_TEST_SUPPORT_H

// Trace capture and file helpers shared by the display manager's tests.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KlyBinaryViewFactory.h"
#include "KlyDisplayManagerTraceChannels.h"
#include "KlyTraceRecorder.h"

namespace dmtest {

// Catches every text of the given channels (mask 31 while it lives).
class TraceCapture
{
public:
    explicit TraceCapture(std::vector<kly::tracing::TraceChannel*> channels) : m_recorder(channels) {}

    // Texts at the level ("4:..." for Error).
    std::vector<std::string> at(unsigned level) const
    {
        std::vector<std::string> out;
        for (auto const& l : m_recorder.lines())
            if (l.level == level)
                out.push_back(l.text);
        return out;
    }
    bool contains(unsigned level, std::string const& part) const
    {
        for (auto const& t : at(level))
            if (t.find(part) != std::string::npos)
                return true;
        return false;
    }
    void clear() { m_recorder.clear(); }
    // Lines starting with prefix are counted, not kept.
    void countInstead(std::string const& prefix) { m_recorder.countInstead(prefix); }
    unsigned long long counted(std::string const& prefix) const { return m_recorder.counted(prefix); }

private:
    klytest::TraceRecorder m_recorder;
};

// A view file in an exactly sized heap block (so AddressSanitizer sees any
// read past its end) and the factory over it.
struct LoadedView
{
    explicit LoadedView(std::vector<uint8_t> const& bytes)
        : size(bytes.size()), data(new uint8_t[bytes.size() > 0 ? bytes.size() : 1])
    {
        if (!bytes.empty())
            std::memcpy(data.get(), bytes.data(), bytes.size());
        factory.reset(new KlyBinaryViewFactory(bytes.empty() ? nullptr : data.get(), size, 7,
                                               KlyBinaryViewFactory::SceneCallback()));
    }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
    std::unique_ptr<KlyBinaryViewFactory> factory;
};

} // namespace dmtest

#endif
