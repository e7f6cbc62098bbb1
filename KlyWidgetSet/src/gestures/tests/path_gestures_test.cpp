/*
 * Checks the path-gesture code from its file reader up to a drawn stroke. The files are built in
 * memory from a BgfWriter whose fields a test changes before turning it into bytes, so that a case
 * differs from a good file in a known place. parse only reports how far reading got, while Net
 * keeps the loaded classifier so that a test can feed it points. Two functions, extractFeatures
 * and findClosestTarget, are also called directly, with points and outputs that no file has to
 * produce. Where a trace text is listed, the test expects that wording as well as the result.
 */
#include <gtest/gtest.h>

#include <math.h>

#include <limits>
#include <string>
#include <vector>

#include "KlyPathGestureWriter.h"
#include "KlyTraceRecorder.h"
#include "KlyWidgetSetTrace.h"
#include "gesture_fixture.h"
#include "gestures/KlyPathGestures.h"

using klytest::BgfLayer;
using klytest::BgfWriter;
using klytest::TraceRecorder;

namespace {

// How far a run of bytes got. loaded can be true only where header is, since parse builds the
// classifier only after the header was accepted.
struct Parsed
{
    bool header = false;
    bool loaded = false;
};

Parsed parse(std::vector<uint8_t> const& bytes)
{
    Parsed p;
    klypath::WordReader r(bytes.data(), bytes.size());
    klypath::Header h;
    p.header = klypath::readHeader(r, h);
    if (p.header)
    {
        // The same reader goes on to the classifier, which therefore starts at byte 16, where the
        // header ended. The cuts at 18, 22 and 26 below rely on that position.
        klypath::Classifier c(r, h.strokeCount);
        p.loaded = c.isLoaded();
    }
    return p;
}

// Two layers that chain: 4 inputs -> 3 -> 2.
BgfWriter twoLayers()
{
    BgfWriter w = klytest::rightDownGestures();
    w.layers[0] = BgfWriter::picking(4, {0, 1, 2}, 1.0f);
    // The input count here has to equal the number of outputs the layer before picks: layer 0
    // picks three, so this one takes 3. With a 2 in this place the chain no longer fits, which is
    // the "broken chain" case.
    w.layers.push_back(BgfWriter::picking(3, {0, 1}, 1.0f, 1));
    return w;
}

} // namespace

