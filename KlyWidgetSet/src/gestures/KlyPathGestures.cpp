/*
 * Turns drawn strokes into a gesture number with a small feed-forward network read from a gesture
 * file. Loading has a fixed order: readHeader consumes the start of the stream and yields the
 * stroke count, then Classifier reads its two thresholds and the network from the same reader.
 * Points gather through addPoint, with a separator between strokes, until recognize takes them
 * all. It resamples each stroke at even distances, turns the samples into unit directions, runs
 * these through the layers and picks the class whose target lies closest. Working buffers live in
 * the classifier and are overwritten by each recognition, so calls on one classifier must not
 * overlap.
 */
#include "gestures/KlyPathGestures.h"

#include <math.h>
#include <string.h>

#include "KlyWidgetSetTrace.h"
#include "memory/KlyUniquePtr.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;

namespace klypath {

namespace {

void error(char const* text)
{
    klyws::traceText(KLY_WidgetSet_Gestures, TraceLevelError, text);
}

// Subtracts the smaller from the larger because the coordinates are unsigned: 20 - 50 would wrap
// to a huge value, while this gives 30.
float magnitude(uint32_t a, uint32_t b)
{
    return static_cast<float>(a > b ? a - b : b - a);
}

float length(Point const& a, Point const& b)
{
    float dx = magnitude(a.x, b.x);
    float dy = magnitude(a.y, b.y);
    return sqrtf(dy * dy + dx * dx);
}

// Walks along one stroke (at least two points) by distances; `lengths`
// holds the stroke's segment lengths.
class Walker
{
public:
    // Borrows both arrays, which must outlive the walker and stay unmoved. lengths[0] is read
    // here, so a stroke needs at least one segment; extractFeatures ensures that by skipping
    // strokes of fewer than two points.
    Walker(Point const* points, float const* lengths, size_t count)
        : m_points(points), m_lengths(lengths), m_count(count), m_length(lengths[0])
    {
    }
    // Moves x further along the stroke and returns the position reached. With segments of 10 and
    // 30 and steps of 10, the first call lands on the middle point, the next two at 1/3 and 2/3 of
    // the second segment, and the fourth on the last point.
    void advance(float x, float& sx, float& sy)
    {
        size_t last = m_count - 1;
        // A walker already on the last point stays there (rounding can end
        // a stroke one sample early; a zero-length stroke ends at once).
        while (m_segment != last)
        {
            // The comparison is strict, so a step that exactly uses up a segment moves on to the
            // next one. Repeated points give segments of length 0, which are passed without using
            // any of x.
            if (m_travelled + x < m_length)
                break;
            x -= m_length - m_travelled;
            ++m_segment;
            m_travelled = 0.0f;
            // There is one length fewer than there are points, so nothing may be read for the last
            // point.
            if (m_segment < last)
                m_length = m_lengths[m_segment];
        }
        if (m_segment == last)
        {
            sx = static_cast<float>(m_points[last].x);
            sy = static_cast<float>(m_points[last].y);
            return;
        }
        m_travelled += x;
        float t = m_length > 0.0f ? m_travelled / m_length : 0.0f;
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
        Point const& p0 = m_points[m_segment];
        Point const& p1 = m_points[m_segment + 1];
        // The unsigned difference is reinterpreted as signed so that moves to the left or up keep
        // their sign: from 50 to 20 wraps, then reads as -30.
        float dx = static_cast<float>(static_cast<int32_t>(p1.x - p0.x));
        float dy = static_cast<float>(static_cast<int32_t>(p1.y - p0.y));
        sx = static_cast<float>(p0.x) + dx * t;
        sy = static_cast<float>(p0.y) + dy * t;
    }

private:
    Point const* m_points;
    float const* m_lengths;
    size_t m_count;
    size_t m_segment = 0;
    float m_length;
    float m_travelled = 0.0f;
};

} // namespace

bool Network::chains() const
{
    if (m_layers.empty())
        return false;
    for (size_t i = 0; i < m_layers.size(); ++i)
    {
        Layer const* l = m_layers.data()[i];
        if (l->columns == 0 || l->rows == 0)
            return false;
        // Column 0 is the bias, so a layer takes columns - 1 inputs: after a layer of 10 rows the
        // next must have 11 columns.
        if (i > 0 && l->columns - 1 != m_layers.data()[i - 1]->rows)
            return false;
    }
    return true;
}

// The network owns its layers through raw pointers, so each is destroyed before the list is
// emptied. Clearing an empty network does nothing, which lets failure paths and the destructor
// call it freely.
void Network::clear()
{
    for (Layer* l : m_layers)
        KlyStdDeleter()(l);
    m_layers.clear();
}

// Replaces whatever the network held. Each failure while reading a layer clears the layers already
// read, so a partial network is never left behind. Whether the layers fit together is not checked
// here but by chains.
bool Network::deserialize(WordReader& r)
{
    clear();
    uint32_t count = 0;
    if (!r.readU32(count))
    {
        error("[FeedForwardNeuralNetwork::deserialize] can't deserialize FFNN");
        return false;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        kly::UniquePtr<Layer> layer = kly::makeUnique<Layer>();
        if (!layer)
        {
            clear();
            return false;
        }
        if (!r.readU32(layer->rows) || !r.readU32(layer->columns))
        {
            error("[deserializeMatrix] can't deserialize matrix: can't read matrix dimensions");
            clear();
            return false;
        }
        // Multiplied in 64 bits, since two 32-bit counts could overflow. Comparing with the words
        // left before reserving keeps a damaged size from asking for a huge allocation, and means
        // the weight reads below have enough data.
        uint64_t cells = static_cast<uint64_t>(layer->rows) * layer->columns;
        if (cells > r.wordsLeft() || !layer->weights.tryReserve(static_cast<size_t>(cells)))
        {
            error("[deserializeMatrix] can't deserialize matrix: not enough data");
            clear();
            return false;
        }
        for (uint64_t c = 0; c < cells; ++c)
        {
            float w = 0.0f;
            r.readF32(w);
            layer->weights.tryAppend(w);
        }
        if (!r.readU32(layer->transfer))
        {
            error("[FeedForwardNeuralNetworkLayer::deserialize] can't read transfer function id");
            clear();
            return false;
        }
        if (!m_layers.tryAppend(layer.get()))
        {
            clear();
            return false;
        }
        // The list owns the layer only once the append has succeeded; until then the unique
        // pointer frees it on an early return.
        layer.release();
    }
    return true;
}

// Feeds the input through the layers in order, each one reading the buffer the previous one wrote.
// The input must be neither output nor scratch, as those are cleared while it is still needed.
// Without layers the input is copied to the output.
bool Network::evaluate(kly::memory::GrowArray<float> const& input, kly::memory::GrowArray<float>& output,
                       kly::memory::GrowArray<float>& scratch) const
{
    output.clear();
    float const* current = input.data();
    size_t currentSize = input.size();
    for (size_t li = 0; li < m_layers.size(); ++li)
    {
        Layer const* l = m_layers.data()[li];
        if (l->columns == 0 || currentSize != l->columns - 1)
        {
            KLYWS_TRACE(KLY_WidgetSet_Gestures, TraceLevelError,
                        s.appendUTF8("[FeedForwardNeuralNetworkLayer::evaluate] incorrect input size: got ");
                        s.append(static_cast<unsigned long>(currentSize)); s.appendUTF8(", expected ");
                        s.append(static_cast<long long>(l->columns) - 1));
            output.clear();
            return false;
        }
        // Layers write alternately into the two buffers, the last into
        // `output`.
        kly::memory::GrowArray<float>& next = (m_layers.size() - li) % 2 == 1 ? output : scratch;
        // The input may be the other buffer: keep it apart from `next`.
        next.clear();
        if (!next.tryReserve(l->rows))
            return false;
        float const* w = l->weights.data();
        for (uint32_t row = 0; row < l->rows; ++row)
        {
            float const* rw = w + static_cast<size_t>(row) * l->columns;
            // A row is its bias followed by one weight per input: row {1, 2, 3} with inputs {4, 5}
            // sums to 1 + 8 + 15 = 24. Transfer 1 then squashes the sum into 0 to 1; other ids
            // pass it on unchanged.
            float sum = rw[0];
            for (uint32_t c = 1; c < l->columns; ++c)
                sum += rw[c] * current[c - 1];
            next.tryAppend(l->transfer == 1 ? 1.0f / (expf(-sum) + 1.0f) : sum);
        }
        current = next.data();
        currentSize = next.size();
    }
    if (m_layers.empty())
        for (size_t i = 0; i < input.size(); ++i)
            output.tryAppend(input.data()[i]);
    return true;
}

// Writes a (y, x) unit direction for each of featuresPerStroke / 2 samples per stroke. With n = 32
// and 16 per stroke, each stroke gives 8 samples, and a single drawn stroke fills only the first
// 16 features.
bool extractFeatures(Point const* points, size_t count, uint32_t n, uint32_t featuresPerStroke,
                     kly::memory::GrowArray<float>& features, kly::memory::GrowArray<float>* scratch)
{
    kly::memory::GrowArray<float> own;
    kly::memory::GrowArray<float>& lengths = scratch != nullptr ? *scratch : own;
    features.clear();
    if (count < 2 || n < 2)
    {
        KLYWS_TRACE(KLY_WidgetSet_Gestures, TraceLevelError,
                    s.appendUTF8("[PathFeatureExtractor::extractFeatures] asked to extract "); s.append(n);
                    s.appendUTF8(" features out of "); s.append(static_cast<unsigned long>(count));
                    s.appendUTF8("points (min is 2 for both)"));
        return false;
    }
    if (!features.tryReserve(n))
        return false;
    // Zeros stand in for strokes that were not drawn, so the network gets its full input length
    // whatever the number of strokes.
    for (uint32_t i = 0; i < n; ++i)
        features.tryAppend(0.0f);
    float px = static_cast<float>(points[0].x);
    float py = static_cast<float>(points[0].y);
    uint32_t filled = 0;
    uint32_t m = featuresPerStroke / 2;
    size_t i = 0;
    while (i < count && filled < n)
    {
        while (i < count && points[i].x == Separator && points[i].y == Separator)
            ++i;
        size_t start = i;
        while (i < count && !(points[i].x == Separator && points[i].y == Separator))
            ++i;
        size_t k = i - start;
        if (k == 1)
            error("[PathFeatureExtractor::reset] supplied polyline segment has less than 2 points!");
        // Such a stroke is skipped without using up feature slots, so the next one takes its
        // place. The test on m also keeps the step below from dividing by zero.
        if (k < 2 || m == 0)
            continue;
        lengths.clear();
        if (!lengths.tryReserve(k - 1))
            return false;
        float total = 0.0f;
        for (size_t j = start + 1; j < i; ++j)
        {
            float l = length(points[j - 1], points[j]);
            lengths.tryAppend(l);
            total += l;
        }
        float step = total / static_cast<float>(m);
        // Created only after the lengths are complete, because it keeps a pointer into their
        // memory.
        Walker walker(points + start, lengths.data(), k);
        for (uint32_t s = 0; s < m && filled < n; ++s)
        {
            float sx = 0.0f, sy = 0.0f;
            walker.advance(step, sx, sy);
            float dx = sx - px, dy = sy - py;
            float len = sqrtf(dy * dy + dx * dx);
            // A sample on the previous one has no direction.
            float fy = len > 0.0f ? dy / len : 0.0f;
            float fx = len > 0.0f ? dx / len : 0.0f;
            features[filled++] = fy;
            if (filled < n)
                features[filled++] = fx;
            // The previous sample carries over between strokes, so the first direction of a later
            // stroke points from the end of the stroke before it.
            px = sx;
            py = sy;
        }
    }
    return true;
}

// Reads in file order and stops at the first failure. A network that fails to read or chain is
// dropped, and the classifier then refuses points and recognition. The division at the end relies
// on a loaded classifier having a nonzero stroke count: 32 inputs for 2 strokes give 16 features
// each.
Classifier::Classifier(WordReader& r, uint32_t strokeCount)
{
    bool ok = true;
    if (!r.readF32(m_minPointDistance))
    {
        error("[FFNNetPathRecognizer::deserialize] can read recorder min dist threshold");
        ok = false;
    }
    if (ok && !r.readF32(m_maxDistPerOutput))
    {
        error("[FFNNetPathRecognizer::deserialize] can read max dist per output");
        ok = false;
    }
    ok = ok && m_network.deserialize(r);
    // The layers must chain and the last one must give outputs.
    ok = ok && m_network.chains();
    if (!ok)
        m_network.clear();
    m_loaded = ok && strokeCount > 0;
    if (!m_loaded)
        error("[FFNNetPathRecognizer::FFNNetPathRecognizer] can't parse input stream");
    m_featuresPerStroke = m_loaded ? m_network.inputCount() / strokeCount : 0;
}

// True also when a point is dropped for lying too near the previous one; false means not loaded,
// full or out of memory. The limit counts separators: the 385th entry is still taken, the next
// refused.
bool Classifier::addPoint(uint32_t x, uint32_t y)
{
    if (!m_loaded || m_points.size() > MaxPoints - 1)
        return false;
    // No point is closer than a distance of 0 or less.
    if (!m_points.empty() && m_minPointDistance > 0.0f)
    {
        // Separators pass through the same test. One following another is at distance 0 and is
        // dropped whenever the threshold is positive.
        Point const& prev = m_points.back();
        Point now = {x, y};
        if (m_minPointDistance > length(prev, now))
            return true;
    }
    Point p = {x, y};
    return m_points.tryAppend(p);
}

size_t findClosestTarget(float const* outputs, size_t k, float& best)
{
    // The target of class i is 1 at i and -1 elsewhere, so its squared
    // distance is the sum S of (1 + o_j)^2 over all j with the term of i
    // taken back and (1 - o_i)^2 put in: one pass for S, one for the
    // distances. Summed in double so the distances match the direct sum's,
    // and two equal outputs get the same distance whatever their places, so
    // a tie keeps the lower class (a float sum in column order may not).
    // A float squared in double cannot overflow; a non-finite output
    // (NaN, or an infinity, whose terms cancel to NaN) makes every distance
    // NaN rather than letting a clamp turn it into 0.
    double sum = 0.0;
    bool finite = true;
    for (size_t j = 0; j < k; ++j)
    {
        finite = finite && isfinite(outputs[j]);
        double d = 1.0 + static_cast<double>(outputs[j]);
        sum += d * d;
    }
    size_t bestId = 0;
    best = 0.0f;
    for (size_t i = 0; i < k; ++i)
    {
        double o = static_cast<double>(outputs[i]);
        double squared = sum - (1.0 + o) * (1.0 + o) + (1.0 - o) * (1.0 - o);
        // Cancellation may leave a finite sum a little below 0.
        float dist = finite ? static_cast<float>(sqrt(squared > 0.0 ? squared : 0.0)) : NAN;
        KLYWS_TRACE(KLY_WidgetSet_Gestures, TraceLevelDebug,
                    s.appendUTF8("[FFNNetPathRecognizer::findClosestTarget] distance to ");
                    s.append(static_cast<unsigned long>(i)); s.appendUTF8(" is "); s.append(dist));
        // The first distance is taken unconditionally. If it is NaN, no later comparison succeeds
        // and NaN reaches the caller.
        if (i == 0 || dist < best)
        {
            best = dist;
            bestId = i;
        }
    }
    return bestId;
}

// Uses up the recorded points whether or not a gesture is found, so the next path starts empty.
// gestureId is written only on success.
bool Classifier::recognize(uint32_t& gestureId)
{
    if (!m_loaded)
        return false;
    // The recorder is emptied (its memory kept for the next path).
    bool extracted = extractFeatures(m_points.data(), m_points.size(), m_network.inputCount(), m_featuresPerStroke,
                                     m_features, &m_lengths);
    m_points.clear();
    if (!extracted)
    {
        error("[FFNNetPathRecognizer::recognize] feature extraction failed!");
        return false;
    }
    kly::memory::GrowArray<float>& out = m_outputs;
    if (!m_network.evaluate(m_features, out, m_scratch) || out.empty())
        return false;
    size_t k = out.size();
    float best = 0.0f;
    size_t bestId = findClosestTarget(out.data(), k, best);
    // A NaN distance (from a non-finite output) is within no limit.
    if (best <= static_cast<float>(k) * m_maxDistPerOutput)
    {
        gestureId = static_cast<uint32_t>(bestId);
        KLYWS_TRACE(KLY_WidgetSet_Gestures, TraceLevelDebug,
                    s.appendUTF8("[FFNNetPathRecognizer::recognize] recognized gesture id ");
                    s.append(static_cast<unsigned>(gestureId)));
        return true;
    }
    klyws::traceText(KLY_WidgetSet_Gestures, TraceLevelDebug, "[FFNNetPathRecognizer::recognize] no gesture recognized by NN");
    return false;
}

// Leaves the reader just past the header, where Classifier continues. A stroke count of 0 is
// refused because the features are shared out by dividing by it. On failure, out may already be
// partly filled.
bool readHeader(WordReader& r, Header& out)
{
    uint32_t magic = 0, version = 0;
    if (!r.readU32(magic) || magic != 0x6E594C4Bu)
    {
        error("[KlyPathGestureRecognizer::deserialize] unknown file format");
        return false;
    }
    if (!r.readU32(version) || version != 2)
    {
        error("[KlyPathGestureRecognizer:deserialize] unsupported file version");
        return false;
    }
    if (!r.readU32(out.strokeCount) || !r.readU32(out.strokeTimeout) || out.strokeCount == 0)
    {
        error("[KlyPathGestureRecognizer:deserialize] can't read path recognizer config");
        return false;
    }
    return true;
}

} // namespace klypath
