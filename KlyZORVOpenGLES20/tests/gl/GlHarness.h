// Fixtures of the GL tests: a pbuffer context on Mesa's software rasteriser
// (surfaceless llvmpipe on Linux, softpipe on Windows), optionally with a
// data store, render state and command buffer to run frames through. A machine without EGL fails these tests: they
// never skip.
#ifndef KLY_GLES_GL_HARNESS_H
#define KLY_GLES_GL_HARNESS_H

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "MesaDrivers.h"
#include "ReferenceImage.h"
#include "TestDisplay.h"
#include "commands/Commands.h"
#include "datastore/GlesDataStore.h"
#include "rendercontext/RenderContextImpl.h"

namespace zorvtest {

// A window of width x height pixels drawn into a pbuffer.
struct GlContextTest : ::testing::Test
{
    GlContextTest(uint32_t width, uint32_t height) : windowWidth(width), windowHeight(height) {}

    uint32_t windowWidth;
    uint32_t windowHeight;
    zorv::HeapAllocator heap;
    TestDisplay display;
    zorv::RenderContextDescription description;
    zorv::RenderContextImpl* context = nullptr;

    void SetUp() override
    {
        keepMesaDriversLoaded();
        display.width = static_cast<int32_t>(windowWidth);
        display.height = static_cast<int32_t>(windowHeight);
        context = zorv::RenderContextImpl::create(heap, description, &display, 0, *zorv::systemGlesApi(),
                                                  zorv::RenderContextImpl::kPbufferSurface);
        ASSERT_NE(context, nullptr) << "no EGL pbuffer: Mesa's EGL and software rasteriser are needed (tools/setup.sh)";
    }
    void TearDown() override { zorv::RenderContextImpl::destroy(heap, context); }

    // The window's pixels, read back before any swap.
    Image frame()
    {
        context->bindFramebuffer(0);
        std::vector<uint8_t> pixels(windowWidth * windowHeight * 4);
        context->readPixels(windowWidth, windowHeight, pixels.data());
        return Image::fromGL(windowWidth, windowHeight, pixels);
    }
};

// The context with an initialised data store and render state; commands
// queued in the buffer are sorted and executed by run().
struct GlStoreTest : GlContextTest
{
    GlStoreTest(uint32_t width, uint32_t height) : GlContextTest(width, height) {}

    zorv::HeapAllocator frameHeap;
    zorv::gles20::DataStore* store = nullptr;
    zorv::gles20::RenderState state;
    zorv::CommandBuffer* buffer = nullptr;

    void SetUp() override
    {
        GlContextTest::SetUp();
        if (HasFatalFailure())
            return;
        store = new zorv::gles20::DataStore(heap);
        ASSERT_TRUE(zorv::CommandBuffer::create(frameHeap, buffer));
        ASSERT_TRUE(store->init(*buffer, 0x2000000));
        ASSERT_EQ(run(), 0u);
        ASSERT_TRUE(state.init(*store));
    }
    // Renderers give back what they hold in the store; runs before the
    // store shuts down.
    virtual void releaseRenderers() {}
    void TearDown() override
    {
        if (store != nullptr)
        {
            releaseRenderers();
            store->shutdown(*buffer, frameHeap);
            run();
            state.release(*store);
            delete store;
            store = nullptr;
        }
        if (buffer != nullptr)
            zorv::CommandBuffer::destroy(frameHeap, buffer);
        GlContextTest::TearDown();
    }
    zorv::CommandStatus run()
    {
        zorv::CommandStatus s = 0;
        zorv::CommandBuffer::sort(*buffer);
        zorv::gles20::executeCommands(s, *buffer, *context, *store, state, frameHeap);
        return s;
    }
    // Queues a clear of the window's colour, depth and stencil first in
    // the frame.
    void clear(uint32_t rgba)
    {
        zorv::gles20::ClearCommand* c = new (buffer->allocator->allocate(sizeof(zorv::gles20::ClearCommand), "t", 1))
            zorv::gles20::ClearCommand();
        c->framebuffer = store->defaultView()->target;
        c->mask = zorv::gl::COLOR_BUFFER_BIT | zorv::gl::DEPTH_BUFFER_BIT |
                  zorv::gl::STENCIL_BUFFER_BIT;
        zorv::Color4 color = zorv::Color4::fromRGBA(rgba);
        memcpy(c->color, &color, 16);
        ASSERT_TRUE(buffer->appendDraw(zorv::CommandKey::compose(0, 0, zorv::CommandKey::kLayerSetup, 0, 0), c));
    }
};

} // namespace zorvtest

#define EXPECT_IMAGE(c)                                                                                                \
    do                                                                                                                 \
    {                                                                                                                  \
        zorvtest::Comparison r_ = (c);                                                                                 \
        EXPECT_TRUE(r_.equal) << r_.text;                                                                              \
    } while (0)

#endif