// Every malformed variant is refused with its own trace and nothing is
// read past the end.
TEST(PathGestureFile, ReaderTable)
{
    // header and loaded are the expected answers of parse. A null trace means that nothing at all
    // may be traced, not that the trace is of no interest.
    struct Case
    {
        char const* what;
        std::vector<uint8_t> bytes;
        bool header;
        bool loaded;
        char const* trace;
    };
    BgfWriter good = twoLayers();
    std::vector<Case> cases;
    cases.push_back({"good", good.bytes(), true, true, nullptr});
    BgfWriter w = good;
    w.magic = 0x6F594C4Bu;
    cases.push_back({"magic", w.bytes(), false, false, "[KlyPathGestureRecognizer::deserialize] unknown file format"});
    // No bytes at all is answered like a wrong first word: the header fails and the format trace
    // appears.
    cases.push_back({"empty", {}, false, false, "[KlyPathGestureRecognizer::deserialize] unknown file format"});
    for (uint32_t v : {1u, 3u})
    {
        w = good;
        w.version = v;
        cases.push_back({"version", w.bytes(), false, false, "[KlyPathGestureRecognizer:deserialize] unsupported file version"});
    }
    // Byte 6 lies inside the second word, bytes 4 to 7, so a half-read version is reported with
    // the same text as an unsupported one.
    cases.push_back({"cut in version", good.cut(6), false, false,
                     "[KlyPathGestureRecognizer:deserialize] unsupported file version"});
    // The two config words take bytes 8 to 15. The cuts leave out both of them, leave out the
    // second, and end one byte short of its end.
    for (size_t at : {8u, 12u, 15u})
        cases.push_back({"cut in config", good.cut(at), false, false,
                         "[KlyPathGestureRecognizer:deserialize] can't read path recognizer config"});
    w = good;
    // The file is complete here, yet a stroke count of 0 is refused with the trace of an
    // unreadable config, and already at the header.
    w.strokeCount = 0;
    cases.push_back({"no strokes", w.bytes(), false, false,
                     "[KlyPathGestureRecognizer:deserialize] can't read path recognizer config"});
    // From this case on the 16 header bytes are whole, so header is expected to be true and the
    // refusal has to come from the classifier.
    cases.push_back({"cut in min distance", good.cut(18), true, false,
                     "[FFNNetPathRecognizer::deserialize] can read recorder min dist threshold"});
    cases.push_back({"cut in max distance", good.cut(22), true, false,
                     "[FFNNetPathRecognizer::deserialize] can read max dist per output"});
    cases.push_back({"cut in layer count", good.cut(26), true, false,
                     "[FeedForwardNeuralNetwork::deserialize] can't deserialize FFNN"});
    // The dimensions take bytes 28 to 35, so a cut at 32 leaves one of the two.
    cases.push_back({"cut in dimensions", good.cut(32), true, false,
                     "[deserializeMatrix] can't deserialize matrix: can't read matrix dimensions"});
    // The weights begin at byte 36, so 40 bytes hold one weight of the fifteen.
    cases.push_back({"cut in weights", good.cut(40), true, false,
                     "[deserializeMatrix] can't deserialize matrix: not enough data"});
    // The layer count ends at byte 28, the two dimensions take 8 bytes, and the weights are 3 rows
    // of 4 inputs and a bias, 15 floats. The cut at 96 thus falls right before the transfer
    // function id.
    cases.push_back({"cut before transfer", good.cut(28 + 8 + 15 * 4), true, false,
                     "[FeedForwardNeuralNetworkLayer::deserialize] can't read transfer function id"});
    // Both dimensions have all bits set, and their product wraps to 1 in 32-bit arithmetic. A size
    // check done that way would take the matrix for a single weight, so the case expects the
    // answer for missing data.
    w = good;
    w.layers[0].overrideRows = true;
    w.layers[0].writtenRows = 0xFFFFFFFFu;
    w.layers[0].columns = 0xFFFFFFFFu;
    cases.push_back({"overflowing size", w.bytes(), true, false,
                     "[deserializeMatrix] can't deserialize matrix: not enough data"});
    // The count claims far more layers than the two that are written. Reading has to stop at the
    // first layer whose dimensions are not there, which is what the expected trace names.
    w = good;
    w.overrideLayerCount = true;
    w.layerCount = 0x7FFFFFFFu;
    cases.push_back({"huge layer count", w.bytes(), true, false,
                     "[deserializeMatrix] can't deserialize matrix: can't read matrix dimensions"});
    w = good;
    // The second layer now takes 2 inputs while the first still gives 3. Each matrix reads well by
    // itself, so the refusal comes from the check of the whole network.
    w.layers[1] = BgfWriter::picking(2, {0, 1}, 1.0f);
    cases.push_back({"broken chain", w.bytes(), true, false,
                     "[FFNNetPathRecognizer::FFNNetPathRecognizer] can't parse input stream"});
    w = good;
    w.layers.clear();
    cases.push_back({"no layers", w.bytes(), true, false,
                     "[FFNNetPathRecognizer::FFNNetPathRecognizer] can't parse input stream"});
    w = good;
    w.layers[0].columns = 0;
    // The weights go along with the columns so that the written bytes agree with the dimensions,
    // and the second layer is dropped so that a broken chain is not what gets the file refused.
    w.layers[0].weights.clear();
    w.layers.resize(1);
    cases.push_back({"no columns", w.bytes(), true, false,
                     "[FFNNetPathRecognizer::FFNNetPathRecognizer] can't parse input stream"});
    // Bytes after the last layer are left unread: the file loads and nothing is traced.
    std::vector<uint8_t> trailing = good.bytes();
    trailing.push_back(0xAB);
    cases.push_back({"trailing bytes", trailing, true, true, nullptr});

    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A recorder for each case, made before parse runs. One shared by the loop would let a
        // trace of an earlier case satisfy a later one.
        TraceRecorder traces({&KLY_WidgetSet_Gestures});
        Parsed p = parse(c.bytes);
        EXPECT_EQ(c.header, p.header);
        EXPECT_EQ(c.loaded, p.loaded);
        if (c.trace != nullptr)
            EXPECT_TRUE(traces.contains(c.trace));
        else
            EXPECT_TRUE(traces.lines().empty());
    }
    // Cut anywhere: never loaded.
    std::vector<uint8_t> all = good.bytes();
    // Runs over each length from 0 up to one byte less than the whole file, so the complete file
    // is the only length not expected to fail.
    for (size_t at = 0; at < all.size(); ++at)
        EXPECT_FALSE(parse(good.cut(at)).loaded) << at;
}

