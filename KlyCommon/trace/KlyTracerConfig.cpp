/*
 * Parses a tracer configuration text in a single pass with a state machine that never steps back
 * and copies nothing. The name is kept as a start and a length, the number grows digit by digit,
 * and an entry reaches the sink when the character that ends it is read. What is still pending
 * when the loop ends is dropped.
 */
#include "trace/KlyTracerConfig.h"

#include <string.h>

namespace kly {
namespace tracing {

namespace {

enum State
{
    LineStart,
    Skip,
    Name,
    AfterName,
    Value,
    Number,
    Path
};

inline bool isLineBreak(char c) { return c == '\r' || c == '\n'; }
// Line breaks count as blanks, which lets a name, its '=' and its value stand on separate lines.
inline bool isBlank(char c) { return c == ' ' || c == '\t' || isLineBreak(c); }
inline bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The name is not NUL-terminated, so the lengths are compared first and memcmp stays within the
// name.
inline bool nameIs(char const* name, unsigned length, char const* literal)
{
    unsigned n = static_cast<unsigned>(strlen(literal));
    return length == n && memcmp(name, literal, n) == 0;
}

} // namespace

void parseTracerConfig(char const* data, unsigned size, TracerConfigSink& sink)
{
    if (data == nullptr)
        return;
    State state = LineStart;
    unsigned nameStart = 0;
    unsigned nameLength = 0;
    unsigned pathStart = 0;
    unsigned number = 0;

    for (unsigned i = 0; i < size; ++i)
    {
        char c = data[i];
        switch (state)
        {
        case LineStart:
            if (isBlank(c))
                break;
            if (isLetter(c) || c == '_')
            {
                nameStart = i;
                nameLength = 1;
                state = Name;
            }
            else
                state = Skip;
            break;

        case Skip:
            if (isLineBreak(c))
                state = LineStart;
            break;

        case Name:
            if (isLetter(c) || isDigit(c) || c == '_')
                ++nameLength;
            else if (isBlank(c))
                state = AfterName;
            else if (c == '=')
                state = Value;
            else
                state = Skip;
            break;

        case AfterName:
            if (isBlank(c))
                break;
            state = c == '=' ? Value : Skip;
            break;

        case Value:
            if (isBlank(c))
                break;
            // The digit test comes first, so a plug-in path cannot begin with a digit.
            if (isDigit(c))
            {
                number = static_cast<unsigned>(c - '0');
                state = Number;
            }
            else if (nameIs(data + nameStart, nameLength, "TracerPlugin"))
            {
                pathStart = i;
                state = Path;
            }
            else
                state = Skip;
            break;

        case Number:
            if (isDigit(c))
                number = number * 10u + static_cast<unsigned>(c - '0');
            else if (isBlank(c))
            {
                if (nameIs(data + nameStart, nameLength, "DefaultTraceMask"))
                    sink.onDefaultMask(number);
                else
                    sink.onChannelMask(data + nameStart, nameLength, number);
                // A line break that ended the number is already consumed, so the next character
                // starts a new line; after a space or tab the rest of the line is skipped.
                state = isLineBreak(c) ? LineStart : Skip;
            }
            else
                state = Skip;
            break;

        case Path:
            if (isLineBreak(c))
            {
                // The length leaves out the line break but keeps blanks before it. With "\r\n" the
                // '\r' ends the path and LineStart passes over the '\n'.
                sink.onPlugin(data + pathStart, i - pathStart);
                state = LineStart;
            }
            break;
        }
    }
}

} // namespace tracing
} // namespace kly
