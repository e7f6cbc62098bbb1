#ifndef KLY_TRUE_TYPE_WRITER_H
#define KLY_TRUE_TYPE_WRITER_H

#include <stdint.h>
#include <string>
#include <vector>

namespace klytest {

// A small TrueType font for exact layout expectations: every mapped code
// point has its own glyph (glyph index = 1 + its position in codePoints),
// a square of the fixed advance (inset by a tenth of the advance on both
// sides, from the baseline to 3/4 em); blank and tab have no contour.
// Glyph 0 (.notdef) is a square too.
struct TrueTypeSpec
{
    enum CmapKind
    {
        CmapUnicode,  // (3,1) format 4 and, with non-BMP points, (3,10) format 12
        CmapSymbol    // (3,0) format 4 only: no Unicode character map
    };

    uint16_t unitsPerEm = 1024;
    // The head table's bounding box.
    int16_t xMin = 0;
    int16_t yMin = -256;
    int16_t xMax = 1024;
    int16_t yMax = 768;
    CmapKind cmap = CmapUnicode;
    uint16_t advance = 640;
    std::vector<uint32_t> codePoints;
    // A GPOS or GSUB table without lookups (version 1.0; its script,
    // feature and lookup lists are empty): the font has the table, and
    // shaping with it changes nothing.
    bool emptyGpos = false;
    bool emptyGsub = false;

    // Latin letters, digits, blank, tab, "-./()[]", U+2026, the Hebrew
    // letters U+05D0..U+05EA and U+1D400 (outside the BMP).
    static std::vector<uint32_t> defaultCodePoints();
};

std::vector<uint8_t> writeTrueType(TrueTypeSpec const& spec);

// Writes bytes to a file; false on failure.
bool writeFile(std::string const& path, std::vector<uint8_t> const& bytes);

} // namespace klytest

#endif
