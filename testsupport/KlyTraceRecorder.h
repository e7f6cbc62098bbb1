#ifndef KLY_TRACE_RECORDER_H
#define KLY_TRACE_RECORDER_H

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "container/KlyString.h"
#include "report/KlyReport.h"
#include "trace/KlyTraceServer.h"

namespace klytest {

// Records the trace lines of chosen channels while it lives: the channels'
// masks are opened to the given levels (all by default) and restored at the
// end. The trace server
// keeps every output it was given, so one output lives for the whole program
// and hands the lines to the recorders alive (one or more, all get them).
class TraceRecorder
{
public:
    struct Line
    {
        std::string channel;
        unsigned level;
        std::string text;
        unsigned short channelId;
    };

    explicit TraceRecorder(std::vector<kly::tracing::TraceChannel*> const& channels,
                           unsigned mask = kly::tracing::TraceLevelAll)
        : m_channels(channels)
    {
        Output& out = output();
        {
            std::lock_guard<std::mutex> lock(out.mutex);
            out.recorders.push_back(this);
        }
        for (auto* c : m_channels)
        {
            m_masks.push_back(c->getMask());
            kly::tracing::TraceServer::setChannelMask(*c, mask);
        }
    }
    ~TraceRecorder()
    {
        for (size_t i = 0; i < m_channels.size(); ++i)
            kly::tracing::TraceServer::setChannelMask(*m_channels[i], m_masks[i]);
        Output& out = output();
        std::lock_guard<std::mutex> lock(out.mutex);
        for (size_t i = 0; i < out.recorders.size(); ++i)
            if (out.recorders[i] == this)
            {
                out.recorders.erase(out.recorders.begin() + static_cast<long>(i));
                break;
            }
    }
    TraceRecorder(TraceRecorder const&) = delete;
    TraceRecorder& operator=(TraceRecorder const&) = delete;

    std::vector<Line> lines() const
    {
        std::lock_guard<std::mutex> lock(output().mutex);
        return m_lines;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (auto const& l : lines())
            out.push_back(l.text);
        return out;
    }
    bool contains(std::string const& text) const
    {
        for (auto const& l : lines())
            if (l.text == text)
                return true;
        return false;
    }
    bool containsStart(std::string const& text) const
    {
        for (auto const& l : lines())
            if (l.text.compare(0, text.size(), text) == 0)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(output().mutex);
        m_lines.clear();
    }
    // From now on the lines whose text starts with prefix are counted
    // instead of kept, so that a run of millions of lines stays small; the
    // first prefix given that fits a line takes it.
    void countInstead(std::string const& prefix)
    {
        std::lock_guard<std::mutex> lock(output().mutex);
        m_counted.push_back({prefix, 0});
    }
    // The lines counted for prefix.
    unsigned long long counted(std::string const& prefix) const
    {
        std::lock_guard<std::mutex> lock(output().mutex);
        for (auto const& c : m_counted)
            if (c.prefix == prefix)
                return c.count;
        return 0;
    }

private:
    struct Counted
    {
        std::string prefix;
        unsigned long long count;
    };
    // Counts the line or keeps it; under the output's lock.
    void take(kly::tracing::TraceChannel const& channel, unsigned level, char const* text)
    {
        for (auto& c : m_counted)
            if (std::strncmp(text, c.prefix.c_str(), c.prefix.size()) == 0)
            {
                ++c.count;
                return;
            }
        m_lines.push_back({channel.getName(), level, text, channel.getId()});
    }

    struct Output : kly::tracing::TraceOutput
    {
        std::mutex mutex;
        std::vector<TraceRecorder*> recorders;
        void trace(kly::tracing::TraceChannel const& channel, unsigned level, kly::container::String const& text) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (TraceRecorder* r : recorders)
                for (auto* c : r->m_channels)
                    if (c == &channel)
                        r->take(channel, level, text.getUTF8() != nullptr ? text.getUTF8() : "");
        }
        // Profiling records come as the line "profile " + their first value
        // (1 start, 0 stop).
        void trace(kly::tracing::TraceChannel const& channel, unsigned level, kly::tracing::TraceData& data) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (TraceRecorder* r : recorders)
                for (auto* c : r->m_channels)
                    if (c == &channel)
                        r->m_lines.push_back(
                            {channel.getName(), level, "profile " + std::to_string(data.getValue(0)), channel.getId()});
        }
    };
    static Output& output()
    {
        static Output* out = [] {
            Output* o = new Output();  // kept by the trace server for the whole run
            kly::tracing::TraceServer::addOutput(*o);
            return o;
        }();
        return *out;
    }

    std::vector<kly::tracing::TraceChannel*> m_channels;
    std::vector<unsigned> m_masks;
    std::vector<Line> m_lines;
    std::vector<Counted> m_counted;
};

// Records the reports while it lives (one recorder at a time).
class ReportRecorder
{
public:
    struct Report
    {
        int type;
        std::string sender;
        std::string text;
    };

    ReportRecorder()
    {
        current() = this;
        KlyReport::setReporterCallback(KlyReporterFunctor(&ReportRecorder::collect));
    }
    ~ReportRecorder()
    {
        KlyReport::setReporterCallback(KlyReporterFunctor());
        current() = nullptr;
    }
    ReportRecorder(ReportRecorder const&) = delete;
    ReportRecorder& operator=(ReportRecorder const&) = delete;

    std::vector<Report> reports() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }
    bool contains(std::string const& text) const
    {
        for (auto const& r : reports())
            if (r.text == text)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.clear();
    }

private:
    static ReportRecorder*& current()
    {
        static ReportRecorder* r = nullptr;
        return r;
    }
    static std::string text(kly::container::String const& s) { return s.getUTF8() != nullptr ? s.getUTF8() : ""; }
    static void collect(KlyReportMsgData const& r)
    {
        ReportRecorder* self = current();
        if (self == nullptr)
            return;
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_reports.push_back({static_cast<int>(r.type), text(r.sender), text(r.text)});
    }

    mutable std::mutex m_mutex;
    std::vector<Report> m_reports;
};

} // namespace klytest

#endif
