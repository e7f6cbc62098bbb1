// One window on an Xvfb that the test starts and stops by its process id,
// handed to the renderer through the host interface (502) and the device
// display factory. A machine without Xvfb or EGL fails this test.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>
#include <string.h>

#include <string>
#include <vector>

#include "KlyDeviceDisplay.h"
#include "KlyInterfaceIds.h"
#include "MesaDrivers.h"
#include "QuadScene.h"
#include "ReferenceImage.h"
#include "XTestHost.h"
#include "ZorvRemoteFramebufferDouble.h"
#include "ZorvWidgetBuilder.h"
#include "commands/FrameCommands.h"
#include "loader/KlyInterfaceToken.h"
#include "rendercontext/RenderContextImpl.h"
#include "widgets/RectangleRenderer.h"

namespace {

using namespace zorv;
using zorvtest::Image;

// The window's content once the X server has taken the presented frame:
// Mesa presents through its own connection, so the first read may still
// show the old content. Reads again (up to about 2 s) until it equals the
// expected image; the last read is returned either way.
bool readWindowOnce(zorvtest::XTestHost& host, Image const& expected, Image& shown)
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        std::string window;
        // A failed read ends the polling at once and returns false. The image then keeps whatever
        // an earlier attempt left in it.
        if (!host.readWindow(window))
            return false;
        // The size is taken from the expected image, as the read delivers bare bytes. A read of
        // another length compares unequal and is tried again.
        shown.width = expected.width;
        shown.height = expected.height;
        shown.pixels.assign(window.begin(), window.end());
        if (shown.pixels == expected.pixels)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Running out of attempts still returns true: the result says that the window could be read,
    // not that it matched. Callers have to compare the image themselves, which also gives them the
    // text of the difference.
    return true;
}

TEST(GlesWindow, ReadBackBeforeTheSwapEqualsTheWindowAfterIt)
{
    zorvtest::keepMesaDriversLoaded();
    uint32_t const w = 96, h = 64;
    zorvtest::XTestHost host(w, h);
    ASSERT_TRUE(host.ready()) << host.error();
    // An X client that opens the default display takes its name from DISPLAY, so the variable is
    // set before the renderer side is created. The last argument, 1, replaces a value that is
    // already there, such as that of a desktop session.
    setenv("DISPLAY", host.displayName().c_str(), 1);

    KlyRendererDisplayFactoryImpl factory;
    factory.HandleInterface(KLY_IID_ANDROID, static_cast<KlyAndroid*>(&host), KLY_INTERFACE_TOKEN);
    KlyRendererDisplayDescription description;
    description.width = static_cast<uint16_t>(w);
    description.height = static_cast<uint16_t>(h);
    KlyRendererDisplay* display = factory.createDisplay(1, description);
    ASSERT_NE(display, nullptr);

    HeapAllocator heap;
    RenderContextDescription contextDescription;
    contextDescription.colorMode = 3;
    RenderContextImpl* context = RenderContextImpl::create(heap, contextDescription, display, 0);
    ASSERT_NE(context, nullptr) << "no EGL window surface on " << host.displayName();
    {
        // The inner block ends the scene before the context it draws with is destroyed below.
        zorvtest::QuadScene scene(*context);
        ASSERT_TRUE(scene.init());
        scene.clear(nullptr, 0x336699FF);
        scene.colorQuad(10, 10, 30, 20, 0xFF8000FF);
        scene.colorQuad(50, 30, 40, 30, 0x20C040FF);
        ASSERT_EQ(scene.run(), 0u);
        std::vector<uint8_t> pixels(w * h * 4);
        // The read has to come before the swap, since EGL need not keep the back buffer's content
        // after it. The buffer holds 96 * 64 * 4 = 24576 bytes.
        context->readPixels(w, h, pixels.data());
        Image before = Image::fromGL(w, h, pixels);
        ASSERT_TRUE(context->swapBuffers());
        // Alpha is taken out of the comparison by setting bytes 3, 7, 11 and so on to 0xFF, the
        // value expected from the window. A drawn alpha other than that would make the polling
        // below use up all its attempts.
        for (size_t i = 3; i < before.pixels.size(); i += 4)
            before.pixels[i] = 0xFF;
        Image after;
        ASSERT_TRUE(readWindowOnce(host, before, after));
        zorvtest::Comparison c = zorvtest::compareImages("window", before, after, 0);
        EXPECT_TRUE(c.equal) << c.text;
        // The first comparison would also pass if read-back and window were wrong in the same way,
        // for example both blank. This one checks against an image built without the renderer.
        Image expected = Image::filled(w, h, 0x336699FF);
        // fill takes the right and bottom edges where colorQuad took width and height: 10 + 30 =
        // 40 and 10 + 20 = 30, then 50 + 40 = 90 and 30 + 30 = 60.
        expected.fill(10, 10, 40, 30, 0xFF8000FF);
        expected.fill(50, 30, 90, 60, 0x20C040FF);
        c = zorvtest::compareImages("window_content", expected, after);
        EXPECT_TRUE(c.equal) << c.text;
    }
    RenderContextImpl::destroy(heap, context);
    delete display;
    // The host is a local of this test while this pointer is set on the class, so it is cleared
    // before the host goes out of scope.
    KlyRendererDisplayFactoryImpl::setHost(nullptr);
}

