#ifndef KLY_TEXT_MEASURE_REQUEST_H
#define KLY_TEXT_MEASURE_REQUEST_H

#include <stdint.h>

#include "container/KlyString.h"

class KlyFontResource;

// What a caller asks the text engine to lay out: the font and the layout
// settings of one text. Filled by label renderers, the widget set's line
// count and the model runtime's text measuring.
struct KlyTextMeasureRequest
{
    enum : int32_t
    {
        AlignLeft = 0,      // also AlignTop
        AlignCenter = 1,
        AlignRight = 2,     // also AlignBottom
        TruncateLeading = 0 // any other value truncates the end
    };

    KlyTextMeasureRequest()
        : reserved(0), font(nullptr), horizontalAlignment(0), verticalAlignment(0), maxLineCount(0),
          lineGap(0), multiLine(0), truncationPolicy(1), truncationSymbol(), width(0), height(-1)
    {
    }

    // Not used by the layout.
    uint32_t reserved;
    // The font; the caller holds the reference for the duration of the call.
    KlyFontResource* font;
    // 0 left, 1 centre, 2 right; any other value keeps every line at x 0.
    int32_t horizontalAlignment;
    // 0 top, 1 centre, 2 bottom; any other value places the block at y 0.
    int32_t verticalAlignment;
    // 0 or less: no limit of its own.
    int32_t maxLineCount;
    // Extra pixels between lines.
    int32_t lineGap;
    // Line feeds and "\n" start new lines when set.
    uint8_t multiLine;
    // 0: cut the beginning (symbol in front); any other: cut the end.
    int32_t truncationPolicy;
    // Marks cut text; may be empty.
    kly::container::String truncationSymbol;
    // The line width in pixels.
    int32_t width;
    // The height in pixels; negative means no height limit.
    int32_t height;
};

#endif