namespace {

// A classifier together with the bytes it was read from. Members are initialised in the order of
// their declaration, and each needs the one before: the reader points into bytes, the header is
// taken from the reader, and the classifier goes on from there with the header's stroke count.
// Reordering the members breaks the construction.
struct Net
{
    std::vector<uint8_t> bytes;
    klypath::WordReader reader;
    klypath::Header header;
    klypath::Classifier classifier;
    explicit Net(BgfWriter const& w)
        : bytes(w.bytes()), reader(bytes.data(), bytes.size()), header(readHeaderOf(reader)),
          classifier(reader, header.strokeCount)
    {
    }
    // Reads the header inside the initialiser list. The answer of readHeader is dropped, so a test
    // that depends on a good load asks classifier.isLoaded(), as TwoClasses does.
    static klypath::Header readHeaderOf(klypath::WordReader& r)
    {
        klypath::Header h;
        klypath::readHeader(r, h);
        return h;
    }
    // Adds steps + 1 points with both ends included: from 100 to 300 in 10 steps it gives 100, 120
    // and so on up to 300. Multiplying before dividing makes the last point land exactly on the
    // end. Coordinates are cast to unsigned, so they should not be negative.
    void stroke(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int steps = 10)
    {
        for (int i = 0; i <= steps; ++i)
            classifier.addPoint(static_cast<uint32_t>(x0 + (x1 - x0) * i / steps),
                                static_cast<uint32_t>(y0 + (y1 - y0) * i / steps));
    }
};

} // namespace

// The two-class network: right is 0, down is 1, a stroke back left is
// refused; the recorder is empty after each recognition.
TEST(PathGestureClassifier, TwoClasses)
{
    // The strokes start at (100, 100) and end at (x1, y1). The last two rows go left and up,
    // directions for which the network has no class.
    struct Case
    {
        int32_t x1, y1;
        bool recognised;
        uint32_t id;
    } cases[] = {{300, 100, true, 0}, {100, 300, true, 1}, {0, 100, false, 0}, {100, 0, false, 0}};
    for (Case const& c : cases)
    {
        // Packs both end coordinates into one number for the failure message: (300, 100) shows as
        // 300100.
        SCOPED_TRACE(c.x1 * 1000 + c.y1);
        Net n(klytest::rightDownGestures());
        ASSERT_TRUE(n.classifier.isLoaded());
        n.stroke(100, 100, c.x1, c.y1);
        // No class of the network has the id 99, so a matching id shows that recognize wrote it.
        uint32_t id = 99;
        EXPECT_EQ(c.recognised, n.classifier.recognize(id));
        if (c.recognised)
            EXPECT_EQ(c.id, id);
        EXPECT_EQ(0u, n.classifier.pointCount());
    }
}

// Equal distances give the lower id; the limit k * maxDistPerOutput is
// inclusive.
TEST(PathGestureClassifier, TiesAndLimit)
{
    float const tie = sqrtf(2.0f); // outputs (0, 0): both classes at sqrt(2)
    // With two outputs of 0 the target of class 0 is (1, -1), at distance sqrt(1 + 1). The limit
    // is 2 * maxDist, so tie / 2 meets it exactly, and the next float below misses it by the
    // smallest step there is.
    struct Case
    {
        float maxDist;
        bool recognised;
    } cases[] = {{tie / 2.0f, true}, {nextafterf(tie / 2.0f, 0.0f), false}};
    for (Case const& c : cases)
    {
        BgfWriter w = klytest::rightDownGestures();
        // Two rows of four inputs and a bias make 10 weights. With all of them 0 the outputs are
        // (0, 0) whatever stroke is drawn.
        w.layers[0].weights.assign(10, 0.0f);
        w.maxDistPerOutput = c.maxDist;
        Net n(w);
        n.stroke(0, 0, 100, 100);
        uint32_t id = 99;
        EXPECT_EQ(c.recognised, n.classifier.recognize(id));
        if (c.recognised)
            EXPECT_EQ(0u, id);
    }
}

