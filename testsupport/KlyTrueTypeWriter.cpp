/*
 * Builds a complete TrueType font in memory, table by table, and can store bytes on disk. The
 * tables are filled in separate big-endian buffers, and glyph order, advance and inset from the
 * spec tie outlines, metrics and character map together, so a change to one must reach the others.
 * The finished tables go into a sorted map, from which the directory is written first and the
 * padded table data after it.
 */
#include "KlyTrueTypeWriter.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace klytest {

namespace {

struct Out
{
    std::vector<uint8_t> b;
    void u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v)
    {
        u8(v >> 8);
        u8(v);
    }
    void i16(int32_t v) { u16(static_cast<uint16_t>(static_cast<int16_t>(v))); }
    void u32(uint32_t v)
    {
        u16(v >> 16);
        u16(v & 0xFFFF);
    }
    // Reads four characters whatever t holds, so a tag must not be shorter.
    void tag(char const* t)
    {
        for (int i = 0; i < 4; ++i)
            u8(static_cast<uint8_t>(t[i]));
    }
    void pad4()
    {
        while (b.size() % 4 != 0)
            u8(0);
    }
};

// Sums the data as big-endian 32-bit words, modulo 2^32. Bytes missing from the last word count as
// zero, so the sum is the same with or without the padding: 00 00 00 01 02 gives 1 + 0x02000000.
uint32_t checksum(std::vector<uint8_t> const& d)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < d.size(); i += 4)
    {
        uint32_t w = 0;
        for (size_t k = 0; k < 4; ++k)
            w = (w << 8) | (i + k < d.size() ? d[i + k] : 0);
        sum += w;
    }
    return sum;
}

// Gives every code point below 0xFFFF a segment of its own and adds the closing 0xFFFF segment the
// format demands. The map must come sorted by code point, since readers search the segments by
// their end codes.
std::vector<uint8_t> format4(std::vector<std::pair<uint32_t, uint16_t>> const& map)
{
    std::vector<std::pair<uint32_t, uint16_t>> bmp;
    for (auto const& m : map)
        if (m.first < 0xFFFF)
            bmp.push_back(m);
    uint16_t segs = static_cast<uint16_t>(bmp.size() + 1);
    uint16_t p = 1, entrySelector = 0;
    // p becomes the largest power of two not above segs, for the binary search fields: 5 segments
    // give p 4, search range 8, selector 2 and range shift 2.
    while (p * 2 <= segs)
    {
        p *= 2;
        ++entrySelector;
    }
    Out o;
    o.u16(4);
    // 14 bytes of header, 2 of padding between the end and start codes, and 8 per segment. The
    // field has 16 bits, so it holds for up to 8189 segments.
    o.u16(16 + segs * 8);
    o.u16(0);
    o.u16(segs * 2);
    o.u16(p * 2);
    o.u16(entrySelector);
    o.u16(segs * 2 - p * 2);
    for (auto const& m : bmp)
        o.u16(m.first);
    o.u16(0xFFFF);
    o.u16(0);
    for (auto const& m : bmp)
        o.u16(m.first);
    o.u16(0xFFFF);
    // The delta is added to the code point modulo 65536: 'a' (0x61) with glyph 1 stores 0xFFA0,
    // and 0x61 + 0xFFA0 wraps to 1. The closing segment's delta 1 turns 0xFFFF into glyph 0.
    for (auto const& m : bmp)
        o.u16(static_cast<uint16_t>(m.second - m.first));
    o.u16(1);
    // A range offset of zero makes the reader use the delta alone, so no glyph array follows.
    for (size_t i = 0; i < segs; ++i)
        o.u16(0);
    return o.b;
}

// Each code point becomes a 12-byte group whose start and end are the same, so gaps in the map
// need no special case. Groups must ascend, as in format4().
std::vector<uint8_t> format12(std::vector<std::pair<uint32_t, uint16_t>> const& map)
{
    Out o;
    o.u16(12);
    o.u16(0);
    o.u32(16 + 12 * static_cast<uint32_t>(map.size()));
    o.u32(0);
    o.u32(static_cast<uint32_t>(map.size()));
    for (auto const& m : map)
    {
        o.u32(m.first);
        o.u32(m.first);
        o.u32(m.second);
    }
    return o.b;
}

