/*
 * Exercises the scene configuration map, mostly through klyStoreSceneConfiguration with messages
 * built by a real messenger. The fixture's store() creates a message, passes its handle straight
 * to the store function and destroys it, so nothing is sent through the work loop. The tests cover
 * typed reads and their defaults, refused messages, the lifetime of stored texts and, on a map
 * without a messenger, memory balance and failing allocations.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "KlyDisplayManagerTraceChannels.h"
#include "KlySceneConfigurationStore.h"
#include "KlyTraceRecorder.h"
#include "KlyTestMemory.h"
#include "messenger/KlyMessengerImpl.h"
#include "workloop/KlyWorkLoop.h"

namespace {

class SceneConfigurationTest : public ::testing::Test
{
protected:
    SceneConfigurationTest() : loop(65535), messenger(&loop) {}
    ~SceneConfigurationTest() override { loop.CancelAll(); }

    // Sends one configuration message (value: text pointer, Int32 or UInt8
    // by the id; withValue false leaves parameter 2 out) into the map.
    bool store(uint32_t id, char const* scene, char const* key, void const* text, int32_t number, bool withValue = true)
    {
        // The handle belongs to this function, which destroys it below whether or not the value
        // was stored.
        KlyMsgHandle h = messenger.CreateMsg(id, 0);
        EXPECT_TRUE(messenger.CheckMsg(h));
        messenger.AppendMsgParamPtr(h, scene);
        messenger.AppendMsgParamPtr(h, key);
        // Text is used for 511 only and number for the other ids; for 513 the number is cut to one
        // byte.
        if (withValue)
        {
            if (id == 511)
                messenger.AppendMsgParamPtr(h, text);
            else if (id == 512)
                messenger.AppendMsgParamInt32(h, number);
            else
                messenger.AppendMsgParamUInt8(h, static_cast<uint8_t>(number));
        }
        bool stored = klyStoreSceneConfiguration(map, messenger, h, id);
        messenger.DestroyMsg(h);
        return stored;
    }

    // The loop is declared before the messenger that holds its address, so it is built first and
    // destroyed last.
    KlyWorkLoop loop;
    KlyMessengerImpl messenger;
    KlySceneConfigurationMap map;
};

} // namespace

// The configuration edge cases, one row each: kinds, replacement, defaults.
TEST_F(SceneConfigurationTest, TypedReadsWithDefaults)
{
    ASSERT_TRUE(store(511, "main", "renderer", "OpenGLRenderer", 0));
    ASSERT_TRUE(store(512, "main", "maxFPS", nullptr, 30));
    ASSERT_TRUE(store(512, "main", "maxFPS", nullptr, 50));            // a later value replaces
    ASSERT_TRUE(store(513, "main", "showWindow", nullptr, 1));
    // 0x100 is 256 with a low byte of 0: getBool gives false while getInt32 still gives 256. The
    // default of true in the check below proves that the false was read from the entry.
    ASSERT_TRUE(store(512, "main", "disableVSync", nullptr, 0x100));   // Boolean sent as Int32
    // 0xC8 is 200; with sign extension it would come back as -56.
    ASSERT_TRUE(store(513, "main", "swapThread", nullptr, 0xC8));      // UInt8 read as Int32
    ASSERT_TRUE(store(512, "other", "sceneId", nullptr, -4));          // an unknown scene is created
    ASSERT_TRUE(store(511, "main", "projectName", "first", 0));
    // This pointer is used again after the next store into the same scene, so replacing a value
    // must not move or recreate the scene's entry.
    KlySceneConfiguration* main = map.findScene("main");
    ASSERT_NE(main, nullptr);
    char const* firstText = main->getText("projectName", "");
    ASSERT_TRUE(store(511, "main", "projectName", "second", 0));

    EXPECT_STREQ(main->getText("renderer", nullptr), "OpenGLRenderer");
    EXPECT_EQ(main->getInt32("maxFPS", 0), 50);
    EXPECT_TRUE(main->getBool("showWindow", false));
    EXPECT_FALSE(main->getBool("disableVSync", true));          // low byte 0
    EXPECT_EQ(main->getInt32("disableVSync", 0), 0x100);
    EXPECT_EQ(main->getInt32("swapThread", 0), 0xC8);            // zero-extended
    EXPECT_EQ(main->getInt32("renderer", 77), 77);               // a text is no number
    EXPECT_STREQ(main->getText("maxFPS", "none"), "none");      // a number is no text
    EXPECT_EQ(main->getInt32("multisampling", 2), 2);            // absent: the default
    EXPECT_EQ(main->getKind("renderer"), KlySceneConfiguration::KindText);
    EXPECT_EQ(main->getKind("swapThread"), KlySceneConfiguration::KindUInt8);
    // Kind 0 stands for a key that has no entry.
    EXPECT_EQ(main->getKind("nothing"), 0u);
    EXPECT_STREQ(main->getText("projectName", ""), "second");
    // The replaced text stays readable until the map dies.
    EXPECT_STREQ(firstText, "first");
    ASSERT_NE(map.findScene("other"), nullptr);
    EXPECT_EQ(map.findScene("other")->getInt32("sceneId", 0), -4);
    // A scene without any entry: no key map, the reader takes its default.
    EXPECT_EQ(map.findScene("missing"), nullptr);
    EXPECT_EQ(map.findScene(nullptr), nullptr);
    // Only "main" and "other" count; looking up a missing scene does not create one.
    EXPECT_EQ(map.getSceneCount(), 2u);
}

TEST_F(SceneConfigurationTest, AFailedReadStoresNothing)
{
    // The value is missing in these three calls. Each must be refused before a scene is made,
    // which the count of 0 further down confirms.
    EXPECT_FALSE(store(512, "main", "maxFPS", nullptr, 0, false));   // no value
    EXPECT_FALSE(store(513, "main", "showWindow", nullptr, 0, false));
    EXPECT_FALSE(store(511, "main", "renderer", nullptr, 0, false));
    // The value of another kind cannot be read either.
    KlyMsgHandle h = messenger.CreateMsg(512, 0);
    messenger.AppendMsgParamPtr(h, "main");
    messenger.AppendMsgParamPtr(h, "maxFPS");
    messenger.AppendMsgParamUInt8(h, 3);
    // Reading the message is strict: a UInt8 value under id 512 is refused. Widening to Int32
    // happens only when a value already stored as UInt8 is read from the map.
    EXPECT_FALSE(klyStoreSceneConfiguration(map, messenger, h, 512));
    // The same message under an id that is none of the three configuration ids is refused too.
    EXPECT_FALSE(klyStoreSceneConfiguration(map, messenger, h, 600));
    messenger.DestroyMsg(h);
    EXPECT_EQ(map.getSceneCount(), 0u);
    // A null scene name, key or text is refused with a warning and leaves
    // no scene entry behind.
    klytest::TraceRecorder recorder({&KLY_DisplayManager});
    EXPECT_FALSE(store(511, "main", nullptr, "x", 0));
    EXPECT_FALSE(store(511, "main", "k", nullptr, 0));
    EXPECT_FALSE(store(512, nullptr, "k", nullptr, 1));
    EXPECT_FALSE(store(513, "main", nullptr, nullptr, 1));
    EXPECT_EQ(map.getSceneCount(), 0u);
    EXPECT_EQ(map.findScene("main"), nullptr);
    // Each of the four refused calls gives one line. Entry 1 belongs to the second call, the one
    // with the null text, hence the 511 in the expected warning.
    ASSERT_EQ(recorder.lines().size(), 4u);
    EXPECT_EQ(recorder.lines()[1].text,
              "[KlyDisplayManagerOBXInit::HandleMessage] ignoring scene configuration message 511 with a null scene "
              "name, key or text");
    EXPECT_EQ(recorder.lines()[1].level, kly::tracing::TraceLevelWarning);
}

TEST_F(SceneConfigurationTest, ValuesOutliveTheSendersBuffers)
{
    {
        // The names and the text sit in heap buffers that are freed at the end of this block, so a
        // map that kept the sender's pointers would fail the lookup or read freed memory.
        std::unique_ptr<char[]> scene(new char[16]), key(new char[16]), text(new char[16]);
        std::strcpy(scene.get(), "main");
        std::strcpy(key.get(), "windowCaption");
        std::strcpy(text.get(), "caption");
        ASSERT_TRUE(store(511, scene.get(), key.get(), text.get(), 0));
        // Overwriting the text after the store shows that the map holds a copy; otherwise the
        // caption would read as a row of x.
        std::memset(text.get(), 'x', 15);
    }
    KlySceneConfiguration* main = map.findScene("main");
    ASSERT_NE(main, nullptr);
    EXPECT_STREQ(main->getText("windowCaption", nullptr), "caption");
}

TEST(SceneConfigurationMemory, EverythingIsFreedAndAllocationFailuresStoreNothing)
{
    // The balance starts before the map exists and is read after the map's block has closed, so
    // whatever the map still held would show as a leak.
    klytest::MemoryBalance balance;
    {
        KlySceneConfigurationMap map;
        ASSERT_TRUE(map.setText("a", "k", "v1"));
        // A replaced text stays allocated as long as the map lives, so this entry checks that old
        // values are freed with it. The Int32 that follows then replaces a text under the same
        // key.
        ASSERT_TRUE(map.setText("a", "k", "v2"));
        ASSERT_TRUE(map.setInt32("a", "k", 3));
        ASSERT_TRUE(map.setUInt8("b", "k", 1));
    }
    EXPECT_EQ(balance.leaked(), 0);
    // With each round the failure comes at a later allocation, so the steps of setText are hit one
    // after another. A round may also succeed, so both outcomes are accepted.
    for (long allowed = 0; allowed < 6; ++allowed)
    {
        SCOPED_TRACE(allowed);
        KlySceneConfigurationMap map;
        bool stored;
        {
            // The failure is confined to setText; the lookup and the checks that follow allocate
            // normally.
            klytest::FailAfter fail(allowed);
            stored = map.setText("scene", "key", "value");
        }
        // After a failure the scene may be absent or present without the key, but a half-made
        // entry must not be readable.
        KlySceneConfiguration* scene = map.findScene("scene");
        if (stored)
            EXPECT_STREQ(scene->getText("key", nullptr), "value");
        else
            EXPECT_TRUE(scene == nullptr || scene->getText("key", nullptr) == nullptr);
    }
    // The same balance still runs, so this also covers what the failed rounds had allocated before
    // they gave up.
    EXPECT_EQ(balance.leaked(), 0);
}
