/*
 * Formats the view factory's messages as String objects and passes them to the trace server.
 * emit() does not test the level itself, so code that assembles its own String asks traceOn()
 * first, as the other helpers here do.
 */
#ifndef KLY_VIEW_FACTORY_TRACE_H
#define KLY_VIEW_FACTORY_TRACE_H

#include "KlyDisplayManagerTraceChannels.h"
#include "container/KlyString.h"
#include "trace/KlyTraceServer.h"

// The view factory's texts on KLY_ViewFactory; each is built only when its
// level is enabled.
namespace kly {
namespace viewfactory {

inline bool traceOn(unsigned level)
{
    return KLY_ViewFactory.isEnabled(level);
}

inline void emit(unsigned level, kly::container::String const& text)
{
    kly::tracing::TraceServer::trace(KLY_ViewFactory, level, text);
}

inline void emitText(unsigned level, char const* text)
{
    if (traceOn(level))
        emit(level, kly::container::String(text));
}

// "<prefix><name><suffix>"
inline void emitName(unsigned level, char const* prefix, char const* name, char const* suffix = nullptr)
{
    if (!traceOn(level))
        return;
    kly::container::String s(prefix);
    // Callers may pass a null name, which shows up as "(null)" in the text; prefix gets no such
    // check.
    s.appendUTF8(name != nullptr ? name : "(null)");
    if (suffix != nullptr)
        s.appendUTF8(suffix);
    emit(level, s);
}

// "<prefix><number>"
inline void emitNumber(unsigned level, char const* prefix, unsigned number)
{
    if (!traceOn(level))
        return;
    kly::container::String s(prefix);
    // With the prefix "viewId: " and the number 7 the text reads "viewId: 7".
    s.append(number);
    emit(level, s);
}

} // namespace viewfactory
} // namespace kly

#endif