// GPOS and GSUB share their header: version 1.0 and the offsets of the
// script, feature and lookup lists, here three lists of no entries.
std::vector<uint8_t> emptyLayoutTable()
{
    // The header takes 10 bytes and each list is just a 16-bit count of zero, hence the offsets
    // 10, 12 and 14.
    Out o;
    o.u16(1);
    o.u16(0);
    o.u16(10);
    o.u16(12);
    o.u16(14);
    for (int i = 0; i < 3; ++i)
        o.u16(0);
    return o.b;
}

} // namespace

// The order fixes the glyph indices: 'a' is 1, 'A' 27, '0' 53 and the blank 63. New points belong
// at the end, or the later glyphs move.
std::vector<uint32_t> TrueTypeSpec::defaultCodePoints()
{
    std::vector<uint32_t> cps;
    for (uint32_t c = 'a'; c <= 'z'; ++c)
        cps.push_back(c);
    for (uint32_t c = 'A'; c <= 'Z'; ++c)
        cps.push_back(c);
    for (uint32_t c = '0'; c <= '9'; ++c)
        cps.push_back(c);
    for (uint32_t c : {0x20u, 0x09u, uint32_t('-'), uint32_t('.'), uint32_t('/'), uint32_t('('), uint32_t(')'),
                       uint32_t('['), uint32_t(']'), 0x2026u})
        cps.push_back(c);
    for (uint32_t c = 0x05D0; c <= 0x05EA; ++c)
        cps.push_back(c);
    cps.push_back(0x1D400);
    return cps;
}

