// Reads a path-gesture file and classifies one stroke with it. Input: one
// byte of point count, that many (x, y) byte pairs, then the file.
#include <stddef.h>
#include <stdint.h>

#include "gestures/KlyPathGestures.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1)
        return 0;
    size_t points = data[0];
    if (size < 1 + 2 * points)
        return 0;
    uint8_t const* stroke = data + 1;
    uint8_t const* file = stroke + 2 * points;
    size_t fileSize = size - 1 - 2 * points;
    klypath::WordReader r(file, fileSize);
    klypath::Header h;
    if (!klypath::readHeader(r, h))
        return 0;
    klypath::Classifier c(r, h.strokeCount);
    for (size_t i = 0; i < points; ++i)
    {
        if (stroke[2 * i] == 0xFF)
            c.newStroke();
        else
            c.addPoint(stroke[2 * i] * 4u, stroke[2 * i + 1] * 4u);
    }
    uint32_t id = 0;
    c.recognize(id);
    return 0;
}
