#ifndef KLY_PATH_GESTURE_WRITER_H
#define KLY_PATH_GESTURE_WRITER_H

// Writes path-gesture files (path_gestures.bgf): magic "KLYn", version,
// stroke count and timeout, recorder distance, acceptance limit and the
// network's layers, every field 4 bytes little-endian. Every field can be
// set to a wrong value and the file cut anywhere. Header-only; tests,
// fuzz seeds and the sample generator.

#include <stdint.h>
#include <string.h>

#include <vector>

namespace klytest {

struct BgfLayer
{
    uint32_t rows = 0;
    uint32_t columns = 0; // inputs + 1
    std::vector<float> weights;
    uint32_t transfer = 0; // 1 logistic, other values identity
    // Writes this row count instead of the real one (the weights stay).
    bool overrideRows = false;
    uint32_t writtenRows = 0;
};

struct BgfWriter
{
    uint32_t magic = 0x6E594C4Bu;
    uint32_t version = 2;
    uint32_t strokeCount = 1;
    uint32_t strokeTimeout = 500;
    float minPointDistance = 0.0f;
    float maxDistPerOutput = 1.0f;
    std::vector<BgfLayer> layers;
    // Writes this layer count instead of layers.size().
    bool overrideLayerCount = false;
    uint32_t layerCount = 0;

    // An identity layer of `outputs` rows that copies chosen inputs:
    // row r gets weight `gain` on input pick[r] (bias 0).
    static BgfLayer picking(uint32_t inputs, std::vector<uint32_t> const& pick, float gain, uint32_t transfer = 0)
    {
        BgfLayer l;
        l.rows = static_cast<uint32_t>(pick.size());
        l.columns = inputs + 1;
        l.weights.assign(static_cast<size_t>(l.rows) * l.columns, 0.0f);
        for (uint32_t r = 0; r < l.rows; ++r)
            l.weights[static_cast<size_t>(r) * l.columns + 1 + pick[r]] = gain;
        l.transfer = transfer;
        return l;
    }

    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out;
        put(out, magic);
        put(out, version);
        put(out, strokeCount);
        put(out, strokeTimeout);
        putF(out, minPointDistance);
        putF(out, maxDistPerOutput);
        put(out, overrideLayerCount ? layerCount : static_cast<uint32_t>(layers.size()));
        for (BgfLayer const& l : layers)
        {
            put(out, l.overrideRows ? l.writtenRows : l.rows);
            put(out, l.columns);
            for (float w : l.weights)
                putF(out, w);
            put(out, l.transfer);
        }
        return out;
    }
    // The file cut after `size` bytes.
    std::vector<uint8_t> cut(size_t size) const
    {
        std::vector<uint8_t> b = bytes();
        if (size < b.size())
            b.resize(size);
        return b;
    }

    static void put(std::vector<uint8_t>& out, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    static void putF(std::vector<uint8_t>& out, float f)
    {
        uint32_t v = 0;
        memcpy(&v, &f, 4);
        put(out, v);
    }
};

// The two-class file of the tests and the sample: 4 features (one stroke,
// two samples of (dy, dx)); class 0 "right" is 2 dx - 1 of the first sample,
// class 1 "down" 2 dy - 1, so right gives (1, -1), down (-1, 1) and left or
// up lie far from both.
inline BgfWriter rightDownGestures()
{
    BgfWriter w;
    BgfLayer l;
    l.rows = 2;
    l.columns = 5;
    l.weights = {-1.0f, 0.0f, 2.0f, 0.0f, 0.0f,
                 -1.0f, 2.0f, 0.0f, 0.0f, 0.0f};
    w.layers.push_back(l);
    w.maxDistPerOutput = 0.5f;
    return w;
}

} // namespace klytest

#endif
