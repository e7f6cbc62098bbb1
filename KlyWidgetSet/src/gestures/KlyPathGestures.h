#ifndef KLY_PATH_GESTURES_H
#define KLY_PATH_GESTURES_H

#include <stdint.h>
#include <stddef.h>

#include "io/KlyByteReader.h"
#include "memory/KlyGrowArray.h"

// The drawn-path classifier: a feed-forward network read from a gesture
// file, a point recorder and the feature extraction that turns each stroke
// into unit direction vectors.
//
// File layout (every field 4 bytes, little-endian): "KLYn", version 2,
// strokeCount, strokeTimeout, minPointDistance (f32), maxDistPerOutput
// (f32), layerCount, then per layer rowCount, columnCount, rowCount x
// columnCount f32 weights (column 0 the bias) and the transfer id (1
// logistic, else identity).
namespace klypath {

// The shared byte reader with the count of 4-byte words left. The file holds
// only 4-byte values, so a failed read leaves fewer than 4 bytes and every
// later read fails too.
class WordReader : public kly::utils::io::ByteReader
{
public:
    using ByteReader::ByteReader;
    // Words left to read.
    uint64_t wordsLeft() const { return remaining() / 4; }
};

struct Point
{
    uint32_t x;
    uint32_t y;
};

struct Layer
{
    uint32_t rows = 0;
    uint32_t columns = 0;
    uint32_t transfer = 0;
    kly::memory::GrowArray<float> weights;
};

class Network
{
public:
    ~Network() { clear(); }
    // False (traced) when a layer cannot be read.
    bool deserialize(WordReader& r);
    // The outputs, or false when an input has the wrong length (traced).
    // `scratch` holds the layers between; both keep their memory for the
    // next call.
    bool evaluate(kly::memory::GrowArray<float> const& input, kly::memory::GrowArray<float>& output,
                  kly::memory::GrowArray<float>& scratch) const;
    size_t layerCount() const { return m_layers.size(); }
    uint32_t inputCount() const { return m_layers.empty() ? 0 : m_layers[0]->columns - 1; }
    uint32_t outputCount() const { return m_layers.empty() ? 0 : m_layers[m_layers.size() - 1]->rows; }
    // Every layer has inputs and outputs and takes the outputs of the one
    // before it.
    bool chains() const;
    void clear();

private:
    kly::memory::GrowArray<Layer*> m_layers;
};

// At most this many recorded points (separators included).
static unsigned const MaxPoints = 385;
static uint32_t const Separator = 0xFFFFFFFFu;

// Extracts n features from the points (strokes split by separators);
// `scratch` (optional) keeps the segment lengths' memory between calls.
bool extractFeatures(Point const* points, size_t count, uint32_t n, uint32_t featuresPerStroke,
                     kly::memory::GrowArray<float>& features, kly::memory::GrowArray<float>* scratch = nullptr);

// The class whose target (1 at its own output, -1 at the others) is closest
// to the k outputs, and that distance; ties keep the lower class. Linear in
// k. A non-finite output makes every distance NaN, which no limit accepts.
size_t findClosestTarget(float const* outputs, size_t k, float& best);

class Classifier
{
public:
    // Reads what follows the header; stays not loaded (traced) on failure.
    Classifier(WordReader& r, uint32_t strokeCount);
    bool isLoaded() const { return m_loaded; }
    float minPointDistance() const { return m_minPointDistance; }
    float maxDistPerOutput() const { return m_maxDistPerOutput; }
    uint32_t featuresPerStroke() const { return m_featuresPerStroke; }
    size_t pointCount() const { return m_points.size(); }
    Network const& network() const { return m_network; }

    void clearPoints() { m_points.clear(); }
    bool addPoint(uint32_t x, uint32_t y);
    bool newStroke() { return addPoint(Separator, Separator); }
    bool recognize(uint32_t& gestureId);

private:
    float m_minPointDistance = 0.0f;
    float m_maxDistPerOutput = 0.0f;
    Network m_network;
    bool m_loaded = false;
    uint32_t m_featuresPerStroke = 0;
    kly::memory::GrowArray<Point> m_points;
    // Working memory of recognize, kept between calls.
    kly::memory::GrowArray<float> m_features, m_outputs, m_scratch, m_lengths;
};

// The header of a gesture file; false (traced) when it cannot be read.
struct Header
{
    uint32_t strokeCount = 0;
    uint32_t strokeTimeout = 0;
};
bool readHeader(WordReader& r, Header& out);

} // namespace klypath

#endif
