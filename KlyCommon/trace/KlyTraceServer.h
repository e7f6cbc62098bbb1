#ifndef KLY_TRACE_SERVER_H
#define KLY_TRACE_SERVER_H

#include <atomic>
#include "KlyExport.h"
#include "trace/KlyTraceChannels.h"

namespace kly {
namespace container {
class String;
}
}
class KlyPath;

namespace kly {
namespace tracing {

namespace programstate {
class ProgramStateObserver;
}

// Trace levels are bits of a 32-bit level word. A record passes a channel
// when (level & mask) is not 0.
enum TraceLevel
{
    TraceLevelInfo = 1,
    TraceLevelWarning = 2,
    TraceLevelError = 4,
    TraceLevelDebug = 8,
    TraceLevelProfiling = 16,
    TraceLevelAll = 31
};

class TraceServer;
struct TraceChannelAccess;

// A named channel with a level mask. Channels are static objects: the
// constructor registers the channel with the trace server, which gives it the
// configured mask, and the destructor removes it again (so a plug-in that is
// unloaded leaves no channel behind).
//
// Callers test the mask before they build a text:
//   if (s_trace.isEnabled(kly::tracing::TraceLevelError)) { ...build...; TraceServer::trace(...); }
// The mask is an atomic word: the test needs no lock.
//
// Fields in this order: name, id, mask.
class KLY_EXPORT TraceChannel
{
public:
    // name must outlive the channel (a literal).
    TraceChannel(char const* name, unsigned short id, unsigned mask);
    ~TraceChannel();
    TraceChannel(TraceChannel const&) = delete;
    TraceChannel& operator=(TraceChannel const&) = delete;

    char const* getName() const { return m_name; }
    unsigned short getId() const { return m_id; }
    unsigned getMask() const { return m_mask.load(std::memory_order_relaxed); }
    bool isEnabled(unsigned level) const { return (getMask() & level) != 0; }

protected:
    // Replaces all 32 bits of the mask.
    void setMask(unsigned mask) { m_mask.store(mask, std::memory_order_relaxed); }

private:
    friend class TraceServer;
    friend struct TraceChannelAccess;
struct TraceChannelAccess;

    char const* m_name;
    unsigned short m_id;
    std::atomic<unsigned> m_mask;
};

// A profiling record: up to five 32-bit values, their count, and a kind word
// that the profiling helpers set to 1. A measurement traces one record when
// it starts (first value 1) and one when it ends (first value 0).
class TraceData
{
public:
    static unsigned const MaxValues = 5;

    TraceData() : m_count(0), m_kind(0)
    {
        for (unsigned i = 0; i < MaxValues; ++i)
            m_values[i] = 0;
    }

    // Appending to a full record does nothing.
    void append(unsigned value)
    {
        if (m_count < MaxValues)
            m_values[m_count++] = value;
    }
    void clear()
    {
        for (unsigned i = 0; i < MaxValues; ++i)
            m_values[i] = 0;
        m_count = 0;
    }
    unsigned getCount() const { return m_count; }
    // 0 for an index at or beyond the count.
    unsigned getValue(unsigned index) const { return index < m_count ? m_values[index] : 0; }
    unsigned const* getValues() const { return m_values; }
    unsigned getKind() const { return m_kind; }
    void setKind(unsigned kind) { m_kind = kind; }

private:
    unsigned m_values[MaxValues];
    unsigned char m_count;
    unsigned m_kind;
};

// The interface of a trace output. Output libraries return their single
// output object from kly_getTraceOutput. Outputs are called with the server
// lock held, so an output never traces itself. The server never destroys an
// output.
class TraceOutput
{
public:
    virtual void trace(TraceChannel const& channel, unsigned level, kly::container::String const& text) = 0;
    virtual void trace(TraceChannel const& channel, unsigned level, TraceData& data) = 0;

protected:
    ~TraceOutput() {}
};

// The process-wide trace server. Every operation holds the server lock for
// its whole run. The server is created on first use and outlives every
// channel.
class KLY_EXPORT TraceServer
{
public:
    // Takes / gives back one start reference. While at least one is held the
    // server is started: it has a configuration (default mask 0 until a file
    // was loaded) and passes records to the outputs. When the last reference
    // goes, the configuration is dropped and the output libraries unloaded.
    static void startup();
    static void shutdown();

    static void addChannel(TraceChannel& channel);
    static void removeChannel(TraceChannel& channel);
    static void addOutput(TraceOutput& output);
    static void removeOutput(TraceOutput& output);

    // Sets all 32 bits of that channel's mask.
    static void setChannelMask(TraceChannel& channel, unsigned mask);
    // Every registered channel whose name equals name byte for byte gets the
    // mask's low 8 bits.
    static void setChannelMask(char const* name, unsigned mask);

    static unsigned getNumberOfChannels();
    // Appends the channel's name (as Latin-1) to name and sets mask; false
    // (name untouched) when index is not below the count.
    static bool getChannelInfo(unsigned index, kly::container::String& name, unsigned& mask);

    // An empty text is dropped. Otherwise, while started and when level &
    // channel mask is not 0, the program-state output and then every output
    // in the order they were added receive the record.
    static void trace(TraceChannel const& channel, unsigned level, kly::container::String const& text);
    static void trace(TraceChannel const& channel, unsigned level, TraceData& data);

    // Only while started: reads the tracer configuration file (RomFS
    // overlays first), loads the output libraries its TracerPlugin lines name
    // (relative to pluginBase) and sets every channel's mask from it. A file
    // that cannot be read changes nothing.
    static void loadConfig(KlyPath const& file, KlyPath const& pluginBase);
    // The same for a configuration text already in memory.
    static void loadConfigText(char const* data, unsigned size, KlyPath const& pluginBase);
    // Loads one output library: the path as it is when it exists, else the
    // same directory with the platform's library prefix, the base name and
    // the library suffix ("StderrOutput" -> "libStderrOutput.so").
    static void loadTraceComponent(KlyPath const& library);

    // Hands the observer to the program-state output.
    static void registerProgramStateObserver(programstate::ProgramStateObserver* observer);
};

} // namespace tracing
} // namespace kly

// Entry point of every trace output library: its output object, created on
// the first call; the same object on every later call.
typedef kly::tracing::TraceOutput* (*KlyGetTraceOutputFunction)();

#endif