// A frame of widgets with the read-back and swap commands: what the remote
// frame buffer receives is what the window shows once the swap is done.
TEST(GlesWindow, FrameReadBackEqualsTheWindowAfterTheSwap)
{
    zorvtest::keepMesaDriversLoaded();
    uint32_t const w = 80, h = 48;
    zorvtest::XTestHost host(w, h);
    ASSERT_TRUE(host.ready()) << host.error();
    setenv("DISPLAY", host.displayName().c_str(), 1);

    KlyRendererDisplayFactoryImpl factory;
    factory.HandleInterface(KLY_IID_ANDROID, static_cast<KlyAndroid*>(&host), KLY_INTERFACE_TOKEN);
    KlyRendererDisplayDescription description;
    description.width = static_cast<uint16_t>(w);
    description.height = static_cast<uint16_t>(h);
    KlyRendererDisplay* display = factory.createDisplay(1, description);
    ASSERT_NE(display, nullptr);

    HeapAllocator heap;
    HeapAllocator frameHeap;
    RenderContextDescription contextDescription;
    contextDescription.colorMode = 3;
    RenderContextImpl* context = RenderContextImpl::create(heap, contextDescription, display, 0);
    ASSERT_NE(context, nullptr) << "no EGL window surface on " << host.displayName();
    {
        gles20::DataStore store(heap);
        gles20::RenderState state;
        CommandBuffer* buffer = nullptr;
        ASSERT_TRUE(CommandBuffer::create(frameHeap, buffer));
        // Sorting comes first because commands execute in the order of their keys, not in the
        // order they were recorded.
        auto run = [&]() {
            CommandStatus s = 0;
            CommandBuffer::sort(*buffer);
            gles20::executeCommands(s, *buffer, *context, store, state, frameHeap);
            return s;
        };
        // store.init only records its creations, so they have to run before state.init can use the
        // store. The rectangle renderer follows the same pattern: init records, run() executes.
        ASSERT_TRUE(store.init(*buffer, 0x2000000));
        ASSERT_EQ(run(), 0u);
        ASSERT_TRUE(state.init(store));
        gles20::RectangleRenderer rects;
        ASSERT_TRUE(rects.init(store, *buffer, frameHeap));
        ASSERT_EQ(run(), 0u);

        zorvtest::WidgetBuilder widgets;
        widgets.rectangle(8, 6, 30, 20, 0xFF8000FF);
        widgets.rectangle(44, 20, 28, 24, 0x20C040FF);
        std::vector<WidgetCache*> all = widgets.all();
        // The command is built in memory of the buffer's own allocator and handed over with
        // appendDraw; the test does not delete it.
        gles20::ClearCommand* clear =
            new (buffer->allocator->allocate(sizeof(gles20::ClearCommand), "t", 1)) gles20::ClearCommand();
        clear->framebuffer = store.defaultView()->target;
        clear->mask = gl::COLOR_BUFFER_BIT | gl::DEPTH_BUFFER_BIT | gl::STENCIL_BUFFER_BIT;
        Color4 background = Color4::fromRGBA(0x224466FF);
        memcpy(clear->color, &background, 16);
        // The setup key places the clear ahead of the layer's rectangles. Sorted after them, it
        // would wipe them out.
        ASSERT_TRUE(buffer->appendDraw(CommandKey::compose(0, 0, CommandKey::kLayerSetup, 0, 0), clear));
        ASSERT_TRUE(rects.render(all.data(), static_cast<uint32_t>(all.size()), *store.defaultView(), store, *buffer,
                                 frameHeap));
        zorvtest::RemoteFramebufferDouble remote;
        gles20::SendToRemoteFBCommand* send = gles20::SendToRemoteFBCommand::record(*buffer);
        ASSERT_NE(send, nullptr);
        // The command is already in the buffer but has not executed, so its destination can still
        // be filled in. The double has to live until run() returns.
        send->remote = &remote;
        ASSERT_TRUE(gles20::SwapBuffersCommand::record(*buffer));
        ASSERT_EQ(run(), 0u);

        ASSERT_EQ(remote.frames.size(), 1u);
        ASSERT_EQ(remote.frames[0].pixels.size(), size_t(w) * h * 4);
        Image sent = Image::fromGL(w, h, remote.frames[0].pixels);
        for (size_t i = 3; i < sent.pixels.size(); i += 4)
            sent.pixels[i] = 0xFF;
        Image shown;
        ASSERT_TRUE(readWindowOnce(host, sent, shown));
        zorvtest::Comparison c = zorvtest::compareImages("window_read_back", sent, shown, 0);
        EXPECT_TRUE(c.equal) << c.text;
        Image expected = Image::filled(w, h, 0x224466FF);
        // Edges again instead of sizes: 8 + 30 = 38 and 6 + 20 = 26, then 44 + 28 = 72 and 20 + 24
        // = 44.
        expected.fill(8, 6, 38, 26, 0xFF8000FF);
        expected.fill(44, 20, 72, 44, 0x20C040FF);
        c = zorvtest::compareImages("window_frame", expected, shown);
        EXPECT_TRUE(c.equal) << c.text;

        // The shutdown calls record their deletions, so each is followed by a run while the
        // context still exists. The renderer goes first because it gives its objects back through
        // the store, and the buffer goes last because the others record into it.
        rects.shutdown(store, *buffer, frameHeap);
        run();
        store.shutdown(*buffer, frameHeap);
        run();
        state.release(store);
        CommandBuffer::destroy(frameHeap, buffer);
    }
    RenderContextImpl::destroy(heap, context);
    delete display;
    KlyRendererDisplayFactoryImpl::setHost(nullptr);
}

} // namespace