// Drawn paths through the recogniser over three-class files whose outputs
// are the first row's biases (the other weights 0, identity transfer): a
// non-finite output recognises nothing however wide the limit, a NaN input
// weight likewise; equal outputs give the lower id even where a float sum
// in column order would put the higher one a step closer.
TEST(PathGestureRecognizer, NonFiniteOutputsAndTies)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    float const inf = std::numeric_limits<float>::infinity();
    // What a refused path leaves in the log: it started, and it ended without a class.
    Log const refused = {"onPathStart()", "onPathNotRecognized()"};
    struct Case
    {
        char const* what;
        float bias[3];
        float maxDist;
        float inputWeight; // of row 1 on its second input
        Log reactions;
    } const cases[] = {
        {"NaN output", {nan, 0.0f, 0.0f}, 1e30f, 0.0f, refused},
        {"infinite output", {0.0f, inf, 0.0f}, 1e30f, 0.0f, refused},
        {"minus infinity", {-inf, -1.0f, 1.0f}, 1e30f, 0.0f, refused},
        {"NaN weight", {1.0f, -1.0f, -1.0f}, 1e30f, nan, refused},
        {"class 2", {-1.0f, -1.0f, 1.0f}, 1.0f, 0.0f, {"onPathStart()", "onPath(2)"}},
        // A float sum gives class 2 1.87450063 and class 0 1.87450075.
        {"tie", {0.708f, -0.285f, 0.708f}, 1.0f, 0.0f, {"onPathStart()", "onPath(0)"}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        BgfWriter w = klytest::rightDownGestures();
        w.layers[0] = BgfWriter::picking(4, {0, 1, 2}, 0.0f);
        // A row holds 5 floats with the bias first, so the biases sit at indexes 0, 5 and 10.
        for (uint32_t r = 0; r < 3; ++r)
            w.layers[0].weights[r * 5] = c.bias[r];
        // Index 7 is the second input of row 1. A NaN here makes that row's output NaN even where
        // the input is 0, since 0 * NaN is NaN.
        w.layers[0].weights[1 * 5 + 2] = c.inputWeight;
        w.maxDistPerOutput = c.maxDist;
        PathView v(w);
        v.stroke(1, 10, 100, 210, 100);
        EXPECT_EQ(c.reactions, v.t->take());
    }
}

// The closest target against the direct sum over every target: same class,
// same distance (to float rounding), ties to the lower class.
TEST(PathGestureClassifier, ClosestTargetMatchesTheDirectSum)
{
    std::vector<std::vector<float>> cases = {
        {0.0f},
        {0.0f, 0.0f},
        {-1.0f, 1.0f, -1.0f},
        {0.9f, 0.95f, -0.2f, 0.95f},
        {-3.5f, -2.0f, -7.25f},
        {1e3f, -1e3f, 999.5f},
        {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f},
    };
    // 5000 outputs spread between -1 and 0.998; j = 1, for example, gives 919 / 500 - 1 = 0.838.
    // The 1.5 put at 3210 is above them all, which makes that class the single closest.
    std::vector<float> wide;
    for (int j = 0; j < 5000; ++j)
        wide.push_back(static_cast<float>((j * 7919) % 1000) / 500.0f - 1.0f);
    wide[3210] = 1.5f;
    cases.push_back(wide);
    for (std::vector<float> const& out : cases)
    {
        SCOPED_TRACE(out.size());
        size_t directId = 0;
        double directBest = 0;
        for (size_t i = 0; i < out.size(); ++i)
        {
            // The target of class i is 1 at i and -1 elsewhere. For outputs (-1, 1, -1) class 1
            // sums to 0 and class 0 to 4 + 4 = 8.
            double sum = 0;
            for (size_t j = 0; j < out.size(); ++j)
            {
                double d = (j == i ? 1.0 : -1.0) - out[j];
                sum += d * d;
            }
            // The first class sets the start value. The strict comparison keeps the earlier class
            // when a later one is equally close.
            if (i == 0 || sqrt(sum) < directBest)
            {
                directBest = sqrt(sum);
                directId = i;
            }
        }
        // No distance is negative, so the start value cannot pass for a result.
        float best = -1.0f;
        EXPECT_EQ(directId, klypath::findClosestTarget(out.data(), out.size(), best));
        // The tolerance grows with the distance: at about 1731, as for the outputs around 1000, it
        // is roughly 0.017.
        EXPECT_NEAR(directBest, best, 1e-5 * (1.0 + directBest));
    }
}

