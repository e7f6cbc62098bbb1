// The widget accessors of the scene connector: defaults, clamps, feature
// presence and the OpenVG set's features only when that group resolved.

#include <gtest/gtest.h>

#include "KlyTraceRecorder.h"
#include "SceneAccessors.h"
#include "SceneConnectorImpl.h"
#include "KlyOpenVGSceneModel.h"

using namespace kly::openvg;
using namespace vgscenetest;

// Output variables start at values the getters must not produce, such as 9 for the alignments, so
// a getter that returns true without writing is caught as well as one that writes the wrong
// number.
TEST(OpenVGAccessors, AlignmentsColoursAndClamps)
{
    Model m;
    SceneConnectorImpl c(&m.root, 1, 1, 2);
    c.init();
    FakeWidget label(m.label), image(m.image), rectangle(m.rectangle);
    label.props.count = image.props.count = 16;
    // The same stored 3 gives two results: it is outside the horizontal range and reads as 0, but
    // is a legal vertical alignment and comes back as 3.
    label.props.numbers[m.widgetProperty(m.label, "horizontalAlign")] = 3;
    label.props.numbers[m.widgetProperty(m.label, "verticalAlign")] = 3;
    image.props.numbers[m.widgetProperty(m.image, "horizontalAlign")] = 3;
    image.props.numbers[m.widgetProperty(m.image, "verticalAlign")] = 3;

    kly::UniquePtr<KlyLabelAccessor> l;
    c.createLabelAccessor(l, &label);
    ASSERT_TRUE(l);
    int32_t h = 9, v = 9;
    EXPECT_TRUE(l->getAlignment(h, v));
    EXPECT_EQ(h, 0);
    EXPECT_EQ(v, 3);
    uint32_t color = 0;
    // No colour was stored, yet the getter succeeds: an unset colour is answered with the default
    // 0xA9A9A9FF, not with a failure.
    EXPECT_TRUE(l->getTextColor(color));
    EXPECT_EQ(color, 0xA9A9A9FFu) << "unset colour";
    kly::container::String text;
    EXPECT_TRUE(l->getText(text));
    EXPECT_TRUE(text.isEmpty());
    EXPECT_FALSE(l->hasTextTruncation());
    int32_t policy = 7;
    // The label has no truncation feature, so the getter fails and must leave the caller's 7
    // alone.
    EXPECT_FALSE(l->getTruncationPolicy(policy));
    EXPECT_EQ(policy, 7);

    kly::UniquePtr<KlyImageAccessor> i;
    c.createImageAccessor(i, &image);
    h = v = 9;
    EXPECT_TRUE(i->getAlignment(h, v));
    EXPECT_EQ(h, 0);
    EXPECT_EQ(v, 3);
    KlyResourceHandle handle;
    EXPECT_TRUE(i->getImage(handle));
    EXPECT_EQ(handle.getValue(), 0u);
    // The image accessor of a label answers nothing.
    kly::UniquePtr<KlyImageAccessor> wrong;
    // An accessor is still made for a widget of the wrong class, and its reads are what fail. A
    // null widget, below, empties the holder instead, so callers must test the holder before using
    // it.
    c.createImageAccessor(wrong, &label);
    EXPECT_FALSE(wrong->getAlignment(h, v));
    c.createImageAccessor(wrong, nullptr);
    EXPECT_FALSE(wrong);

    kly::UniquePtr<KlyRectangleAccessor> r;
    // This accessor is bound to no widget. The widget comes with each call, so the class check
    // happens per read and the label is refused there.
    c.createRectangleAccessor(r);
    color = 0;
    EXPECT_TRUE(r->getFillColor(&rectangle, color));
    EXPECT_EQ(color, 0xA9A9A9FFu);
    EXPECT_FALSE(r->getFillColor(&label, color));
}

