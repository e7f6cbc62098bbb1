// One window on an Xvfb that the test starts and stops by its process id,
// handed to the renderer through the host interface (502) and the device
// display factory. A machine without Xvfb or EGL fails this test.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "KlyDeviceDisplay.h"
#include "KlyInterfaceIds.h"
#include "MesaDrivers.h"
#include "QuadScene.h"
#include "ReferenceImage.h"
#include "XTestHost.h"
#include "loader/KlyInterfaceToken.h"
#include "rendercontext/RenderContextImpl.h"

namespace {

using namespace zorv;
using zorvtest::Image;

TEST(GlesWindow, ReadBackBeforeTheSwapEqualsTheWindowAfterIt)
{
    zorvtest::keepMesaDriversLoaded();
    uint32_t const w = 96, h = 64;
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
    RenderContextDescription contextDescription;
    contextDescription.colorMode = 3;
    RenderContextImpl* context = RenderContextImpl::create(heap, contextDescription, display, 0);
    ASSERT_NE(context, nullptr) << "no EGL window surface on " << host.displayName();
    {
        zorvtest::QuadScene scene(*context);
        ASSERT_TRUE(scene.init());
        scene.clear(nullptr, 0x336699FF);
        scene.colorQuad(10, 10, 30, 20, 0xFF8000FF);
        scene.colorQuad(50, 30, 40, 30, 0x20C040FF);
        ASSERT_EQ(scene.run(), 0u);
        std::vector<uint8_t> pixels(w * h * 4);
        context->readPixels(w, h, pixels.data());
        Image before = Image::fromGL(w, h, pixels);
        ASSERT_TRUE(context->swapBuffers());
        for (size_t i = 3; i < before.pixels.size(); i += 4)
            before.pixels[i] = 0xFF;
        // The X server shows the swapped frame asynchronously: read the
        // window until it shows the frame, for at most two seconds.
        Image after;
        after.width = w;
        after.height = h;
        for (int attempt = 0; attempt < 100; ++attempt)
        {
            std::string window;
            ASSERT_TRUE(host.readWindow(window));
            after.pixels.assign(window.begin(), window.end());
            if (after.pixels == before.pixels)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        zorvtest::Comparison c = zorvtest::compareImages("window", before, after, 0);
        EXPECT_TRUE(c.equal) << c.text;
        Image expected = Image::filled(w, h, 0x336699FF);
        expected.fill(10, 10, 40, 30, 0xFF8000FF);
        expected.fill(50, 30, 90, 60, 0x20C040FF);
        c = zorvtest::compareImages("window_content", expected, after);
        EXPECT_TRUE(c.equal) << c.text;
    }
    RenderContextImpl::destroy(heap, context);
    delete display;
    KlyRendererDisplayFactoryImpl::setHost(nullptr);
}

} // namespace