std::vector<uint8_t> writeTrueType(TrueTypeSpec const& spec)
{
    uint16_t numGlyphs = static_cast<uint16_t>(spec.codePoints.size() + 1);
    // With the default spec the inset is 64 and the top 768, so a square spans x 64 to 576.
    int32_t inset = spec.advance / 10;
    int32_t top = spec.unitsPerEm * 3 / 4;

    // glyf and loca
    Out glyf;
    std::vector<uint32_t> loca;
    for (uint16_t g = 0; g < numGlyphs; ++g)
    {
        // Stored before the blank check: an empty glyph then has the same offset as its successor,
        // which is how loca marks a glyph without outline. A square takes 34 bytes, padded to 36.
        loca.push_back(static_cast<uint32_t>(glyf.b.size()));
        uint32_t cp = g == 0 ? 0 : spec.codePoints[g - 1];
        if (cp == 0x20 || cp == 0x09)
            continue;  // empty glyph
        int32_t x0 = inset, x1 = spec.advance - inset;
        glyf.i16(1);
        glyf.i16(x0);
        glyf.i16(0);
        glyf.i16(x1);
        glyf.i16(top);
        glyf.u16(3);  // end point of the contour
        glyf.u16(0);  // no instructions
        for (int i = 0; i < 4; ++i)
            glyf.u8(0x01);  // on curve, 16-bit deltas
        // (x0,0) (x0,top) (x1,top) (x1,0)
        glyf.i16(x0);
        // Coordinates are steps from the previous point, all x before all y: by default x 64, 0,
        // 512, 0 and y 0, 768, 0, -768.
        glyf.i16(0);
        glyf.i16(x1 - x0);
        glyf.i16(0);
        glyf.i16(0);
        glyf.i16(top);
        glyf.i16(0);
        glyf.i16(-top);
        glyf.pad4();
    }
    // One entry more than there are glyphs, so that the last glyph's length can be computed too.
    loca.push_back(static_cast<uint32_t>(glyf.b.size()));
    Out locaT;
    for (uint32_t v : loca)
        locaT.u32(v);

    Out head;
    head.u32(0x00010000);
    head.u32(0x00010000);
    head.u32(0);  // checksum adjustment
    head.u32(0x5F0F3CF5);
    head.u16(0x000B);
    head.u16(spec.unitsPerEm);
    for (int i = 0; i < 4; ++i)
        head.u32(0);  // created, modified
    head.i16(spec.xMin);
    head.i16(spec.yMin);
    head.i16(spec.xMax);
    head.i16(spec.yMax);
    head.u16(0);
    head.u16(8);
    head.i16(2);
    head.i16(1);  // long offsets
    head.i16(0);

    Out hhea;
    hhea.u32(0x00010000);
    hhea.i16(spec.yMax);
    hhea.i16(spec.yMin);
    hhea.i16(0);
    hhea.u16(spec.advance);
    hhea.i16(inset);
    hhea.i16(inset);
    hhea.i16(spec.advance - inset);
    hhea.i16(1);
    hhea.i16(0);
    hhea.i16(0);
    for (int i = 0; i < 4; ++i)
        hhea.i16(0);
    hhea.i16(0);
    // As many metrics as glyphs, so hmtx below needs a full advance and bearing pair for each.
    hhea.u16(numGlyphs);

    Out maxp;
    maxp.u32(0x00010000);
    maxp.u16(numGlyphs);
    maxp.u16(4);
    maxp.u16(1);
    maxp.u16(0);
    maxp.u16(0);
    maxp.u16(2);
    for (int i = 0; i < 8; ++i)
        maxp.u16(0);

    Out hmtx;
    for (uint16_t g = 0; g < numGlyphs; ++g)
    {
        hmtx.u16(spec.advance);
        uint32_t cp = g == 0 ? 0 : spec.codePoints[g - 1];
        hmtx.i16(cp == 0x20 || cp == 0x09 ? 0 : inset);
    }

    std::vector<std::pair<uint32_t, uint16_t>> map;
    for (size_t i = 0; i < spec.codePoints.size(); ++i)
        map.emplace_back(spec.codePoints[i], static_cast<uint16_t>(i + 1));
    // Glyph indices were assigned before sorting and stay with their code points. Both cmap
    // formats need the ascending order, and it puts the largest point last for the BMP test.
    std::sort(map.begin(), map.end());
    bool nonBmp = !map.empty() && map.back().first > 0xFFFF;
    Out cmap;
    std::vector<uint8_t> f4 = format4(map);
    if (spec.cmap == TrueTypeSpec::CmapSymbol)
    {
        cmap.u16(0);
        cmap.u16(1);
        cmap.u16(3);
        cmap.u16(0);
        cmap.u32(12);
        cmap.b.insert(cmap.b.end(), f4.begin(), f4.end());
    }
    else
    {
        uint16_t n = nonBmp ? 2 : 1;
        cmap.u16(0);
        cmap.u16(n);
        // The subtables start behind the 4-byte header and the 8-byte records: at 12 with one
        // record, at 20 with two.
        uint32_t off = 4 + 8u * n;
        cmap.u16(3);
        cmap.u16(1);
        cmap.u32(off);
        if (nonBmp)
        {
            cmap.u16(3);
            cmap.u16(10);
            cmap.u32(off + static_cast<uint32_t>(f4.size()));
        }
        cmap.b.insert(cmap.b.end(), f4.begin(), f4.end());
        if (nonBmp)
        {
            std::vector<uint8_t> f12 = format12(map);
            cmap.b.insert(cmap.b.end(), f12.begin(), f12.end());
        }
    }

    Out name;
    name.u16(0);
    name.u16(0);
    name.u16(6);

    Out post;
    post.u32(0x00030000);
    for (int i = 0; i < 7; ++i)
        post.u32(0);

    std::map<std::string, std::vector<uint8_t>> tables = {
        {"cmap", cmap.b}, {"glyf", glyf.b}, {"head", head.b}, {"hhea", hhea.b}, {"hmtx", hmtx.b},
        {"loca", locaT.b}, {"maxp", maxp.b}, {"name", name.b}, {"post", post.b}};
    if (spec.emptyGpos)
        tables["GPOS"] = emptyLayoutTable();
    if (spec.emptyGsub)
        tables["GSUB"] = emptyLayoutTable();
    Out font;
    uint16_t numTables = static_cast<uint16_t>(tables.size());
    uint16_t sr = 1, es = 0;
    while (sr * 2 <= numTables)
    {
        sr *= 2;
        ++es;
    }
    font.u32(0x00010000);
    font.u16(numTables);
    font.u16(sr * 16);
    font.u16(es);
    font.u16(numTables * 16 - sr * 16);
    uint32_t offset = 12 + 16u * numTables;
    for (auto const& t : tables)  // std::map keeps the tags sorted
    {
        font.tag(t.first.c_str());
        font.u32(checksum(t.second));
        font.u32(offset);
        font.u32(static_cast<uint32_t>(t.second.size()));
        // The directory holds the true length, but the offset moves on by the padded one (34
        // becomes 36), matching pad4() in the loop below.
        offset += static_cast<uint32_t>((t.second.size() + 3) & ~size_t(3));
    }
    for (auto const& t : tables)
    {
        font.b.insert(font.b.end(), t.second.begin(), t.second.end());
        font.pad4();
    }
    return font.b;
}

bool writeFile(std::string const& path, std::vector<uint8_t> const& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed even after a short write, and a failing close, where buffered data may
    // get lost, counts as failure.
    return std::fclose(f) == 0 && ok;
}

} // namespace klytest
