/*
 * Checks typed lookups in a scene's configuration and the renderer's decisions about a remote
 * framebuffer. The lookups run on a map filled through its own setters; the decisions run against
 * a fake whose answers each test sets.
 */
#include <gtest/gtest.h>

#include "KlyRemoteFramebuffer.h"
#include "KlySceneConfigurationMap.h"
#include "zorv/SceneLookups.h"

namespace {

// Answers from plain fields, and acceptsScene also notes the key it was asked about.
class FakeRemote : public KlyRemoteFramebuffer
{
public:
    void sendFrame(uint32_t, KlyRemoteFrameInfo const&, KlyChunkStringArray const&,
                   KlyChunkArray<uint32_t> const&) override
    {
    }
    bool isRequested() override { return requested; }
    bool acceptsScene(uint32_t key) override
    {
        asked = key;
        return key == accepted;
    }
    bool requested = false;
    uint32_t accepted = 0;
    uint32_t asked = 0;
};

} // namespace

TEST(StringMap, TypedLookupsAndAbsentKeys)
{
    KlySceneConfigurationMap map;
    ASSERT_TRUE(map.setText("Main", "renderer", "OpenGLRenderer"));
    ASSERT_TRUE(map.setInt32("Main", "width", 800));
    ASSERT_TRUE(map.setInt32("Main", "sceneId", -3));
    ASSERT_TRUE(map.setUInt8("Main", "showWindow", 1));
    ASSERT_TRUE(map.setInt32("Main", "disableVSync", 0x100)); // low byte 0
    zorv::StringMap scene(map.findScene("Main"));
    EXPECT_STREQ(reinterpret_cast<char const*>(scene.find("renderer")), "OpenGLRenderer");
    // The raw lookup returns a number as itself, a text as its pointer and an absent key as 0, so
    // a stored 0 looks the same as no entry.
    EXPECT_EQ(scene.find("width"), 800u);
    EXPECT_EQ(scene.find("missing"), 0u);
    EXPECT_EQ(scene.get("width", 5), 800);
    EXPECT_EQ(scene.get("sceneId", 5), -3);
    EXPECT_EQ(scene.get("missing", 5), 5);
    // A text is never read as a number.
    EXPECT_EQ(scene.get("renderer", 7), 7);
    EXPECT_TRUE(scene.getBool("showWindow", false));
    // The value 0x100 is not zero, yet it reads as false because its low byte decides.
    EXPECT_FALSE(scene.getBool("disableVSync", true));
    EXPECT_TRUE(scene.getBool("missing", true));
    EXPECT_FALSE(scene.getBool("missing", false));
    EXPECT_STREQ(scene.getText("renderer", ""), "OpenGLRenderer");
    EXPECT_STREQ(scene.getText("width", "none"), "none");
    // A scene that is not in the map still gives a usable lookup in which every key tried is
    // absent.
    zorv::StringMap noScene(map.findScene("Other"));
    EXPECT_EQ(noScene.find("width"), 0u);
    EXPECT_EQ(noScene.get("width", 9), 9);
}

TEST(RemoteFrame, Decisions)
{
    FakeRemote remote;
    struct Row
    {
        bool exists;
        bool requested;
        uint32_t flags;
        bool result;
    };
    // Flags 1 and 3 pass while 0 and 2 fail, so bit 0 is required, together with a remote that
    // exists and is requested.
    Row rows[] = {{false, true, 1, false}, {true, false, 1, false}, {true, true, 0, false},
                  {true, true, 2, false},  {true, true, 1, true},   {true, true, 3, true}};
    for (auto const& r : rows)
    {
        remote.requested = r.requested;
        EXPECT_EQ(zorv::Renderer::isRemoteFramebufferRequested(r.exists ? &remote : nullptr, r.flags), r.result)
            << r.exists << r.requested << r.flags;
    }
    remote.accepted = 42;
    // The remote's own answer decides for a non-zero key; a null remote accepts nothing.
    EXPECT_TRUE(zorv::Renderer::remoteFramebufferAcceptsScene(&remote, 42));
    EXPECT_FALSE(zorv::Renderer::remoteFramebufferAcceptsScene(&remote, 41));
    remote.asked = 0;
    EXPECT_FALSE(zorv::Renderer::remoteFramebufferAcceptsScene(&remote, 0));
    EXPECT_EQ(remote.asked, 0u);
    EXPECT_FALSE(zorv::Renderer::remoteFramebufferAcceptsScene(nullptr, 42));
}
