// The standard-features sub-plug-in's answers to the run levels: the level
// itself when asked (direction 0) and going down, 1 at every level going up
// (it asks for no level of its own).
#include <gtest/gtest.h>

#include "../../images/tests/image_test_support.h"
#include "KlyInterfaceIds.h"
#include "KlySubPlugins.h"
#include "KlyTestMemory.h"
#include "loader/KlyInterfaceToken.h"

TEST(StandardFeatures, RunLevelAnswers)
{
    struct Case
    {
        uint16_t level;
        int8_t direction;
        uint16_t answer;
    };
    Case const cases[] = {
        {0, 1, 1},     {1, 1, 1},     {500, 1, 1},     {750, 1, 1},     {65535, 1, 1},
        {0, 0, 0},     {500, 0, 500}, {65535, 0, 65535},
        {1000, -1, 1000}, {750, -1, 750}, {501, -1, 501}, {0, -1, 0},
    };
    KlyStandardFeaturesOBXInit features;
    for (Case const& c : cases)
        EXPECT_EQ(c.answer, features.HandleRunlevel(c.level, c.direction))
            << c.level << " direction " << int(c.direction);
}

namespace {

// A resourcer over one image record whose file is a small PPM.
struct ImageResourcer
{
    ImageResourcer()
        : bytes(config()), resourcer(bytes.data(), static_cast<unsigned>(bytes.size()))
    {
        folder.write("a.ppm", klytest::writePnm("P6", 3, 2, 255, std::vector<uint8_t>(18, 7)));
        descriptor = {nullptr, nullptr, "image", 1, 1, restest::attributes(), &restore};
        resourcer.registerResourceType(&descriptor);
        restore.type = resourcer.findType("image");
        resourcer.setBasePath(KlyPath(folder.path().c_str()));
    }
    static klytest::ImageBytes config()
    {
        klytest::ResourceConfigWriter w;
        w.addType("image");
        w.addRecord({{0, klytest::AttributeBlockWriter(1).text(0, "a.ppm").bytes()}});
        return w.bytes();
    }
    imgtest::TempFolder folder;
    klytest::ImageBytes bytes;
    restest::FakeRestoreLoader restore;
    KlyResourceDescriptor descriptor;
    KlyResourcerImpl resourcer;
};

} // namespace

// Another plug-in still holds data that the standard features' loaders made
// when the loaders leave the resourcer going down: releasing it afterwards
// reaches a loader that is still alive (ASan: no use after free), the
// resourcer no longer loads through them, and everything is freed with the
// plug-in.
TEST(StandardFeatures, DataHeldPastTheLoadersLeavingIsReleasedSafely)
{
    klytest::MemoryBalance balance;
    {
        ImageResourcer model;
        KlyStandardFeaturesOBXInit features;
        features.HandleInterface(KLY_IID_MODEL_RESOURCER, KLY_INTERFACE_TOKEN, 0,
                                 static_cast<KlyResourcer*>(&model.resourcer));
        ASSERT_EQ(1u, features.getInstalledCount());
        unsigned short const encoded = model.resourcer.findType("encoded_mem_image");
        KlyResourceValue image = model.resourcer.getResource(0);
        ASSERT_NE(0u, image);
        unsigned status = 99;
        KlyResourceDataRef held;
        model.resourcer.getResourceFormatData(held, image, encoded, status);
        ASSERT_FALSE(held.isNull()) << status;
        model.resourcer.removeRef(image);

        features.HandleRunlevel(750, -1);
        EXPECT_EQ(0u, features.getInstalledCount());
        KlyResourceValue again = model.resourcer.getResource(0);
        KlyResourceDataRef none;
        model.resourcer.getResourceFormatData(none, again, encoded, status);
        EXPECT_TRUE(none.isNull());
        model.resourcer.removeRef(again);
        // The holder lets go while the plug-in still exists.
        held.release();
    }
    EXPECT_EQ(0, balance.leaked());
}