// The recorder holds 385 points; closer points than minPointDistance are
// dropped but accepted; a separator after a separator is dropped too.
TEST(PathGestureClassifier, RecorderLimits)
{
    Net n(klytest::rightDownGestures());
    for (uint32_t i = 0; i < klypath::MaxPoints; ++i)
        EXPECT_TRUE(n.classifier.addPoint(i, 0)) << i;
    // The point is far from the last one, so it is the full recorder that refuses it and not the
    // distance rule.
    EXPECT_FALSE(n.classifier.addPoint(1000, 0));
    EXPECT_EQ(385u, n.classifier.pointCount());

    BgfWriter w = klytest::rightDownGestures();
    w.minPointDistance = 5.0f;
    Net m(w);
    EXPECT_TRUE(m.classifier.addPoint(10, 10));
    // (13, 13) is 4.24 away from (10, 10), less than 5, so it is dropped although the answer is
    // true.
    EXPECT_TRUE(m.classifier.addPoint(13, 13));
    EXPECT_EQ(1u, m.classifier.pointCount());
    // The distance is taken from the last point kept, (10, 10), and is 5.66. Measured from the
    // dropped (13, 13) it would be 1.41 and the point would be lost.
    EXPECT_TRUE(m.classifier.addPoint(14, 14));
    EXPECT_EQ(2u, m.classifier.pointCount());
    EXPECT_TRUE(m.classifier.newStroke());
    EXPECT_TRUE(m.classifier.newStroke());
    // The separator takes a place in the count: two points and one separator.
    EXPECT_EQ(3u, m.classifier.pointCount());
}

// Feature extraction: unit directions per sample, the first pair of a later
// stroke from the last sample before; zero-length strokes give (0, 0); odd
// counts stay inside; too few points fail.
TEST(PathGestureFeatures, Extraction)
{
    using klypath::Point;
    kly::memory::GrowArray<float> f;
    Point right[] = {{0, 0}, {100, 0}, {200, 0}};
    ASSERT_TRUE(klypath::extractFeatures(right, 3, 4, 4, f));
    // A pair has the vertical part first, so a step to the right is (0, 1) and a step down, as in
    // the next block, is (1, 0). The array is reused between calls and each call replaces what it
    // held.
    EXPECT_EQ((std::vector<float>{0, 1, 0, 1}), std::vector<float>(f.begin(), f.end()));

    Point two[] = {{0, 0}, {100, 0}, {klypath::Separator, klypath::Separator}, {100, 100}, {100, 200}};
    ASSERT_TRUE(klypath::extractFeatures(two, 5, 4, 2, f));
    EXPECT_EQ((std::vector<float>{0, 1, 1, 0}), std::vector<float>(f.begin(), f.end()));

    Point still[] = {{5, 5}, {5, 5}};
    ASSERT_TRUE(klypath::extractFeatures(still, 2, 4, 4, f));
    EXPECT_EQ((std::vector<float>{0, 0, 0, 0}), std::vector<float>(f.begin(), f.end()));

    // An odd count has no room for the second half of its last pair, so what matters is that
    // exactly 3 values come back.
    ASSERT_TRUE(klypath::extractFeatures(right, 3, 3, 3, f));
    EXPECT_EQ(3u, f.size());

    TraceRecorder traces({&KLY_WidgetSet_Gestures});
    EXPECT_FALSE(klypath::extractFeatures(right, 1, 4, 4, f));
    EXPECT_TRUE(traces.contains(
        "[PathFeatureExtractor::extractFeatures] asked to extract 4 features out of 1points (min is 2 for both)"));
}
