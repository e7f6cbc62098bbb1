/*
 * The trace template tests the channel first, then peels its arguments one by one into a single
 * string through the appendPart overloads and hands it to the trace server, so a disabled level
 * costs no string building.
 */
#ifndef KLY_RESOURCE_TRACE_H
#define KLY_RESOURCE_TRACE_H

#include "container/KlyString.h"
#include "trace/KlyTraceServer.h"

// Builds a trace text from its parts, only when the channel lets the level
// through.
namespace klyres {

inline void appendPart(kly::container::String& s, char const* text)
{
    // A null text is traced as "(null)", so callers need not test it.
    s.appendUTF8(text != nullptr ? text : "(null)");
}
inline void appendPart(kly::container::String& s, kly::container::String const& text)
{
    s.append(text);
}
inline void appendPart(kly::container::String& s, void const* pointer)
{
    s.append(pointer);
}
inline void appendPart(kly::container::String& s, int value)
{
    s.append(value);
}
inline void appendPart(kly::container::String& s, unsigned value)
{
    s.append(value);
}

// Ends the recursion below once no parts are left.
inline void appendParts(kly::container::String&) {}

template <typename A, typename... R>
void appendParts(kly::container::String& s, A const& first, R const&... rest)
{
    appendPart(s, first);
    appendParts(s, rest...);
}

template <typename... A>
void trace(kly::tracing::TraceChannel const& channel, unsigned level, A const&... parts)
{
    if (!channel.isEnabled(level))
        return;
    kly::container::String text;
    appendParts(text, parts...);
    kly::tracing::TraceServer::trace(channel, level, text);
}

} // namespace klyres

#endif
