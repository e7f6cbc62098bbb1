#ifndef ZORV_TRACE_CAPTURE_H
#define ZORV_TRACE_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "container/KlyString.h"
#include "trace/KlyTraceServer.h"

namespace zorvtest {

// Catches the texts of the channels it is given (mask 31 while it lives) as
// "<channel id>:<level>:<text>".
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

    // Whether a text equal to text came on the channel id at that level.
    bool has(unsigned channelId, unsigned level, std::string const& text) const
    {
        std::lock_guard<std::mutex> lock(output().mutex);
        std::string want = std::to_string(channelId) + ":" + std::to_string(level) + ":" + text;
        for (auto const& t : m_texts)
            if (t == want)
                return true;
        return false;
    }
    std::vector<std::string> texts() const
    {
        std::lock_guard<std::mutex> lock(output().mutex);
        return m_texts;
    }

private:
    struct Output : kly::tracing::TraceOutput
    {
        Output()
        {
            kly::tracing::TraceServer::startup();
            kly::tracing::TraceServer::addOutput(*this);
        }
        void trace(kly::tracing::TraceChannel const& channel, unsigned level,
                   kly::container::String const& text) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (current != nullptr)
                current->m_texts.push_back(std::to_string(channel.getId()) + ":" + std::to_string(level) + ":" +
                                           text.getUTF8());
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

} // namespace zorvtest

#endif