TEST(OpenVGAccessors, FeatureValuesTable)
{
    Model m;
    SceneConnectorImpl c(&m.root, 1, 1, 2);
    c.init();
    FakeWidget image(m.image);
    m.feature(image, "ScaleMode").props.numbers[0] = 5;
    klytest::FakeFeature& border = m.feature(image, "Border");
    kly::UniquePtr<KlyImageAccessor> i;
    c.createImageAccessor(i, &image);
    int32_t mode = 9;
    EXPECT_TRUE(i->getScaleMode(mode));
    EXPECT_EQ(mode, 0) << "5 is no scale mode";
    kly::UniquePtr<KlyBorderAccessor> b;
    c.createBorderAccessor(b, &image);
    // The stored 32-bit number is clamped into 0 to 32767 before it is narrowed: -4 becomes 0, and
    // 40000 becomes 32767 where a plain cast to int16_t would give -25536.
    struct Case
    {
        int32_t stored;
        int16_t expected;
    } const cases[] = {{-4, 0}, {3, 3}, {32767, 32767}, {40000, 32767}};
    for (Case const& k : cases)
    {
        border.props.numbers[0] = k.stored;
        int16_t thickness = -1;
        EXPECT_TRUE(b->getBorderThickness(thickness)) << k.stored;
        EXPECT_EQ(thickness, k.expected) << k.stored;
    }
    // The colour has no value: false, reported with sender KlyRenderer.
    klytest::ReportRecorder reports;
    uint32_t color = 0;
    EXPECT_FALSE(b->getBorderColor(color));
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].sender, "KlyRenderer");

    // An image without the Border feature: the accessor exists, but the read fails and the 5
    // stays.
    FakeWidget plain(m.image);
    c.createBorderAccessor(b, &plain);
    int16_t thickness = 5;
    EXPECT_FALSE(b->getBorderThickness(thickness));
    EXPECT_EQ(thickness, 5);
    kly::UniquePtr<KlyModelAccessor> model;
    c.createModelAccessor(model, &plain);
    KlyResourceHandle handle;
    EXPECT_FALSE(model->getModel(handle)) << "3D references never resolved";
}

TEST(OpenVGAccessors, OpenVGSetFeaturesOnlyWhenTheGroupResolved)
{
    // Both passes attach the same RoundedFeature with the same values, so a difference in the
    // answers comes from the resolved group and not from the widget.
    for (bool resolved : {false, true})
    {
        SCOPED_TRACE(resolved);
        Model m(true, resolved);
        SceneConnectorImpl c(&m.root, 1, 1, 2);
        c.init();
        EXPECT_EQ(c.resolvedOpenVGSet(), resolved);
        FakeWidget rect(m.rectangle);
        klytest::FakeFeature& rounded = m.feature(rect, "RoundedFeature");
        rounded.props.numbers[0] = 6;
        rounded.props.numbers[1] = 8;
        kly::UniquePtr<KlyRoundedAccessor> r;
        c.createRoundedAccessor(r, &rect);
        int32_t height = -1, width = -1;
        EXPECT_EQ(r->hasRounded(), resolved);
        EXPECT_EQ(r->getArcHeight(height), resolved);
        EXPECT_EQ(r->getArcWidth(width), resolved);
        EXPECT_EQ(height, resolved ? 6 : -1);
        EXPECT_EQ(width, resolved ? 8 : -1);

        kly::UniquePtr<KlyFillAccessor> f;
        c.createFillAccessor(f, &rect);
        // The accessor was created before the gradient is attached and is not created again. The
        // later true shows that it looks for the feature at each call instead of remembering the
        // first answer.
        EXPECT_FALSE(f->hasLinearGradient());
        if (resolved)
        {
            klytest::FakeFeature& linear = m.feature(rect, "LinearFillGradientFeature");
            linear.props.floats[0] = 2.5f;
            linear.props.lists[6] = {1, 2, 3};
        }
        float start = 0;
        EXPECT_EQ(f->hasLinearGradient(), resolved);
        EXPECT_EQ(f->getLinearStartX(start), resolved);
        EXPECT_EQ(start, resolved ? 2.5f : 0.0f);
        // A linear gradient must not make the fill accessor claim a radial gradient or a pattern,
        // even with the group resolved.
        EXPECT_FALSE(f->hasRadialGradient());
        EXPECT_FALSE(f->getRadialRadius(start));
        EXPECT_FALSE(f->hasFillPattern());
    }
}
