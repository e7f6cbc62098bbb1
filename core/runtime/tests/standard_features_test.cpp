// The standard-features sub-plug-in's answers to the run levels: the level
// itself when asked (direction 0) and going down, 1 at every level going up
// (it asks for no level of its own).
#include <gtest/gtest.h>

#include "KlySubPlugins.h"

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
