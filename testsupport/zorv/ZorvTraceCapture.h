#ifndef ZORV_TRACE_CAPTURE_H
#define ZORV_TRACE_CAPTURE_H

#include <string>
#include <vector>

#include "KlyTraceRecorder.h"

namespace zorvtest {

// Catches the texts of the channels it is given (mask 31 while it lives) as
// "<channel id>:<level>:<text>".
class TraceCapture
{
public:
    explicit TraceCapture(std::vector<kly::tracing::TraceChannel*> channels) : m_recorder(channels) {}

    // Whether a text equal to text came on the channel id at that level.
    bool has(unsigned channelId, unsigned level, std::string const& text) const
    {
        for (auto const& l : m_recorder.lines())
            if (l.channelId == channelId && l.level == level && l.text == text)
                return true;
        return false;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (auto const& l : m_recorder.lines())
            out.push_back(std::to_string(l.channelId) + ":" + std::to_string(l.level) + ":" + l.text);
        return out;
    }

private:
    klytest::TraceRecorder m_recorder;
};

} // namespace zorvtest

#endif
