#ifndef KLY_VIEW_TEST_SUPPORT_H
#define KLY_VIEW_TEST_SUPPORT_H

// Trace capture and file helpers shared by the display manager's tests.

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KlyBinaryViewFactory.h"
#include "KlyDisplayManagerTraceChannels.h"
#include "container/KlyString.h"
#include "trace/KlyTraceServer.h"

namespace dmtest {

// Catches every text of the given channels (mask 31 while it lives).
class TraceCapture
{
public:
    explicit TraceCapture(std::vector<kly::tracing::TraceChannel*> channels) : m_channels(channels)
    {
        Output& out = output();
        {
            std::lock_guard<std::mutex> lock(out.mutex);
            out.current = this;
        }
        for (auto* c : m_channels)
            kly::tracing::TraceServer::setChannelMask(*c, 31);
    }
    ~TraceCapture()
    {
        for (auto* c : m_channels)
            kly::tracing::TraceServer::setChannelMask(*c, 0);
        Output& out = output();
        std::lock_guard<std::mutex> lock(out.mutex);
        out.current = nullptr;
    }
    // Texts at the level ("4:..." for Error).
    std::vector<std::string> at(unsigned level) const
    {
        std::lock_guard<std::mutex> lock(output().mutex);
        std::vector<std::string> out;
        std::string prefix = std::to_string(level) + ":";
        for (auto const& t : m_texts)
            if (t.compare(0, prefix.size(), prefix) == 0)
                out.push_back(t.substr(prefix.size()));
        return out;
    }
    bool contains(unsigned level, std::string const& part) const
    {
        for (auto const& t : at(level))
            if (t.find(part) != std::string::npos)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(output().mutex);
        m_texts.clear();
    }

private:
    struct Output : kly::tracing::TraceOutput
    {
        Output()
        {
            kly::tracing::TraceServer::startup();
            kly::tracing::TraceServer::addOutput(*this);
        }
        void trace(kly::tracing::TraceChannel const&, unsigned level, kly::container::String const& text) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (current != nullptr)
                current->m_texts.push_back(std::to_string(level) + ":" + text.getUTF8());
        }
        void trace(kly::tracing::TraceChannel const&, unsigned, kly::tracing::TraceData&) override {}

        std::mutex mutex;
        TraceCapture* current = nullptr;
    };
    static Output& output()
    {
        static Output* o = new Output();
        return *o;
    }

    std::vector<kly::tracing::TraceChannel*> m_channels;
    std::vector<std::string> m_texts;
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
