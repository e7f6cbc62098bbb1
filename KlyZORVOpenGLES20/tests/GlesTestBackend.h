/*
 * Lets data store and command tests run without a GL driver: calls go to a recording context whose
 * uniforms and attributes are set by hand. Backend brings up the store, then the render state, and
 * takes them down in the opposite sense of use, executing the buffer after each store step. Tests
 * queue work in the buffer and call run(), which sorts and executes it and returns the status.
 */
#ifndef GLES_TEST_BACKEND_H
#define GLES_TEST_BACKEND_H

#include <gtest/gtest.h>

#include "RecordingRenderContext.h"
#include "commands/Commands.h"
#include "zorv/Allocator.h"

namespace glestest {

using namespace zorv;
using gles20::DataStore;
using gles20::Texture;
using namespace zorv::gles20;

// The data store's heap; refuses every allocation while refuse is set.
struct RefusableHeap : HeapAllocator
{
    // Can be switched during a test, so setup can succeed and a later allocation fail. Blocks
    // handed out before stay valid.
    bool refuse = false;
    void* allocate(uint32_t size, char const* tag, int line) override
    {
        return refuse ? nullptr : HeapAllocator::allocate(size, tag, line);
    }
};

// A data store, render state and command buffer over a recording render
// context; init and shutdown run like the renderer's.
struct Backend
{
    // Declared before the store, which is built over it: members are destroyed in reverse order,
    // so the heap outlives the store.
    RefusableHeap heap;
    HeapAllocator frame;
    CommandBuffer* buffer = nullptr;
    zorvtest::RecordingRenderContext rc;
    DataStore store{heap};
    RenderState state;

    Backend()
    {
        // What the recording context reports for a program. The array is listed under its first
        // element, as OpenGL ES names active uniform arrays, with 3 as its size.
        rc.uniforms = {{"u_color", gl::FLOAT_VEC4, 1, 3},
                       {"u_colorMatrix", gl::FLOAT_MAT4, 1, 4},
                       {"u_mvp", gl::FLOAT_MAT4, 1, 5},
                       {"u_count", gl::INT, 1, 6},
                       {"u_texture", gl::SAMPLER_2D, 1, 7},
                       {"u_lights[0]", gl::FLOAT_VEC4, 3, 8}};
        rc.attributes = {{"a_position", gl::FLOAT_VEC2}, {"a_uv", gl::FLOAT_VEC2}};
        EXPECT_TRUE(CommandBuffer::create(frame, buffer));
        EXPECT_TRUE(store.init(*buffer, 0x2000000));
        // The commands queued by the store's init have to run before the render state is set up
        // from the store.
        EXPECT_EQ(run(), 0u);
        EXPECT_TRUE(state.init(store));
        // Drops the calls made during setup, so a test finds only its own in the log.
        rc.log.clear();
    }
    ~Backend()
    {
        store.shutdown(*buffer, frame);
        // Executes what the shutdown queued while the store, the state and the buffer still exist.
        run();
        state.release(store);
        CommandBuffer::destroy(frame, buffer);
    }
    CommandStatus run()
    {
        CommandStatus s = 0;
        CommandBuffer::sort(*buffer);
        executeCommands(s, *buffer, rc, store, state, frame);
        return s;
    }
    ProgramResource* program()
    {
        return store.acquireProgram("void main() {}", "void main() {}", nullptr, *buffer);
    }
    PipelineStateDescription description(ProgramResource* p, VertexAttributeDescriptor const* a, uint32_t n)
    {
        PipelineStateDescription d;
        memset(&d, 0, sizeof(d));
        d.attributes = a;
        d.attributeCount = n;
        d.program = p;
        d.rasterizer = defaultRasterizerState();
        d.blend = opaqueBlendState();
        d.depthStencil = defaultDepthStencilState();
        d.topology = gl::TRIANGLE_STRIP;
        return d;
    }
    // Made without initial data. A failure is reported by the expectation but does not stop the
    // test, and the result is then null.
    Buffer* vertexBuffer(uint32_t size = 64)
    {
        BufferRecord* b = nullptr;
        BufferDescriptor d = {kVertexBuffer, kBufferUsageDefault, size};
        EXPECT_TRUE(store.bufferManager().createVertexBuffer(d, nullptr, b, buffer));
        return static_cast<Buffer*>(b);
    }
};

} // namespace glestest

#endif
