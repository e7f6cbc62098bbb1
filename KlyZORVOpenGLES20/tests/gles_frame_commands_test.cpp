/*
 * Records frame commands into a test backend's buffer, runs them, and checks what reached the fake
 * render context and the remote framebuffer double. The commands are filled in after record() and
 * read when the buffer runs, so the remote, the table and the window must be set up before run()
 * and outlive it. A result of 0 from run() means that no command failed.
 */
#include "GlesTestBackend.h"

#include "ZorvRemoteFramebufferDouble.h"
#include "ZorvTestAllocator.h"
#include "ZorvWidgetBuilder.h"
#include "commands/FrameCommands.h"

using namespace glestest;

TEST(FrameCommands, ReadBackRunsBeforeTheSwapAndSendsTheWholeWindow)
{
    Backend b;
    zorvtest::RemoteFramebufferDouble remote;
    // Recorded swap first: the keys still run the read-back before it.
    ASSERT_TRUE(SwapBuffersCommand::record(*b.buffer));
    SendToRemoteFBCommand* send = SendToRemoteFBCommand::record(*b.buffer);
    ASSERT_NE(send, nullptr);
    send->remote = &remote;
    send->sceneKey = 7;
    EXPECT_EQ(b.run(), 0u);
    // Making the context current and releasing it is filtered out, which leaves just the two calls
    // whose order matters.
    std::vector<std::string> calls = b.rc.without({"makeCurrent", "releaseCurrent"});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].rfind("readPixels", 0), 0u) << calls[0];
    EXPECT_EQ(calls[1], "swapBuffers()");
    ASSERT_EQ(remote.frames.size(), 1u);
    auto const& f = remote.frames[0];
    EXPECT_EQ(f.sceneKey, 7u);
    EXPECT_EQ(f.info.format, 9u);
    EXPECT_EQ(f.info.width, 800);
    EXPECT_EQ(f.info.height, 480);
    // Four bytes for each pixel: 800 x 4 = 3200 for a row, and 3200 x 480 = 1536000 for the whole
    // block.
    EXPECT_EQ(f.info.stride, 3200u);
    EXPECT_EQ(f.info.rowOrder, static_cast<uint32_t>(KLY_REMOTE_FRAME_BOTTOM_ROW_FIRST));
    EXPECT_EQ(f.pixels.size(), 1536000u);
    // Without scene acceptance: no names and no quads.
    EXPECT_TRUE(f.names.empty());
    EXPECT_TRUE(f.quads.empty());
}

TEST(FrameCommands, AcceptedSceneSendsNamesAndQuads)
{
    Backend b;
    zorvtest::RemoteFramebufferDouble remote;
    zorvtest::WidgetBuilder widgets;
    zorv::WidgetCache& r = widgets.rectangle(10, 20, 30, 40, 0xFFFFFFFF);
    r.name.appendUTF8("box");
    zorv::WidgetTable* table = nullptr;
    ASSERT_TRUE(zorv::WidgetTable::create(b.frame, table));
    ASSERT_TRUE(widgets.fill(*table));
    SendToRemoteFBCommand* send = SendToRemoteFBCommand::record(*b.buffer);
    ASSERT_NE(send, nullptr);
    send->remote = &remote;
    send->acceptsScene = 1;
    send->table = table;
    send->windowWidth = 800;
    send->windowHeight = 480;
    EXPECT_EQ(b.run(), 0u);
    ASSERT_EQ(remote.frames.size(), 1u);
    EXPECT_EQ(remote.frames[0].names, std::vector<std::string>{"box"});
    // Four corners as x, y pairs, clockwise from the top left: 10 + 30 = 40 is the right edge and
    // 20 + 40 = 60 the bottom.
    EXPECT_EQ(remote.frames[0].quads, (std::vector<int32_t>{10, 20, 40, 20, 40, 60, 10, 60}));
    // The command holds a plain pointer to the table, so the table is destroyed after the run,
    // with the allocator that created it.
    zorv::WidgetTable::destroy(b.frame, table);
}

TEST(FrameCommands, FailuresAreReportedNotHidden)
{
    Backend b;
    zorvtest::RemoteFramebufferDouble remote;
    // The window is emptied before the run, because the read-back takes its size from the render
    // context.
    b.rc.window = zorv::Rect32{0, 0, 0, 0};
    SendToRemoteFBCommand* send = SendToRemoteFBCommand::record(*b.buffer);
    ASSERT_NE(send, nullptr);
    send->remote = &remote;
    // No pixel block for an empty window: nothing is sent, status 1.
    EXPECT_EQ(b.run(), 1u);
    EXPECT_TRUE(remote.frames.empty());
}
